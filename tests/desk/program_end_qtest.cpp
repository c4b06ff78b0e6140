// The program's end with a scan pass still waiting for the exchange: the program is run as a
// child process (this test program itself, in its child role), which ends the way `main` does.

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "desk/scan_fixture.h"
#include "desk/startup.h"

using namespace desk_test;

namespace {

constexpr const char* kChildRole = "--end-with-a-pass-running";
constexpr const char* kStaticTeardown = "static teardown ran";

// The child: a window whose scan pass waits for the exchange (ten seconds at the most) when the
// window is closed; then the end of `main`.
int end_with_a_pass_running(int argc, char** argv) {
    // Runs only if the process tears its static objects down.
    std::atexit([] { std::fputs("static teardown ran\n", stderr); });
    // Kept to the process's end: its server still answers the waiting pass.
    auto* market = new FuturesMarket({"BTCUSDT"});
    market->set_tickers({{"BTCUSDT", 100.0}});
    const std::shared_ptr<Gate> pass = market->hold_next_pass();
    const int status = run_program([&] {
        QApplication application(argc, argv);
        DeskEnvironment env;
        futures_demo_settings(env, market->exchange);
        TempFolder logs;
        DeskServices services;
        services.boxes = std::make_shared<RecordingBoxes>();
        services.browser = std::make_shared<RecordingBrowser>();
        services.logs_dir = logs.path / "logs";
        auto root = std::make_unique<RootWindow>();
        TradingApp app(root.get(), std::move(services));
        root.release();
        QTimer::singleShot(0, [&] {
            app.start_strategy();
            if (!pass->wait_for_arrival())
                std::fputs("no pass ran\n", stderr);
            app.root->close();  // the close button
        });
        QApplication::exec();
    });
    end_program(status);
}

}  // namespace

class ProgramEndTest : public QObject {
    Q_OBJECT

  private slots:
    void the_end_with_a_pass_running_leaves_at_once_and_cleanly();
};

void ProgramEndTest::the_end_with_a_pass_running_leaves_at_once_and_cleanly() {
    QProcess child;
    QElapsedTimer took;
    took.start();
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildRole)});
    QVERIFY(child.waitForFinished(60000));
    const std::string errors = child.readAllStandardError().toStdString();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, errors.c_str());
    QVERIFY2(child.exitCode() == 0, errors.c_str());
    // No static object was torn down under the pass, and no sanitizer spoke.
    QVERIFY2(errors.find(kStaticTeardown) == std::string::npos, errors.c_str());
    QVERIFY2(errors.find("no pass ran") == std::string::npos, errors.c_str());
    QVERIFY2(errors.find("Sanitizer") == std::string::npos, errors.c_str());
    // Within the end's ten seconds, although the pass waits for the exchange that long.
    QVERIFY2(took.elapsed() < 10000, std::to_string(took.elapsed()).c_str());
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == kChildRole)
        return end_with_a_pass_running(argc, argv);
    QApplication application(argc, argv);
    ProgramEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "program_end_qtest.moc"
