#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/durable_file.h"
#include "common/json.h"
#include "common/number_format.h"
#include "scanner/settings_inputs.h"
#include "scanner/symbol_manager.h"
#include "scanner/symbol_monitor.h"
#include "support/fake_exchange.h"
#include "support/futures_account.h"
#include "support/market_rows.h"
#include "support/scan_world.h"
#include "support/spot_account.h"
#include "support/strategy_harness.h"
#include "support/strategy_world.h"
#include "support/temp_folder.h"

namespace {

using Lines = std::vector<std::string>;
using Orders = std::vector<std::string>;
using std::chrono::hours;
using std::chrono::minutes;

using fake::HandClock;
using fake::ScanWorld;
using fake::Ticker;

std::optional<ScanSummary> summary_of(const SymbolMonitor& monitor) {
    std::lock_guard lock(monitor.guard);
    return monitor.scan_results;
}

void expect_summary(const SymbolMonitor& monitor, long long total, long long signals,
                    long long positions, const std::vector<std::string>& symbols) {
    const std::optional<ScanSummary> summary = summary_of(monitor);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->total_scanned, total);
    EXPECT_EQ(summary->signals_found, signals);
    EXPECT_EQ(summary->positions, positions);
    EXPECT_EQ(summary->symbols, symbols);
}

const Lines kOpenBtc = {
    "⚙️ BTCUSDT 已设置为逐仓模式",
    "⚙️ BTCUSDT 已设置杠杆为 20X",
    "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
    "📊 BTCUSDT 止损: 99.00000000, 止盈: 106.00000000",
    "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
    "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 99.0（algoId=1）",
    "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=2）"};

// The end of a pass whose hit cooled the symbol down.
const Lines kCooledDone = {
    "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓",
    "📊 扫描完成: 未发现新信号"};

// A pass that finds nothing to do.
const Lines kQuietPass = {"📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"};

// What follows a hit found by the sync: the symbol cools down, and the pass finds nothing.
const Lines kCooledQuietPass = {
    "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓",
    "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"};

Lines concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// BTCUSDT opened long at 100 beside ETHUSDT, with room for one position only.
void open_btc_beside_eth(ScanWorld& world) {
    world.settings->max_positions.set_text("1");
    world.set_tickers({{"BTCUSDT", 100.0, 30000}, {"ETHUSDT", 150.0, 10000}});
    world.set_ceiling("BTCUSDT", 99.0);
    ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 1 个信号");
}

// 80 eligible pairs, one breaking out: the pass counts all 80, tests the 50 most traded for a
// signal, opens the breakout with its stop and take profit on the exchange, and says so.
TEST(ScanPass, ABreakoutOpensAPositionWithItsProtection) {
    std::vector<std::string> symbols = {"BTCUSDT"};
    std::vector<Ticker> tickers = {{"BTCUSDT", 100.0, 90000}};
    for (int i = 1; i < 80; ++i) {
        const std::string symbol = "C" + std::to_string(100 + i) + "USDT";
        symbols.push_back(symbol);
        tickers.push_back({symbol, 10.0, 800000.0 - i * 1000});
    }
    ScanWorld world("future", symbols);
    world.set_tickers(tickers);
    world.set_ceiling("BTCUSDT", 99.0);

    EXPECT_EQ(world.pass(),
              concat({{"📊 开始扫描 80 个品种..."}, kOpenBtc, {"📊 扫描完成: 发现 1 个信号"}}));
    EXPECT_EQ(world.count("GET", "/fapi/v1/klines"), 50u);
    for (const auto& request : world.ex.requests("GET", "/fapi/v1/klines"))
        EXPECT_LE(request.param("symbol").value_or(""), "C149USDT");
    EXPECT_EQ(world.account->position_amount("BTCUSDT"), 0.5);
    EXPECT_EQ(world.account->algo_order_summary(),
              (Orders{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));
    expect_summary(*world.monitor, 80, 1, 1, {"BTCUSDT"});
    std::lock_guard lock(world.monitor->guard);
    EXPECT_EQ(world.monitor->signal_count["BTCUSDT"], std::vector<TimePoint>{world.clock.now()});
    EXPECT_EQ(world.monitor->last_scan_time, world.clock.now());
}

// A stop-loss hit on a futures position found by the pass. The pass tests the last price and
// the exchange triggers on the mark price, so the position may still be open: it is closed at
// market, or only cleaned up when it is gone and recorded as the order that closed it, when
// its own stop did, once; its slot opens to another signal in the same pass while the symbol
// itself cools down. A close that fails records nothing and keeps the position for the next
// pass.
TEST(ScanPass, AFuturesHitIsClosedRecordedOnceAndFreesItsSlot) {
    struct Case {
        const char* name;
        std::function<void(ScanWorld&)> arrange;
        Lines lines;
        std::size_t market_orders;  // in the pass with the hit
        std::optional<double> exit_price;
        Orders algo_orders;
    };
    const Lines open_eth = {
        "⚙️ ETHUSDT 已设置为逐仓模式",
        "⚙️ ETHUSDT 已设置杠杆为 20X",
        "🟢 做多 ETHUSDT @ 200.00000000，数量: 0.25",
        "📊 ETHUSDT 止损: 198.00000000, 止盈: 212.00000000",
        "📊 ETHUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
        "🛡️ ETHUSDT 服务器止损条件单挂单成功 @ 198.0（algoId=3）",
        "🛡️ ETHUSDT 服务器止盈条件单挂单成功 @ 212.0（algoId=4）"};
    const Lines cooled = {
        "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓"};
    const Case cases[] = {
        {"still open on the exchange",
         [](ScanWorld& w) { w.account->set_mark_price("BTCUSDT", 99.2); },
         concat({{"📊 开始扫描 2 个品种...",
                  "🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
                  "🔒 清理本地持仓状态 BTCUSDT",
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.40 USDT）"},
                 cooled,
                 open_eth,
                 {"📊 扫描完成: 发现 1 个信号"}}),
         2,
         99.2,
         {"STOP_MARKET SELL @ 198 #3", "TAKE_PROFIT_MARKET SELL @ 212 #4"}},
        {"its stop fired on the exchange: that order's trade",
         [](ScanWorld& w) {
             w.account->trigger_algo_order(1, 98.9);
             w.monitor->_skip_next_position_sync = true;
         },
         concat({{"📊 开始扫描 2 个品种...",
                  "⚠️ BTCUSDT 服务器上已无持仓，直接清理本地状态",
                  "🔒 清理本地持仓状态 BTCUSDT",
                  "📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.9，交易所已实现盈亏 -0.55 USDT",
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.55 USDT）"},
                 cooled,
                 open_eth,
                 {"📊 扫描完成: 发现 1 个信号"}}),
         1,
         98.9,
         {"STOP_MARKET SELL @ 198 #3", "TAKE_PROFIT_MARKET SELL @ 212 #4"}},
        {"close refused",
         [](ScanWorld& w) {
             w.monitor->_skip_next_position_sync = true;
             w.ex.on("GET", "/fapi/v3/positionRisk",
                     fake::Reply::error(503, -1001, "Internal error; unable to process."));
         },
         {"📊 开始扫描 2 个品种...",
          "❌ BTCUSDT 手动平仓失败: 获取服务器持仓失败: APIError(code=-1001): Internal error; "
          "unable to process.",
          "📊 扫描完成: 未发现新信号"},
         0,
         std::nullopt,
         {"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT", "ETHUSDT"});
        ASSERT_NO_FATAL_FAILURE(open_btc_beside_eth(world));

        // The last price falls through the stop; both pairs now show a fresh breakout.
        world.set_tickers({{"BTCUSDT", 98.5, 30000}, {"ETHUSDT", 200.0, 10000}});
        world.set_ceiling("BTCUSDT", 97.0);
        world.set_ceiling("ETHUSDT", 199.0);
        world.clock.set(hours(1));
        c.arrange(world);
        world.ex.clear_requests();

        EXPECT_EQ(world.pass(), c.lines);
        EXPECT_EQ(world.count("POST", "/fapi/v1/order"), c.market_orders);
        EXPECT_EQ(world.account->algo_order_summary(), c.algo_orders);
        std::lock_guard lock(world.monitor->guard);
        if (!c.exit_price) {
            EXPECT_TRUE(world.monitor->trade_history.empty());
            EXPECT_TRUE(world.strategy->positions.contains("BTCUSDT"));
            EXPECT_TRUE(world.monitor->symbol_cooldown_until.empty());
            EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 0);
            expect_summary(*world.monitor, 2, 0, 1, {});
            continue;
        }
        ASSERT_EQ(world.monitor->trade_history.size(), 1u);
        const Json& trade = world.monitor->trade_history[0];
        EXPECT_EQ(trade["symbol"], "BTCUSDT");
        EXPECT_EQ(trade["side"], "多");
        EXPECT_EQ(trade["entry_price"], 100.0);
        EXPECT_EQ(trade["exit_price"], *c.exit_price);
        EXPECT_EQ(trade["quantity"], 0.5);
        EXPECT_DOUBLE_EQ(trade["realized_pnl"].get<double>(), (*c.exit_price - 100.0) * 0.5);
        EXPECT_EQ(trade["reason"], "止损");
        EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 1);
        EXPECT_DOUBLE_EQ(world.monitor->daily_stats["stop_loss_amount"].get<double>(),
                         (*c.exit_price - 100.0) * 0.5);
        EXPECT_EQ(world.monitor->symbol_cooldown_until,
                  (std::map<std::string, TimePoint>{{"BTCUSDT", world.clock.now() + hours(24)}}));
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        EXPECT_EQ(world.account->position_amount("BTCUSDT").value_or(0), 0);
        expect_summary(*world.monitor, 2, 1, 1, {"ETHUSDT"});
    }
}

// A pass that opens BTCUSDT long at 100 (stop 99 #1, take profit 106 #2) on futures.
void open_btc_long(ScanWorld& world) {
    world.set_tickers({{"BTCUSDT", 100.0, 30000}});
    world.set_ceiling("BTCUSDT", 99.0);
    ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 1 个信号");
}

// A take-profit hit on a futures position: closed at market, recorded as a take profit with
// its gain, counted among the day's take profits, and the symbol cools down.
TEST(ScanPass, AFuturesTakeProfitHitIsClosedAndCountedAsOne) {
    ScanWorld world("future", {"BTCUSDT"});
    world.set_tickers({{"BTCUSDT", 100.0, 30000}});
    world.set_ceiling("BTCUSDT", 99.0);
    ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 1 个信号");

    world.set_tickers({{"BTCUSDT", 106.5, 30000}});
    world.set_ceiling("BTCUSDT", 200.0);
    world.clock.set(hours(1));
    world.ex.clear_requests();

    EXPECT_EQ(
        world.pass(),
        (Lines{"📊 开始扫描 1 个品种...",
               "🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
               "🔒 清理本地持仓状态 BTCUSDT",
               "🟢 BTCUSDT 服务器/价格触发止盈（估算盈利: 3.25 USDT）",
               "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓",
               "📊 扫描完成: 未发现新信号"}));
    EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 1u);
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    const Json& trade = world.monitor->trade_history[0];
    EXPECT_EQ(trade["symbol"], "BTCUSDT");
    EXPECT_EQ(trade["exit_price"], 106.5);
    EXPECT_DOUBLE_EQ(trade["realized_pnl"].get<double>(), 3.25);
    EXPECT_EQ(trade["reason"], "止盈");
    EXPECT_EQ(world.monitor->daily_stats["take_profit_count"], 1);
    EXPECT_DOUBLE_EQ(world.monitor->daily_stats["take_profit_amount"].get<double>(), 3.25);
    EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 0);
    EXPECT_EQ(world.monitor->symbol_cooldown_until,
              (std::map<std::string, TimePoint>{{"BTCUSDT", world.clock.now() + hours(24)}}));
    EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
    EXPECT_EQ(world.account->position_amount("BTCUSDT").value_or(0), 0);
    expect_summary(*world.monitor, 1, 0, 0, {});
}

// The spot OCO list 5 of BTCUSDT, its stop leg 71 and its target leg 72, as the exchange
// answers its query.
fake::Reply spot_oco_list(const char* list_status_type, const char* list_order_status) {
    return fake::Reply::json(
        Json{{"orderListId", 5},
             {"contingencyType", "OCO"},
             {"listStatusType", list_status_type},
             {"listOrderStatus", list_order_status},
             {"symbol", "BTCUSDT"},
             {"orders", Json::array({Json{{"symbol", "BTCUSDT"}, {"orderId", 71}},
                                     Json{{"symbol", "BTCUSDT"}, {"orderId", 72}}})}});
}

// The legs of the list of spot_oco_list as the order query answers them: the take profit 72
// filled at 106.1, the stop 71 expired with it.
void answer_spot_legs(ScanWorld& world) {
    world.ex.on("GET", "/api/v3/order", [](const fake::RecordedRequest& request) {
        const bool stop_leg = request.param("orderId") == "71";
        return fake::Reply::json(Json{{"symbol", "BTCUSDT"},
                                      {"orderId", stop_leg ? 71 : 72},
                                      {"orderListId", 5},
                                      {"type", stop_leg ? "STOP_LOSS_LIMIT" : "LIMIT_MAKER"},
                                      {"side", "SELL"},
                                      {"status", stop_leg ? "EXPIRED" : "FILLED"},
                                      {"origQty", "0.50000000"},
                                      {"executedQty", stop_leg ? "0.00000000" : "0.50000000"},
                                      {"cummulativeQuoteQty", stop_leg ? "0.00000000" : "53.05"}});
    });
}

// The record of a spot BTCUSDT bought at 100 (stop 99, target 106), with `more` fields.
PositionRecord spot_btc_record(const Json& more = Json::object()) {
    Json fields = {{"side", "BUY"},        {"entry_price", 100.0},
                   {"quantity", 0.5},      {"stop_loss", 99.0},
                   {"take_profit", 106.0}, {"entry_time", "2024-06-01 10:00:00"}};
    fields.update(more);
    return PositionRecord(fields);
}

// The monitor holds one trade, of `reason` at `exit_price`.
void expect_one_trade(ScanWorld& world, const char* reason, double exit_price) {
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_EQ(world.monitor->trade_history[0]["reason"], reason);
    EXPECT_EQ(world.monitor->trade_history[0]["exit_price"], exit_price);
}

// The pass recorded one trade of BTCUSDT, counted it in the day's `count_key`, cooled the
// symbol down and saved the trade with its count.
void expect_one_cooled_trade(ScanWorld& world, double exit_price, const char* reason,
                             const char* count_key) {
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_DOUBLE_EQ(world.monitor->trade_history[0]["exit_price"].get<double>(), exit_price);
    EXPECT_EQ(world.monitor->trade_history[0]["quantity"], 0.5);
    EXPECT_EQ(world.monitor->trade_history[0]["reason"], reason);
    EXPECT_EQ(world.monitor->daily_stats[count_key], 1);
    EXPECT_EQ(world.monitor->symbol_cooldown_until,
              (std::map<std::string, TimePoint>{{"BTCUSDT", world.clock.now() + hours(24)}}));
    // Spot has no account sample that would save the count later.
    const Json state = Json::parse(read_whole_file(world.monitor->_state_filepath()));
    EXPECT_EQ(state.at("trade_history"), Json(world.monitor->trade_history));
    EXPECT_EQ(state.at("daily_stats"), world.monitor->daily_stats);
}

// A spot BTCUSDT bought at 100 with its OCO (stop 99, target 106), the last price at 98.5
// and no breakout in sight; the list still works, as the exchange's answer scripted here says.
void hold_spot_btc_below_its_stop(ScanWorld& world) {
    world.set_tickers({{"BTCUSDT", 98.5, 30000}});
    world.set_ceiling("BTCUSDT", 200.0);
    world.strategy->positions.put("BTCUSDT", spot_btc_record({{"oco_order_list_id", 5}}));
    world.ex.on("GET", "/api/v3/orderList", spot_oco_list("EXEC_STARTED", "EXECUTING"));
}

// A spot BTCUSDT bought at 100 whose 0.5 coins the account holds and whose OCO (stop 99, limit
// 98.9; target 106) the strategy places on it, with no breakout in sight.
void hold_spot_btc_with_its_oco(ScanWorld& world, fake::SpotAccount& spot) {
    world.set_ceiling("BTCUSDT", 200.0);
    spot.set_balance("BTC", 0.5);
    world.strategy->positions.put("BTCUSDT", spot_btc_record());
    world.strategy->place_protective_orders("BTCUSDT", "BUY", 0.5, 99.0, 106.0,
                                            world.log.callback());
}

// A spot hit that the pass finds at the last price while nothing on the exchange has sold the
// coins: a gap below the stop leaves the stop leg's limit sell resting under the market, the
// target may rest unfilled at a price the last trade touched (or have filled in part, which
// the cancel of its list does not undo), and a buy whose OCO cannot be placed has none. The
// coins still held are sold at market, and the one trade is recorded at the price of all that
// sold them, with the day's count and the cool-down; nothing rests and nothing is held
// afterwards.
TEST(ScanPass, ASpotHitThatNothingSoldIsSoldAtMarket) {
    const std::string start = "📊 开始扫描 1 个品种...";
    const std::string cancelled = "🧹 BTCUSDT OCO止盈止损单未成交，已撤销";
    const std::string cleaned = "🔒 清理本地持仓状态 BTCUSDT";
    // With no OCO standing, the pass's repair is refused: the market is already below the stop.
    const std::string not_placed_again =
        "❌ BTCUSDT 补挂OCO止盈止损单失败: 挂现货OCO止盈止损单失败: APIError(code=-2010): The "
        "relationship of the prices for the orders is not correct.";
    const Lines sold_at_the_stop = {start, "⚡ BTCUSDT 价格已到止损位，市价卖出，数量: 0.5", cleaned,
                                    "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.80 USDT）"};
    struct Case {
        const char* name;
        bool oco;                  // whether its OCO is placed before the market moves
        std::vector<double> path;  // the market's trades before the pass, the last one the sale's
        double last_price;         // the pass's
        Lines lines;
        double exit_price;
        const char* reason;
        const char* count_key;
        // What the exchange did with its list before the market moved.
        std::function<void(fake::SpotAccount&)> before = {};
        const char* sold = "0.50000000";  // by the sale
    };
    const Case cases[] = {
        {"a gap below the stop-limit",
         true,
         {98.5, 98.4},
         98.6,
         concat({{start, cancelled, "⚡ BTCUSDT 价格已到止损位，市价卖出，数量: 0.5", cleaned,
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.80 USDT）"},
                 kCooledDone}),
         98.4,
         "止损",
         "stop_loss_count"},
        {"the target touched, its limit not filled",
         true,
         {105.9},
         106.2,
         concat({{start, cancelled, "⚡ BTCUSDT 价格已到止盈位，市价卖出，数量: 0.5", cleaned,
                  "🟢 BTCUSDT 服务器/价格触发止盈（估算盈利: 2.95 USDT）"},
                 kCooledDone}),
         105.9,
         "止盈",
         "take_profit_count"},
        {"the target filled in part, then a gap below the stop",
         true,
         {98.4},
         98.6,
         concat({{start, cancelled, "⚡ BTCUSDT 价格已到止损位，市价卖出，数量: 0.3", cleaned,
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: 0.72 USDT）"},
                 kCooledDone}),
         (0.2 * 106.0 + 0.3 * 98.4) / 0.5,
         "止损",
         "stop_loss_count",
         [](fake::SpotAccount& a) { a.fill_in_part("BTCUSDT", 0.2); },
         "0.30000000"},
        {"its list refused by the exchange (REJECT), no new one placed",
         true,
         {98.4},
         98.6,
         concat({{"⚠️ BTCUSDT OCO止盈止损单已结束但未成交（被交易所拒绝）",
                  not_placed_again},
                 sold_at_the_stop,
                 kCooledDone}),
         98.4,
         "止损",
         "stop_loss_count",
         [](fake::SpotAccount& a) { a.reject_lists("BTCUSDT"); }},
        {"no OCO stands",
         false,
         {98.4},
         98.6,
         concat({{not_placed_again}, sold_at_the_stop, kCooledDone}),
         98.4,
         "止损",
         "stop_loss_count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("spot", {"BTCUSDT"});
        fake::SpotAccount spot(world.ex, world.clock.callback());
        if (c.oco) {
            hold_spot_btc_with_its_oco(world, spot);
        } else {
            world.set_ceiling("BTCUSDT", 200.0);
            spot.set_balance("BTC", 0.5);
            world.strategy->positions.put("BTCUSDT", spot_btc_record());
        }
        if (c.before)
            c.before(spot);
        for (const double price : c.path)
            spot.trade_at("BTCUSDT", price);
        world.set_tickers({{"BTCUSDT", c.last_price, 30000}});
        world.ex.clear_requests();

        EXPECT_EQ(world.pass(), c.lines);
        const std::vector<Json> sales = spot.market_orders();
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(sales[0]["side"], "SELL");
        EXPECT_EQ(sales[0]["executedQty"], c.sold);
        EXPECT_TRUE(spot.open_orders().empty());
        EXPECT_EQ(spot.balance("BTC").free, 0.0);
        EXPECT_EQ(spot.balance("BTC").locked, 0.0);
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        expect_one_cooled_trade(world, c.exit_price, c.reason, c.count_key);
        expect_summary(*world.monitor, 1, 0, 0, {});
    }
}

// A spot hit whose list cannot be cancelled or whose coins cannot be sold in whole is no close:
// the record stays, the line says why, nothing is recorded, and the next pass tries again. The
// trade is all that the sales sold, at their quantity-weighted price; a sale whose answer and
// query were both lost is asked for again, and found filled, it is the trade.
TEST(ScanPass, ASpotHitWhoseCancelOrSaleFailsIsTriedAgainByTheNextPass) {
    const std::string busy = "APIError(code=-1003): Too many requests.";
    const fake::Reply refused = fake::Reply::error(429, -1003, "Too many requests.");
    const std::string start = "📊 开始扫描 1 个品种...";
    const std::string cancelled = "🧹 BTCUSDT OCO止盈止损单未成交，已撤销";
    const std::string retried = "❌ BTCUSDT 止损市价卖出失败，保留本地记录，下一轮重试: ";
    const std::string done = "📊 扫描完成: 未发现新信号";
    struct Case {
        const char* name;
        std::function<void(fake::SpotAccount&)> fail;
        Lines lines;                      // "{id}" stands for the sale's client order id
        fake::SpotAccount::Balance held;  // the coins after the failed pass
        double exit_price;                // the next pass's sale is at 98.0
    };
    const Case cases[] = {
        {"the cancel fails",
         [&](fake::SpotAccount& a) { a.refuse_next("DELETE", "/api/v3/orderList", refused); },
         {start, retried + "撤销OCO订单失败: " + busy, done},
         {0.0, 0.5},
         98.0},
        {"the sale fails",
         [&](fake::SpotAccount& a) { a.refuse_next("POST", "/api/v3/order", refused); },
         {start, cancelled, retried + busy, done},
         {0.5, 0.0},
         98.0},
        {"the sale expires unfilled",
         [](fake::SpotAccount& a) {
             a.refuse_next("POST", "/api/v3/order",
                           fake::Reply::json(Json{{"symbol", "BTCUSDT"},
                                                  {"orderId", 90},
                                                  {"status", "EXPIRED"},
                                                  {"origQty", "0.50000000"},
                                                  {"executedQty", "0.00000000"},
                                                  {"cummulativeQuoteQty", "0.00000000"},
                                                  {"fills", Json::array()}}));
         },
         {start, cancelled,
          retried + "市价卖出未全部成交（status=EXPIRED, executedQty=0.00000000）", done},
         {0.5, 0.0},
         98.0},
        {"the sale fills in part",
         [](fake::SpotAccount& a) { a.expire_next_market_order(0.2); },
         {start, cancelled,
          retried + "市价卖出未全部成交（status=EXPIRED, executedQty=0.20000000）", done},
         {0.3, 0.0},
         (0.2 * 98.5 + 0.3 * 98.0) / 0.5},
        {"the sale's answer and its query lost: it had sold",
         [](fake::SpotAccount& a) {
             a.lose_answer("POST", "/api/v3/order",
                           fake::Reply::error(503, -1007, "Timeout waiting for response"));
             a.refuse_next("GET", "/api/v3/order",
                           fake::Reply::error(503, -1001, "Internal error"));
         },
         {start, cancelled,
          "⚠️ BTCUSDT 平仓市价单应答丢失或无法解析（APIError(code=-1007): "
          "Timeout "
          "waiting "
          "for "
          "response），按客户端订单号 {id} 查询",
          retried + "平仓单未确认成交（查询现货订单失败: APIError(code=-1001): Internal error）",
          done},
         {0.0, 0.0},
         98.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("spot", {"BTCUSDT"});
        fake::SpotAccount spot(world.ex, world.clock.callback());
        hold_spot_btc_with_its_oco(world, spot);
        spot.trade_at("BTCUSDT", 98.5);
        world.set_tickers({{"BTCUSDT", 98.5, 30000}});
        c.fail(spot);

        const Lines lines = world.pass();
        const auto sales = world.ex.requests("POST", "/api/v3/order");
        Lines expected = c.lines;
        for (std::string& line : expected) {
            if (const std::size_t at = line.find("{id}"); at != std::string::npos && !sales.empty())
                line.replace(at, 4, sales.back().param("newClientOrderId").value_or(""));
        }
        EXPECT_EQ(lines, expected);
        EXPECT_TRUE(world.strategy->positions.contains("BTCUSDT"));
        EXPECT_EQ(spot.balance("BTC").free, c.held.free);
        EXPECT_EQ(spot.balance("BTC").locked, c.held.locked);
        {
            std::lock_guard lock(world.monitor->guard);
            EXPECT_TRUE(world.monitor->trade_history.empty());
            EXPECT_TRUE(world.monitor->symbol_cooldown_until.empty());
        }

        world.clock.set(minutes(1));
        spot.trade_at("BTCUSDT", 98.0);
        world.set_tickers({{"BTCUSDT", 98.0, 30000}});
        world.pass();
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        EXPECT_EQ(spot.balance("BTC").free + spot.balance("BTC").locked, 0.0);
        std::lock_guard lock(world.monitor->guard);
        ASSERT_EQ(world.monitor->trade_history.size(), 1u);
        EXPECT_DOUBLE_EQ(world.monitor->trade_history[0]["exit_price"].get<double>(), c.exit_price);
        EXPECT_EQ(world.monitor->trade_history[0]["quantity"], 0.5);
        EXPECT_EQ(world.monitor->trade_history[0]["reason"], "止损");
        EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 1);
        EXPECT_EQ(world.monitor->symbol_cooldown_until,
                  (std::map<std::string, TimePoint>{{"BTCUSDT", world.clock.now() + hours(24)}}));
    }
}

// A spot record whose OCO has ended unfilled: with the coins gone (sold by hand on the
// exchange's site) the record is dropped with its line and no trade, by the pass's check of
// the list or by the hit when that check could not read it; with the coins held by an order of
// someone else's it stays, and nothing is placed or sold; so it does when the account's answer
// does not list the coin at all, which tells nothing.
TEST(ScanPass, ASpotRecordWhoseCoinsAreGoneIsDroppedWithoutATrade) {
    const std::string ended =
        "⚠️ BTCUSDT OCO止盈止损单已结束但未成交（被撤销或已过期）";
    const std::string gone =
        "🔄 BTCUSDT 账户中已无该币持仓（可能已在交易所手动卖出），本地状态自动清除，不记录交易";
    const std::string unlisted = "账户余额中未列出 BTC，无法确认持仓";
    struct Case {
        const char* name;
        fake::SpotAccount::Balance coins;
        bool check_read_fails;
        Lines lines;
        bool kept;
        std::optional<fake::Reply> account = std::nullopt;  // instead of the account's answer
    };
    const Case cases[] = {
        {"sold by hand",
         {0.0, 0.0},
         false,
         {ended, gone, "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"},
         false},
        {"sold by hand, found by the hit",
         {0.0, 0.0},
         true,
         {"⚠️ BTCUSDT 查询OCO订单状态失败: 查询OCO订单失败: "
          "APIError(code=-1003): "
          "Too "
          "many "
          "requests.",
          "📊 开始扫描 1 个品种...", gone, "📊 扫描完成: 未发现新信号"},
         false},
        {"locked by another order",
         {0.0, 0.5},
         false,
         {ended,
          "⚠️ BTCUSDT 账户中的该币被其他挂单锁定（可用 0.0，锁定 "
          "0.5），暂无法补挂OCO单，下一轮重试",
          "📊 开始扫描 1 个品种...",
          "❌ BTCUSDT 止损市价卖出失败，保留本地记录，下一轮重试: "
          "账户中的该币被其他挂单锁定（可用 0.0，锁定 0.5）",
          "📊 扫描完成: 未发现新信号"},
         true},
        {"the account's answer without its balances",
         {0.0, 0.0},
         false,
         {ended, "❌ BTCUSDT 补挂OCO止盈止损单失败: " + unlisted, "📊 开始扫描 1 个品种...",
          "❌ BTCUSDT 止损市价卖出失败，保留本地记录，下一轮重试: " + unlisted,
          "📊 扫描完成: 未发现新信号"},
         true,
         fake::Reply::json(Json{{"accountType", "SPOT"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("spot", {"BTCUSDT"});
        fake::SpotAccount spot(world.ex, world.clock.callback());
        hold_spot_btc_with_its_oco(world, spot);
        spot.cancel_by_hand("BTCUSDT");
        spot.set_balance("BTC", c.coins.free, c.coins.locked);
        if (c.account)
            world.ex.on("GET", "/api/v3/account", *c.account);
        world.set_tickers({{"BTCUSDT", 98.5, 30000}});
        if (c.check_read_fails) {
            spot.refuse_next("GET", "/api/v3/orderList",
                             fake::Reply::error(429, -1003, "Too many requests."));
        }
        world.ex.clear_requests();

        EXPECT_EQ(world.pass(), c.lines);
        EXPECT_EQ(world.strategy->positions.contains("BTCUSDT"), c.kept);
        EXPECT_EQ(world.count("POST", "/api/v3/order"), 0u);
        EXPECT_EQ(world.count("POST", "/api/v3/orderList/oco"), 0u);
        std::lock_guard lock(world.monitor->guard);
        EXPECT_TRUE(world.monitor->trade_history.empty());
        EXPECT_TRUE(world.monitor->symbol_cooldown_until.empty());
    }
}

// A spot BTCUSDT trading at 100 and breaking out above 99, on an account that holds 1000 USDT
// and pays `fee` of each fill.
void spot_btc_breaking_out(ScanWorld& world, fake::SpotAccount& spot, double fee) {
    spot.set_balance("USDT", 1000);
    spot.charge_fee(fee);
    spot.trade_at("BTCUSDT", 100.0);
    world.set_tickers({{"BTCUSDT", 100.0, 30000}});
    world.set_ceiling("BTCUSDT", 99.0);
}

// A spot buy found only through the order query lists no fills: its OCO is sized from the
// buy's own trades, asked for by its orderId, or from the coins free, whichever is smaller, so
// that the fee taken in the coin does not get it refused for want of coins. Each case leaves
// the other source unreadable.
TEST(ScanPass, ASpotOcoIsSizedFromTheBuysFillsOrTheFreeCoins) {
    struct Case {
        const char* name;
        const char* unread;
    };
    const Case cases[] = {{"by the buy's trades", "/api/v3/account"},
                          {"by the free coins", "/api/v3/myTrades"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("spot", {"BTCUSDT"});
        fake::SpotAccount spot(world.ex, world.clock.callback());
        spot_btc_breaking_out(world, spot, 0.001);
        spot.lose_answer("POST", "/api/v3/order", fake::Reply::empty());
        spot.refuse_next("GET", c.unread, fake::Reply::error(429, -1003, "Too many requests."));

        const Lines lines = world.pass();
        const auto buys = world.ex.requests("POST", "/api/v3/order");
        ASSERT_EQ(buys.size(), 1u);
        EXPECT_EQ(lines, (Lines{"📊 开始扫描 1 个品种...",
                                "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
                                "⚠️ BTCUSDT "
                                "开仓市价单应答丢失或无法解析（空应答），按客户端订单号 " +
                                    buys[0].param("newClientOrderId").value_or("") + " 查询",
                                "✅ BTCUSDT 已按客户端订单号查到开仓单成交，继续记录并挂保护单",
                                "📊 BTCUSDT 止损: 99.00000000, 止盈: 106.00000000",
                                "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
                                "🛡️ BTCUSDT 服务器OCO止盈止损单已挂",
                                "📊 扫描完成: 发现 1 个信号"}));
        const auto asked = world.ex.requests("GET", "/api/v3/myTrades");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].param("orderId"), spot.market_orders().at(0)["orderId"].dump());
        const auto placed = world.ex.requests("POST", "/api/v3/orderList/oco");
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(placed[0].param("quantity"), "0.499");
        EXPECT_DOUBLE_EQ(spot.balance("BTC").locked, 0.499);
        // The list's id and its legs' ids stay with the record, to ask how it ended.
        const std::optional<PositionRecord> record = world.strategy->positions.copy("BTCUSDT");
        ASSERT_TRUE(record);
        const Json list = spot.order_lists().at(0);
        EXPECT_EQ(record->get("oco_order_list_id"), list["orderListId"]);
        EXPECT_EQ(record->get("oco_stop_order_id"), list["orders"][0]["orderId"]);
        EXPECT_EQ(record->get("oco_tp_order_id"), list["orders"][1]["orderId"]);
        EXPECT_EQ(record->get("oco_quantity"), Json(0.499));
    }
}

// A spot sale of ours that sold only part of the coins, the rest then sold by hand on the
// site: the trade is what our sale sold, at its price, not the whole record.
TEST(ScanPass, ASpotRecordWhoseRestWasSoldByHandIsTheTradeOfOurPart) {
    ScanWorld world("spot", {"BTCUSDT"});
    fake::SpotAccount spot(world.ex, world.clock.callback());
    hold_spot_btc_with_its_oco(world, spot);
    spot.trade_at("BTCUSDT", 98.5);  // below the stop's limit: it rests
    world.set_tickers({{"BTCUSDT", 98.5, 30000}});
    spot.expire_next_market_order(0.1);
    world.clock.set(hours(1));
    world.pass();
    ASSERT_TRUE(world.strategy->positions.contains("BTCUSDT"));

    spot.sell_by_hand("BTCUSDT");
    world.clock.set(hours(2));
    world.pass();
    EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_EQ(world.monitor->trade_history[0]["quantity"], 0.1);
    EXPECT_DOUBLE_EQ(world.monitor->trade_history[0]["exit_price"].get<double>(), 98.5);
}

// An OCO placed whose answer was lost is asked for by its own list client id, also when the
// exchange says for a moment that it does not know it, and when that query fails, again by the
// next pass before any other list is placed: the record names it, so that the leg that sells
// the coins later is one trade.
TEST(ScanPass, AnOcoWhoseAnswerWasLostIsFoundByItsOwnId) {
    struct Case {
        const char* name;
        fake::Reply lost;
        fake::Reply first_query;
        bool found_at_once;
    };
    const Case cases[] = {
        {"dropped, then unknown for a moment", fake::Reply::dropped(),
         fake::Reply::error(400, -2013, "Order list does not exist."), true},
        {"unreadable, its query failing",
         fake::Reply::raw(200, "{\"orderListId\":", "application/json"),
         fake::Reply::error(503, -1001, "Internal error"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("spot", {"BTCUSDT"});
        fake::SpotAccount spot(world.ex, world.clock.callback());
        spot.lose_answer("POST", "/api/v3/orderList/oco", c.lost);
        spot.refuse_next("GET", "/api/v3/orderList", c.first_query);
        if (c.found_at_once) {
            hold_spot_btc_with_its_oco(world, spot);
            EXPECT_EQ(world.log.lines(),
                      Lines{"🛡️ BTCUSDT 服务器OCO止盈止损单已挂"});
        } else {
            EXPECT_ANY_THROW(hold_spot_btc_with_its_oco(world, spot));
            // What a manual close sells while the list is not found yet.
            EXPECT_EQ(world.strategy->positions.copy("BTCUSDT")->get("oco_quantity"), 0.5);
        }
        ASSERT_EQ(spot.order_lists().size(), 1u);
        world.set_tickers({{"BTCUSDT", 101.0, 30000}});
        world.clock.set(hours(1));
        const Lines first = world.pass();
        EXPECT_EQ(
            first.front() ==
                "🛡️ BTCUSDT 已查到应答丢失的OCO止盈止损单（orderListId=1）",
            !c.found_at_once);
        EXPECT_EQ(world.strategy->positions.copy("BTCUSDT")->get("oco_order_list_id"), 1);
        EXPECT_EQ(spot.order_lists().size(), 1u);

        spot.trade_at("BTCUSDT", 106.5);
        world.clock.set(hours(2));
        world.pass();
        expect_one_trade(world, "止盈", 106.0);
    }
}

// A list whose answer was lost, and whose query keeps failing, may have sold the coins: a hit
// found at the last price waits for it, rather than taking the coins for sold by hand.
TEST(ScanPass, ASpotHitWaitsForAListWhoseAnswerWasLost) {
    ScanWorld world("spot", {"BTCUSDT"});
    fake::SpotAccount spot(world.ex, world.clock.callback());
    const fake::Reply failing = fake::Reply::error(503, -1001, "Internal error");
    spot.lose_answer("POST", "/api/v3/orderList/oco",
                     fake::Reply::raw(200, "{\"orderListId\":", "application/json"));
    spot.refuse_next("GET", "/api/v3/orderList", failing);
    EXPECT_ANY_THROW(hold_spot_btc_with_its_oco(world, spot));
    spot.trade_at("BTCUSDT", 106.5);  // its target sells the coins
    world.set_tickers({{"BTCUSDT", 106.5, 30000}});
    spot.refuse_next("GET", "/api/v3/orderList", failing);  // the sync's query
    spot.refuse_next("GET", "/api/v3/orderList", failing);  // the hit's
    world.clock.set(hours(1));

    const Lines first = world.pass();

    EXPECT_NE(std::find(first.begin(), first.end(),
                        "❌ BTCUSDT 止盈市价卖出失败，保留本地记录，下一轮重试: "
                        "应答丢失的OCO止盈止损单仍无法查询"),
              first.end());
    EXPECT_TRUE(world.strategy->positions.contains("BTCUSDT"));
    world.clock.set(hours(2));
    world.pass();
    expect_one_trade(world, "止盈", 106.0);
}

// A spot position whose OCO does not stand, refused at the opening, cancelled on the
// exchange's site or refused by the exchange afterwards (REJECT), gets it placed again by the
// next pass for what the account holds, with its line; the pass after that places nothing
// more. What a leg had sold before its list ended stays with the record, for the trade.
TEST(ScanPass, AMissingSpotOcoIsPlacedAgainByTheNextPass) {
    const auto placed_again = [](const char* quantity) {
        return Lines{
            std::string("🛡️ BTCUSDT 服务器OCO止盈止损单已补挂，数量: ") +
                quantity,
            "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"};
    };
    const std::string ended = "⚠️ BTCUSDT OCO止盈止损单已结束但未成交";
    struct Case {
        const char* name;
        bool refused_at_opening;
        std::function<void(fake::SpotAccount&)> end_it;  // the list the opening placed
        Lines lines;
        double covered = 0.5;  // by the new list
        Json sold_part = Json();
    };
    const Case cases[] = {
        {"refused at the opening", true, {}, placed_again("0.5")},
        {"cancelled on the site", false, [](fake::SpotAccount& a) { a.cancel_by_hand("BTCUSDT"); },
         concat({{ended + "（被撤销或已过期）"}, placed_again("0.5")})},
        {"refused by the exchange", false, [](fake::SpotAccount& a) { a.reject_lists("BTCUSDT"); },
         concat({{ended + "（被交易所拒绝）"}, placed_again("0.5")})},
        {"its target filled in part, then cancelled on the site", false,
         [](fake::SpotAccount& a) {
             a.fill_in_part("BTCUSDT", 0.2);
             a.cancel_by_hand("BTCUSDT");
         },
         concat({{ended + "（被撤销或已过期）"}, placed_again("0.3")}), 0.3, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("spot", {"BTCUSDT"});
        fake::SpotAccount spot(world.ex, world.clock.callback());
        spot_btc_breaking_out(world, spot, 0.0);
        if (c.refused_at_opening) {
            spot.refuse_next("POST", "/api/v3/orderList/oco",
                             fake::Reply::error(429, -1003, "Too many requests."));
        }
        world.pass();
        ASSERT_TRUE(world.strategy->positions.contains("BTCUSDT"));
        if (c.end_it)
            c.end_it(spot);
        ASSERT_TRUE(spot.open_orders().empty());
        world.set_tickers({{"BTCUSDT", 101.0, 30000}});
        world.clock.set(hours(1));

        EXPECT_EQ(world.pass(), c.lines);
        EXPECT_EQ(spot.open_orders().size(), 2u);
        EXPECT_DOUBLE_EQ(spot.balance("BTC").locked, c.covered);
        const std::vector<Json> lists = spot.order_lists();
        ASSERT_EQ(lists.size(), c.refused_at_opening ? 1u : 2u);
        const std::optional<PositionRecord> record = world.strategy->positions.copy("BTCUSDT");
        EXPECT_EQ(record->get("oco_order_list_id"), lists.back()["orderListId"]);
        EXPECT_EQ(record->get("closed_quantity"), c.sold_part);

        world.clock.set(hours(2));
        world.ex.clear_requests();
        world.pass();
        EXPECT_EQ(world.count("POST", "/api/v3/orderList/oco"), 0u);
    }
}

// A futures hit that is closed on the exchange but cannot be recorded ends the pass as a
// failure; the position is gone all the same, so the symbol still cools down.
TEST(ScanPass, AClosedFuturesHitThatCannotBeRecordedStillCoolsDown) {
    ScanWorld world("future", {"BTCUSDT"});
    world.set_tickers({{"BTCUSDT", 98.5}});
    world.account->set_position("BTCUSDT", 0.5, 100.0);
    world.strategy->positions.put("BTCUSDT", PositionRecord(Json{{"symbol", "BTCUSDT"},
                                                                 {"side", "BUY"},
                                                                 {"entry_price", "abc"},
                                                                 {"quantity", 0.5},
                                                                 {"stop_loss", 99.0},
                                                                 {"take_profit", 106.0}}));
    world.monitor->_skip_next_position_sync = true;

    EXPECT_EQ(
        world.pass(),
        (Lines{"📊 开始扫描 1 个品种...",
               "🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
               "🔒 清理本地持仓状态 BTCUSDT", "❌ 扫描失败: 持仓记录的 entry_price 不是数字: abc"}));
    EXPECT_EQ(world.account->position_amount("BTCUSDT"), 0);
    EXPECT_EQ(world.strategy->positions.size(), 0u);
    EXPECT_FALSE(summary_of(*world.monitor).has_value());
    std::lock_guard lock(world.monitor->guard);
    EXPECT_TRUE(world.monitor->trade_history.empty());
    EXPECT_EQ(world.monitor->symbol_cooldown_until,
              (std::map<std::string, TimePoint>{{"BTCUSDT", world.clock.now() + hours(24)}}));
}

// A futures position whose own stop or take profit fired on the exchange between two passes:
// the next pass's sync learns which order closed it and at what price, and the pass records
// it as a hit: one trade at the fill's price, the day's count and amount, and a cool-down,
// counted from the fill, that keeps the symbol from being checked, and so opened, in either
// direction.
TEST(ScanPass, AProtectiveOrderFiredOnTheExchangeIsOneTradeAtItsFillsPrice) {
    struct Case {
        const char* name;
        Json fired;
        double fill;
        Lines lines;
        const char* reason;
        const char* count_key;
        const char* amount_key;
    };
    const Case cases[] = {
        {"stop loss", 1, 98.9,
         concat({{"🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除",
                  "🧹 BTCUSDT 已清理平仓后残留的条件单: "
                  "algoId=2（orderType=TAKE_PROFIT_MARKET）",
                  "📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.9，交易所已实现盈亏 -0.55 USDT",
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.55 USDT）"},
                 kCooledQuietPass}),
         "止损", "stop_loss_count", "stop_loss_amount"},
        {"take profit", 2, 106.2,
         concat({{"🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除",
                  "🧹 BTCUSDT 已清理平仓后残留的条件单: "
                  "algoId=1（orderType=STOP_MARKET）",
                  "📌 BTCUSDT 已被交易所的止盈单平仓，成交均价 106.2，交易所已实现盈亏 3.10 USDT",
                  "🟢 BTCUSDT 服务器/价格触发止盈（估算盈利: 3.10 USDT）"},
                 kCooledQuietPass}),
         "止盈", "take_profit_count", "take_profit_amount"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        ASSERT_NO_FATAL_FAILURE(open_btc_long(world));

        // The mark price crosses the order and comes back; the last price breaks out again.
        world.clock.set(minutes(30));
        world.account->trigger_algo_order(c.fired, c.fill);
        world.set_tickers({{"BTCUSDT", 101.0, 30000}});
        world.set_ceiling("BTCUSDT", 100.5);
        world.clock.set(hours(1));
        world.ex.clear_requests();

        EXPECT_EQ(world.pass(), c.lines);
        const double realized = (c.fill - 100.0) * 0.5;
        {
            std::lock_guard lock(world.monitor->guard);
            ASSERT_EQ(world.monitor->trade_history.size(), 1u);
            Json trade = world.monitor->trade_history[0];
            EXPECT_DOUBLE_EQ(trade["realized_pnl"].get<double>(), realized);
            trade.erase("realized_pnl");
            EXPECT_EQ(trade.dump(), (Json{{"symbol", "BTCUSDT"},
                                          {"side", "多"},
                                          {"entry_price", 100.0},
                                          {"exit_price", c.fill},
                                          {"quantity", 0.5},
                                          {"entry_time", "2024-06-01 12:00:00"},
                                          // When it filled, not when the pass learnt it.
                                          {"exit_time", "2024-06-01 12:30:00"},
                                          {"reason", c.reason}})
                                        .dump());
            EXPECT_EQ(world.monitor->daily_stats[c.count_key], 1);
            EXPECT_DOUBLE_EQ(world.monitor->daily_stats[c.amount_key].get<double>(), realized);
            EXPECT_EQ(world.monitor->symbol_cooldown_until,
                      (std::map<std::string, TimePoint>{
                          {"BTCUSDT", fake::fixed_time() + minutes(30) + hours(24)}}));
        }
        // The fills were asked for by the id of the order that the fired one placed.
        const auto fills = world.ex.requests("GET", "/fapi/v1/userTrades");
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_EQ(fills[0].param("orderId"), "9002");
        EXPECT_EQ(fills[0].param("startTime"), std::nullopt);
        EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
        EXPECT_EQ(world.count("GET", "/fapi/v1/klines"), 0u);
        EXPECT_TRUE(world.account->algo_orders().empty());

        // Neither this pass nor the next reopens it, whatever the breakout.
        world.clock.set(hours(2));
        EXPECT_EQ(world.pass(), (Lines{"📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}));
        EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
        EXPECT_EQ(world.count("GET", "/fapi/v1/klines"), 0u);
        std::lock_guard lock(world.monitor->guard);
        EXPECT_EQ(world.monitor->trade_history.size(), 1u);
    }
}

// A stop whose placement was carried out but whose answer was lost is found among the
// symbol's orders at once, so that the record names it: when it fires before the next pass
// looks, its close is still known for ours and becomes its trade.
TEST(ScanPass, AStopWhoseAnswerWasLostIsFoundAndItsCloseRecorded) {
    struct Case {
        fake::Reply lost;
        bool listed_late = false;  // the first look after the lost answer does not show it
    };
    const Case cases[] = {
        {fake::Reply::raw(200, "{\"algoId\":", "application/json")},
        {fake::Reply::error(503, -1007, "Timeout waiting for response from backend server.")},
        {fake::Reply::dropped()},
        {fake::Reply::dropped(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lost.body + (c.listed_late ? " listed late" : ""));
        ScanWorld world("future", {"BTCUSDT"});
        world.account->lose_answer("POST", "/fapi/v1/algoOrder", c.lost);
        if (c.listed_late) {
            // The reads of one symbol's orders: the sweep before the opening, then the look.
            auto reads = std::make_shared<int>(0);
            world.account->interrupt("GET", "/fapi/v1/openAlgoOrders",
                                     fake::Reply::json(Json::array()), 1,
                                     [reads](const fake::RecordedRequest& request) {
                                         return request.param("symbol") && ++*reads == 2;
                                     });
        }
        Lines opening = kOpenBtc;
        opening[5] =
            "🛡️ BTCUSDT "
            "服务器止损条件单挂单应答丢失，已在交易所查到该单 "
            "@ "
            "99.0（algoId=1）";
        world.set_tickers({{"BTCUSDT", 100.0, 30000}});
        world.set_ceiling("BTCUSDT", 99.0);
        EXPECT_EQ(world.pass(),
                  concat({{"📊 开始扫描 1 个品种..."}, opening, {"📊 扫描完成: 发现 1 个信号"}}));

        world.account->trigger_algo_order(1, 98.9);
        world.set_ceiling("BTCUSDT", 200.0);
        world.clock.set(hours(1));
        world.pass();
        expect_one_trade(world, "止损", 98.9);
    }
}

// An opening whose market order ends with nothing filled bought nothing: no record, and no
// protective order or OCO for a position or coins that are not there.
TEST(ScanPass, AnOpeningThatFilledNothingIsNoPosition) {
    for (const char* market : {"future", "spot"}) {
        SCOPED_TRACE(market);
        ScanWorld world(market, {"BTCUSDT"});
        std::optional<fake::SpotAccount> spot;
        if (std::string(market) == "future") {
            world.account->expire_next_market_order();
        } else {
            spot.emplace(world.ex, world.clock.callback());
            spot->set_balance("USDT", 1000);
            spot->trade_at("BTCUSDT", 100.0);
            spot->expire_next_market_order();
        }
        world.set_tickers({{"BTCUSDT", 100.0, 30000}});
        world.set_ceiling("BTCUSDT", 99.0);
        const Lines lines = world.pass();
        const std::string unfilled =
            std::string("❌ BTCUSDT 执行交易失败: 开仓单未成交: status=EXPIRED, executedQty=") +
            (spot ? "0.00000000" : "0.0");
        EXPECT_NE(std::find(lines.begin(), lines.end(), unfilled), lines.end());
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        EXPECT_EQ(world.count("POST", "/fapi/v1/algoOrder"), 0u);
        EXPECT_EQ(world.count("POST", "/api/v3/orderList/oco"), 0u);
    }
}

// From the sync's drop of a record to the hit it hands on, the trade exists nowhere else: the
// program's end arriving in between waits for it.
TEST(ScanPass, TheEndWaitsForTheSyncBetweenADroppedRecordAndItsHit) {
    ScanWorld world("future", {"BTCUSDT"});
    ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
    world.account->trigger_algo_order(1, 98.9);
    world.clock.set(hours(1));
    // The clean-up of the leftover take profit runs after the drop, before the queries.
    std::optional<bool> none_in_flight;
    world.ex.on("DELETE", "/fapi/v1/algoOrder", [&](const fake::RecordedRequest&) {
        none_in_flight = world.strategy->hold_changes(std::chrono::milliseconds(0));
        return fake::Reply::json(Json{{"algoId", 2}, {"code", "200"}, {"msg", "success"}});
    });

    world.pass();
    EXPECT_EQ(none_in_flight, std::optional<bool>(false));
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_EQ(world.monitor->trade_history[0]["reason"], "止损");
}

// A position that went some other way is dropped as before with its line and no trade: no
// guessed price, no counter, no cool-down; also when it is the pass's hit at the last price
// that finds it gone, the start's sync having made the pass skip its own.
TEST(ScanPass, APositionClosedOtherwiseIsDroppedWithoutATrade) {
    const std::string vanished = "🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除";
    const Lines pass_end = {"📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"};
    struct Case {
        const char* name;
        std::function<void(ScanWorld&)> arrange;
        Lines lines;
    };
    const Case cases[] = {
        {"closed by hand on the exchange's site",
         [](ScanWorld& w) { w.account->close_position_elsewhere("BTCUSDT", 101.0); },
         concat({{vanished,
                  "🧹 BTCUSDT 已清理平仓后残留的条件单: "
                  "algoId=1（orderType=STOP_MARKET）",
                  "🧹 BTCUSDT 已清理平仓后残留的条件单: "
                  "algoId=2（orderType=TAKE_PROFIT_MARKET）"},
                 pass_end})},
        {"liquidated, its orders expired by the exchange",
         [](ScanWorld& w) {
             w.account->close_position_elsewhere("BTCUSDT", 95.2);
             w.account->expire_algo_order(1);
             w.account->expire_algo_order(2);
         },
         concat({{vanished}, pass_end})},
        {"closed by hand, found by the pass's hit",
         [](ScanWorld& w) {
             w.account->close_position_elsewhere("BTCUSDT", 98.6);
             w.set_tickers({{"BTCUSDT", 98.5, 30000}});
             w.monitor->_skip_next_position_sync = true;
         },
         {pass_end[0], "⚠️ BTCUSDT 服务器上已无持仓，直接清理本地状态",
          "🔒 清理本地持仓状态 BTCUSDT",
          "ℹ️ BTCUSDT 已查明不是本程序的订单平仓，不记录交易", pass_end[1]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
        world.set_ceiling("BTCUSDT", 200.0);
        world.clock.set(hours(1));
        c.arrange(world);

        EXPECT_EQ(world.pass(), c.lines);
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        EXPECT_FALSE(world.strategy->close_to_learn("BTCUSDT"));
        EXPECT_TRUE(world.account->algo_orders().empty());
        std::lock_guard lock(world.monitor->guard);
        EXPECT_TRUE(world.monitor->trade_history.empty());
        EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 0);
        EXPECT_EQ(world.monitor->daily_stats["take_profit_count"], 0);
        EXPECT_TRUE(world.monitor->symbol_cooldown_until.empty());
    }
}

// A position whose stop fired on the exchange while a query of how it ended fails is not
// forgotten: it is kept as a close to be learnt, its symbol is not opened although it breaks
// out again, and it takes no slot, so another symbol opens. The next pass asks again and
// records the stop's trade, the symbol cooling from the fill.
TEST(ScanPass, AClosedPositionWhoseEndCannotBeReadYetIsLearntByALaterPass) {
    const std::string tp_swept =
        "🧹 BTCUSDT 已清理平仓后残留的条件单: "
        "algoId=2（orderType=TAKE_PROFIT_MARKET）";
    const std::string kept =
        "⚠️ BTCUSDT "
        "暂时无法确认平仓方式，该品种暂不开仓，每轮重新查询（最多24小时）: ";
    const fake::Reply failing =
        fake::Reply::error(500, -1001, "Internal error; unable to process.");
    struct Case {
        const char* name;
        std::function<void(fake::FuturesAccount&)> arrange;
        std::string kept;    // why the first pass keeps it; empty: learnt at once
        std::string learnt;  // the 📌 line
    };
    const std::string by_stop =
        "📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.9，交易所已实现盈亏 -0.55 USDT";
    const Case cases[] = {
        {"the stop's query fails",
         [&](fake::FuturesAccount& a) { a.interrupt("GET", "/fapi/v1/algoOrder", failing); },
         kept + "查询Algo保护单失败: APIError(code=-1001): Internal error; unable to process.",
         by_stop},
        {"the fill query fails",
         [&](fake::FuturesAccount& a) { a.interrupt("GET", "/fapi/v1/userTrades", failing); },
         kept + "查询合约成交记录失败: APIError(code=-1001): Internal error; unable to process.",
         by_stop},
        {"the fills not listed yet",
         [](fake::FuturesAccount& a) {
             a.interrupt("GET", "/fapi/v1/userTrades", fake::Reply::json(Json::array()));
         },
         kept + "止损单已触发（orderId=9002），但未查到它的成交", by_stop},
        {"neither protective order reads",
         [&](fake::FuturesAccount& a) { a.interrupt("GET", "/fapi/v1/algoOrder", failing, 2); },
         kept + "查询Algo保护单失败: APIError(code=-1001): Internal error; unable to process.",
         by_stop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT", "ETHUSDT"});
        ASSERT_NO_FATAL_FAILURE(open_btc_beside_eth(world));

        // The stop fires at half past; both pairs break out at the next pass.
        world.clock.set(minutes(30));
        world.account->trigger_algo_order(1, 98.9);
        world.set_tickers({{"BTCUSDT", 101.0, 30000}, {"ETHUSDT", 200.0, 10000}});
        world.set_ceiling("BTCUSDT", 100.5);
        world.set_ceiling("ETHUSDT", 199.0);
        world.clock.set(hours(1));
        c.arrange(*world.account);

        const Lines first = world.pass();
        ASSERT_GE(first.size(), 3u);
        EXPECT_EQ(first[0], "🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除");
        EXPECT_EQ(first[1], tp_swept);
        const TimePoint cooled_until = fake::fixed_time() + minutes(30) + hours(24);
        if (!c.kept.empty()) {
            EXPECT_EQ(first[2], c.kept);
            EXPECT_TRUE(world.strategy->close_to_learn("BTCUSDT"));
            // Not opened, and no slot taken: ETHUSDT opens in its place.
            EXPECT_EQ(world.account->position_amount("BTCUSDT").value_or(0), 0.0);
            EXPECT_EQ(world.strategy->positions.symbols(), std::vector<std::string>{"ETHUSDT"});
            {
                std::lock_guard lock(world.monitor->guard);
                EXPECT_TRUE(world.monitor->trade_history.empty());
            }
            world.clock.set(hours(2));
            const Lines second = world.pass();
            ASSERT_GE(second.size(), 3u);
            EXPECT_EQ(Lines(second.begin(), second.begin() + 3),
                      (Lines{c.learnt, "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.55 USDT）",
                             "🧊 BTCUSDT "
                             "已进入24小时冷却期，冷却结束前不会再对它开新仓"}));
        } else {
            EXPECT_EQ(Lines(first.begin() + 2, first.begin() + 5),
                      (Lines{c.learnt, "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.55 USDT）",
                             "🧊 BTCUSDT "
                             "已进入24小时冷却期，冷却结束前不会再对它开新仓"}));
        }
        EXPECT_FALSE(world.strategy->close_to_learn("BTCUSDT"));
        EXPECT_EQ(world.account->position_amount("BTCUSDT").value_or(0), 0.0);
        std::lock_guard lock(world.monitor->guard);
        ASSERT_EQ(world.monitor->trade_history.size(), 1u);
        EXPECT_EQ(world.monitor->trade_history[0]["reason"], "止损");
        EXPECT_EQ(world.monitor->trade_history[0]["exit_price"], 98.9);
        EXPECT_EQ(world.monitor->trade_history[0]["quantity"], 0.5);
        // The trade keeps its fill's time, however late it was learnt; today's counters count it.
        EXPECT_EQ(world.monitor->trade_history[0]["exit_time"], "2024-06-01 12:30:00");
        EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 1);
        EXPECT_EQ(world.monitor->symbol_cooldown_until.at("BTCUSDT"), cooled_until);
    }
}

// A close that cannot be learnt within a day of its position's going is let go with its line:
// no trade, and the symbol may be opened again.
TEST(ScanPass, ACloseNotLearntWithinADayIsLetGo) {
    ScanWorld world("future", {"BTCUSDT"});
    ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
    // The stop fired, but its order never filled: the position was closed by hand meanwhile.
    world.account->trigger_algo_order(1, std::nullopt);
    world.account->close_position_elsewhere("BTCUSDT", 98.7);
    world.set_ceiling("BTCUSDT", 200.0);
    world.clock.set(hours(1));

    EXPECT_EQ(world.pass(),
              (Lines{"🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除",
                     "🧹 BTCUSDT 已清理平仓后残留的条件单: "
                     "algoId=2（orderType=TAKE_PROFIT_MARKET）",
                     "⚠️ BTCUSDT "
                     "暂时无法确认平仓方式，该品种暂不开仓，每轮重新查询（最多24小时）: "
                     "止损单已触发（orderId=9002），但未查到它的成交",
                     "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}));
    world.clock.set(hours(24) + minutes(59));
    EXPECT_EQ(world.pass(), (Lines{"📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}));
    EXPECT_TRUE(world.strategy->close_to_learn("BTCUSDT"));

    world.clock.set(hours(25));
    world.set_ceiling("BTCUSDT", 99.0);
    const Lines lines = world.pass();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        "⚠️ BTCUSDT 24小时内仍无法确认平仓方式，不再查询，不记录交易: "
        "止损单已触发（orderId=9002），但未查到它的成交");
    EXPECT_FALSE(world.strategy->close_to_learn("BTCUSDT"));
    EXPECT_EQ(lines.back(), "📊 扫描完成: 发现 1 个信号");
    std::lock_guard lock(world.monitor->guard);
    EXPECT_TRUE(world.monitor->trade_history.empty());
}

// While neither protective order of a vanished position can be read, the symbol's fills do not
// decide at once: a close by hand on the site looks like one of ours in them. The close waits
// for a pass whose reads answer, and only on the day's last try do the fills decide.
TEST(ScanPass, AVanishedPositionWhoseOrdersCannotBeReadWaitsForThemUntilTheDaysEnd) {
    const fake::Reply failing =
        fake::Reply::error(500, -1001, "Internal error; unable to process.");
    const std::string kept =
        "⚠️ BTCUSDT "
        "暂时无法确认平仓方式，该品种暂不开仓，每轮重新查询（最多24小时）: "
        "查询Algo保护单失败: APIError(code=-1001): Internal error; unable to process.";
    struct Case {
        const char* name;
        std::function<void(fake::FuturesAccount&)> closes;
        int failed_reads;     // of the protective orders, from the first pass on
        TimePoint learnt_at;  // the pass that learns it
        Lines learnt;         // that pass's first lines
        const char* reason;   // of the one trade; none when empty
    };
    const Case cases[] = {
        {"closed by hand on the site: not ours once the orders read",
         [](fake::FuturesAccount& a) { a.close_position_elsewhere("BTCUSDT", 101.0); },
         2,
         fake::fixed_time() + hours(2),
         {"ℹ️ BTCUSDT 已查明不是本程序的订单平仓，不记录交易"},
         ""},
        {"its stop fired and the orders never read: the fills decide at the day's end",
         [](fake::FuturesAccount& a) { a.trigger_algo_order(1, 98.9); },
         1000,
         fake::fixed_time() + hours(25) + minutes(1),
         {"📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.9，交易所已实现盈亏 -0.55 USDT",
          "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.55 USDT）"},
         "止损"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
        world.set_ceiling("BTCUSDT", 200.0);
        c.closes(*world.account);
        world.account->interrupt("GET", "/fapi/v1/algoOrder", failing, c.failed_reads);
        world.clock.set(hours(1));
        const Lines first = world.pass();
        EXPECT_NE(std::find(first.begin(), first.end(), kept), first.end());
        {
            std::lock_guard lock(world.monitor->guard);
            EXPECT_TRUE(world.monitor->trade_history.empty());
        }
        world.clock.set(
            std::chrono::duration_cast<std::chrono::seconds>(c.learnt_at - fake::fixed_time()));
        const Lines later = world.pass();
        ASSERT_GE(later.size(), c.learnt.size());
        EXPECT_EQ(Lines(later.begin(), later.begin() + c.learnt.size()), c.learnt);
        EXPECT_FALSE(world.strategy->close_to_learn("BTCUSDT"));
        std::lock_guard lock(world.monitor->guard);
        ASSERT_EQ(world.monitor->trade_history.size(), *c.reason ? 1u : 0u);
        if (*c.reason) {
            EXPECT_EQ(world.monitor->trade_history[0]["reason"], c.reason);
            EXPECT_EQ(world.monitor->trade_history[0]["exit_price"], 98.9);
        }
    }
}

// What the program keeps of an open position lasts past its end: its saved record tells the
// next start how it ended. A stop or take profit that fired while the program was closed is
// one trade at its fills, its entry time kept and the symbol cooling from the fill; a position
// closed otherwise goes without a trade; one still held comes back with its entry time, its
// targets and its stage; another position on the symbol is adopted as new.
TEST(ScanPass, APositionClosedWhileTheProgramWasStoppedIsLearntAtTheNextStart) {
    const std::string gone = "🔄 BTCUSDT 上次保存的持仓在服务器上已不存在，清除保存的记录";
    struct Case {
        const char* name;
        std::function<void(fake::FuturesAccount&)> while_stopped;
        Lines start;
        Lines first_pass;
        const char* reason;      // of the one trade; none when empty
        const char* entry_time;  // of the record held afterwards; none held when empty
    };
    const Case cases[] = {
        {"its stop fired",
         [](fake::FuturesAccount& a) { a.trigger_algo_order(1, 98.9); },
         {gone,
          "🧹 BTCUSDT 已清理平仓后残留的条件单: "
          "algoId=2（orderType=TAKE_PROFIT_MARKET）"},
         concat({{"📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.9，交易所已实现盈亏 -0.55 USDT",
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.55 USDT）"},
                 kCooledQuietPass}),
         "止损",
         ""},
        {"its take profit fired",
         [](fake::FuturesAccount& a) { a.trigger_algo_order(2, 106.2); },
         {gone,
          "🧹 BTCUSDT 已清理平仓后残留的条件单: "
          "algoId=1（orderType=STOP_MARKET）"},
         concat({{"📌 BTCUSDT 已被交易所的止盈单平仓，成交均价 106.2，交易所已实现盈亏 3.10 USDT",
                  "🟢 BTCUSDT 服务器/价格触发止盈（估算盈利: 3.10 USDT）"},
                 kCooledQuietPass}),
         "止盈",
         ""},
        {"closed by hand on the site",
         [](fake::FuturesAccount& a) { a.close_position_elsewhere("BTCUSDT", 101.0); },
         {gone,
          "🧹 BTCUSDT 已清理平仓后残留的条件单: "
          "algoId=1（orderType=STOP_MARKET）",
          "🧹 BTCUSDT 已清理平仓后残留的条件单: "
          "algoId=2（orderType=TAKE_PROFIT_MARKET）"},
         kQuietPass,
         "",
         ""},
        {"still open",
         [](fake::FuturesAccount&) {},
         {"🔄 BTCUSDT 按上次保存的记录恢复持仓：多 0.5，开仓时间 2024-06-01 12:00:00"},
         kQuietPass,
         "",
         "2024-06-01 12:00:00"},
        {"added to by hand: another entry price",
         [](fake::FuturesAccount& a) { a.set_position("BTCUSDT", 0.8, 100.6); },
         {"⚠️ BTCUSDT 服务器持仓（多 @ 100.6）与上次保存的记录（多 @ "
          "100.0）不一致，"
          "按服务器持仓接管，并查询原持仓如何平仓",
          "🔄 BTCUSDT 从服务器恢复持仓：多 0.8"},
         kQuietPass,
         "",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
        // What the file keeps of the opening: no snapshot of a position read, no check time.
        Json saved = world.saved_section();
        ASSERT_EQ(saved["positions"].size(), 1u);
        EXPECT_EQ(saved["positions"][0]["order"]["side"], "BUY");
        saved["positions"][0].erase("order");
        EXPECT_EQ(saved.dump(),
                  (Json{{"positions", Json::array({Json{{"symbol", "BTCUSDT"},
                                                        {"side", "BUY"},
                                                        {"entry_price", 100.0},
                                                        {"stop_loss", 99.0},
                                                        {"take_profit", 106.0},
                                                        {"quantity", 0.5},
                                                        {"entry_time", "2024-06-01 12:00:00"},
                                                        {"trailing_stage", 0},
                                                        {"initial_stop_loss", 99.0},
                                                        {"stop_order_id", 1},
                                                        {"tp_order_id", 2}}})},
                        {"closes_to_learn", Json::array()}})
                      .dump());

        // The program is closed overnight; the exchange goes on without it.
        world.clock.set(minutes(30));
        c.while_stopped(*world.account);
        world.set_tickers({{"BTCUSDT", 101.0, 30000}});
        world.set_ceiling("BTCUSDT", 200.0);
        world.clock.set(hours(8));
        EXPECT_EQ(world.restart(), c.start);
        EXPECT_EQ(world.pass(), c.first_pass);

        std::vector<Json> trades;
        {
            std::lock_guard lock(world.monitor->guard);
            trades = world.monitor->trade_history;
            if (*c.reason) {
                EXPECT_EQ(world.monitor->symbol_cooldown_until.at("BTCUSDT"),
                          fake::fixed_time() + minutes(30) + hours(24));
            }
        }
        if (*c.reason) {
            ASSERT_EQ(trades.size(), 1u);
            EXPECT_EQ(trades[0]["reason"], c.reason);
            EXPECT_EQ(trades[0]["entry_time"], "2024-06-01 12:00:00");
            EXPECT_EQ(trades[0]["quantity"], 0.5);
        } else {
            EXPECT_TRUE(trades.empty());
        }
        const std::optional<PositionRecord> held = world.strategy->positions.copy("BTCUSDT");
        const bool open = c.entry_time == nullptr || *c.entry_time;
        ASSERT_EQ(held.has_value(), open);
        EXPECT_EQ(world.saved_section()["positions"].size(), open ? 1u : 0u);
        if (c.entry_time && *c.entry_time) {
            EXPECT_EQ(held->get("entry_time"), c.entry_time);
        } else if (held) {
            EXPECT_FALSE(held->has("entry_time"));
        }
    }
}

// A position trailed to break-even before the end comes back at the next start with its stage
// and its moved stop, which its stop order on the exchange confirms: it is not moved to
// break-even a second time, and a later hit's trade keeps its entry time.
TEST(ScanPass, ATrailedPositionKeepsItsStageAndStopAcrossARestart) {
    ScanWorld world("future", {"BTCUSDT"});
    ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
    world.settings->enable_trailing.set_flag(true);
    world.settings->breakeven_trigger_pct.set_text("1");
    world.settings->trailing_step_pct.set_text("5");
    world.set_tickers({{"BTCUSDT", 101.5, 30000}});
    world.set_ceiling("BTCUSDT", 200.0);
    world.clock.set(hours(1));
    world.pass();
    ASSERT_EQ(world.strategy->positions.copy("BTCUSDT")->get("trailing_stage"), 1);
    EXPECT_EQ(world.saved_section()["positions"][0]["stop_loss"], 100.0);
    EXPECT_EQ(world.saved_section()["positions"][0]["trailing_stage"], 1);
    EXPECT_EQ(world.saved_section()["positions"][0]["stop_order_id"], 3);

    world.clock.set(hours(9));
    EXPECT_EQ(world.restart(), (Lines{"🔄 BTCUSDT 按上次保存的记录恢复持仓：多 0.5，开仓时间 "
                                      "2024-06-01 12:00:00"}));
    EXPECT_EQ(world.pass(), kQuietPass);
    const PositionRecord record = *world.strategy->positions.copy("BTCUSDT");
    EXPECT_EQ(record.get("trailing_stage"), 1);
    EXPECT_EQ(record.get("stop_loss"), 100.0);
    EXPECT_EQ(world.count("POST", "/fapi/v1/algoOrder"), 0u);

    world.set_tickers({{"BTCUSDT", 99.9, 30000}});
    world.account->set_mark_price("BTCUSDT", 100.1);
    world.clock.set(hours(10));
    world.pass();
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_EQ(world.monitor->trade_history[0]["reason"], "止损");
    EXPECT_EQ(world.monitor->trade_history[0]["entry_time"], "2024-06-01 12:00:00");
}

// A start whose position read fails keeps each saved record as it may be: its symbol is not
// opened and it takes its slot, so the other breakout does not open either, until a read that
// can be trusted confirms it.
TEST(ScanPass, ASavedRecordWaitsForAPositionReadThatCanBeTrusted) {
    ScanWorld world("future", {"BTCUSDT", "ETHUSDT"});
    ASSERT_NO_FATAL_FAILURE(open_btc_beside_eth(world));
    world.set_tickers({{"BTCUSDT", 101.0, 30000}, {"ETHUSDT", 200.0, 10000}});
    world.set_ceiling("BTCUSDT", 100.5);
    world.set_ceiling("ETHUSDT", 199.0);
    const std::string failure = "Internal error; unable to process.";
    world.account->interrupt(
        "GET", "/fapi/v3/positionRisk", fake::Reply::error(500, -1001, failure), 2,
        [](const fake::RecordedRequest& request) { return !request.param("symbol"); });
    const std::string failed =
        "⚠️ 服务器持仓同步失败: 获取服务器持仓失败: APIError(code=-1001): " +
        failure;

    world.clock.set(hours(8));
    EXPECT_EQ(world.restart(), Lines{failed});
    EXPECT_TRUE(world.strategy->record_to_confirm("BTCUSDT"));
    EXPECT_EQ(world.pass(), (Lines{failed, "📊 开始扫描 2 个品种...", "📊 扫描完成: 未发现新信号"}));
    EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
    for (const auto& request : world.ex.requests("GET", "/fapi/v1/klines"))
        EXPECT_EQ(request.param("symbol"), "ETHUSDT");
    EXPECT_EQ(world.saved_section()["positions"].size(), 1u);

    const Lines lines = world.pass();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "🔄 BTCUSDT 按上次保存的记录恢复持仓：多 0.5，开仓时间 2024-06-01 12:00:00");
    EXPECT_FALSE(world.strategy->record_to_confirm("BTCUSDT"));
    EXPECT_EQ(world.strategy->positions.copy("BTCUSDT")->get("entry_time"), "2024-06-01 12:00:00");
    EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
}

// A close still to be learnt when the program stops is in the file too: the next start asks
// for it again within its day from when the position was first missed, and lets it go after.
TEST(ScanPass, ACloseStillToBeLearntIsAskedForAgainAfterARestart) {
    const fake::Reply failing =
        fake::Reply::error(500, -1001, "Internal error; unable to process.");
    struct Case {
        const char* name;
        std::chrono::seconds restart_at;
        Lines start;
        std::size_t trades;
    };
    const Case cases[] = {
        {"within its day", hours(8), {}, 1},
        {"past its day",
         hours(25),
         {"⚠️ BTCUSDT 24小时内仍无法确认平仓方式，不再查询，不记录交易: "
          "查询Algo保护单失败: APIError(code=-1001): Internal error; unable to process."},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
        world.clock.set(minutes(30));
        world.account->trigger_algo_order(1, 98.9);
        world.set_ceiling("BTCUSDT", 200.0);
        world.clock.set(hours(1));
        world.account->interrupt("GET", "/fapi/v1/algoOrder", failing);
        world.pass();
        ASSERT_TRUE(world.strategy->close_to_learn("BTCUSDT"));
        ASSERT_EQ(world.saved_section()["closes_to_learn"].size(), 1u);
        EXPECT_EQ(world.saved_section()["closes_to_learn"][0]["first_missed"],
                  epoch_millis(fake::fixed_time() + hours(1)));

        world.clock.set(c.restart_at);
        if (c.trades == 0)
            world.account->interrupt("GET", "/fapi/v1/algoOrder", failing);
        EXPECT_EQ(world.restart(), c.start);
        world.pass();
        EXPECT_FALSE(world.strategy->close_to_learn("BTCUSDT"));
        EXPECT_TRUE(world.saved_section()["closes_to_learn"].empty());
        std::lock_guard lock(world.monitor->guard);
        ASSERT_EQ(world.monitor->trade_history.size(), c.trades);
        if (c.trades > 0) {
            EXPECT_EQ(world.monitor->trade_history[0]["reason"], "止损");
            EXPECT_EQ(world.monitor->trade_history[0]["exit_price"], 98.9);
        }
    }
}

// Spot has no position to read: a saved record comes back at the start while its coins are
// held, and its OCO list tells how it ended otherwise. A leg that filled while the program was
// stopped is one trade at its fill, the symbol cooling from it; a list still working keeps the
// record with it; one cancelled by hand is placed again while the coins are there, and a
// record whose coins were sold by hand goes without a trade.
TEST(ScanPass, ASavedSpotRecordComesBackWhileItsCoinsAreHeld) {
    const std::string ended =
        "⚠️ BTCUSDT OCO止盈止损单已结束但未成交（被撤销或已过期）";
    struct Case {
        const char* name;
        std::function<void(fake::SpotAccount&)> while_stopped;
        Lines start;
        Lines first_pass;
        const char* reason;  // of the one trade; none when empty
        std::size_t lists;   // placed in all, the first run's included
        bool held;
    };
    const Case cases[] = {
        {"its stop leg filled",
         [](fake::SpotAccount& s) { s.trade_at("BTCUSDT", 98.96); },
         {"🔄 BTCUSDT OCO止损单已在交易所成交，本地状态自动清除"},
         concat({{"📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.96",
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.52 USDT）"},
                 kCooledQuietPass}),
         "止损",
         1,
         false},
        {"its list still working", [](fake::SpotAccount&) {}, {}, kQuietPass, "", 1, true},
        {"its list cancelled by hand",
         [](fake::SpotAccount& s) { s.cancel_by_hand("BTCUSDT"); },
         {ended, "🛡️ BTCUSDT 服务器OCO止盈止损单已补挂，数量: 0.5"},
         kQuietPass,
         "",
         2,
         true},
        {"its coins sold by hand",
         [](fake::SpotAccount& s) { s.cancel_by_hand("BTCUSDT", true); },
         {ended,
          "🔄 BTCUSDT 账户中已无该币持仓（可能已在交易所手动卖出），本地状态自动清除，不记录交易"},
         kQuietPass,
         "",
         1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("spot", {"BTCUSDT"});
        fake::SpotAccount spot(world.ex, world.clock.callback());
        hold_spot_btc_with_its_oco(world, spot);
        const Json saved = world.saved_section()["positions"];
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0]["oco_order_list_id"], 1);
        EXPECT_EQ(saved[0]["oco_quantity"], 0.5);

        world.clock.set(minutes(30));
        c.while_stopped(spot);
        world.set_tickers({{"BTCUSDT", 101.0, 30000}});
        world.clock.set(hours(8));
        EXPECT_EQ(world.restart(), c.start);
        EXPECT_EQ(world.pass(), c.first_pass);

        EXPECT_EQ(world.strategy->positions.contains("BTCUSDT"), c.held);
        EXPECT_EQ(spot.order_lists().size(), c.lists);
        EXPECT_EQ(world.count("POST", "/api/v3/order"), 0u);
        if (c.held) {
            EXPECT_EQ(spot.order_lists().back()["listOrderStatus"], "EXECUTING");
            EXPECT_EQ(world.strategy->positions.copy("BTCUSDT")->get("oco_order_list_id"),
                      spot.order_lists().back()["orderListId"]);
            EXPECT_EQ(world.strategy->positions.copy("BTCUSDT")->get("entry_time"),
                      "2024-06-01 10:00:00");
        }
        EXPECT_EQ(world.saved_section()["positions"].size(), c.held ? 1u : 0u);
        std::lock_guard lock(world.monitor->guard);
        if (*c.reason) {
            ASSERT_EQ(world.monitor->trade_history.size(), 1u);
            EXPECT_EQ(world.monitor->trade_history[0]["reason"], c.reason);
            EXPECT_EQ(world.monitor->trade_history[0]["entry_time"], "2024-06-01 10:00:00");
            EXPECT_EQ(world.monitor->symbol_cooldown_until.at("BTCUSDT"),
                      fake::fixed_time() + minutes(30) + hours(24));
        } else {
            EXPECT_TRUE(world.monitor->trade_history.empty());
        }
    }
}

// A hit's close at market that ends unfilled or filled in part, or is answered before it
// fills, or whose answer is lost while its query fails, is no close: the record and both
// protective orders stay and the pass says so. The trade comes once the position is gone,
// however it goes, at the quantity-weighted price of all the closing fills, and once only.
TEST(ScanPass, AHitsCloseThatDidNotFillInWholeIsRecordedOnceThePositionIsGone) {
    struct Case {
        const char* name;
        std::function<void(fake::FuturesAccount&)> answer;  // of the first close
        std::string failure;                                // of the first close, its line's end
        double left;                                        // on the exchange after the first close
        std::function<void(fake::FuturesAccount&)> between;  // before the second pass
        Lines second;                                        // the second pass's first lines
        double exit_price;
        std::string lost = "";  // what came instead of the first close's answer
    };
    const auto unfilled = [](const std::string& detail) {
        return "平仓单未全部成交（" + detail + "，平仓数量 0.5），持仓仍在，本地记录和保护单保留";
    };
    const Lines closed_at_market = {
        "🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.2",
        "🔒 清理本地持仓状态 BTCUSDT"};
    const Lines own_close_filled = {
        "🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除",
        "🧹 BTCUSDT 已清理平仓后残留的条件单: algoId=1（orderType=STOP_MARKET）",
        "🧹 BTCUSDT 已清理平仓后残留的条件单: "
        "algoId=2（orderType=TAKE_PROFIT_MARKET）",
        "📌 BTCUSDT 平仓单已在交易所成交，成交均价 98.0"};
    const auto nothing = [](fake::FuturesAccount&) {};
    const auto fill = [](fake::FuturesAccount& a) { a.fill_resting_orders(); };
    const Case cases[] = {
        {"expired unfilled, closed by the next pass",
         [](fake::FuturesAccount& a) { a.expire_next_market_order(); },
         unfilled("status=EXPIRED, executedQty=0.0"),
         0.5,
         nothing,
         {"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
          "🔒 清理本地持仓状态 BTCUSDT"},
         98.0},
        {"expired in part, the rest closed by the next pass",
         [](fake::FuturesAccount& a) { a.expire_next_market_order(0.3); },
         unfilled("status=EXPIRED, executedQty=0.3"), 0.2, nothing, closed_at_market,
         (0.3 * 98.5 + 0.2 * 98.0) / 0.5},
        {"expired in part, the rest closed by its stop",
         [](fake::FuturesAccount& a) { a.expire_next_market_order(0.3); },
         unfilled("status=EXPIRED, executedQty=0.3"),
         0.2,
         [](fake::FuturesAccount& a) { a.trigger_algo_order(1, 98.9); },
         {"🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除",
          "🧹 BTCUSDT 已清理平仓后残留的条件单: "
          "algoId=2（orderType=TAKE_PROFIT_MARKET）",
          "📌 BTCUSDT 已被交易所的止损单平仓，成交均价 " +
              format_shortest((0.3 * 98.5 + 0.2 * 98.9) / 0.5)},
         (0.3 * 98.5 + 0.2 * 98.9) / 0.5},
        {"answered NEW, filled before the next pass",
         [](fake::FuturesAccount& a) { a.rest_next_market_order(); },
         unfilled("status=NEW, executedQty=0.0"), 0.5, fill, own_close_filled, 98.0},
        {"answer lost, its query failing, filled before the next pass",
         [](fake::FuturesAccount& a) {
             a.rest_next_market_order();
             a.lose_answer("POST", "/fapi/v1/order",
                           fake::Reply::error(503, -1007, "Timeout waiting for response"));
             a.interrupt("GET", "/fapi/v1/order", fake::Reply::error(503, -1001, "Internal error"));
         },
         "平仓单未确认成交（查询合约订单失败: APIError(code=-1001): Internal "
         "error），持仓仍在或无法确认，本地记录和保护单保留",
         0.5, fill, own_close_filled, 98.0,
         "合约下单失败: APIError(code=-1007): Timeout waiting for response"},
        {"answer lost, filled in part, its query failing; the rest closed by its stop while "
         "the close reads as missing once",
         [](fake::FuturesAccount& a) {
             a.expire_next_market_order(0.3);
             a.lose_answer("POST", "/fapi/v1/order",
                           fake::Reply::error(503, -1007, "Timeout waiting for response"));
             a.interrupt("GET", "/fapi/v1/order", fake::Reply::error(503, -1001, "Internal error"));
         },
         "平仓单未确认成交（查询合约订单失败: APIError(code=-1001): Internal "
         "error），持仓仍在或无法确认，本地记录和保护单保留",
         0.2,
         [](fake::FuturesAccount& a) {
             a.trigger_algo_order(1, 98.9);
             a.interrupt("GET", "/fapi/v1/order",
                         fake::Reply::error(400, -2013, "Order does not exist."));
         },
         {"🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除",
          "🧹 BTCUSDT 已清理平仓后残留的条件单: "
          "algoId=2（orderType=TAKE_PROFIT_MARKET）",
          "📌 BTCUSDT 已被交易所的止损单平仓，成交均价 " +
              format_shortest((0.3 * 98.5 + 0.2 * 98.9) / 0.5)},
         (0.3 * 98.5 + 0.2 * 98.9) / 0.5,
         "合约下单失败: APIError(code=-1007): Timeout waiting for response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
        world.set_tickers({{"BTCUSDT", 98.5, 30000}});
        world.set_ceiling("BTCUSDT", 200.0);
        world.clock.set(hours(1));
        world.ex.clear_requests();
        c.answer(*world.account);

        Lines first = {"📊 开始扫描 1 个品种..."};
        const Lines lines = world.pass();
        if (!c.lost.empty()) {
            const auto sent = world.ex.requests("POST", "/fapi/v1/order");
            ASSERT_EQ(sent.size(), 1u);
            first.push_back("⚠️ BTCUSDT 平仓市价单应答丢失或无法解析（" +
                            c.lost + "），按客户端订单号 " +
                            sent[0].param("newClientOrderId").value_or("") + " 查询");
        }
        first.push_back("❌ BTCUSDT 手动平仓失败: " + c.failure);
        first.push_back("📊 扫描完成: 未发现新信号");
        EXPECT_EQ(lines, first);
        EXPECT_TRUE(world.strategy->positions.contains("BTCUSDT"));
        EXPECT_EQ(world.account->position_amount("BTCUSDT"), c.left);
        EXPECT_EQ(world.account->algo_order_summary(),
                  (Orders{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));
        {
            std::lock_guard lock(world.monitor->guard);
            EXPECT_TRUE(world.monitor->trade_history.empty());
            EXPECT_TRUE(world.monitor->symbol_cooldown_until.empty());
        }

        world.set_tickers({{"BTCUSDT", 98.0, 30000}});
        world.clock.set(hours(2));
        c.between(*world.account);
        const Lines second = world.pass();
        ASSERT_GT(second.size(), c.second.size());
        const std::size_t from = second[0] == "📊 开始扫描 1 个品种..." ? 1 : 0;
        EXPECT_EQ(Lines(second.begin() + from, second.begin() + from + c.second.size()), c.second);
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        EXPECT_EQ(world.account->position_amount("BTCUSDT"), 0.0);
        EXPECT_TRUE(world.account->algo_orders().empty());

        world.clock.set(hours(3));
        world.pass();
        std::lock_guard lock(world.monitor->guard);
        ASSERT_EQ(world.monitor->trade_history.size(), 1u);
        const Json& trade = world.monitor->trade_history[0];
        EXPECT_DOUBLE_EQ(trade["exit_price"].get<double>(), c.exit_price);
        EXPECT_EQ(trade["quantity"], 0.5);
        EXPECT_DOUBLE_EQ(trade["realized_pnl"].get<double>(), (c.exit_price - 100.0) * 0.5);
        EXPECT_EQ(trade["reason"], "止损");
        EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 1);
    }
}

// A hit that the pass closed and recorded itself is not recorded again by the next sync.
TEST(ScanPass, AHitThePassClosedItselfStaysOneTradeAfterTheNextSync) {
    ScanWorld world("future", {"BTCUSDT"});
    ASSERT_NO_FATAL_FAILURE(open_btc_long(world));

    world.set_tickers({{"BTCUSDT", 98.5, 30000}});
    world.account->set_mark_price("BTCUSDT", 99.2);
    world.set_ceiling("BTCUSDT", 200.0);
    world.clock.set(hours(1));
    ASSERT_EQ(world.pass()[3], "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.40 USDT）");

    world.clock.set(hours(2));
    EXPECT_EQ(world.pass(), (Lines{"📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}));
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_EQ(world.monitor->trade_history[0]["exit_price"], 99.2);
    EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 1);
}

// A spot OCO leg that filled while the last price crossed it and came back between two passes:
// the pass sees no hit at its price, but the list is done; the leg's fill is the trade, the
// record goes, and nothing is sold. The stop's limit fills at the market's price, above it. A
// leg that the sync could not learn of is learnt by the hit at the pass's price, which reads
// the list first. What a manual sale sold before its list was put back weighs in.
TEST(ScanPass, ASpotLegFilledBetweenPassesIsOneTradeAndNoSell) {
    const std::string busy = "APIError(code=-1003): Too many requests.";
    struct Case {
        const char* name;
        double crossed_at;
        double last_price;
        bool sync_read_fails;
        Lines lines;
        double exit_price;
        const char* reason;
        const char* count_key;
        bool sold_in_part_by_hand = false;  // a manual sale at 100 sold 0.2 of it, then expired
    };
    const Case cases[] = {
        {"the take profit", 106.4, 104.0, false,
         concat({{"🔄 BTCUSDT OCO止盈单已在交易所成交，本地状态自动清除",
                  "📌 BTCUSDT 已被交易所的止盈单平仓，成交均价 106.0",
                  "🟢 BTCUSDT 服务器/价格触发止盈（估算盈利: 3.00 USDT）"},
                 kCooledQuietPass}),
         106.0, "止盈", "take_profit_count"},
        {"the stop loss", 98.96, 104.0, false,
         concat({{"🔄 BTCUSDT OCO止损单已在交易所成交，本地状态自动清除",
                  "📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.96",
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.52 USDT）"},
                 kCooledQuietPass}),
         98.96, "止损", "stop_loss_count"},
        {"the stop loss, learnt at the hit", 98.96, 98.96, true,
         concat({{"⚠️ BTCUSDT 查询OCO订单状态失败: 查询OCO订单失败: " + busy,
                  "📊 开始扫描 1 个品种...", "🔄 BTCUSDT OCO止损单已在交易所成交，本地状态自动清除",
                  "📌 BTCUSDT 已被交易所的止损单平仓，成交均价 98.96",
                  "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.52 USDT）"},
                 kCooledDone}),
         98.96, "止损", "stop_loss_count"},
        {"the take profit, after a manual sale sold part", 106.4, 104.0, false,
         concat({{"🔄 BTCUSDT OCO止盈单已在交易所成交，本地状态自动清除",
                  "📌 BTCUSDT 已被交易所的止盈单平仓，成交均价 103.6",
                  "🟢 BTCUSDT 服务器/价格触发止盈（估算盈利: 1.80 USDT）"},
                 kCooledQuietPass}),
         (0.2 * 100.0 + 0.3 * 106.0) / 0.5, "止盈", "take_profit_count", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("spot", {"BTCUSDT"});
        fake::SpotAccount spot(world.ex, world.clock.callback());
        hold_spot_btc_with_its_oco(world, spot);
        if (c.sold_in_part_by_hand) {
            spot.trade_at("BTCUSDT", 100.0);
            spot.expire_next_market_order(0.2);
            ASSERT_FALSE(world.strategy->manual_close_position("BTCUSDT").ok);
            ASSERT_DOUBLE_EQ(spot.balance("BTC").locked, 0.3);
        }
        spot.trade_at("BTCUSDT", c.crossed_at);
        world.set_tickers({{"BTCUSDT", c.last_price, 30000}});
        if (c.sync_read_fails) {
            spot.refuse_next("GET", "/api/v3/orderList",
                             fake::Reply::error(429, -1003, "Too many requests."));
        }
        world.ex.clear_requests();

        EXPECT_EQ(world.pass(), c.lines);
        EXPECT_EQ(world.count("POST", "/api/v3/order"), 0u);
        EXPECT_EQ(world.count("DELETE", "/api/v3/orderList"), 0u);
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        expect_one_cooled_trade(world, c.exit_price, c.reason, c.count_key);
    }
}

// A spot stop that fired while the price fell through its limit: its limit sell rests unfilled
// and the list still works, so the coins are still held and protected; the pass leaves the
// record and its list alone until the sell fills.
TEST(ScanPass, ASpotStopRestingBelowItsLimitKeepsTheRecordUntilItFills) {
    ScanWorld world("spot", {"BTCUSDT"});
    fake::SpotAccount spot(world.ex, world.clock.callback());
    hold_spot_btc_with_its_oco(world, spot);
    spot.trade_at("BTCUSDT", 98.5);
    world.set_tickers({{"BTCUSDT", 99.5, 30000}});
    world.ex.clear_requests();

    EXPECT_EQ(world.pass(), (Lines{"📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}));
    EXPECT_TRUE(world.strategy->positions.contains("BTCUSDT"));
    EXPECT_EQ(world.count("DELETE", "/api/v3/orderList"), 0u);
    ASSERT_EQ(spot.order_lists().size(), 1u);
    EXPECT_EQ(spot.order_lists()[0]["listOrderStatus"], "EXECUTING");

    // The market comes back to the limit: the sell fills there, and the next pass records it.
    spot.trade_at("BTCUSDT", 99.2);
    world.clock.set(hours(1));
    const Lines lines = world.pass();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "🔄 BTCUSDT OCO止损单已在交易所成交，本地状态自动清除");
    EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_EQ(world.monitor->trade_history[0]["exit_price"], 98.9);
}

// A stop or take profit that the exchange refuses as past its price (-2021), at the opening,
// in the sync's repair or as the trailing stop's replacement: the position is closed at
// market at once and recorded as that hit, with its cool-down and counters.
TEST(ScanPass, AProtectiveOrderRefusedAsPastItsPriceIsAHitClosedAtOnce) {
    const std::string refused_stop = "Order would immediately trigger.";
    struct Case {
        const char* name;
        std::function<void(ScanWorld&)> arrange;  // after the opening pass
        bool refuse_at_opening;
        Lines lines;  // of the pass with the refusal, from its first line on
        const char* reason;
        double exit_price;
    };
    const Case cases[] = {
        {"the stop at its opening",
         [](ScanWorld&) {},
         true,
         {"📊 开始扫描 1 个品种...", "⚙️ BTCUSDT 已设置为逐仓模式",
          "⚙️ BTCUSDT 已设置杠杆为 20X",
          "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
          "📊 BTCUSDT 止损: 99.00000000, 止盈: 106.00000000",
          "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
          "❌ BTCUSDT STOP Algo条件单下单失败 code=-2021: Order would immediately trigger.",
          "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=1）",
          "⚠️ BTCUSDT 止损单被交易所拒绝（-2021，价格已越过触发价 "
          "99.0），立即按止损市价平仓",
          "🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
          "🔒 清理本地持仓状态 BTCUSDT", "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: 0.00 USDT）",
          "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓",
          "📊 扫描完成: 发现 1 个信号"},
         "止损",
         100.0},
        {"the stop in the sync's repair",
         [](ScanWorld& w) {
             w.account->remove_algo_order(1);
             w.account->refuse_next_creation(400, -2021, "Order would immediately trigger.");
         },
         false,
         {"⚠️ BTCUSDT 服务器缺少止损单，准备补挂",
          "❌ BTCUSDT STOP Algo条件单下单失败 code=-2021: Order would immediately trigger.",
          "⚠️ BTCUSDT 止损单被交易所拒绝（-2021，价格已越过触发价 "
          "99.0），立即按止损市价平仓",
          "🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
          "🔒 清理本地持仓状态 BTCUSDT", "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.60 USDT）",
          "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓",
          "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"},
         "止损",
         98.8},
        {"the take profit in the sync's repair",
         [](ScanWorld& w) {
             w.account->set_mark_price("BTCUSDT", 106.4);
             w.account->remove_algo_order(2);
             w.account->refuse_next_creation(400, -2021, "Order would immediately trigger.");
         },
         false,
         {"⚠️ BTCUSDT 服务器缺少止盈单，准备补挂",
          "❌ BTCUSDT TP Algo条件单下单失败 code=-2021: Order would immediately trigger.",
          "⚠️ BTCUSDT 止盈单被交易所拒绝（-2021，价格已越过触发价 "
          "106.0），立即按止盈市价平仓",
          "🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
          "🔒 清理本地持仓状态 BTCUSDT",
          "🟢 BTCUSDT 服务器/价格触发止盈（估算盈利: 3.20 USDT）",
          "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓",
          "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"},
         "止盈",
         106.4},
        {"the trailing stop's replacement",
         [](ScanWorld& w) {
             w.settings->enable_trailing.set_flag(true);
             w.set_tickers({{"BTCUSDT", 111.0, 30000}});
             w.account->set_mark_price("BTCUSDT", 99.8);
             w.account->refuse_next_creation(400, -2021, "Order would immediately trigger.");
         },
         false,
         {"📊 开始扫描 1 个品种...", "🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
          "❌ BTCUSDT 移动止损重新挂单失败 code=-2021: Order would immediately trigger.",
          "🛡️ BTCUSDT 浮盈11.00%，触发保本，止损移动到 "
          "100.00000000（锁定约0.0%利润），"
          "失败，仓位当前可能暂无服务器止损保护，请留意，下一轮扫描会继续重试",
          "⚠️ BTCUSDT 止损单被交易所拒绝（-2021，价格已越过触发价 "
          "100.0），立即按止损市价平仓",
          "🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
          "🔒 清理本地持仓状态 BTCUSDT", "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.10 USDT）",
          "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓",
          "📊 扫描完成: 未发现新信号"},
         "止损",
         99.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        world.set_tickers({{"BTCUSDT", 100.0, 30000}});
        world.set_ceiling("BTCUSDT", 99.0);
        if (c.refuse_at_opening) {
            world.account->refuse_next_creation(400, -2021, refused_stop);
        } else {
            ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 1 个信号");
            world.set_ceiling("BTCUSDT", 200.0);
            world.account->set_mark_price("BTCUSDT", 98.8);
            world.clock.set(hours(1));
            c.arrange(world);
        }
        world.ex.clear_requests();

        EXPECT_EQ(world.pass(), c.lines);
        EXPECT_EQ(world.count("POST", "/fapi/v1/order"), c.refuse_at_opening ? 2u : 1u);
        EXPECT_EQ(world.account->position_amount("BTCUSDT").value_or(0), 0);
        EXPECT_TRUE(world.account->algo_orders().empty());
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        std::lock_guard lock(world.monitor->guard);
        ASSERT_EQ(world.monitor->trade_history.size(), 1u);
        EXPECT_EQ(world.monitor->trade_history[0]["reason"], c.reason);
        EXPECT_EQ(world.monitor->trade_history[0]["exit_price"], c.exit_price);
        EXPECT_EQ(world.monitor->daily_stats[c.reason == std::string("止损") ? "stop_loss_count"
                                                                             : "take_profit_count"],
                  1);
        EXPECT_EQ(world.monitor->symbol_cooldown_until,
                  (std::map<std::string, TimePoint>{{"BTCUSDT", world.clock.now() + hours(24)}}));
    }
}

// The program's end arriving while an opening or a trailing replacement is in flight waits
// for it; when that change ends with its stop refused as past its price, the position has no
// stop by the program's own hand, so its close at market belongs to the same change.
TEST(ScanPass, AStopRefusedInAChangeTheEndWaitsForIsStillClosed) {
    const std::string refused_stop = "Order would immediately trigger.";
    struct Case {
        const char* name;
        bool at_opening;
        std::chrono::milliseconds pause;  // the change's own pause, where the end arrives
    };
    const Case cases[] = {
        {"the opening", true, std::chrono::milliseconds(400)},
        {"the trailing stop's replacement", false, std::chrono::milliseconds(300)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        world.set_tickers({{"BTCUSDT", 100.0, 30000}});
        world.set_ceiling("BTCUSDT", 99.0);
        if (!c.at_opening) {
            ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 1 个信号");
            world.set_ceiling("BTCUSDT", 200.0);
            world.clock.set(hours(1));
            world.settings->enable_trailing.set_flag(true);
            world.set_tickers({{"BTCUSDT", 111.0, 30000}});
            world.account->set_mark_price("BTCUSDT", 99.8);
        }
        world.account->refuse_next_creation(400, -2021, refused_stop);
        std::atomic<bool> held{false};
        world.sleeps.on_pause([&](std::chrono::milliseconds duration) {
            if (duration == c.pause && !held.exchange(true))
                world.strategy->hold_changes(std::chrono::milliseconds(0));
        });

        world.pass();
        ASSERT_TRUE(held);
        EXPECT_EQ(world.account->position_amount("BTCUSDT").value_or(0), 0);
        EXPECT_TRUE(world.account->algo_orders().empty());
        EXPECT_FALSE(world.strategy->positions.contains("BTCUSDT"));
        EXPECT_TRUE(world.strategy->hold_changes(std::chrono::milliseconds(0)));
        std::lock_guard lock(world.monitor->guard);
        EXPECT_EQ(world.monitor->trade_history.size(), 1u);
        if (!world.monitor->trade_history.empty()) {
            EXPECT_EQ(world.monitor->trade_history[0]["reason"], "止损");
        }
    }
}

// Failed orders count as attempts: three within 24 hours keep a fourth from being sent, and an
// attempt exactly 24 hours old no longer counts.
TEST(ScanPass, ThreeAttemptsInADayStopTheFourth) {
    ScanWorld world("future", {"ETHUSDT"});
    world.set_tickers({{"ETHUSDT", 200.0}});
    world.set_ceiling("ETHUSDT", 199.0);
    world.ex.on("POST", "/fapi/v1/order",
                fake::Reply::error(400, -2019, "Margin is insufficient."));
    struct Case {
        minutes at;
        bool sent;
    };
    const Case cases[] = {{hours(0), true},  {hours(1), true},  {hours(2), true},
                          {hours(3), false}, {hours(24), true}, {hours(24) + minutes(30), false},
                          {hours(25), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at.count());
        world.clock.set(c.at);
        world.ex.clear_requests();
        EXPECT_EQ(world.pass().back(), "📊 扫描完成: 未发现新信号");
        EXPECT_EQ(world.count("POST", "/fapi/v1/order"), c.sent ? 1u : 0u);
        expect_summary(*world.monitor, 1, 0, 0, {});
    }
}

// Stopping during the pass: the held positions not yet handled wait for the next pass, no
// signal is checked and nothing is ordered, but the pass still completes and says so.
TEST(ScanPass, ClearingIsRunningMidPassLeavesTheRestForTheNextPass) {
    ScanWorld world("future", {"BTCUSDT", "ETHUSDT", "SOLUSDT"});
    world.set_tickers({{"BTCUSDT", 100.0, 30000}, {"ETHUSDT", 200.0, 20000}});
    world.set_ceiling("BTCUSDT", 99.0);
    world.set_ceiling("ETHUSDT", 199.0);
    ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 2 个信号");

    world.set_tickers(
        {{"BTCUSDT", 98.0, 30000}, {"ETHUSDT", 190.0, 20000}, {"SOLUSDT", 50.0, 50000}});
    world.set_ceiling("SOLUSDT", 49.0);
    world.ex.clear_requests();
    fake::LogSink log;
    const LogCallback sink = log.callback();
    world.monitor->scan_all_symbols([&](const std::string& line) {
        sink(line);
        if (line == "📊 开始扫描 3 个品种...")
            world.monitor->is_running = false;
    });

    EXPECT_EQ(log.lines(), (Lines{"📊 开始扫描 3 个品种...", "📊 扫描完成: 未发现新信号"}));
    EXPECT_EQ(world.count("GET", "/fapi/v1/klines"), 0u);
    EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
    EXPECT_EQ(world.strategy->positions.symbols(),
              (std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
    expect_summary(*world.monitor, 3, 0, 2, {});

    // A pass while stopped does nothing at all.
    world.ex.clear_requests();
    EXPECT_EQ(world.pass(), Lines{});
    EXPECT_TRUE(world.ex.requests().empty());
}

// The risk warning comes once while the settings stay risky, again after a safe pass, and a
// pass without a log uses it up. A stop loss of 0 is never risky.
TEST(ScanPass, TheRiskWarningComesOncePerRiskyStretch) {
    ScanWorld world("future", {"BTCUSDT"});
    world.settings->risk_reward.set_text("5");
    const std::string warning =
        "⚠️ 当前 止损20.00% × 盈亏比1:5.0 ≥ "
        "100%，做空信号的止盈价会算出≤0（数学上无效），"
        "做空信号将被自动跳过、只会执行做多信号。如需正常交易做空信号，请调低止损%或盈亏比，"
        "使两者乘积 < 100%。";
    const std::string none = "⚠️ 没有找到符合条件的交易对";
    struct Case {
        const char* stop_loss;
        bool with_log;
        Lines lines;
    };
    const Case cases[] = {
        {"20", true, {warning, none}}, {"20", true, {none}}, {"10", true, {none}},
        {"20", true, {warning, none}}, {"10", true, {none}}, {"20", false, {}},
        {"20", true, {none}},          {"0", true, {none}},  {"20", true, {warning, none}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_loss);
        world.settings->stop_loss.set_text(c.stop_loss);
        if (c.with_log) {
            EXPECT_EQ(world.pass(), c.lines);
        } else {
            world.monitor->scan_all_symbols();
        }
    }
}

// With no eligible pair the pass still syncs and copies the settings, then stops: held
// positions are not tested, cool-downs are not pruned and the last summary stays.
TEST(ScanPass, NoEligiblePairLeavesPositionsCoolDownsAndSummaryAlone) {
    ScanWorld world("future", {"BTCUSDT"});
    world.set_tickers({{"BTCUSDT", 100.0}});
    world.set_ceiling("BTCUSDT", 99.0);
    ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 1 个信号");
    {
        std::lock_guard lock(world.monitor->guard);
        world.monitor->symbol_cooldown_until["XRPUSDT"] = world.clock.now();
    }

    world.set_tickers({{"BTCUSDT", 0.001, 90000000000}});  // the price is under 0.01 now
    world.settings->lookback.set_text("30");
    world.ex.clear_requests();
    EXPECT_EQ(world.pass(), Lines{"⚠️ 没有找到符合条件的交易对"});
    EXPECT_EQ(world.count("GET", "/fapi/v3/positionRisk"), 1u);
    EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
    EXPECT_EQ(world.strategy->settings().lookback, 30);
    EXPECT_TRUE(world.strategy->positions.contains("BTCUSDT"));
    expect_summary(*world.monitor, 1, 1, 1, {"BTCUSDT"});
    std::lock_guard lock(world.monitor->guard);
    EXPECT_TRUE(world.monitor->symbol_cooldown_until.contains("XRPUSDT"));
}

// The start syncs by itself in futures mode and sets the flag: the first pass skips its sync
// and clears the flag, the next one syncs again.
TEST(ScanPass, TheFirstPassAfterTheStartSkipsItsSync) {
    ScanWorld world("future", {"BTCUSDT"});
    world.set_tickers({{"BTCUSDT", 100.0}});
    world.monitor->_skip_next_position_sync = true;

    world.pass();
    EXPECT_EQ(world.count("GET", "/fapi/v3/positionRisk"), 0u);
    EXPECT_FALSE(world.monitor->_skip_next_position_sync);
    world.pass();
    EXPECT_EQ(world.count("GET", "/fapi/v3/positionRisk"), 1u);
}

// A spot buy whose OCO is refused keeps its record although execute_order gives nothing back:
// the position is held, so a limit of one opens nothing more in that pass.
TEST(ScanPass, ASpotBuyWhoseOcoFailsCountsAgainstTheLimit) {
    ScanWorld world("spot", {"BTCUSDT", "ETHUSDT"});
    world.settings->max_positions.set_text("1");
    world.set_tickers({{"BTCUSDT", 100.0, 30000}, {"ETHUSDT", 200.0, 10000}});
    world.set_ceiling("BTCUSDT", 99.0);
    world.set_ceiling("ETHUSDT", 199.0);
    world.ex.on(
        "POST", "/api/v3/order",
        fake::Reply::json(Json{{"symbol", "BTCUSDT"},
                               {"orderId", 7},
                               {"status", "FILLED"},
                               {"executedQty", "0.5"},
                               {"fills", Json::array({Json{{"price", "100.0"},
                                                           {"qty", "0.5"},
                                                           {"commission", "0.0"},
                                                           {"commissionAsset", "BNB"}}})}}));
    world.ex.on("POST", "/api/v3/orderList/oco",
                fake::Reply::error(400, -2010, "Account has insufficient balance."));

    EXPECT_EQ(world.pass(),
              (Lines{"📊 开始扫描 2 个品种...", "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
                     "📊 BTCUSDT 止损: 99.00000000, 止盈: 106.00000000",
                     "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
                     "❌ BTCUSDT 执行交易失败: 挂现货OCO止盈止损单失败: APIError(code=-2010): "
                     "Account has insufficient balance.",
                     "📊 扫描完成: 未发现新信号"}));
    EXPECT_EQ(world.count("POST", "/api/v3/order"), 1u);
    EXPECT_EQ(world.strategy->positions.symbols(), std::vector<std::string>{"BTCUSDT"});
    expect_summary(*world.monitor, 2, 0, 1, {});
}

// A futures opening whose answer is lost and whose order query fails as well may be a
// position: the symbol is not opened again and its slot stays taken, also while the position
// read fails; the first good read adopts the position, once, and gives it its protection.
TEST(ScanPass, AnOpeningInDoubtKeepsItsSlotUntilAGoodPositionReadAdoptsIt) {
    ScanWorld world("future", {"BTCUSDT", "ETHUSDT"});
    world.settings->max_positions.set_text("1");
    world.set_tickers({{"BTCUSDT", 100.0, 30000}, {"ETHUSDT", 200.0, 10000}});
    world.set_ceiling("BTCUSDT", 99.0);
    world.set_ceiling("ETHUSDT", 199.0);
    world.account->lose_answer("POST", "/fapi/v1/order", fake::Reply::empty());
    world.account->interrupt("GET", "/fapi/v1/order",
                             fake::Reply::error(503, -1001, "Internal error"));

    const Lines first = world.pass();
    const auto orders = world.ex.requests("POST", "/fapi/v1/order");
    ASSERT_EQ(orders.size(), 1u);
    const std::string id = orders[0].param("newClientOrderId").value_or("");
    EXPECT_EQ(
        first,
        (Lines{
            "📊 开始扫描 2 个品种...", "⚙️ BTCUSDT 已设置为逐仓模式",
            "⚙️ BTCUSDT 已设置杠杆为 20X",
            "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
            "⚠️ BTCUSDT "
            "开仓市价单应答丢失或无法解析（空应答），按客户端订单号 " +
                id + " 查询",
            "⚠️ BTCUSDT 开仓单状态不明（查询订单失败: 查询合约订单失败: "
            "APIError(code=-1001): Internal error），暂停该品种开仓并计入持仓数，"
            "等待持仓同步确认",
            "📊 扫描完成: 未发现新信号"}));

    // The position read fails: nothing settles, nothing opens, neither symbol is tried.
    world.clock.set(hours(1));
    world.account->interrupt("GET", "/fapi/v3/positionRisk",
                             fake::Reply::error(503, -1001, "Internal error"));
    world.ex.clear_requests();
    EXPECT_EQ(world.pass(),
              (Lines{"⚠️ 服务器持仓同步失败: 获取服务器持仓失败: "
                     "APIError(code=-1001): Internal "
                     "error",
                     "📊 开始扫描 2 个品种...", "📊 扫描完成: 未发现新信号"}));
    EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
    EXPECT_TRUE(world.strategy->in_doubt("BTCUSDT"));

    world.clock.set(hours(2));
    const Lines third = world.pass();
    ASSERT_GE(third.size(), 2u);
    EXPECT_EQ(Lines(third.begin(), third.begin() + 2),
              (Lines{"🔄 BTCUSDT 状态不明的开仓已在服务器上确认有持仓，按服务器持仓接管",
                     "🔄 BTCUSDT 从服务器恢复持仓：多 0.5"}));
    EXPECT_EQ(third.back(), "📊 扫描完成: 未发现新信号");
    EXPECT_FALSE(world.strategy->in_doubt("BTCUSDT"));
    EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
    EXPECT_EQ(world.account->position_amount("BTCUSDT"), 0.5);
    EXPECT_FALSE(world.account->position_amount("ETHUSDT"));
    EXPECT_EQ(world.strategy->positions.symbols(), std::vector<std::string>{"BTCUSDT"});
    EXPECT_EQ(world.account->algo_order_summary(),
              (Orders{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));
}

// A position closed elsewhere whose take-profit the sync's clean-up did not see, then a new
// breakout on the symbol in the same pass: the old take-profit is cancelled before the market
// order, so the new position gets its own two orders at its own prices.
TEST(ScanPass, ALeftoverOrderIsCancelledBeforeTheSymbolOpensAgainInThePass) {
    ScanWorld world("future", {"BTCUSDT"});
    world.account->refuse_duplicate_close_position_orders();
    world.set_tickers({{"BTCUSDT", 100.0, 30000}});
    world.set_ceiling("BTCUSDT", 99.0);
    ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 1 个信号");

    world.account->remove_position("BTCUSDT");
    world.account->remove_algo_order(1);
    world.account->hide_algo_order(2, 2);
    world.set_tickers({{"BTCUSDT", 110.0, 30000}});
    world.set_ceiling("BTCUSDT", 109.0);
    world.clock.set(hours(1));
    world.ex.clear_requests();

    const Lines lines = world.pass();
    const std::string cancelled =
        "🧹 BTCUSDT 开仓前已撤销残留的平仓条件单: "
        "algoId=2（orderType=TAKE_PROFIT_MARKET）";
    const auto at = std::find(lines.begin(), lines.end(), cancelled);
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*std::next(at), "🟢 做多 BTCUSDT @ 110.00000000，数量: 0.455");
    EXPECT_EQ(lines.back(), "📊 扫描完成: 发现 1 个信号");
    EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 1u);
    EXPECT_EQ(world.account->algo_order_summary(),
              (Orders{"STOP_MARKET SELL @ 108.9 #3", "TAKE_PROFIT_MARKET SELL @ 116.6 #4"}));
    const std::optional<PositionRecord> record = world.strategy->positions.copy("BTCUSDT");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->get("tp_order_id"), Json(4));
    EXPECT_DOUBLE_EQ(record->number("take_profit").value_or(0), 116.6);
}

// A position the exchange holds and the records miss (their sync failed), then a breakout on
// its symbol: the opening reads the symbol's position first, and a position there, or a read
// that fails, opens nothing and sweeps nothing, so the position keeps its stop and take profit.
// The next pass's sync adopts it.
TEST(ScanPass, ABreakoutOnAHeldSymbolTheRecordsMissOpensNothingAndSweepsNothing) {
    const auto symbol_read = [](const fake::RecordedRequest& request) {
        return request.param("symbol").has_value();
    };
    const auto account_read = [](const fake::RecordedRequest& request) {
        return !request.param("symbol").has_value();
    };
    const std::string sync_failed =
        "⚠️ 服务器持仓同步失败: 获取服务器持仓失败: APIError(code=-1001): "
        "Internal "
        "error";
    struct Case {
        const char* name;
        bool symbol_read_fails;
        std::string refusal;
    };
    const Case cases[] = {
        {"a position there", false,
         "⚠️ BTCUSDT "
         "服务器上已有该品种持仓而本地无记录，本轮不开仓，等下一轮持仓同步接管"},
        {"the read failing", true,
         "⚠️ BTCUSDT 开仓前查询持仓失败，本轮不开仓: "
         "获取服务器持仓失败: "
         "APIError(code=-1001): Internal error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanWorld world("future", {"BTCUSDT"});
        world.account->refuse_duplicate_close_position_orders();
        world.set_tickers({{"BTCUSDT", 100.0, 30000}});
        world.set_ceiling("BTCUSDT", 99.0);
        ASSERT_EQ(world.pass().back(), "📊 扫描完成: 发现 1 个信号");
        // A new start: the records are gone, the position and its two orders are not.
        world.strategy->positions.erase("BTCUSDT");
        world.set_tickers({{"BTCUSDT", 101.0, 30000}});
        world.set_ceiling("BTCUSDT", 100.5);
        world.clock.set(hours(25));
        const fake::Reply refused = fake::Reply::error(503, -1001, "Internal error");
        world.account->interrupt("GET", "/fapi/v3/positionRisk", refused, 1, account_read);
        if (c.symbol_read_fails)
            world.account->interrupt("GET", "/fapi/v3/positionRisk", refused, 1, symbol_read);
        world.ex.clear_requests();

        EXPECT_EQ(world.pass(), (Lines{sync_failed, "📊 开始扫描 1 个品种...", c.refusal,
                                       "📊 扫描完成: 未发现新信号"}));
        EXPECT_EQ(world.count("GET", "/fapi/v1/openAlgoOrders"), 0u);
        EXPECT_EQ(world.count("DELETE", "/fapi/v1/algoOrder"), 0u);
        EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
        EXPECT_EQ(world.account->position_amount("BTCUSDT"), 0.5);
        EXPECT_EQ(world.account->algo_order_summary(),
                  (Orders{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));

        // The next pass adopts it with its own two orders, and opens nothing beside it.
        EXPECT_EQ(world.pass(), (Lines{"🔄 BTCUSDT 从服务器恢复持仓：多 0.5",
                                       "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}));
        const std::optional<PositionRecord> record = world.strategy->positions.copy("BTCUSDT");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->get("stop_order_id"), Json(1));
        EXPECT_EQ(record->get("tp_order_id"), Json(2));
        EXPECT_EQ(world.count("POST", "/fapi/v1/order"), 0u);
        EXPECT_EQ(world.account->algo_order_summary(),
                  (Orders{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));
    }
}

// A stop refused as past its price while the program's end holds the changes (the sync's
// repair, which is no change of its own) is still closed, and the end waits for it until its
// trade is recorded.
TEST(ScanPass, AStopRefusedWhileTheEndHoldsTheChangesIsClosedAndWaitedFor) {
    ScanWorld world("future", {"BTCUSDT"});
    ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
    world.set_ceiling("BTCUSDT", 200.0);
    world.account->set_mark_price("BTCUSDT", 98.8);
    world.account->remove_algo_order(1);
    world.clock.set(hours(1));
    // The end arrives as the repair sends the missing stop, which the exchange refuses.
    world.account->refuse_next_creation(400, -2021, "Order would immediately trigger.");
    world.account->interrupt(
        "POST", "/fapi/v1/algoOrder", fake::Reply::empty(), 1, [&](const fake::RecordedRequest&) {
            EXPECT_TRUE(world.strategy->hold_changes(std::chrono::milliseconds(0)));
            return false;  // then the account's own answer
        });
    // While the close at market reads the position, the end still waits for the hit.
    std::vector<UnfinishedChange> waited_for;
    world.account->interrupt("GET", "/fapi/v3/positionRisk", fake::Reply::empty(), 1,
                             [&](const fake::RecordedRequest& request) {
                                 if (request.param("symbol"))
                                     waited_for = world.strategy->changes_in_flight();
                                 return false;
                             });

    const Lines lines = world.pass();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.60 USDT）"),
              lines.end());
    EXPECT_EQ(waited_for,
              (std::vector<UnfinishedChange>{
                  {"BTCUSDT", "止损平仓", "交易所上的仓位可能仍未平仓，也没有止损单"}}));
    EXPECT_EQ(world.account->position_amount("BTCUSDT").value_or(0), 0);
    EXPECT_TRUE(world.strategy->hold_changes(std::chrono::milliseconds(0)));
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_EQ(world.monitor->trade_history[0]["reason"], "止损");
}

// A stop refused as past its price whose close at market then fails: the position has no stop
// on the exchange, so the hit stays registered for the program's end, which names it, and
// the next pass tries the close again, once: the refusal that each pass's repair meets again
// is the same hit, and the last price past the stop starts no second close beside it. The
// trade is recorded once, when the close lands.
TEST(ScanPass, AHitWhoseCloseFailedStaysRegisteredUntilTheNextPassClosesIt) {
    const std::string refused = "Order would immediately trigger.";
    const Lines refused_in_repair = {"⚠️ BTCUSDT 服务器缺少止损单，准备补挂",
                                     "❌ BTCUSDT STOP Algo条件单下单失败 code=-2021: " + refused,
                                     "🔁 BTCUSDT 止损单被拒后按止损市价平仓尚未成功，再次平仓"};
    const std::string close_failed =
        "❌ BTCUSDT 手动平仓失败: 获取服务器持仓失败: APIError(code=-1001): Internal error";
    const std::vector<UnfinishedChange> one_hit = {
        {"BTCUSDT", "止损平仓", "交易所上的仓位可能仍未平仓，也没有止损单"}};
    ScanWorld world("future", {"BTCUSDT"});
    ASSERT_NO_FATAL_FAILURE(open_btc_long(world));
    world.set_ceiling("BTCUSDT", 200.0);
    world.settings->enable_trailing.set_flag(true);
    world.settings->breakeven_trigger_pct.set_text("5");
    world.set_tickers({{"BTCUSDT", 105.0, 30000}});
    world.account->set_mark_price("BTCUSDT", 99.8);
    world.clock.set(hours(1));
    const auto fail_the_close = [&] {
        world.account->refuse_next_creation(400, -2021, refused);
        world.account->interrupt("GET", "/fapi/v3/positionRisk",
                                 fake::Reply::error(503, -1001, "Internal error"), 1,
                                 [](const fake::RecordedRequest& request) {
                                     return request.param("symbol").has_value();
                                 });
    };
    fail_the_close();

    EXPECT_EQ(
        world.pass(),
        (Lines{"📊 开始扫描 1 个品种...", "🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
               "❌ BTCUSDT 移动止损重新挂单失败 code=-2021: " + refused,
               "🛡️ BTCUSDT 浮盈5.00%，触发保本，止损移动到 "
               "100.00000000（锁定约0.0%利润），"
               "失败，仓位当前可能暂无服务器止损保护，请留意，下一轮扫描会继续重试",
               "⚠️ BTCUSDT 止损单被交易所拒绝（-2021，价格已越过触发价 "
               "100.0），立即按止损市价平仓",
               close_failed, "📊 扫描完成: 未发现新信号"}));
    EXPECT_EQ(world.account->position_amount("BTCUSDT"), 0.5);
    EXPECT_EQ(world.strategy->changes_in_flight(), one_hit);

    // The next pass's repair is refused again and its close fails again; the last price has
    // fallen through the record's stop.
    world.clock.set(hours(2));
    world.set_tickers({{"BTCUSDT", 99.9, 30000}});
    fail_the_close();
    EXPECT_EQ(world.pass(),
              concat({refused_in_repair,
                      {close_failed, "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}}));
    EXPECT_EQ(world.account->position_amount("BTCUSDT"), 0.5);
    EXPECT_EQ(world.strategy->changes_in_flight(), one_hit);
    // The program's end would find it unfinished.
    EXPECT_FALSE(world.strategy->hold_changes(std::chrono::milliseconds(0)));

    // The close goes through this time, also while the end holds the changes.
    world.clock.set(hours(3));
    world.set_tickers({{"BTCUSDT", 99.8, 30000}});
    world.account->refuse_next_creation(400, -2021, refused);
    EXPECT_EQ(
        world.pass(),
        concat(
            {refused_in_repair,
             {"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
              "🔒 清理本地持仓状态 BTCUSDT", "🔴 BTCUSDT 服务器/价格触发止损（估算亏损: -0.10 USDT）",
              "🧊 BTCUSDT 已进入24小时冷却期，冷却结束前不会再对它开新仓",
              "📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}}));
    EXPECT_EQ(world.account->position_amount("BTCUSDT").value_or(0), 0);
    EXPECT_TRUE(world.account->algo_orders().empty());
    EXPECT_TRUE(world.strategy->hold_changes(std::chrono::milliseconds(0)));
    std::lock_guard lock(world.monitor->guard);
    ASSERT_EQ(world.monitor->trade_history.size(), 1u);
    EXPECT_EQ(world.monitor->trade_history[0]["reason"], "止损");
    EXPECT_EQ(world.monitor->trade_history[0]["exit_price"], 99.8);
}

// A spot stop hit found while a manual close of the same position is selling it: the close
// records the trade, the pass neither records it again nor cleans it up under the close, also
// when the list already reads as done by a filled leg.
TEST(ScanPass, ASpotHitDuringAManualCloseOfItIsLeftToTheClose) {
    for (const bool list_done : {false, true}) {
        SCOPED_TRACE(list_done ? "list done" : "list working");
        ScanWorld world("spot", {"BTCUSDT"});
        hold_spot_btc_below_its_stop(world);
        if (list_done) {
            world.ex.on("GET", "/api/v3/orderList", spot_oco_list("ALL_DONE", "ALL_DONE"));
            answer_spot_legs(world);
        }
        std::promise<void> selling;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        world.ex.on("DELETE", "/api/v3/orderList", fake::Reply::json(Json{{"orderListId", 5}}));
        world.ex.on("POST", "/api/v3/order", [&](const fake::RecordedRequest&) {
            selling.set_value();
            released.wait();
            return fake::Reply::json(
                Json{{"symbol", "BTCUSDT"},
                     {"status", "FILLED"},
                     {"executedQty", "0.5"},
                     {"fills", Json::array({Json{{"price", "98.0"}, {"qty", "0.5"}}})}});
        });

        std::thread by_hand([&] {
            const std::optional<PositionRecord> before = world.strategy->positions.copy("BTCUSDT");
            const ManualCloseResult closed = world.strategy->manual_close_position("BTCUSDT");
            if (closed.ok && closed.exit_price)
                world.monitor->record_trade("BTCUSDT", *closed.exit_price, "手动平仓", before);
        });
        selling.get_future().wait();
        const Lines lines = world.pass();
        release.set_value();
        by_hand.join();

        EXPECT_EQ(lines, (Lines{"📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}));
        std::lock_guard lock(world.monitor->guard);
        ASSERT_EQ(world.monitor->trade_history.size(), 1u);
        EXPECT_EQ(world.monitor->trade_history[0]["reason"], "手动平仓");
        EXPECT_EQ(world.monitor->daily_stats["stop_loss_count"], 0);
        EXPECT_EQ(world.monitor->daily_stats["take_profit_count"], 0);
        EXPECT_TRUE(world.monitor->symbol_cooldown_until.empty());
    }
}

// An unreadable input ends the settings copy there: the fields before it are copied, the
// later ones keep their values, the console says why, and the pass goes on. A whole number
// too large for the strategy's field is refused the same way rather than wrapped.
TEST(ScanPass, AnUnreadableSettingStopsTheCopyThereAndThePassGoesOn) {
    struct Case {
        const char* trade_amount;
        const char* lookback;
        std::string console;
        double copied_trade_amount;
        int copied_lookback;
    };
    const Case cases[] = {
        {"abc", "30", "参数同步失败: 无法把 \"abc\" 读成数字\n", 50.0, 20},
        {"80", "3000000000", "参数同步失败: 数值超出范围: 3000000000\n", 80.0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trade_amount);
        ScanWorld world("future", {"BTCUSDT"});
        world.set_tickers({{"BTCUSDT", 100.0}});
        world.settings->stop_loss.set_text("2");
        world.settings->risk_reward.set_text("3");
        world.settings->trade_amount.set_text(c.trade_amount);
        world.settings->lookback.set_text(c.lookback);
        world.settings->kline_interval.set_text("4h");
        world.settings->min_leverage.set_text("10");

        testing::internal::CaptureStdout();
        const Lines lines = world.pass();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        EXPECT_EQ(lines, (Lines{"📊 开始扫描 1 个品种...", "📊 扫描完成: 未发现新信号"}));
        const StrategySettings s = world.strategy->settings();
        EXPECT_EQ(s.stop_loss, 0.02);
        EXPECT_EQ(s.risk_reward_ratio, 3.0);
        EXPECT_EQ(s.trade_amount, c.copied_trade_amount);
        EXPECT_EQ(s.lookback, c.copied_lookback);
        EXPECT_EQ(s.kline_interval, "1h");
        EXPECT_EQ(s.target_leverage, 20);
    }
}

}  // namespace
