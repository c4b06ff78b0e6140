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

// <windows.h> declares a function Sleep, which would clash with the desk's Sleep type; it is
// not used here, so its declaration goes by another name.
#define Sleep windows_sleep_unused
#include <windows.h>
#undef Sleep

#include <QMetaObject>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The console's requests come on a thread of their own; the window is closed on its own.
std::mutex target_mutex;  // guards target and pending
TradingApp* target = nullptr;
bool pending = false;  // a request came before the window existed

void post_close(TradingApp& app) {
    if (!app.root)
        return;
    QMetaObject::invokeMethod(
        app.root.data(),
        [&app] {
            if (!app._closing)
                app.on_close();
        },
        Qt::QueuedConnection);
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    {
        const std::lock_guard lock(target_mutex);
        if (target != nullptr)
            post_close(*target);
        else
            pending = true;
    }
    // Windows ends the process as soon as this returns from a console close, a logoff or a
    // shutdown; waiting here leaves the close path the time the system grants, and the
    // program ends by itself once the state is saved.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    return TRUE;
}

}  // namespace

void install_terminate_handler() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void quit_on_terminate(TradingApp& app) {
    const std::lock_guard lock(target_mutex);
    target = &app;
    if (pending)
        post_close(app);
    // Once the window is gone there is nothing left to close; later requests do nothing.
    QObject::connect(app.root.data(), &QObject::destroyed, [] {
        const std::lock_guard lock(target_mutex);
        target = nullptr;
    });
}

#endif
