// The positions table, its right-click menu and the manual close, against the fake exchange.

#include <unistd.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "common/clock.h"
#include "desk/scan_fixture.h"
#include "gateway/secure_binance_client.h"
#include "strategy/position_record.h"

using namespace desk_test;
using namespace std::chrono_literals;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A futures strategy on the window's gateway, with these records, as a start leaves it.
std::shared_ptr<BreakoutStrategy> strategy_with(
    TradingApp& app, const std::vector<std::pair<std::string, Json>>& records) {
    // The strategy runs on the window's own client, so its requests land in the same fake exchange
    // that the tests count. Records go in in the order given, and the table tests rely on that
    // order.
    auto strategy = std::make_shared<BreakoutStrategy>(app.client, "future");
    for (const auto& [symbol, fields] : records)
        strategy->positions.put(symbol, PositionRecord(fields));
    return strategy;
}

// The stop lies 1% under the entry and the target 6% above it: an entry of 100 gives 99 and 106,
// the figures in the expected rows below. The symbol is fixed to BTCUSDT, so a test that wants
// another one has to overwrite that field itself.
Json long_record(double entry, double quantity = 0.5) {
    return Json{{"symbol", "BTCUSDT"},
                {"side", "BUY"},
                {"entry_price", entry},
                {"stop_loss", entry * 0.99},
                {"take_profit", entry * 1.06},
                {"quantity", quantity},
                {"entry_time", "2025-03-07 08:00:00"}};
}

// A start's strategy and monitor holding the long BTCUSDT record, and its manual close
// confirmed; the close waits at the returned gate for its position query.
std::shared_ptr<Gate> begin_a_held_close(ScanDesk& desk, FuturesMarket& market) {
    TradingApp& app = *desk.app;
    app.strategy = strategy_with(app, {{"BTCUSDT", long_record(100.0)}});
    // The monitor's clock returns a copy of the desk's time, so it stands still. That is why the
    // expected log lines can carry a fixed time and the cool-downs can be compared exactly.
    app.monitor =
        std::make_shared<SymbolMonitor>(app.client, app.strategy, nullptr, app.inputs,
                                        desk.logs.path / "logs", [at = desk.now] { return at; });
    // The close works on the selected row, so the table has to be rebuilt from the new record
    // before a row can be selected.
    app.update_positions_tree();
    app.positions_tree->topLevelItem(0)->setSelected(true);
    // The gate is set up before the close starts, otherwise the close's position query could slip
    // through unheld. No answer is queued for the question box, which then confirms.
    std::shared_ptr<Gate> close = market.hold_position_queries();
    app.close_selected_position();
    return close;
}

// A window on a market where BTCUSDT (0.5 long at 100) trades at 98, whose manual close of
// it waits at `close` for its position query.
struct HeldCloseDesk {
    // Passes the market through, so that prices and position are in place before the desk is built
    // on it. As a static function it can run inside the constructor's initializer list.
    static FuturesMarket& priced(FuturesMarket& market) {
        market.set_tickers({{"BTCUSDT", 98.0}});
        market.account.set_position("BTCUSDT", 0.5, 100.0);
        return market;
    }
    // Members are initialised in the order of their declaration, not of this list: the market
    // first, then the desk that needs it, then the close that needs both. Reordering the fields
    // would hand an unbuilt object to the next step.
    HeldCloseDesk() : desk(priced(market)), close(begin_a_held_close(desk, market)) {}

    FuturesMarket market{{"BTCUSDT"}};
    ScanDesk desk;
    std::shared_ptr<Gate> close;
};

// Right-clicks the table at the height of `y` (in the table's viewport).
void right_click(QTreeWidget* tree, int y) {
    // The horizontal position is fixed, since only the height decides which row is hit. sendEvent
    // delivers the event before it returns, so callers can check menu and selection on the next
    // line; this works only while the menu opens without blocking.
    const QPoint at(40, y);
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &click);
}

// visualItemRect gives viewport coordinates, the same ones that right_click expects.
int row_y(QTreeWidget* tree, int row) {
    return tree->visualItemRect(tree->topLevelItem(row)).center().y();
}

// Qt promises no order for selectedItems, so comparing this list with a literal is sound for a
// single expected symbol; two or more would need sorting.
std::vector<std::string> selected_symbols(QTreeWidget* tree) {
    std::vector<std::string> out;
    for (const QTreeWidgetItem* item : tree->selectedItems())
        out.push_back(item->text(0).toStdString());
    return out;
}

}  // namespace

// Qt Test runs each private slot as one test, in the order declared. Each builds its own market
// and desk, so none depends on what another left behind. A failed QVERIFY or QCOMPARE returns from
// the slot, so the remaining cases of its loop don't run.
class PositionsTableTest : public QObject {
    Q_OBJECT

  private slots:
    void the_rebuild_shows_each_usable_record_with_its_profit();
    void the_right_click_selects_the_row_under_the_pointer();
    void the_close_command_asks_first();
    void a_manual_close_and_what_follows_it();
    void a_manual_close_racing_a_stop_loss_hit_records_one_trade();
    void what_follows_a_manual_close_waits_for_its_trade();
    void a_start_during_a_hanging_close_keeps_the_window_answering();
    void a_stop_while_a_start_waits_for_a_close_cancels_the_start();
};

// Drives the rebuild directly and compares the whole table, what it writes to standard error and
// how often it asks each price endpoint.
void PositionsTableTest::the_rebuild_shows_each_usable_record_with_its_profit() {
    struct Case {
        const char* name;
        bool strategy;
        std::vector<std::pair<std::string, Json>> records;
        const char* market_input;
        std::optional<fake::Reply> futures_prices;  // none: the market's own last prices
        Rows rows;
        std::size_t futures_queries;
        std::size_t spot_queries;
        std::string console = "";  // standard error's lines
    };
    // The entry price is a string here on purpose: the rebuild has to read "100" as it reads
    // 100.0. There is no symbol field either, so the row's ETHUSDT comes from the key under which
    // the record is stored.
    const Json short_record = {
        {"side", "SELL"}, {"entry_price", "100"}, {"stop_loss", 101.0}, {"take_profit", 94.0}};
    // With entry 100 and price 101 the long gains 1.00% and the short loses 1.00%. A symbol
    // without a price falls back on its entry price, which gives 0.00% and counts as profit. A
    // missing or empty stop or target shows as zero. Entries that are absent, zero or negative
    // drop only their own row, while a text that is no number ends the rebuild: BTCUSDT, stored
    // before BAD, is shown and ETHUSDT, stored after it, is not.
    const Case cases[] = {
        {"no strategy: no query", false, {}, "future", std::nullopt, {}, 0, 0},
        {"no records: one query", true, {}, "future", std::nullopt, {}, 1, 0},
        {"long and short at 101",
         true,
         {{"BTCUSDT", long_record(100.0)}, {"ETHUSDT", short_record}},
         "future",
         fake::Reply::json(Json::array({Json{{"symbol", "BTCUSDT"}, {"price", "101"}},
                                        Json{{"symbol", "ETHUSDT"}, {"price", "101.0"}}})),
         {{"BTCUSDT", "多", "100.00000000", "99.00000000", "106.00000000", "101.00000000", "1.00%",
           "profit"},
          {"ETHUSDT", "空", "100.00000000", "101.00000000", "94.00000000", "101.00000000", "-1.00%",
           "loss"}},
         1,
         0},
        {"unpriced, small, without stop; unusable entries left out",
         true,
         {{"XRPUSDT", Json{{"side", "BUY"}, {"entry_price", 0.5}, {"take_profit", ""}}},
          {"ZERO", Json{{"side", "BUY"}, {"entry_price", 0}}},
          {"NONE", Json{{"side", "BUY"}}},
          {"NEG", Json{{"side", "SELL"}, {"entry_price", -3}}}},
         "future",
         std::nullopt,
         {{"XRPUSDT", "多", "0.50000000", "0.00000000", "0.00000000", "0.50000000", "0.00%",
           "profit"}},
         1,
         0},
        {"the price query fails",
         true,
         {{"BTCUSDT", long_record(100.0)}},
         "future",
         fake::Reply::error(500, -1001, "Internal error"),
         {{"BTCUSDT", "多", "100.00000000", "99.00000000", "106.00000000", "100.00000000", "0.00%",
           "profit"}},
         1,
         0},
        {"an unreadable entry ends the rebuild there",
         true,
         {{"BTCUSDT", long_record(100.0)},
          {"BAD", Json{{"side", "BUY"}, {"entry_price", "n/a"}}},
          {"ETHUSDT", short_record}},
         "future",
         std::nullopt,
         {{"BTCUSDT", "多", "100.00000000", "99.00000000", "106.00000000", "100.00000000", "0.00%",
           "profit"}},
         1,
         0,
         "刷新持仓表出错: 持仓记录的 entry_price 不是数字: n/a\n"},
        {"the market input is read now: spot prices",
         true,
         {{"BTCUSDT", long_record(100.0)}},
         "spot",
         std::nullopt,
         {{"BTCUSDT", "多", "100.00000000", "99.00000000", "106.00000000", "100.00000000", "0.00%",
           "profit"}},
         0,
         1},
    };
    for (const Case& c : cases) {
        FuturesMarket market({"BTCUSDT"});
        market.set_tickers({{"BTCUSDT", 100.0}});
        // The spot endpoint prices only ETHUSDT. The spot case thus shows BTCUSDT at its entry
        // price, while the query counts prove which endpoint was asked.
        market.exchange.on(
            "GET", "/api/v3/ticker/price",
            fake::Reply::json(Json::array({Json{{"symbol", "ETHUSDT"}, {"price", "3"}}})));
        // Replaces the market's own price reply, and only in the cases that bring one.
        if (c.futures_prices)
            market.exchange.on("GET", "/fapi/v2/ticker/price", *c.futures_prices);
        ScanDesk desk(market);
        TradingApp& app = *desk.app;
        if (c.strategy)
            app.strategy = strategy_with(app, c.records);
        app.inputs->market_type.set_text(c.market_input);
        // Rows of an earlier rebuild go first.
        app.show_position_rows({{{{"OLD", "多", "1", "1", "1", "1", "0.00%"}, "profit"}}, ""});
        // Building the desk may already have sent requests; dropping them here makes the counts
        // below those of the one rebuild.
        market.exchange.clear_requests();

        // The rebuild is finished when the call returns, so the table and the counts can be
        // checked without waiting.
        QCOMPARE(standard_error_of([&] { app.update_positions_tree(); }), c.console);
        QVERIFY2(desk.table() == c.rows, c.name);
        QCOMPARE(market.exchange.count("GET", "/fapi/v2/ticker/price"), c.futures_queries);
        QCOMPARE(market.exchange.count("GET", "/api/v3/ticker/price"), c.spot_queries);
    }
}

void PositionsTableTest::the_right_click_selects_the_row_under_the_pointer() {
    FuturesMarket market({"BTCUSDT", "ETHUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}, {"ETHUSDT", 200.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    // long_record writes BTCUSDT into the symbol field, so the copy for ETHUSDT has to correct it.
    Json eth = long_record(200.0);
    eth["symbol"] = "ETHUSDT";
    app.strategy = strategy_with(app, {{"BTCUSDT", long_record(100.0)}, {"ETHUSDT", eth}});
    app.update_positions_tree();
    QTreeWidget* tree = app.positions_tree;
    QCOMPARE(tree->topLevelItemCount(), 2);
    // Starting from a selected first row makes both outcomes visible: the click below the rows
    // must keep it, and the click on the second row must replace it, not add to it.
    tree->topLevelItem(0)->setSelected(true);

    // Below the last row: no menu, the selection stays.
    right_click(tree, row_y(tree, 1) + 200);
    // The click went 200 pixels under the centre of the last row, where the table has no item.
    QVERIFY(!app.positions_menu->isVisible());
    QCOMPARE(selected_symbols(tree), std::vector<std::string>{"BTCUSDT"});

    // On the second row: it alone is selected, and the menu's command acts on it.
    right_click(tree, row_y(tree, 1));
    QVERIFY(app.positions_menu->isVisible());
    QCOMPARE(selected_symbols(tree), std::vector<std::string>{"ETHUSDT"});
    // Declining keeps the test to the question itself. Its text names ETHUSDT, which shows that
    // the command took the row just clicked and not the one selected before.
    desk.boxes->answers = {false};
    app.positions_menu->actions().at(0)->trigger();
    QCOMPARE(desk.boxes->calls(),
             (std::vector<BoxCall>{
                 {"ask", "确认平仓", "确定要立即市价平仓 ETHUSDT 吗？此操作不可撤销。"}}));
    app.positions_menu->hide();
}

void PositionsTableTest::the_close_command_asks_first() {
    FuturesMarket market({"BTCUSDT"});
    market.set_tickers({{"BTCUSDT", 100.0}});
    ScanDesk desk(market);
    TradingApp& app = *desk.app;
    app.strategy = strategy_with(app, {{"BTCUSDT", long_record(100.0)}});
    app.update_positions_tree();
    QTreeWidget* tree = app.positions_tree;
    // The rebuild has queried prices. Clearing here lets the last check demand that the close
    // commands alone sent no request at all.
    market.exchange.clear_requests();

    // Nothing selected: nothing happens.
    app.close_selected_position();
    QVERIFY(desk.boxes->calls().empty());

    // Declined: no order.
    tree->topLevelItem(0)->setSelected(true);
    desk.boxes->answers = {false};
    app.close_selected_position();
    QCOMPARE(desk.boxes->calls().size(), std::size_t(1));

    // The rows outlive the strategy: the notice instead of a question.
    app.strategy = nullptr;
    // The row is still selected from the step before, so the command gets past the selection check
    // and meets the absent strategy.
    app.close_selected_position();
    QCOMPARE(desk.boxes->calls().back(), (BoxCall{"notice", "提示", "策略尚未启动，无法平仓"}));
    // A close does its work on another thread. The short wait gives a wrongly started one time to
    // reach the exchange before the request list is checked.
    QTest::qWait(20);
    QVERIFY(market.exchange.requests().empty());
}

// Runs one confirmed close per case and follows it through the log lines, the stored record, the
// cool-down and the trade. The cases differ in what the exchange holds at the click and in whether
// there is a monitor to keep cool-down and trade.
void PositionsTableTest::a_manual_close_and_what_follows_it() {
    struct Case {
        const char* name;
        std::function<void(FuturesMarket&)> arrange;
        bool monitor;
        Json record;
        std::vector<ViewLine> lines;
        bool cooled;
        std::optional<std::string> trade;  // its fields without the times
        // Where the cool-down and the trade's time count from, against the window's clock: a
        // close learnt from the exchange counts from its fill, made before.
        std::chrono::minutes cooled_from{0};
    };
    const ViewLine cooled = {
        "[09:15:02] 🧊 BTCUSDT "
        "已进入24小时冷却期，冷却结束前不会再对它开新仓",
        ""};
    // Only the recording should fail on this quantity. The order still goes out for 0.5, the size
    // the exchange reports, so the position is closed and cooled down although no trade is stored.
    Json unreadable = long_record(100.0);
    unreadable["quantity"] = "bad";
    // The two ids match the orders that the stop case places on the exchange; through them the
    // close can tell that the position was ended by its own stop.
    Json protected_record = long_record(100.0);
    protected_record["stop_order_id"] = 1;
    protected_record["tp_order_id"] = 2;
    // Closing 0.5 at 98 after an entry at 100 realises (98 - 100) * 0.5 = -1.0. The stop filled at
    // 98.9 gives -0.55, written in the trade as -0.5499999999999972 because the text holds the
    // unrounded double, while the log lines round it. When the exchange shows that none of the
    // program's orders closed the position, the cool-down still starts but no trade is made up.
    const Case cases[] = {
        {"closed at market",
         [](FuturesMarket&) {},
         true,
         long_record(100.0),
         {{"[09:15:02] 🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5", ""},
          {"[09:15:02] 🔒 清理本地持仓状态 BTCUSDT", ""},
          cooled},
         true,
         R"({"symbol":"BTCUSDT","side":"多","entry_price":100.0,"exit_price":98.0,)"
         R"("quantity":0.5,"realized_pnl":-1.0,"reason":"手动平仓"})"},
        {"already gone on the exchange, by none of its own orders: no guessed trade",
         [](FuturesMarket& m) { m.account.remove_position("BTCUSDT"); },
         true,
         long_record(100.0),
         {{"[09:15:02] ⚠️ BTCUSDT 服务器上已无持仓，直接清理本地状态", ""},
          {"[09:15:02] 🔒 清理本地持仓状态 BTCUSDT", ""},
          {"[09:15:02] ℹ️ BTCUSDT 已查明不是本程序的订单平仓，不记录交易",
           ""},
          cooled},
         true,
         std::nullopt},
        {"its stop fired on the exchange before the click",
         [](FuturesMarket& m) {
             // Both protective orders are in place before one is triggered, as for a position with
             // stop and target.
             for (const auto& [id, type, trigger] : {std::tuple{1, "STOP_MARKET", "99"},
                                                     std::tuple{2, "TAKE_PROFIT_MARKET", "106"}}) {
                 m.account.add_algo_order(Json{{"algoId", id},
                                               {"symbol", "BTCUSDT"},
                                               {"orderType", type},
                                               {"side", "SELL"},
                                               {"triggerPrice", trigger},
                                               {"closePosition", true},
                                               {"algoStatus", "NEW"}});
             }
             // The fill at 98.9 is a little under the trigger of 99, so the test can tell whether
             // the trade takes the real fill price or the record's stop.
             m.account.trigger_algo_order(1, 98.9);
         },
         true,
         protected_record,
         {{"[09:15:02] ⚠️ BTCUSDT 服务器上已无持仓，直接清理本地状态", ""},
          {"[09:15:02] 🔒 清理本地持仓状态 BTCUSDT", ""},
          {"[09:15:02] 📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.9，交易所已实现盈亏 -0.55 "
           "USDT",
           ""},
          {"[09:15:02] 🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.55 USDT）", ""},
          cooled},
         true,
         R"({"symbol":"BTCUSDT","side":"多","entry_price":100.0,"exit_price":98.9,)"
         R"("quantity":0.5,"realized_pnl":-0.5499999999999972,"reason":"止损"})",
         -10min},
        {"refused",
         [](FuturesMarket& m) {
             // The failing position query stops the close before any order, so the record has to
             // stay and neither cool-down nor trade may appear.
             m.exchange.on("GET", "/fapi/v3/positionRisk",
                           fake::Reply::error(503, -1001, "Internal error; unable to process."));
         },
         true,
         long_record(100.0),
         {{"[09:15:02] ❌ BTCUSDT 手动平仓失败: 获取服务器持仓失败: APIError(code=-1001): "
           "Internal error; unable to process.",
           ""}},
         false,
         std::nullopt},
        {"the trade cannot be recorded",
         [](FuturesMarket&) {},
         true,
         unreadable,
         {{"[09:15:02] 🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5", ""},
          {"[09:15:02] 🔒 清理本地持仓状态 BTCUSDT", ""},
          cooled,
          {"[09:15:02] ❌ BTCUSDT 已平仓，但记录交易失败: 持仓记录的 quantity 不是数字: bad", kRed}},
         true,
         std::nullopt},
        {"no monitor",
         [](FuturesMarket&) {},
         false,
         long_record(100.0),
         {{"[09:15:02] 🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5", ""},
          {"[09:15:02] 🔒 清理本地持仓状态 BTCUSDT", ""}},
         false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        FuturesMarket market({"BTCUSDT"});
        market.set_tickers({{"BTCUSDT", 98.0}});
        market.account.set_position("BTCUSDT", 0.5, 100.0);
        ScanDesk desk(market);
        // Fills are stamped ten minutes before the window's clock, and this is set before the
        // case's arrangement can trigger the stop. A cool-down counted from the fill then ends at
        // now + 23h50m, one counted from the click at now + 24h, so the two can't be confused.
        market.account.set_fill_time(epoch_millis(desk.now - 10min));
        TradingApp& app = *desk.app;
        app.strategy = strategy_with(app, {{"BTCUSDT", c.record}});
        if (c.monitor) {
            app.monitor = std::make_shared<SymbolMonitor>(app.client, app.strategy, nullptr,
                                                          app.inputs, desk.logs.path / "logs",
                                                          [at = desk.now] { return at; });
        }
        // The exchange changes before the rebuild, yet the row is still there to select: the table
        // is drawn from the strategy's records, not from the exchange's positions.
        c.arrange(market);
        app.update_positions_tree();
        app.positions_tree->topLevelItem(0)->setSelected(true);

        app.close_selected_position();
        // The first two lines in the view come from before the close and are skipped. The rest
        // arrive from the close's thread, so the comparison is retried while events are processed.
        QTRY_COMPARE(desk.view_from(2), c.lines);
        // The refused case is the one with a single line, so the line count also tells whether the
        // record must still be there.
        QVERIFY2(app.strategy->positions.contains("BTCUSDT") == (c.lines.size() == 1), c.name);
        if (!c.monitor)
            continue;
        // The close's thread records the trade after the cool-down's line.
        QTRY_COMPARE(desk.trades().size(), std::size_t(c.trade ? 1 : 0));
        // The monitor's data is shared between threads and is read under its guard. The lock is
        // taken after the last wait, so the close's thread isn't held up, and it is released
        // before the desk is torn down.
        std::lock_guard lock(app.monitor->guard);
        QCOMPARE(app.monitor->symbol_cooldown_until.contains("BTCUSDT"), c.cooled);
        if (c.cooled)
            QCOMPARE(app.monitor->symbol_cooldown_until["BTCUSDT"], desk.now + c.cooled_from + 24h);
        if (c.trade) {
            // A copy, so removing the time fields below leaves the monitor's history untouched.
            Json trade = app.monitor->trade_history[0];
            QCOMPARE(trade["entry_time"].get<std::string>(), std::string("2025-03-07 08:00:00"));
            QCOMPARE(trade["exit_time"].get<std::string>(),
                     format_local_time(desk.now + c.cooled_from, "%Y-%m-%d %H:%M:%S"));
            // The times were checked on their own. With them gone, the dump can be compared as
            // text, which fixes the names, the order and the exact digits of the remaining fields.
            trade.erase("entry_time");
            trade.erase("exit_time");
            QCOMPARE(trade.dump(), *c.trade);
        }
    }
}

// Two closes reach for one position, from the window and from a scan pass. The gate holds the
// first at its position query until the second has been turned away, so the order is fixed and not
// left to timing.
void PositionsTableTest::a_manual_close_racing_a_stop_loss_hit_records_one_trade() {
    struct Case {
        const char* name;
        bool manual_first;
        const char* refused_line;  // the loser's line
        const char* reason;
    };
    const Case cases[] = {
        {"the manual close goes first", true, "⚠️ BTCUSDT 正在平仓中，请勿重复操作",
         "手动平仓"},
        {"the pass goes first", false, "⚠️ BTCUSDT 正在平仓中，请勿重复操作",
         "止损"},
    };
    for (const Case& c : cases) {
        FuturesMarket market({"BTCUSDT", "ETHUSDT"});
        market.set_tickers({{"BTCUSDT", 100.0}, {"ETHUSDT", 150.0, 10000}});
        market.set_ceiling("BTCUSDT", 99.0);
        ScanDesk desk(market);
        TradingApp& app = *desk.app;
        // Without trailing, the pass has the plain stop as its ground for closing, which is the
        // reason the second case expects.
        app.inputs->enable_trailing.set_flag(false);
        app.start_strategy();
        // The start opens the position in the background; its row in the table shows that there is
        // something to close.
        QTRY_COMPARE(desk.table().size(), std::size_t(1));

        // The price falls through the stop while both closes reach for the position.
        market.set_tickers({{"BTCUSDT", 98.5}, {"ETHUSDT", 150.0, 10000}});
        // Both closes are meant to be the ones that ask for positions. A sync at the head of the
        // pass could otherwise be what arrives at the gate, or block there.
        app.monitor->_skip_next_position_sync = true;
        const std::shared_ptr<Gate> first_close = market.hold_position_queries();
        const auto close_by_hand = [&] {
            app.positions_tree->topLevelItem(0)->setSelected(true);
            app.close_selected_position();
        };
        // Declared before the thread that writes to it, and that thread is joined before the scope
        // ends.
        fake::LogSink pass_log;
        std::thread pass;
        if (c.manual_first) {
            // The manual close waits at the gate on its own thread. The pass can therefore run
            // right here: it is refused and returns without needing the gate.
            close_by_hand();
            QVERIFY(first_close->wait_for_arrival());
            app.monitor->scan_all_symbols(pass_log.callback());
            QVERIFY2(pass_log.lines().at(1) == c.refused_line, c.name);
        } else {
            // This time the pass is what waits at the gate, so it needs a thread of its own; run
            // here, it would block the test before the gate could be opened.
            pass = std::thread([&] { app.monitor->scan_all_symbols(pass_log.callback()); });
            QVERIFY(first_close->wait_for_arrival());
            // The test waits for the refusal in the log file before the gate opens. Opened
            // earlier, the pass might finish first and the manual close would find no position
            // instead of a close under way.
            close_by_hand();
            QTRY_VERIFY(desk.file_has(c.refused_line));
        }
        first_close->open();
        // The thread object is empty when the manual close goes first, and joining an empty one
        // throws.
        if (pass.joinable())
            pass.join();
        QTRY_COMPARE(desk.trades().size(), std::size_t(1));
        // The loser records nothing, also later.
        QTest::qWait(50);
        QCOMPARE(desk.trades().size(), std::size_t(1));
        QCOMPARE(desk.trades()[0]["reason"].get<std::string>(), std::string(c.reason));
        // One order opened the position and one closed it. A third would mean that both closes had
        // sold.
        QCOMPARE(market.exchange.count("POST", "/fapi/v1/order"), std::size_t(2));
        // Ends the scanning before the desk and the market it uses go out of scope.
        app.stop_strategy();
    }
}

// A manual close held at its position query while the window moves on: closing the window
// lets it finish, and a new start builds its monitor only once the trade is in the state
// file, so the new monitor's saves keep it.
void PositionsTableTest::what_follows_a_manual_close_waits_for_its_trade() {
    struct Case {
        const char* name;
        bool start_again;
    };
    for (const Case& c : {Case{"the window closes", false}, Case{"a new start", true}}) {
        FuturesMarket market({"BTCUSDT"});
        market.set_tickers({{"BTCUSDT", 98.0}});
        market.account.set_position("BTCUSDT", 0.5, 100.0);
        ScanDesk desk(market);
        TradingApp& app = *desk.app;
        const std::shared_ptr<Gate> close = begin_a_held_close(desk, market);
        // Only now is the close known to be in flight; without this wait the next step could run
        // before the close had begun.
        QVERIFY(close->wait_for_arrival());

        // The gate is opened from another thread because closing the window keeps this one busy
        // until the close is done. The delay lets that call begin while the close is still held.
        // The thread has its own copy of the shared pointer.
        std::thread release([close] {
            std::this_thread::sleep_for(50ms);
            close->open();
        });
        if (c.start_again)
            app.start_strategy();
        else
            app.on_close();
        release.join();
        // The monitor of now (the new one after a start) holds the sold position's trade.
        if (c.start_again)
            QTRY_VERIFY(app.is_running);
        // Checked once, without retrying: the trade must already be there when the window has
        // closed or the new start reports itself running. A retry would hide a start that came too
        // early.
        QVERIFY2(desk.trades().size() == 1, c.name);
        // The fake may have no amount for a sold position; that counts as zero.
        QCOMPARE(market.account.position_amount("BTCUSDT").value_or(0), 0.0);
        if (c.start_again)
            app.stop_strategy();
    }
}

void PositionsTableTest::a_start_during_a_hanging_close_keeps_the_window_answering() {
    HeldCloseDesk held;
    FuturesMarket& market = held.market;
    ScanDesk& desk = held.desk;
    TradingApp& app = *desk.app;
    const std::shared_ptr<Gate>& close = held.close;
    // Makes sure that the start meets a close really waiting at the exchange, not one about to
    // begin.
    QVERIFY(close->wait_for_arrival());

    // The start returns at once while the close waits for the exchange, says so, and a second
    // press adds nothing.
    const std::size_t before = desk.view_size();
    app.start_strategy();
    app.start_strategy();
    // Both presses have returned while the gate is still shut, so the start is put off and neither
    // blocks nor goes ahead.
    QVERIFY(!app.is_running);
    const std::vector<ViewLine> waiting = {
        {"[09:15:02] ⏳ 手动平仓进行中，等它完成并记录交易后再启动扫描", kBlue}};
    // One line for two presses: the second finds a start already waiting.
    QTRY_COMPARE(desk.view_from(before), waiting);
    // The window thread keeps answering meanwhile.
    bool answered = false;
    // A zero timer fires only when this thread's event loop turns, so it shows that the waiting
    // start doesn't occupy the window thread.
    QTimer::singleShot(0, [&answered] { answered = true; });
    QTRY_VERIFY(answered);
    QVERIFY(desk.trades().empty());

    // Once the close has recorded its trade, the start goes on; the new monitor holds the trade
    // once.
    close->open();
    // The running flag is the signal to look: once it is set, the trade has to be in the new
    // monitor, so the count after it is not retried.
    QTRY_VERIFY(app.is_running);
    QCOMPARE(desk.trades().size(), std::size_t(1));
    QCOMPARE(market.account.position_amount("BTCUSDT").value_or(0), 0.0);
    app.stop_strategy();
}

// A stop pressed while a start waits for a manual close in flight: the close still lands its
// trade, the start never goes on, and a later start runs at once.
void PositionsTableTest::a_stop_while_a_start_waits_for_a_close_cancels_the_start() {
    HeldCloseDesk held;
    ScanDesk& desk = held.desk;
    TradingApp& app = *desk.app;
    QVERIFY(held.close->wait_for_arrival());

    const std::size_t before = desk.view_size();
    // No events are processed between the two calls and the gate is shut, so the stop is sure to
    // find the start still waiting.
    app.start_strategy();
    app.stop_strategy();
    const std::vector<ViewLine> lines = {
        {"[09:15:02] ⏳ 手动平仓进行中，等它完成并记录交易后再启动扫描", kBlue},
        {"[09:15:02] ⏹ 全品种扫描已停止", kOrange}};
    QTRY_COMPARE(desk.view_from(before), lines);

    held.close->open();
    // The cancelled start builds no new monitor, so this trade is in the one that was there when
    // the close began.
    QTRY_COMPARE(desk.trades().size(), std::size_t(1));
    // The waiting thread wakes once the close has let go; a start it still carried out would
    // show within this time.
    QVERIFY(!QTest::qWaitFor([&] { return app.is_running.load(); }, 300));
    // The buttons must be back in their idle state, or the user could not start again.
    QVERIFY(app.start_btn->isEnabled());
    QVERIFY(!app.stop_btn->isEnabled());
    const std::string started = "🚀 全品种扫描已启动";
    // Looks through the log as well as the flag, which would miss a start that ran and ended
    // between two looks.
    for (const ViewLine& line : desk.view_from(before))
        QVERIFY2(line.text.find(started) == std::string::npos, line.text.c_str());

    // Nothing is left waiting: the next start, with nothing in flight, runs at once.
    app.start_strategy();
    // Checked without waiting: with no close in flight, the start has run by the time the call
    // returns.
    QVERIFY(app.is_running);
    app.stop_strategy();
}

// Supplies main with a QApplication, which the widgets need. The test class is declared in a
// source file and not a header, so the generated moc code has to be included after it.
QTEST_MAIN(PositionsTableTest)
#include "positions_table_qtest.moc"
