// Start, stop, the manual scan, the two loops and closing the window while they run, against
// the fake exchange.

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "desk/scan_fixture.h"
#include "support/other_process_lock.h"
#include "support/spot_account.h"

using namespace desk_test;
using namespace std::chrono_literals;

namespace {

std::string text_of(const QLabel* label) {
    return label->text().toStdString();
}

// The lines of the file from the first line equal to `first` on.
std::vector<std::string> lines_from(const std::vector<std::string>& lines,
                                    const std::string& first) {
    // If `first` is not in the file the search ends at `end()` and the result is empty, so a
    // comparison by the caller fails plainly.
    const auto it = std::find(lines.begin(), lines.end(), first);
    return std::vector<std::string>(it, lines.end());
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A long BTCUSDT position of 0.5 entered at 100, on the exchange with its stop at 99 (#1) and
// its take-profit (#2), as a start's position sync adopts it.
void hold_long_position(FuturesMarket& market, const std::string& take_profit) {
    // The orders are added stop first, and the fake numbers them in that order. The #1 and #2 in
    // the summaries checked below depend on it. Both orders sell, because they close a long.
    market.account.set_position("BTCUSDT", 0.5, 100.0);
    for (const auto& [type, trigger] :
         {std::pair{"STOP_MARKET", std::string("99")}, {"TAKE_PROFIT_MARKET", take_profit}}) {
        market.account.add_algo_order(Json{{"algoType", "CONDITIONAL"},
                                           {"symbol", "BTCUSDT"},
                                           {"side", "SELL"},
                                           {"positionSide", "BOTH"},
                                           {"orderType", type},
                                           {"triggerPrice", trigger},
                                           {"algoStatus", "NEW"},
                                           {"closePosition", true}});
    }
}

// The market's exchange lists BTCUSDT in its spot catalogue too.
void serve_spot_catalogue(FuturesMarket& market) {
    Json spot_entry = fake::symbol_entry("BTCUSDT", "0.01000000", "0.00100000");
    spot_entry["isSpotTradingAllowed"] = true;
    market.exchange.on("GET", "/api/v3/exchangeInfo",
                       fake::Reply::json(Json{{"symbols", Json::array({spot_entry})}}));
}

// Opens `gate` after a moment on another thread, so that the test's next call is under way.
std::thread open_soon(std::shared_ptr<Gate> gate) {
    // The lambda holds its own share of the gate, so the gate lives as long as the thread needs
    // it. The caller has to join the returned thread.
    return std::thread([gate] {
        std::this_thread::sleep_for(50ms);
        gate->open();
    });
}

// Opens `gate` on another thread once `line` is in the day's log file (the line is written
// there on the logging thread at once, while the view waits for the event thread).
std::thread open_when_logged(const ScanDesk& desk, std::shared_ptr<Gate> gate, std::string line) {
    // `desk` is captured by reference, so the caller must join the thread before the desk goes
    // away.
    return std::thread([&desk, gate, line] {
        // At most 5000 waits of 2 ms, about ten seconds. The gate is opened even if the line never
        // comes, so a missing line ends in a failed comparison and not in a test that hangs.
        for (int i = 0; i < 5000 && !desk.file_has(line); ++i)
            std::this_thread::sleep_for(2ms);
        // Let the event thread get on to its wait before the pass goes on.
        std::this_thread::sleep_for(50ms);
        gate->open();
    });
}

// Writes the desk's state file before its start; the logs folder it lies in.
fs::path with_state_file(const ScanDesk& desk, const std::string& content) {
    // The folder may not exist yet, so it is created first. The content is written as it is, valid
    // JSON or not. The temporary stream closes at the end of its statement, so the file is
    // complete when the path is returned.
    const fs::path logs = desk.logs.path / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "monitor_state.json") << content;
    return logs;
}

// Starts the desk's scan and stops it, then puts a folder in the place of the state file, so
// that every later save fails; returns the file's path. The loops end first: their samples
// save too, and one could put the file back.
fs::path run_with_state_file_put_in_the_way(ScanDesk& desk) {
    TradingApp& app = *desk.app;
    app.start_strategy();
    if (!QTest::qWaitFor([&] { return app.is_running.load(); }))
        qWarning() << "the scan did not start";
    app.stop_strategy();
    for (std::thread* loop : {&app.monitor_thread, &app.ui_thread}) {
        if (loop->joinable())
            loop->join();
    }
    const fs::path state = desk.logs.path / "logs" / "monitor_state.json";
    fs::remove(state);
    fs::create_directories(state / "in the way");
    return state;
}

}  // namespace

class ScanControlTest : public QObject {
    Q_OBJECT

  private slots:
    void a_declined_real_account_confirmation_does_nothing();
    void a_start_whose_build_fails_changes_no_state();
    void a_market_other_than_future_starts_in_spot();
    void a_bad_trailing_input_still_runs_the_loops();
    void a_damaged_state_file_is_reported_in_red();
    void a_stop_fired_while_stopped_is_recorded_at_the_next_start();
    void a_spot_start_learns_how_a_saved_record_ended();
    void a_start_that_cannot_hold_the_folder_writes_nothing_there();
    void a_start_after_a_failed_save_saves_its_trades_or_is_refused();
    void the_end_says_when_the_last_save_failed();
    void a_bad_scan_interval_input_retries_about_every_five_seconds();
    void a_manual_scan_before_any_start_shows_the_notice();
    void a_manual_scan_waits_for_the_pass_of_the_loop();
    void a_start_waits_for_the_previous_run_to_end();
    void a_start_pressed_while_running_does_nothing();
    void a_start_whose_connect_fails_logs_only_the_connects_line();
    void a_manual_scan_after_a_stop_runs_no_pass();
    void a_stop_during_a_pass_posts_the_three_values_once();
    void closing_waits_for_an_opening_to_place_its_protection();
    void closing_waits_for_a_trailing_replacement_to_place_its_new_stop();
    void closing_waits_for_a_hit_to_record_its_trade();
    void a_failed_start_sync_leaves_the_first_pass_its_own();
    void the_end_names_a_hit_whose_close_failed();
    void the_loops_outlive_the_window_safely();
    void closing_does_not_wait_for_the_display_loops_account_query();
};

void ScanControlTest::a_declined_real_account_confirmation_does_nothing() {
    FuturesMarket market({"BTCUSDT"});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    app.inputs->account_mode.set_text("真实账户");
    desk.boxes->answers = {false};
    // Building the window has already sent requests; after this, any request would come from a
    // start that went on despite the refusal.
    market.exchange.clear_requests();

    app.start_strategy();
    QCOMPARE(desk.boxes->calls(),
             (std::vector<BoxCall>{{"ask", "真实账户交易确认",
                                    "当前是【真实账户】，启动后将使用真实资金自动交易！\n\n"
                                    "确定继续吗？"}}));
    QVERIFY(market.exchange.requests().empty());
    QVERIFY(!app.is_running);
    QVERIFY(app.monitor == nullptr);
    QVERIFY(app.start_btn->isEnabled());
    QTest::qWait(20);
    // Two lines are in the view once the window is built. After a wait long enough for queued
    // lines to arrive, the count must still be two.
    QCOMPARE(desk.view_size(), std::size_t(2));
}

void ScanControlTest::a_start_whose_build_fails_changes_no_state() {
    struct Case {
        const char* name;
        std::function<void(FuturesMarket&, TradingApp&)> arrange;
        std::vector<ViewLine> lines;  // after the connect's two
    };
    // The lines of a futures build that gets as far as loading its symbols. Both lookback cases
    // expect them in front of their error, because the lookback is converted only after the
    // symbols are loaded.
    const std::vector<ViewLine> loaded = {
        {"[09:15:02] 🔄 正在确保合约账户为单向持仓模式...", kBlue},
        {"[09:15:02] ✅ 已确认单向持仓模式", kGreen},
        {"[09:15:02] 🔄 正在按最低杠杆20X过滤可交易品种...", kBlue},
        {"[09:15:02] ⚙️ 按杠杆过滤：1 -> 1 "
         "个品种（仅保留支持20X及以上杠杆的品种）",
         ""},
        {"[09:15:02] ✅ 加载 1 个交易品种", kGreen}};
    std::vector<ViewLine> bad_lookback = loaded;
    bad_lookback.push_back({"[09:15:02] ❌ 初始化失败: 无法把 \"abc\" 读成整数", kRed});
    // 3000000000 is a proper number but lies above 2147483647, the largest 32-bit int, so it is
    // reported as out of range and not as unreadable text.
    std::vector<ViewLine> huge_lookback = loaded;
    huge_lookback.push_back({"[09:15:02] ❌ 初始化失败: 数值超出范围: 3000000000", kRed});
    const Case cases[] = {
        {"lookback is no number",
         [](FuturesMarket&, TradingApp& app) { app.inputs->lookback.set_text("abc"); },
         bad_lookback},
        {"lookback is beyond int",
         [](FuturesMarket&, TradingApp& app) { app.inputs->lookback.set_text("3000000000"); },
         huge_lookback},
        {"the one-way switch is refused",
         [](FuturesMarket& m, TradingApp&) {
             // Reporting two-sided mode makes the start try to switch, and the refused POST then
             // ends the build. In the other cases the mode is confirmed and the build goes on to
             // the symbols.
             m.exchange.on("GET", "/fapi/v1/positionSide/dual",
                           fake::Reply::json(Json{{"dualSidePosition", true}}));
             m.exchange.on("POST", "/fapi/v1/positionSide/dual",
                           fake::Reply::error(400, -4068, "Position side cannot be changed."));
         },
         {{"[09:15:02] 🔄 正在确保合约账户为单向持仓模式...", kBlue},
          {"[09:15:02] ❌ 初始化失败: 切换单向持仓模式失败: APIError(code=-4068): Position side "
           "cannot be changed.（账户下可能还有未平仓的持仓或挂单，请先手动清理）",
           kRed}}},
    };
    for (const Case& c : cases) {
        FuturesMarket market({"BTCUSDT"});
        ScanDesk desk(market);
        TradingApp& app = *desk.app;
        c.arrange(market, app);

        // The start connects afresh, so the two connect lines are expected again. `view_from(2)`
        // skips the pair that came with the window.
        app.start_strategy();
        std::vector<ViewLine> expected = {
            {"[09:15:02] ✅ API连接成功", kGreen},
            {"[09:15:02] 🧪 使用模拟账户(Demo)环境", kBlue}};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        QTRY_COMPARE(desk.view_from(2), expected);
        QVERIFY2(!app.is_running, c.name);
        QVERIFY(app.start_btn->isEnabled());
        QVERIFY(!app.stop_btn->isEnabled());
        QCOMPARE(text_of(app.status_label), std::string("⏸ 未启动"));
        // A thread that is not joinable was never started or has been joined, so a failed build
        // leaves neither loop behind.
        QVERIFY(!app.monitor_thread.joinable());
        QVERIFY(!app.ui_thread.joinable());
    }
}

void ScanControlTest::a_market_other_than_future_starts_in_spot() {
    FuturesMarket market({"BTCUSDT"});
    serve_spot_catalogue(market);
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    app.inputs->market_type.set_text("Future");
    app.inputs->min_leverage.set_text("7");
    app.inputs->enable_trailing.set_flag(false);
    app.inputs->stop_loss.set_text("2");
    app.inputs->risk_reward.set_text("2.5");
    market.exchange.clear_requests();

    app.start_strategy();
    QCOMPARE(desk.view_from(2).size(), std::size_t(0));  // the view shows them a turn later
    // The loop's first pass may already have written its lines after these.
    QTRY_VERIFY(desk.view_from(4).size() >= 3);
    const std::vector<ViewLine> lines = desk.view_from(4);
    QCOMPARE(std::vector<ViewLine>(lines.begin(), lines.begin() + 3),
             (std::vector<ViewLine>{
                 {"[09:15:02] ✅ 加载 1 个交易品种", kGreen},
                 {"[09:15:02] 🚀 全品种扫描已启动", kGreen},
                 {"[09:15:02] 📊 市场: Future, K线周期: 1h, 盈亏比: 1:2.5, 方向: 双向", kBlue},
             }));
    QCOMPARE(app.strategy->market_type, std::string("Future"));
    QCOMPARE(app.strategy->settings().target_leverage, 7);
    QCOMPARE(app.strategy->settings().stop_loss, 0.02);
    QVERIFY(!app.monitor->_skip_next_position_sync);
    QCOMPARE(market.exchange.count("GET", "/fapi/v1/positionSide/dual"), std::size_t(0));
    QCOMPARE(market.exchange.count("GET", "/fapi/v1/leverageBracket"), std::size_t(0));
    QCOMPARE(market.exchange.count("GET", "/fapi/v3/positionRisk"), std::size_t(0));
}

void ScanControlTest::a_bad_trailing_input_still_runs_the_loops() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    // The text "abc" cannot be read, so the trigger falls back and shows as 10.0%, while the
    // readable step keeps its 2.5%. A bad trailing input must not stop the start, unlike the bad
    // lookback above.
    app.inputs->breakeven_trigger_pct.set_text("abc");
    app.inputs->trailing_step_pct.set_text("2.5");

    app.start_strategy();
    // The line shows the value the scan will use: the accessor's fallback, in percent.
    QTRY_VERIFY(desk.file_has(
        "🛡️ 保本/移动止损已启用：浮盈10.0%保本，之后每+2.5%移动一档"));
    QVERIFY(app.is_running);
    const std::thread::id display_thread = app.ui_thread.get_id();
    QTRY_COMPARE(text_of(app.scan_label), std::string("上次扫描: 09:15:02"));
    QVERIFY(desk.file_has("📊 扫描完成: 未发现新信号"));
    // Sleeps are recorded per thread, so five of them under the display thread's id show that this
    // loop keeps cycling beside the scan loop.
    QTRY_VERIFY(desk.sleeps->of(display_thread).size() >= 5);  // the display loop cycles
}

// A state file or a file of open positions that cannot be read is said in red at the start,
// which goes on.
void ScanControlTest::a_damaged_state_file_is_reported_in_red() {
    struct Case {
        const char* file;
        std::function<std::string(const SymbolMonitor&)> error;
        std::string head;
    };
    const Case cases[] = {
        {"monitor_state.json", [](const SymbolMonitor& m) { return m.state_load_error; },
         "⚠️ 状态文件无法读取，原文件已另存一份: "},
        {"open_positions.json", [](const SymbolMonitor& m) { return m.open_positions_load_error; },
         "⚠️ 持仓记录文件 "},
    };
    for (const Case& c : cases) {
        qInfo() << c.file;
        FuturesMarket market({"BTCUSDT"});
        market.set_tickers({{"BTCUSDT", 100.0}});
        ScanDesk desk(market);
        TradingApp& app = *desk.app;
        const fs::path logs = desk.logs.path / "logs";
        fs::create_directories(logs);
        std::ofstream(logs / c.file) << "{\"trade_history\": [";

        app.start_strategy();
        QTRY_VERIFY(app.is_running);
        const std::string error = c.error(*app.monitor);
        QCOMPARE(error.substr(0, c.head.size()), c.head);
        const ViewLine expected{"[09:15:02] " + error, kRed};
        QTRY_VERIFY([&] {
            const std::vector<ViewLine> lines = desk.view();
            return std::ranges::find(lines, expected) != lines.end();
        }());
        QVERIFY(desk.file_has(error));
        QVERIFY(desk.file_has("✅ 服务器持仓同步完成：0 个"));
    }
}

// The exchange fires a position's stop while the scan is stopped: the next start learns it
// from the record the last run saved, and its first pass records the stop's trade at its fill,
// with the entry time of the opening.
void ScanControlTest::a_stop_fired_while_stopped_is_recorded_at_the_next_start() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    market.set_ceiling("BTCUSDT", 99.0);
    ScanDesk desk(market);
    market.account.set_clock([&desk] { return desk.now + desk.clock_shift->load(); });
    TradingApp& app = *desk.app;
    app.start_strategy();
    QTRY_VERIFY(desk.file_has("📊 扫描完成: 发现 1 个信号"));
    app.stop_strategy();
    for (std::thread* loop : {&app.monitor_thread, &app.ui_thread}) {
        if (loop->joinable())
            loop->join();
    }

    *desk.clock_shift = std::chrono::hours(1);
    market.account.trigger_algo_order(1, 98.9);
    market.set_ceiling("BTCUSDT", 200.0);
    *desk.clock_shift = std::chrono::hours(9);
    app.start_strategy();
    QTRY_VERIFY(desk.file_has("📊 扫描完成: 未发现新信号"));
    const std::vector<std::string> restarted =
        lines_from(lines_from(desk.file_lines(), "⏹ 全品种扫描已停止"),
                   "🔄 启动前同步 Binance 服务器真实持仓...");
    QVERIFY(restarted.size() > 4);
    QCOMPARE(std::vector<std::string>(restarted.begin(), restarted.begin() + 4),
             (std::vector<std::string>{"🔄 启动前同步 Binance 服务器真实持仓...",
                                       "🔄 BTCUSDT 上次保存的持仓在服务器上已不存在，清除保存的记录",
                                       "🧹 BTCUSDT 已清理平仓后残留的条件单: "
                                       "algoId=2（orderType=TAKE_PROFIT_MARKET）",
                                       "✅ 服务器持仓同步完成：0 个"}));
    QVERIFY(desk.file_has(
        "📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.9，交易所已实现盈亏 -0.55 USDT"));
    const std::vector<Json> trades = desk.trades();
    QCOMPARE(trades.size(), std::size_t(1));
    QVERIFY(trades[0]["reason"] == Json("止损"));
    QVERIFY(trades[0]["entry_time"] == Json("2025-03-07 09:15:02"));
    std::lock_guard lock(app.monitor->guard);
    QVERIFY(app.monitor->symbol_cooldown_until.at("BTCUSDT") ==
            desk.now + std::chrono::hours(1) + std::chrono::hours(24));
}

// In spot mode the start checks each record the last run saved against its OCO list: a stop
// leg that filled meanwhile is one trade of the first pass.
void ScanControlTest::a_spot_start_learns_how_a_saved_record_ended() {
    FuturesMarket market({"BTCUSDT"});
    serve_spot_catalogue(market);
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    app.inputs->market_type.set_text("spot");
    // What the last run left: the coins under their OCO, and its record of them.
    fake::SpotAccount spot(market.exchange, [&desk] { return desk.now; });
    spot.set_balance("BTC", 0.5);
    spot.trade_at("BTCUSDT", 100.0);
    const Json list =
        fake::gateway_for(market.exchange)->spot_oco_sell("BTCUSDT", 0.5, 106.0, 99.0, 98.9);
    const fs::path logs = desk.logs.path / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "open_positions.json")
        << Json{{"spot@demo@" + fake::gateway_for(market.exchange)->client->key_digest(),
                 {{"positions", Json::array({Json{{"symbol", "BTCUSDT"},
                                                  {"side", "BUY"},
                                                  {"entry_price", 100.0},
                                                  {"stop_loss", 99.0},
                                                  {"take_profit", 106.0},
                                                  {"quantity", 0.5},
                                                  {"entry_time", "2025-03-07 08:00:00"},
                                                  {"oco_order_list_id", list["orderListId"]},
                                                  {"oco_quantity", 0.5}}})}}}}
               .dump();
    spot.trade_at("BTCUSDT", 98.96);

    app.start_strategy();
    QTRY_VERIFY(desk.file_has("🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.52 USDT）"));
    const std::vector<std::string> started =
        lines_from(desk.file_lines(), "🔄 核对上次保存的现货持仓...");
    QVERIFY(started.size() > 3);
    QCOMPARE(std::vector<std::string>(started.begin(), started.begin() + 3),
             (std::vector<std::string>{"🔄 核对上次保存的现货持仓...",
                                       "🔄 BTCUSDT OCO止损单已在交易所成交，本地状态自动清除",
                                       "✅ 现货持仓核对完成：0 个"}));
    const std::vector<Json> trades = desk.trades();
    QCOMPARE(trades.size(), std::size_t(1));
    QVERIFY(trades[0]["exit_price"] == Json(98.96));
    QVERIFY(trades[0]["entry_time"] == Json("2025-03-07 08:00:00"));
    QCOMPARE(spot.market_orders().size(), std::size_t(0));
}

// A start that cannot hold its folder writes nothing there, not even its connect's lines; one
// that another program holds ends the program with a box.
void ScanControlTest::a_start_that_cannot_hold_the_folder_writes_nothing_there() {
    struct Case {
        const char* name;
        bool held_elsewhere;  // else a lock file that leads nowhere, in a writable folder
    };
    for (const Case& c : {Case{"held by another program", true}, Case{"no lock to take", false}}) {
        qInfo() << c.name;
        FuturesMarket market({"BTCUSDT"});
        market.set_tickers({{"BTCUSDT", 100.0}});
        ScanDesk desk(market);
        TradingApp& app = *desk.app;
        const std::string state = R"({"daily_stats": {}, "week_stats": null, "trade_history": [)";
        const fs::path logs = with_state_file(desk, state);
        std::optional<support::OtherProcessLock> other;
        if (c.held_elsewhere)
            other.emplace(logs);
        else
            fs::create_symlink(desk.logs.path / "missing" / "lock", logs / "monitor_state.lock");
        const auto listing = [&] {
            std::vector<std::pair<std::string, std::string>> found;
            for (const auto& entry : fs::directory_iterator(logs)) {
                found.emplace_back(entry.path().filename().string(),
                                   entry.is_regular_file() ? read_file(entry.path()) : "");
            }
            std::sort(found.begin(), found.end());
            return found;
        };
        const auto before = listing();
        const std::size_t shown = desk.view_size();
        market.exchange.clear_requests();

        app.start_strategy();
        const std::string error =
            c.held_elsewhere
                ? "日志文件夹 " + logs.string() +
                      " 已被另一个正在运行的程序占用（同一个文件夹只能运行一个程序，请先关闭另一个"
                      "）"
                : "无法锁定日志文件夹 " + logs.string() + " 的锁文件 " +
                      (logs / "monitor_state.lock").string() +
                      ": No such file or directory（不锁定就无法保证只有一个程序写入这里的记录）";
        QVERIFY(!app.is_running);
        QVERIFY(!app.monitor);
        QCOMPARE(listing(), before);                  // the day's log included
        QVERIFY(market.exchange.requests().empty());  // refused before its connect
        if (c.held_elsewhere) {
            QCOMPARE(desk.boxes->calls(), (std::vector<BoxCall>{{"error", "启动失败", error}}));
            QVERIFY(app._closing);
        } else {
            QCOMPARE(desk.boxes->calls(), std::vector<BoxCall>{});
            QVERIFY(!app._closing);
            QTRY_COMPARE(desk.view_from(shown),
                         (std::vector<ViewLine>{{"[09:15:02] ❌ 初始化失败: " + error, kRed}}));
        }
    }
}

// The trades of a run whose last save failed are saved again before the next start builds its
// monitor from the file; while that still fails, the start is refused and they stay in memory.
void ScanControlTest::a_start_after_a_failed_save_saves_its_trades_or_is_refused() {
    for (const bool writable_again : {true, false}) {
        qInfo() << (writable_again ? "writable again" : "still failing");
        FuturesMarket market({"BTCUSDT"});
        market.set_tickers({{"BTCUSDT", 100.0}});
        ScanDesk desk(market);
        TradingApp& app = *desk.app;
        const fs::path state = run_with_state_file_put_in_the_way(desk);
        const std::shared_ptr<SymbolMonitor> previous = app.monitor;
        previous->record_trade(
            "BTCUSDT", 101.0, "手动平仓",
            PositionRecord(Json{{"side", "BUY"}, {"entry_price", 100.0}, {"quantity", 0.5}}));
        const std::string failure = state.string() + ": Is a directory";
        QVERIFY(desk.file_has("⚠️ 保存状态文件失败: " + failure));
        if (writable_again)
            fs::remove_all(state);
        market.exchange.clear_requests();

        app.start_strategy();
        if (writable_again) {
            QTRY_VERIFY(app.is_running);
            QVERIFY(app.monitor != previous);
            QVERIFY(desk.file_has("💾 状态文件已重新保存成功: " + state.string()));
            QCOMPARE(desk.trades().size(), std::size_t(1));
            QVERIFY(desk.trades()[0]["realized_pnl"] == Json(0.5));
            continue;
        }
        const std::string reason = "上一次运行的交易记录仍未保存到 " + state.string() + "（" +
                                   failure + "），它们还在内存中；请先让日志文件夹 " +
                                   (desk.logs.path / "logs").string() + " 可以写入，再启动扫描";
        QCOMPARE(desk.boxes->calls(), (std::vector<BoxCall>{{"error", "启动失败", reason}}));
        QVERIFY(desk.file_has("❌ 初始化失败: " + reason));
        QVERIFY(!app.is_running);
        QVERIFY(app.monitor == previous);
        QCOMPARE(desk.trades().size(), std::size_t(1));
        QVERIFY(market.exchange.requests().empty());  // refused before its connect

        app.on_close();
        QVERIFY(desk.file_has("⚠️ 程序结束时状态文件仍未保存成功，" +
                              state.string() + " 缺少最近的记录: " + failure));
    }
}

void ScanControlTest::the_end_says_when_the_last_save_failed() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    const fs::path state = run_with_state_file_put_in_the_way(desk);
    // And a change of the positions that its file could not take either.
    const fs::path positions = state.parent_path() / "open_positions.json";
    fs::create_directories(positions / "in the way");
    app.strategy->positions.put("BTCUSDT", PositionRecord(Json{{"side", "BUY"}}));

    app.on_close();
    QVERIFY(desk.file_has("⚠️ 程序结束时状态文件仍未保存成功，" +
                          state.string() + " 缺少最近的记录: " + state.string() +
                          ": Is a directory"));
    QVERIFY(desk.file_has("⚠️ 程序结束时持仓记录文件仍未保存成功，" +
                          positions.string() + " 缺少最近的持仓变化: " + positions.string() +
                          ": Is a directory"));
}

void ScanControlTest::a_bad_scan_interval_input_retries_about_every_five_seconds() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    app.inputs->check_interval.set_text("5 min");

    app.start_strategy();
    const std::thread::id scan_thread = app.monitor_thread.get_id();
    const std::string failure = "⚠️ 监控错误: 无法把 \"5 min\" 读成整数";
    QTRY_VERIFY(count_of(desk.file_lines(), failure) >= 3);
    app.stop_strategy();
    app.monitor_thread.join();

    // The account diagnostic comes whenever the sampler gets to it.
    std::vector<std::string> lines = desk.file_lines();
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("🔍 账户诊断"); });
    const std::size_t passes = count_of(lines, "📊 扫描完成: 未发现新信号");
    QCOMPARE(count_of(lines, failure), passes);
    // Each failure is followed by five one-second sleeps, then the next pass.
    const std::vector<long long> sleeps = desk.sleeps->of(scan_thread);
    QVERIFY(std::all_of(sleeps.begin(), sleeps.end(), [](long long ms) { return ms == 1000; }));
    QVERIFY(sleeps.size() > 5 * (passes - 1));
    QVERIFY(sleeps.size() <= 5 * passes);
    // Nothing was posted: the labels keep their first texts.
    QTest::qWait(20);
    QCOMPARE(text_of(app.scan_label), std::string("上次扫描: --"));
    QCOMPARE(text_of(app.positions_label), std::string("持仓: 0 / 0"));
    const std::vector<ViewLine> view = desk.view_from(2);
    QVERIFY(std::find(view.begin(), view.end(), ViewLine{"[09:15:02] " + failure, kRed}) !=
            view.end());
}

void ScanControlTest::a_manual_scan_before_any_start_shows_the_notice() {
    FuturesMarket market({"BTCUSDT"});
    ScanDesk desk(market);
    // Without a strategy the command ends in the notice. The unchanged line count shows that not
    // even the line announcing a manual scan was written.
    desk.app->manual_scan();
    QCOMPARE(desk.boxes->calls(), (std::vector<BoxCall>{{"notice", "提示", "请先启动策略"}}));
    QTest::qWait(20);
    QCOMPARE(desk.view_size(), std::size_t(2));
}

void ScanControlTest::a_manual_scan_waits_for_the_pass_of_the_loop() {
    FuturesMarket market({"BTCUSDT", "ETHUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}, {"ETHUSDT", 150.0, 10000}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    // The gate is set before the start, so it catches the very first pass of the loop.
    const std::shared_ptr<Gate> loop_pass = market.hold_next_pass();
    app.start_strategy();
    QVERIFY(loop_pass->wait_for_arrival());

    // `manual_scan` blocks this thread until the loop's pass is over, so another thread has to
    // open the gate. It waits for the manual scan's first line, which shows that the command is
    // under way while the pass is still held.
    std::thread release = open_when_logged(desk, loop_pass, "🔄 手动触发扫描...");
    app.manual_scan();  // waits here until the loop's pass has returned
    release.join();

    // A pass logs these two lines. Seeing the pair twice, one after the other, shows that the
    // passes did not overlap; interleaved passes would give two starts in a row. The loop's own
    // pair comes after the manual line because the gate holds the pass before it logs its start.
    const std::vector<std::string> pass = {"📊 开始扫描 2 个品种...", "📊 扫描完成: 未发现新信号"};
    std::vector<std::string> expected = {"🔄 手动触发扫描..."};
    expected.insert(expected.end(), pass.begin(), pass.end());  // the loop's
    expected.insert(expected.end(), pass.begin(), pass.end());  // the manual scan's own
    expected.push_back("✅ 手动扫描完成");
    QCOMPARE(lines_from(desk.file_lines(), "🔄 手动触发扫描..."), expected);
    // Both calls are evaluated again on each retry, so the comparison follows the last line of the
    // view as more lines arrive.
    QTRY_COMPARE(desk.view_from(desk.view_size() - 1),
                 (std::vector<ViewLine>{{"[09:15:02] ✅ 手动扫描完成", kGreen}}));
}

void ScanControlTest::a_start_waits_for_the_previous_run_to_end() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    // The shortest interval in use here, so that the loop soon begins another pass for the next
    // gate to catch.
    app.inputs->check_interval.set_text("1");
    app.start_strategy();
    QTRY_VERIFY(desk.file_has("📊 扫描完成: 未发现新信号"));

    // A later pass of the loop is under way when the operator stops and starts again.
    const std::shared_ptr<Gate> second_pass = market.hold_next_pass();
    // The first pass has already finished, so what arrives here is a later pass, made by a loop
    // that is fully running.
    QVERIFY(second_pass->wait_for_arrival());
    app.stop_strategy();
    // The stop's line is already on its way when this thread begins to look for it. The extra
    // pause in the helper lets the start below begin waiting before the old pass is let go.
    std::thread release = open_when_logged(desk, second_pass, "⏹ 全品种扫描已停止");
    app.start_strategy();
    release.join();
    QTRY_VERIFY(app.is_running);

    // The stopped pass ran to its end before the new start connected.
    const std::vector<std::string> after_stop =
        lines_from(desk.file_lines(), "⏹ 全品种扫描已停止");
    QVERIFY(after_stop.size() > 4);
    // The order is the point: the old pass logs its start and end after the stop, and the new
    // connect follows. A start that did not wait would put its connect line in front of them.
    QCOMPARE(std::vector<std::string>(after_stop.begin(), after_stop.begin() + 4),
             (std::vector<std::string>{"⏹ 全品种扫描已停止", "📊 开始扫描 1 个品种...",
                                       "📊 扫描完成: 未发现新信号", "✅ API连接成功"}));
    app.stop_strategy();
}

void ScanControlTest::a_start_pressed_while_running_does_nothing() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    app.start_strategy();
    QTRY_VERIFY(desk.file_has("📊 扫描完成: 未发现新信号"));
    const std::thread::id scan_thread = app.monitor_thread.get_id();
    const std::size_t lines = desk.file_lines().size();
    // The display loop's price and account queries go on meanwhile, as often as it cycles.
    const auto others = [&] {
        std::vector<std::string> calls;
        for (const fake::RecordedRequest& request : market.exchange.requests()) {
            if (request.path != "/fapi/v2/ticker/price" && request.path != "/fapi/v2/account")
                calls.push_back(request.method + " " + request.path);
        }
        return calls;
    };
    const std::vector<std::string> calls = others();

    app.start_strategy();
    QCOMPARE(desk.file_lines().size(), lines);
    QCOMPARE(market.exchange.count("GET", "/fapi/v1/time"), std::size_t(2));
    QCOMPARE(others(), calls);
    QCOMPARE(app.monitor_thread.get_id(), scan_thread);
    app.stop_strategy();
}

void ScanControlTest::a_start_whose_connect_fails_logs_only_the_connects_line() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    // Both time endpoints fail, so the connect cannot succeed whichever one it asks.
    for (const char* path : {"/api/v3/time", "/fapi/v1/time"})
        market.exchange.on("GET", path, fake::Reply::error(503, -1001, "维护中"));
    const std::size_t before = desk.view_size();

    app.start_strategy();
    QTRY_COMPARE(
        desk.view_from(before),
        (std::vector<ViewLine>{
            {"[09:15:02] ❌ API连接失败: 获取服务器时间失败: APIError(code=-1001): 维护中", kRed}}));
    QVERIFY(!app.is_running);
    QVERIFY(!app.strategy);
    QVERIFY(app.start_btn->isEnabled());
    // A failed connect ends the start before anything is built: no strategy exists and no symbol
    // list was requested.
    QCOMPARE(market.exchange.count("GET", "/fapi/v1/exchangeInfo"), std::size_t(0));
}

void ScanControlTest::a_manual_scan_after_a_stop_runs_no_pass() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    app.start_strategy();
    QTRY_VERIFY(desk.file_has("📊 扫描完成: 未发现新信号"));
    app.stop_strategy();
    // The stop's line must be in the view before the size is taken below, or it would arrive later
    // and be counted among the manual scan's lines.
    QTRY_COMPARE(desk.last_view_line(),
                 (ViewLine{"[09:15:02] ⏹ 全品种扫描已停止", kOrange}));
    const std::size_t passes = market.exchange.count("GET", "/fapi/v1/ticker/24hr");
    const std::size_t before = desk.view_size();

    app.manual_scan();
    // The monitor is stopped, so the scan returns at once and its first and last line stand next
    // to each other. The unchanged count of ticker queries confirms that no pass ran.
    QTRY_COMPARE(desk.view_from(before),
                 (std::vector<ViewLine>{{"[09:15:02] 🔄 手动触发扫描...", kBlue},
                                        {"[09:15:02] ✅ 手动扫描完成", kGreen}}));
    QCOMPARE(market.exchange.count("GET", "/fapi/v1/ticker/24hr"), passes);
}

void ScanControlTest::a_stop_during_a_pass_posts_the_three_values_once() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    const std::shared_ptr<Gate> pass = market.hold_next_pass();
    app.start_strategy();
    QVERIFY(pass->wait_for_arrival());
    const std::thread::id scan_thread = app.monitor_thread.get_id();
    // The stop comes while the pass waits for its ticker reply, and the gate opens after it, so
    // the pass finds itself stopped as soon as it goes on.
    app.stop_strategy();
    pass->open();

    // The pass returns early, the loop posts its three values and ends without waiting.
    app.monitor_thread.join();
    // The loop has ended, but the values it posted are applied by the event loop, so the first
    // label is awaited. The three arrive together, and the others can then be read directly.
    QTRY_COMPARE(text_of(app.scan_label), std::string("上次扫描: 09:15:02"));
    QCOMPARE(text_of(app.signals_label), std::string("发现信号: 0"));
    QCOMPARE(text_of(app.positions_label), std::string("持仓: 0 / 5"));
    QVERIFY(desk.sleeps->of(scan_thread, 0).empty());
    // One ticker query and no candle query: the pass gave up between fetching the list and looking
    // at its first symbol.
    QCOMPARE(market.exchange.count("GET", "/fapi/v1/ticker/24hr"), std::size_t(1));
    QCOMPARE(market.exchange.count("GET", "/fapi/v1/klines"), std::size_t(0));
}

void ScanControlTest::closing_waits_for_an_opening_to_place_its_protection() {
    FuturesMarket market({"BTCUSDT", "ETHUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}, {"ETHUSDT", 150.0, 10000}});
    market.set_ceiling("BTCUSDT", 99.0);
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    // The opening pauses between its market order and its protective orders.
    const std::shared_ptr<Gate> opening = desk.sleeps->hold(400ms);
    // The first pass finds BTCUSDT at 100 above its ceiling of 99 and opens a long. The gate then
    // catches the 400 ms sleep, by its length, while the position exists without protection.
    app.start_strategy();
    QVERIFY(opening->wait_for_arrival());
    // This flag is what the close waits on. It is checked here while set, and again after the
    // close when it must be clear.
    QVERIFY(app.strategy->change_in_flight());
    QCOMPARE(market.account.position_amount("BTCUSDT"), std::optional<double>(0.5));

    // `on_close` blocks this thread until the opening is finished, so the gate has to be opened
    // from another one.
    std::thread release([opening] {
        std::this_thread::sleep_for(50ms);
        opening->open();
    });
    app.on_close();
    release.join();
    // The close returned only once the position was protected.
    QCOMPARE(market.account.algo_orders().size(), std::size_t(2));
    QVERIFY(!app.strategy->change_in_flight());
    // Closing also saves the monitor's state, so the file must exist by the time the call returns.
    QVERIFY(std::filesystem::exists(app.monitor->_state_filepath()));

    // No opening begins after the close.
    const std::size_t orders = market.exchange.count("POST", "/fapi/v1/order");
    fake::LogSink log;
    // The order is asked for directly, past the loop, to show that the strategy itself refuses
    // once closing has begun: it returns null, sends nothing and logs the reason.
    QVERIFY(app.strategy->execute_order("ETHUSDT", "BUY", 150.0, 148.5, 159.0, log.callback())
                .is_null());
    QCOMPARE(market.exchange.count("POST", "/fapi/v1/order"), orders);
    QCOMPARE(log.lines().back(), std::string("⚠️ ETHUSDT 程序正在退出，取消开仓"));
}

void ScanControlTest::closing_waits_for_a_trailing_replacement_to_place_its_new_stop() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 110.0}});
    // Entered at 100 and priced at 110, the position is 10% up, which is enough to move its stop
    // from 99 to the entry price. The take-profit at 130 stays out of reach, so nothing else
    // happens to the position.
    hold_long_position(market, "130");
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    // The replacement pauses between its cancel and its new stop: the position holds only its
    // take-profit.
    const std::shared_ptr<Gate> pause = desk.sleeps->hold(300ms);
    app.start_strategy();
    QVERIFY(pause->wait_for_arrival());
    // Order #1, the old stop, is already cancelled and its successor not yet placed. Ending the
    // program at this moment would leave the position without a stop.
    QCOMPARE(market.account.algo_order_summary(),
             (std::vector<std::string>{"TAKE_PROFIT_MARKET SELL @ 130 #2"}));

    std::thread release = open_soon(pause);
    app.on_close();
    release.join();
    // The close returned only once the new stop rested on the exchange.
    QCOMPARE(market.account.algo_order_summary(),
             (std::vector<std::string>{"TAKE_PROFIT_MARKET SELL @ 130 #2",
                                       "STOP_MARKET SELL @ 100 #3"}));
    QVERIFY(!app.strategy->change_in_flight());

    // No replacement begins after the close: the stop stays where it rests.
    const std::size_t calls = market.exchange.requests().size();
    fake::LogSink log;
    // At 125 the position is 25% up, a gain that would call for a higher stop. The call must
    // return without a request, a log line or a change to the recorded stop of 100.
    app.strategy->update_trailing_stop("BTCUSDT", 125.0, 0.10, 0.10, log.callback());
    QCOMPARE(market.exchange.requests().size(), calls);
    QVERIFY(app.strategy->positions.copy("BTCUSDT")->get("stop_loss") == Json(100.0));
    QVERIFY(log.lines().empty());
}

void ScanControlTest::closing_waits_for_a_hit_to_record_its_trade() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 98.0}});
    hold_long_position(market, "106");
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    const std::shared_ptr<Gate> pass = market.hold_next_pass();
    app.start_strategy();
    QVERIFY(pass->wait_for_arrival());
    // The pass finds the stop hit and closes the position; its close waits at the exchange.
    const std::shared_ptr<Gate> close = market.hold_position_queries();
    // The gate for position queries is set up only once the pass has arrived, because the start's
    // own position sync queries positions too and would have been held in its place.
    pass->open();
    QVERIFY(close->wait_for_arrival());

    std::thread release = open_soon(close);
    app.on_close();
    release.join();
    // The state file that the close saved last holds the sold position's trade, once.
    const Json state = Json::parse(read_file(app.monitor->_state_filepath()));
    QCOMPARE(state["trade_history"].size(), std::size_t(1));
    QVERIFY(state["trade_history"][0]["reason"] == Json("止损"));
    QCOMPARE(market.account.position_amount("BTCUSDT").value_or(0), 0.0);
    QVERIFY(!app.strategy->positions.contains("BTCUSDT"));
}

// A start whose position sync failed may have missed a position the exchange holds: the first
// pass syncs again and adopts it before it looks for a breakout, so the position keeps its stop
// and take profit and nothing is opened on top of it.
void ScanControlTest::a_failed_start_sync_leaves_the_first_pass_its_own() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    market.set_ceiling("BTCUSDT", 99.0);  // a breakout on the held symbol
    hold_long_position(market, "106");
    market.account.interrupt("GET", "/fapi/v3/positionRisk",
                             fake::Reply::error(503, -1001, "Internal error"));
    ScanDesk desk(market);
    TradingApp& app = *desk.app;

    app.start_strategy();
    QTRY_VERIFY(desk.file_has("📊 扫描完成: 未发现新信号"));
    // The account diagnostic comes whenever the sampler gets to it.
    std::vector<std::string> lines = desk.file_lines();
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("🔍 账户诊断"); });
    QCOMPARE(lines_from(lines, "🔄 启动前同步 Binance 服务器真实持仓..."),
             (std::vector<std::string>{
                 "🔄 启动前同步 Binance 服务器真实持仓...",
                 "⚠️ 服务器持仓同步失败: 获取服务器持仓失败: "
                 "APIError(code=-1001): "
                 "Internal "
                 "error",
                 "⚠️ 启动前持仓同步未完成，第一轮扫描会先重新同步持仓",
                 "🚀 全品种扫描已启动",
                 "📊 市场: future, K线周期: 1h, 盈亏比: 1:6.0, 方向: 双向",
                 "🛡️ "
                 "保本/移动止损已启用：浮盈10.0%保本，之后每+10.0%移动一档",
                 "🔄 BTCUSDT 从服务器恢复持仓：多 0.5",
                 "📊 开始扫描 1 个品种...",
                 "📊 扫描完成: 未发现新信号",
             }));
    const ViewLine in_red = {
        "[09:15:02] ⚠️ "
        "启动前持仓同步未完成，第一轮扫描会先重新同步持仓",
        kRed};
    QTRY_VERIFY([&] {
        const std::vector<ViewLine> view = desk.view_from(0);
        return std::find(view.begin(), view.end(), in_red) != view.end();
    }());
    QCOMPARE(market.exchange.count("POST", "/fapi/v1/order"), std::size_t(0));
    QCOMPARE(market.exchange.count("DELETE", "/fapi/v1/algoOrder"), std::size_t(0));
    QCOMPARE(
        market.account.algo_order_summary(),
        (std::vector<std::string>{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));
    QVERIFY(app.strategy->positions.contains("BTCUSDT"));
}

// The end arriving after a hit's close failed: the position is past its stop with none on the
// exchange, and no pass will close it now. The end waits its grace for it, then names the
// symbol and what the exchange may lack, in the log and on the console.
void ScanControlTest::the_end_names_a_hit_whose_close_failed() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 110.0}});
    hold_long_position(market, "130");
    market.account.set_mark_price("BTCUSDT", 99.8);
    // The trailing stop's replacement is refused as past its price, and the close at market
    // that follows cannot read the position.
    market.account.refuse_next_creation(400, -2021, "Order would immediately trigger.");
    market.account.interrupt(
        "GET", "/fapi/v3/positionRisk", fake::Reply::error(503, -1001, "Internal error"), 1,
        [](const fake::RecordedRequest& request) { return request.param("symbol").has_value(); });
    ScanDesk desk(market, 100ms);
    TradingApp& app = *desk.app;
    app.start_strategy();
    QTRY_VERIFY(desk.file_has("📊 扫描完成: 未发现新信号"));
    QVERIFY(desk.file_has(
        "❌ BTCUSDT 手动平仓失败: 获取服务器持仓失败: APIError(code=-1001): Internal error"));

    const std::string console = standard_error_of([&] { app.on_close(); });
    const std::string line =
        "⚠️ 程序结束时 BTCUSDT "
        "的止损平仓仍未完成，交易所上的仓位可能仍未平仓，也没有止损单";
    QCOMPARE(console, line + "\n");
    QVERIFY(desk.file_has(line));
    QCOMPARE(market.account.position_amount("BTCUSDT"), std::optional<double>(0.5));
    QCOMPARE(market.account.algo_order_summary(),
             (std::vector<std::string>{"TAKE_PROFIT_MARKET SELL @ 130 #2"}));
}

void ScanControlTest::the_loops_outlive_the_window_safely() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    const std::shared_ptr<Gate> pass = market.hold_next_pass();
    // The price stays at 100 with no position held, so the pass changes nothing on the exchange
    // and closing has no reason to wait for it.
    desk.app->start_strategy();
    QVERIFY(pass->wait_for_arrival());

    // The window goes while its scan loop waits for the exchange.
    desk.app->on_close();
    // The window object is destroyed while the loop's thread is still inside its pass. Whatever
    // the pass needs to finish and to write its log must therefore not belong to the window.
    desk.app.reset();
    pass->open();
    // The pass runs to its end and still writes the day's file; then the loop ends.
    QTRY_VERIFY(desk.file_has("📊 扫描完成: 未发现新信号"));
}

void ScanControlTest::closing_does_not_wait_for_the_display_loops_account_query() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    // The gate and the two flags are shared pointers that the reply handler copies, so they stay
    // valid for a reply that is still waiting when the window is gone.
    const auto gate = std::make_shared<Gate>();
    const auto calls = std::make_shared<std::atomic<int>>(0);
    const auto answered_late = std::make_shared<std::atomic<bool>>(false);
    market.exchange.on("GET", "/fapi/v2/account", [=](const fake::RecordedRequest&) {
        // The start's own sample answers at once; the display loop's waits at the gate.
        if (calls->fetch_add(1) > 0) {
            // `fetch_add` returns the count before the addition: 0 for the start's own sample,
            // which goes straight through, and 1 or more for the later ones, which stop here.
            // Holding the first as well would block the start itself.
            gate->pass();
            // Set after the gate and not before, so the flag tells whether a held query has been
            // let through.
            answered_late->store(true);
        }
        return fake::Reply::json(Json{{"totalMarginBalance", "1000.00"},
                                      {"totalWalletBalance", "1000.00"},
                                      {"totalUnrealizedProfit", "0.00"},
                                      {"multiAssetsMargin", false},
                                      {"assets", Json::array()}});
    });
    ScanDesk desk(market);
    desk.app->start_strategy();
    QVERIFY(gate->wait_for_arrival());

    desk.app->on_close();
    desk.app.reset();
    // The window is gone while the account query still waits for its answer.
    QVERIFY(!answered_late->load());
    // The held query is released and its reply awaited before the test ends, so that the handler
    // is not left waiting while the market is torn down.
    gate->open();
    QTRY_VERIFY(answered_late->load());
}

QTEST_MAIN(ScanControlTest)
#include "scan_control_qtest.moc"
