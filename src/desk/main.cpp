#include <QApplication>
#include <memory>

#include "desk/desktop_services.h"
#include "desk/startup.h"
#include "desk/terminate_signal.h"
#include "desk/trading_app.h"

int main(int argc, char** argv) {
    // First of all, so that a stop request at any moment closes the window cleanly.
    install_terminate_handler();
    end_program(run_program([&] {
        QApplication application(argc, argv);
        install_chinese_toolkit_texts(application);
        auto root = std::make_unique<RootWindow>();
        TradingApp app(root.get());
        root.release();  // the window's from here on: on_close or the app destroys it
        quit_on_terminate(app);
        app.root->show();
        QApplication::exec();
    }));
}
