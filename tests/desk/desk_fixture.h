#pragma once

// What the window's Qt tests share: recorders for the boxes and the browser, a temporary logs
// folder, the settings the window reads pointed away from the internet, and a window built
// with all of them.

#include <QApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFragment>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/user_dialogs.h"
#include "desk/trading_app.h"
#include "support/closed_port.h"
#include "support/local_time.h"
#include "support/scoped_env.h"

namespace desk_test {

namespace fs = std::filesystem;

// The log view's colours of the tags.
inline constexpr const char* kGreen = "#00aa00";
inline constexpr const char* kRed = "#cc0000";
inline constexpr const char* kBlue = "#0066cc";
inline constexpr const char* kOrange = "#cc6600";

// The settings naming each environment's exchange bases: production, testnet, demo.
inline constexpr const char* kSpotBases[] = {"PRODUCTION_SPOT_BASE", "TESTNET_SPOT_BASE",
                                             "DEMO_SPOT_BASE"};
inline constexpr const char* kFuturesBases[] = {"PRODUCTION_FUTURES_BASE", "TESTNET_FUTURES_BASE",
                                                "DEMO_FUTURES_BASE"};

struct BoxCall {
    std::string kind;  // "notice", "error" or "ask"
    std::string title;
    std::string text;
    bool operator==(const BoxCall&) const = default;
};

// Records every box; a yes/no box answers from `answers` (then `default_answer`).
class RecordingBoxes : public MessageBoxes {
  public:
    void notice(const std::string& title, const std::string& text) override {
        record({"notice", title, text});
    }
    void error(const std::string& title, const std::string& text) override {
        record({"error", title, text});
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        record({"ask", title, text});
        std::lock_guard lock(mutex_);
        if (answers.empty())
            return default_answer;
        const bool answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    std::vector<BoxCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::vector<bool> answers;
    bool default_answer = true;

  private:
    void record(BoxCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<BoxCall> calls_;
};

class RecordingBrowser : public Browser {
  public:
    void open(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

using support::local_time;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One line of the log view: its text and its foreground colour ("" for the default).
struct ViewLine {
    std::string text;
    std::string colour;
    bool operator==(const ViewLine&) const = default;
};

// Failure messages of QCOMPARE show the lines.
inline char* toString(const ViewLine& line) {
    return qstrdup(("\"" + line.text + "\" " + line.colour).c_str());
}
inline char* toString(const std::vector<ViewLine>& lines) {
    std::string text = "{";
    for (const ViewLine& line : lines)
        text += " \"" + line.text + "\" " + line.colour + ";";
    return qstrdup((text + " }").c_str());
}

inline std::vector<ViewLine> view_lines(const QTextEdit* log_text) {
    std::vector<ViewLine> lines;
    const QTextDocument* document = log_text->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty() && !block.next().isValid())
            break;  // the empty block after the last line break
        std::string colour;
        const QTextBlock::iterator first = block.begin();
        if (!first.atEnd()) {
            const QTextCharFormat format = first.fragment().charFormat();
            if (format.hasProperty(QTextFormat::ForegroundBrush))
                colour = format.foreground().color().name().toStdString();
        }
        lines.push_back({block.text().toStdString(), colour});
    }
    return lines;
}

// The settings of a test: every exchange base points at a refusing port unless the test
// points it at its fake exchange, so no test ever reaches the internet; no key is set.
class DeskEnvironment {
  public:
    DeskEnvironment() {
        point_all_bases_at("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
        for (const char* name :
             {"BINANCE_API_KEY", "BINANCE_API_SECRET", "DEFAULT_MARKET", "DEFAULT_LOOKBACK",
              "DEFAULT_STOP_LOSS", "DEFAULT_TRADE_AMOUNT", "CHECK_INTERVAL", "MAX_POSITIONS",
              "RISK_REWARD_RATIO", "MARGIN_TYPE", "KLINE_INTERVAL", "ACCOUNT_MODE", "USE_TESTNET",
              "DEFAULT_DIRECTION", "MIN_LEVERAGE", "ENABLE_TRAILING", "BREAKEVEN_TRIGGER_PCT",
              "TRAILING_STEP_PCT"})
            set(name, std::nullopt);
    }
    void set(const std::string& name, std::optional<std::string> value) {
        guards_.push_back(std::make_unique<support::ScopedEnv>(name, std::move(value)));
    }
    // All six bases at one address (a fake exchange).
    void point_all_bases_at(const std::string& base) {
        for (std::size_t i = 0; i < std::size(kSpotBases); ++i) {
            set(kSpotBases[i], base);
            set(kFuturesBases[i], base);
        }
    }

  private:
    std::vector<std::unique_ptr<support::ScopedEnv>> guards_;
};

// A temporary folder, removed with everything in it at the end.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "desk_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// A window with recorders, its logs in a temporary folder, the clock standing at `now` and
// the given sleep (by default none).
struct Desk {
    explicit Desk(
        std::chrono::system_clock::time_point now = local_time(2025, 3, 7, 9, 15, 2),
        Sleep sleep = [](std::chrono::milliseconds) {})
        : Desk(Clock([now] { return now; }), std::move(sleep)) {}
    // A window whose clock the test moves, and whose end waits `work_grace` for the changes
    // of positions in flight.
    Desk(Clock clock, Sleep sleep, std::chrono::milliseconds work_grace = DeskServices().work_grace)
        : boxes(std::make_shared<RecordingBoxes>()), browser(std::make_shared<RecordingBrowser>()) {
        auto root = std::make_unique<RootWindow>();
        DeskServices services;
        services.boxes = boxes;
        services.browser = browser;
        services.logs_dir = logs.path / "logs";
        services.clock = std::move(clock);
        services.sleep = std::move(sleep);
        services.work_grace = work_grace;
        app = std::make_unique<TradingApp>(root.get(), std::move(services));
        root.release();
    }

    // The day's log file of the clock's moment.
    std::string log_file(const std::string& date = "2025-03-07") const {
        return read_file(logs.path / "logs" / ("trading_log_" + date + ".txt"));
    }
    std::vector<ViewLine> view() const { return view_lines(app->log_text); }
    ViewLine last_view_line() const {
        const std::vector<ViewLine> lines = view();
        return lines.empty() ? ViewLine{} : lines.back();
    }

    std::shared_ptr<RecordingBoxes> boxes;
    std::shared_ptr<RecordingBrowser> browser;
    TempFolder logs;
    std::unique_ptr<TradingApp> app;
};

}  // namespace desk_test
