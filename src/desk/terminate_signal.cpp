#include "desk/terminate_signal.h"

#include "desk/trading_app.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

int request_pipe[2] = {-1, -1};

void on_terminate_signal(int) {
    // Only an async-signal-safe write here; the event loop does the rest.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(request_pipe[1], &byte, 1);
}

}  // namespace

void install_terminate_handler() {
    if (request_pipe[0] >= 0 || ::pipe(request_pipe) != 0)
        return;
    for (const int fd : request_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void quit_on_terminate(TradingApp& app) {
    if (request_pipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(request_pipe[0], QSocketNotifier::Read, app.root);
    QObject::connect(notifier, &QSocketNotifier::activated, [&app] {
        char drained[16];
        while (::read(request_pipe[0], drained, sizeof drained) > 0) {
        }
        if (!app._closing)
            app.on_close();
    });
}

#else

void install_terminate_handler() {}
void quit_on_terminate(TradingApp&) {}

#endif
