// One whole trading session through the window against the fake exchange: start in futures
// demo, a pass that opens a position with its protection, the status values and the table,
// a close by hand from the table's menu, stop, a second start after it, a stop that fires on
// the exchange and becomes a trade in the state file and in the week's workbook.

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <variant>

#include "desk/scan_fixture.h"
#include "reports/workbook.h"
#include "support/exchange_calls.h"

using namespace desk_test;

namespace {

std::string text_of(const QLabel* label) {
    return label->text().toStdString();
}

// The position reads of the whole account: a sync's, not an opening's read of its symbol.
std::size_t account_position_reads(const fake::FakeExchange& exchange) {
    std::size_t reads = 0;
    for (const auto& request : exchange.requests("GET", "/fapi/v3/positionRisk"))
        reads += request.param("symbol") ? 0 : 1;
    return reads;
}

}  // namespace

class TradingSessionTest : public QObject {
    Q_OBJECT

  private slots:
    void a_whole_session_trades_end_to_end();
};

void TradingSessionTest::a_whole_session_trades_end_to_end() {
    FuturesMarket market({"BTCUSDT", "ETHUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0, 30000}, {"ETHUSDT", 150.0, 10000}});
    market.set_ceiling("BTCUSDT", 99.0);
    market.set_last_price("BTCUSDT", 101.0);
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    market.exchange.clear_requests();

    // Start: connect, one-way mode, filtered symbols, strategy, monitor, position sync.
    app.start_strategy();
    const std::thread::id scan_thread = app.monitor_thread.get_id();
    const std::thread::id display_thread = app.ui_thread.get_id();
    QVERIFY(app.is_running);
    QVERIFY(!app.start_btn->isEnabled());
    QVERIFY(app.stop_btn->isEnabled());
    QCOMPARE(text_of(app.status_label), std::string("🟢 全品种扫描运行中"));
    QCOMPARE(market.exchange.count("POST", "/fapi/v1/positionSide/dual"), std::size_t(0));
    QCOMPARE(market.exchange.count("GET", "/fapi/v1/positionSide/dual"), std::size_t(1));
    const std::vector<ViewLine> start_lines = {
        {"[09:15:02] ✅ API连接成功", kGreen},
        {"[09:15:02] 🧪 使用模拟账户(Demo)环境", kBlue},
        {"[09:15:02] 🔄 正在确保合约账户为单向持仓模式...", kBlue},
        {"[09:15:02] ✅ 已确认单向持仓模式", kGreen},
        {"[09:15:02] 🔄 正在按最低杠杆20X过滤可交易品种...", kBlue},
        {"[09:15:02] ⚙️ 按杠杆过滤：2 -> 2 "
         "个品种（仅保留支持20X及以上杠杆的品种）",
         ""},
        {"[09:15:02] ✅ 加载 2 个交易品种", kGreen},
        {"[09:15:02] 🔄 启动前同步 Binance 服务器真实持仓...", kBlue},
        {"[09:15:02] ✅ 服务器持仓同步完成：0 个", kGreen},
        {"[09:15:02] 🚀 全品种扫描已启动", kGreen},
        {"[09:15:02] 📊 市场: future, K线周期: 1h, 盈亏比: 1:6.0, 方向: 双向", kBlue},
        {"[09:15:02] 🛡️ "
         "保本/移动止损已启用：浮盈10.0%保本，之后每+10.0%移动一档",
         kBlue},
    };
    const std::size_t position_queries_of_the_start = account_position_reads(market.exchange);

    // The first pass opens the breakout with its stop and take profit and posts its values.
    const std::vector<ViewLine> pass_lines = {
        {"[09:15:02] 📊 开始扫描 2 个品种...", ""},
        {"[09:15:02] ⚙️ BTCUSDT 已设置为逐仓模式", ""},
        {"[09:15:02] ⚙️ BTCUSDT 已设置杠杆为 20X", ""},
        {"[09:15:02] 🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5", ""},
        {"[09:15:02] 📊 BTCUSDT 止损: 99.00000000, 止盈: 106.00000000", ""},
        {"[09:15:02] 📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT", ""},
        {"[09:15:02] 🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 99.0（algoId=1）",
         ""},
        {"[09:15:02] 🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=2）",
         ""},
        {"[09:15:02] 📊 扫描完成: 发现 1 个信号", ""},
    };
    std::vector<ViewLine> expected = start_lines;
    expected.insert(expected.end(), pass_lines.begin(), pass_lines.end());
    QTRY_COMPARE(text_of(app.scan_label), std::string("上次扫描: 09:15:02"));
    QCOMPARE(text_of(app.signals_label), std::string("发现信号: 1"));
    QCOMPARE(text_of(app.positions_label), std::string("持仓: 1 / 5"));
    QTRY_COMPARE(desk.view_from(2), expected);
    // The start's own sync stood in for the first pass's.
    QCOMPARE(account_position_reads(market.exchange), position_queries_of_the_start);
    QCOMPARE(market.account.position_amount("BTCUSDT"), std::optional<double>(0.5));
    QCOMPARE(
        market.account.algo_order_summary(),
        (std::vector<std::string>{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));

    // The display loop shows the position, priced by the last-price query.
    const std::vector<std::vector<std::string>> row = {{"BTCUSDT", "多", "100.00000000",
                                                        "99.00000000", "106.00000000",
                                                        "101.00000000", "1.00%", "profit"}};
    QTRY_COMPARE(desk.table(), row);

    // A right-click on the row and a confirmed "平仓" sell it at market on their own thread.
    market.account.set_mark_price("BTCUSDT", 101.0);
    QTreeWidget* tree = app.positions_tree;
    const QPoint at = tree->visualItemRect(tree->topLevelItem(0)).center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &click);
    QVERIFY(app.positions_menu->isVisible());
    QVERIFY(tree->topLevelItem(0)->isSelected());
    const std::size_t before_close = desk.view_size();
    app.positions_menu->actions().at(0)->trigger();
    QCOMPARE(desk.boxes->calls().back(),
             (BoxCall{"ask", "确认平仓", "确定要立即市价平仓 BTCUSDT 吗？此操作不可撤销。"}));
    QTRY_COMPARE(desk.trades().size(), std::size_t(1));
    // Recorded from the record as it was before the close took it away.
    Json trade = desk.trades()[0];
    trade.erase("entry_time");
    trade.erase("exit_time");
    QCOMPARE(trade.dump(), std::string(R"({"symbol":"BTCUSDT","side":"多","entry_price":100.0,)"
                                       R"("exit_price":101.0,"quantity":0.5,"realized_pnl":0.5,)"
                                       R"("reason":"手动平仓"})"));
    QCOMPARE(app.monitor->symbol_cooldown_until,
             (std::map<std::string, TimePoint>{{"BTCUSDT", desk.now + std::chrono::hours(24)}}));
    QTRY_COMPARE(
        desk.view_from(before_close),
        (std::vector<ViewLine>{
            {"[09:15:02] 🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5", ""},
            {"[09:15:02] 🔒 清理本地持仓状态 BTCUSDT", ""},
            {"[09:15:02] 🧊 BTCUSDT "
             "已进入24小时冷却期，冷却结束前不会再对它开新仓",
             ""}}));
    QCOMPARE(market.account.position_amount("BTCUSDT").value_or(0), 0.0);
    QVERIFY(market.account.algo_orders().empty());
    QTRY_COMPARE(desk.table(), (std::vector<std::vector<std::string>>{}));

    // Stop: both loops end after at most one more one-second sleep each.
    const std::size_t before_stop = desk.view_size();
    const std::size_t sleeps_at_stop = desk.sleeps->size();
    app.stop_strategy();
    QVERIFY(!app.is_running);
    QVERIFY(!app.monitor->is_running);
    QVERIFY(app.start_btn->isEnabled());
    QVERIFY(!app.stop_btn->isEnabled());
    QCOMPARE(text_of(app.status_label), std::string("⏸ 已停止"));
    QTRY_COMPARE(desk.view_from(before_stop),
                 (std::vector<ViewLine>{{"[09:15:02] ⏹ 全品种扫描已停止", kOrange}}));

    // Both loops end on their own. Counted before the next start: its threads may be given
    // the ids of the ended ones.
    app.monitor_thread.join();
    app.ui_thread.join();
    for (const std::thread::id old : {scan_thread, display_thread}) {
        const std::vector<long long> after_stop = desk.sleeps->of(old, sleeps_at_stop);
        QVERIFY2(after_stop.size() <= 1, "a loop slept on after the stop");
    }

    // A second start runs a run of its own.
    const std::size_t before_second_start = desk.view_size();
    app.start_strategy();
    QVERIFY(app.is_running);
    // Cool-downs live in memory only: the new monitor may open BTCUSDT again.
    QTRY_COMPARE(market.exchange.count("POST", "/fapi/v1/order"), std::size_t(3));
    QTRY_COMPARE(desk.table().size(), std::size_t(1));
    // The row shows as soon as the record is kept; the pass ends once the opening has placed
    // its protection, and only then may the manual scan below begin.
    QTRY_VERIFY([&] {
        const std::vector<ViewLine> lines = desk.view_from(before_second_start);
        return std::ranges::find(lines, pass_lines.back()) != lines.end();
    }());
    QCOMPARE(
        market.account.algo_order_summary(),
        (std::vector<std::string>{"STOP_MARKET SELL @ 99 #3", "TAKE_PROFIT_MARKET SELL @ 106 #4"}));

    // The stop fires on the exchange (the position filled at 101), on the mark price, before any
    // pass sees the last price cross it. The next pass learns it from the exchange and records it
    // as a stop-loss hit at the fill's price.
    market.account.set_fill_time(epoch_millis(desk.now));
    market.account.trigger_algo_order(3, 98.9);
    const std::size_t before_stop_fired = desk.view_size();
    app.manual_scan();
    QTRY_COMPARE(desk.view_from(before_stop_fired),
                 (std::vector<ViewLine>{
                     {"[09:15:02] 🔄 手动触发扫描...", kBlue},
                     {"[09:15:02] 🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除", ""},
                     {"[09:15:02] 🧹 BTCUSDT 已清理平仓后残留的条件单: "
                      "algoId=4（orderType=TAKE_PROFIT_MARKET）",
                      ""},
                     {"[09:15:02] 📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.9，"
                      "交易所已实现盈亏 -1.05 USDT",
                      ""},
                     {"[09:15:02] 🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -1.05 USDT）", ""},
                     {"[09:15:02] 🧊 BTCUSDT "
                      "已进入24小时冷却期，冷却结束前不会再对它开新仓",
                      ""},
                     {"[09:15:02] 📊 开始扫描 2 个品种...", ""},
                     {"[09:15:02] 📊 扫描完成: 未发现新信号", ""},
                     {"[09:15:02] ✅ 手动扫描完成", kGreen}}));
    QCOMPARE(market.exchange.count("POST", "/fapi/v1/order"), std::size_t(3));
    QVERIFY(market.account.algo_orders().empty());
    QTRY_COMPARE(desk.table(), (std::vector<std::vector<std::string>>{}));

    // The state file holds the trade, after the manual close's of the first run, and the
    // day's stop-loss count, saved by the manual scan's pass itself before it returned, not
    // left to the next account sample.
    const Json state = Json::parse(read_file(desk.logs.path / "logs" / "monitor_state.json"));
    const Json& stored = state.at("trade_history");
    QCOMPARE(stored.size(), std::size_t(2));
    Json stop_trade = stored[1];
    QVERIFY(std::abs(stop_trade.at("realized_pnl").get<double>() + 1.05) < 1e-9);
    stop_trade.erase("realized_pnl");
    QCOMPARE(stop_trade.dump(),
             std::string(R"({"symbol":"BTCUSDT","side":"多","entry_price":101.0,)"
                         R"("exit_price":98.9,"quantity":0.5,)"
                         R"("entry_time":"2025-03-07 09:15:02","exit_time":"2025-03-07 09:15:02",)"
                         R"("reason":"止损"})"));
    QCOMPARE(state.at("daily_stats").at("stop_loss_count").get<long long>(), 1LL);

    // At the first account sample of the next week the week's workbook gets both trades.
    *desk.clock_shift = std::chrono::hours(24 * 3);
    const std::filesystem::path weekly = desk.logs.path / "logs" / "weekly_report.xlsx";
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(weekly), 10000);
    const Workbook book = read_workbook(weekly);
    QCOMPARE(book.sheets.size(), std::size_t(2));
    const std::vector<WorkbookRow>& details = book.sheets[1].rows;
    QCOMPARE(details.size(), std::size_t(3));
    const auto reason_of = [](const WorkbookRow& row) {
        for (const CellValue& cell : row) {
            const auto* text = std::get_if<std::string>(&cell);
            if (text && (*text == "止损" || *text == "手动平仓"))
                return *text;
        }
        return std::string();
    };
    QCOMPARE(reason_of(details[1]), std::string("手动平仓"));
    QCOMPARE(reason_of(details[2]), std::string("止损"));
    QVERIFY(std::find(details[2].begin(), details[2].end(), CellValue(98.9)) != details[2].end());
    app.stop_strategy();
}

QTEST_MAIN(TradingSessionTest)
#include "trading_session_qtest.moc"
