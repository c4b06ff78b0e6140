/*
 * Drives execute_order from the signal to the protected position, with a fake exchange recording
 * the requests. The path is: local checks and sizing, for futures the reads and margin setup, then
 * the market order, the position record, one 400 ms pause and the protective orders, two
 * conditional orders for futures or one OCO for spot. The tests pin that order as well as the
 * values, since the point where a failure strikes decides whether a record must remain. The size
 * follows from a risk of 0.50 USDT divided by the distance between signal price and stop. Log
 * lines are compared word for word.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/strategy_harness.h"
#include "support/strategy_world.h"

namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// A futures opening logs these two lines before it announces the order, so they also mark how far
// an opening got. They hold for BTCUSDT and a leverage of 20 only.
const char* const kMarginSet = "⚙️ BTCUSDT 已设置为逐仓模式";
const char* const kLeverageSet = "⚙️ BTCUSDT 已设置杠杆为 20X";

// The calls before a futures market order: the read of the symbol's position (flat), the read
// of leftover conditional orders (none) and the margin setup.
void script_margin_setup(fake::FakeExchange& ex) {
    // The empty lists are meaningful answers: no open position and no leftover conditional orders,
    // so nothing stands in the way of the opening. A spot opening needs none of these replies.
    ex.on("GET", "/fapi/v3/positionRisk", fake::Reply::json(Json::array()));
    ex.on("GET", "/fapi/v1/openAlgoOrders", fake::Reply::json(Json::array()));
    ex.on("POST", "/fapi/v1/marginType",
          fake::Reply::json(Json{{"code", 200}, {"msg", "success"}}));
    ex.on("POST", "/fapi/v1/leverage", fake::Reply::json(Json{{"leverage", 20}}));
}

// The list covers every recorded request in the order of arrival. Comparing it whole catches a
// wrong order, a missing call and an extra one at once.
std::vector<std::string> paths(const fake::FakeExchange& ex) {
    std::vector<std::string> out;
    for (const auto& request : ex.requests())
        out.push_back(request.method + " " + request.path);
    return out;
}

// The expected text goes through the formatting helper instead of being a literal, so it does not
// tie the test to the time zone of one machine. The fixed clock makes the moment itself
// repeatable.
std::string local_entry_time() {
    return format_local_time(fake::fixed_time(), "%Y-%m-%d %H:%M:%S");
}

// The stop is 1.04 from the signal price, so the size is 0.50 / 1.04 = 0.4808, sent as 0.481 at a
// step of 0.001. Trigger prices are rounded to the 0.1 price step, 98.96 to 99 and 106.04 to 106,
// while the record keeps the signal's exact levels. The entry price comes from the fill, 100.05,
// not from the signal.
TEST(ExecuteOrder, FuturesOpeningSendsOrderStoresRecordAndPlacesBothConditionalOrders) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(
        ex, "future", {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000")}, sleeps);
    script_margin_setup(ex);
    const Json answer = {{"orderId", 4242},
                         {"symbol", "BTCUSDT"},
                         {"status", "FILLED"},
                         {"avgPrice", "100.05"},
                         {"executedQty", "0.481"}};
    ex.on("POST", "/fapi/v1/order", fake::Reply::json(answer));
    // The replies are handed out in order, so the ids reveal which order was placed first: 111
    // must end up as the stop and 222 as the target. The stop goes first, so the position is
    // without it for the shortest time.
    ex.on_sequence(
        "POST", "/fapi/v1/algoOrder",
        {fake::Reply::json(Json{{"algoId", 111}}), fake::Reply::json(Json{{"algoId", 222}})});
    fake::LogSink log;

    const Json result =
        strategy->execute_order("BTCUSDT", "BUY", 100.0, 98.96, 106.04, log.callback());

    EXPECT_EQ(result, answer);
    // Leftover orders are read before the new ones are placed, and margin mode and leverage are
    // set before the order, so that the position is opened under them.
    EXPECT_EQ(paths(ex),
              (std::vector<std::string>{"GET /fapi/v3/positionRisk", "GET /fapi/v1/openAlgoOrders",
                                        "POST /fapi/v1/marginType", "POST /fapi/v1/leverage",
                                        "POST /fapi/v1/order", "POST /fapi/v1/algoOrder",
                                        "POST /fapi/v1/algoOrder"}));
    const auto order = ex.requests("POST", "/fapi/v1/order");
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(fake::stable_param_text(order[0]),
              "newOrderRespType=RESULT&quantity=0.481&recvWindow=10000&side=BUY&symbol=BTCUSDT&"
              "type=MARKET");
    // closePosition=true closes the whole position at the trigger, so no quantity is sent and none
    // has to match the fill. The side is the opposite of the opening, and MARK_PRICE makes the
    // mark price, not the last trade, set the order off.
    const auto algo = ex.requests("POST", "/fapi/v1/algoOrder");
    ASSERT_EQ(algo.size(), 2u);
    EXPECT_EQ(fake::stable_param_text(algo[0]),
              "algoType=CONDITIONAL&closePosition=true&recvWindow=10000&side=SELL&symbol=BTCUSDT&"
              "triggerPrice=99&type=STOP_MARKET&workingType=MARK_PRICE");
    EXPECT_EQ(fake::stable_param_text(algo[1]),
              "algoType=CONDITIONAL&closePosition=true&recvWindow=10000&side=SELL&symbol=BTCUSDT&"
              "triggerPrice=106&type=TAKE_PROFIT_MARKET&workingType=MARK_PRICE");

    const std::optional<PositionRecord> record = strategy->positions.copy("BTCUSDT");
    ASSERT_TRUE(record);
    // The order of the keys matters, because the two records are compared as dumped text. The
    // order ids come last, as they are added once the conditional orders have been accepted. The
    // exchange's answer is kept whole under "order".
    const Json expected = {{"symbol", "BTCUSDT"},
                           {"side", "BUY"},
                           {"entry_price", 100.05},
                           {"stop_loss", 98.96},
                           {"take_profit", 106.04},
                           {"quantity", 0.481},
                           {"entry_time", local_entry_time()},
                           {"order", answer},
                           {"server_protection_synced", false},
                           {"trailing_stage", 0},
                           {"initial_stop_loss", 98.96},
                           {"stop_order_id", 111},
                           {"tp_order_id", 222}};
    EXPECT_EQ(record->fields().dump(), expected.dump());

    // The slippage line appears because the fill of 100.05 differs from the signal's 100. The
    // ratio of 6.0 is the configured one: the levels themselves give 6.04 / 1.04, about 5.8.
    // Prices in the log keep a decimal, 99.0, where the request sends 99.
    EXPECT_EQ(log.lines(),
              (Lines{
                  kMarginSet,
                  kLeverageSet,
                  "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.481",
                  "📊 BTCUSDT 实际成交均价: 100.05000000（信号价: 100.00000000，存在滑点）",
                  "📊 BTCUSDT 止损: 98.96000000, 止盈: 106.04000000",
                  "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
                  "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 99.0（algoId=111）",
                  "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=222）",
              }));
    // The strategy sleeps through a function passed to it, so the pause is recorded here without
    // the test waiting for it.
    EXPECT_EQ(sleeps.durations(), (std::vector<milliseconds>{milliseconds(400)}));
}

// Spot fees can be taken out of the coins just bought, which leaves less to sell than was filled.
// An OCO over the gross fill would ask for more coins than the account holds and be refused, so
// the fee has to come off first.
TEST(ExecuteOrder, SpotOcoSellsTheFilledQuantityLessTheFeeTakenInTheCoin) {
    const Json eth_fee_fills = Json::array({{{"price", "2000.50"},
                                             {"qty", "0.01500000"},
                                             {"commission", "0.00001500"},
                                             {"commissionAsset", "ETH"}},
                                            {{"price", "2001.00"},
                                             {"qty", "0.00500000"},
                                             {"commission", "0.00000500"},
                                             {"commissionAsset", "ETH"}}});
    // recorded_quantity is the gross fill, and oco_quantity is what can be sold after the fee. The
    // record keeps both; the text is the same net amount as the request must spell it.
    struct Case {
        const char* name;
        std::string symbol;
        std::optional<std::string> catalogue_base;
        Json answer;
        double recorded_quantity;
        std::string oco_quantity_text;
        double oco_quantity;
    };
    // In the first row the fees add up to 0.00002, so 0.02 - 0.00002 = 0.01998, cut down to 0.0199
    // at a step of 0.0001. Rounding to the nearest step would give 0.02, more than is held. A fee
    // in BNB takes nothing off. If no quantity is reported, the requested 0.025 less 0.000025
    // gives 0.024975, cut down to 0.0249.
    const Case cases[] = {
        {"partial fill, fee in the base asset",
         "ETHUSDT",
         "ETH",
         {{"orderId", 1}, {"executedQty", "0.02000000"}, {"fills", eth_fee_fills}},
         0.02,
         "0.0199",
         0.0199},
        {"base asset unknown: symbol without USDT",
         "SOLUSDT",
         std::nullopt,
         {{"orderId", 2},
          {"executedQty", "0.02000000"},
          {"fills", Json::array({{{"price", "2000"},
                                  {"qty", "0.02"},
                                  {"commission", "0.00002"},
                                  {"commissionAsset", "SOL"}}})}},
         0.02,
         "0.0199",
         0.0199},
        {"fee paid in another asset",
         "ETHUSDT",
         "ETH",
         {{"orderId", 3},
          {"executedQty", "0.02000000"},
          {"fills", Json::array({{{"price", "2000"},
                                  {"qty", "0.02"},
                                  {"commission", "0.00001"},
                                  {"commissionAsset", "BNB"}}})}},
         0.02,
         "0.02",
         0.02},
        {"no executed quantity: the requested one less the fee",
         "ETHUSDT",
         "ETH",
         {{"orderId", 4},
          {"executedQty", "0.00000000"},
          {"fills", Json::array({{{"price", "2000"},
                                  {"qty", "0.025"},
                                  {"commission", "0.000025"},
                                  {"commissionAsset", "ETH"}}})}},
         0.025,
         "0.0249",
         0.0249},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        Json entry = fake::symbol_entry(c.symbol, "0.01000000", "0.00010000");
        // baseAsset is set only when the row names one. In the SOLUSDT row the coin has to be
        // worked out by taking USDT off the symbol, or the fee in SOL would not be recognised.
        if (c.catalogue_base)
            entry["baseAsset"] = *c.catalogue_base;
        auto strategy = fake::strategy_for(ex, "spot", {entry}, sleeps);
        ex.on("POST", "/api/v3/order", fake::Reply::json(c.answer));
        ex.on("POST", "/api/v3/orderList/oco", fake::Reply::json(Json{{"orderListId", 77}}));
        fake::LogSink log;

        const Json result =
            strategy->execute_order(c.symbol, "BUY", 2000.0, 1980.0, 2120.0, log.callback());

        EXPECT_EQ(result, c.answer);
        const auto buy = ex.requests("POST", "/api/v3/order");
        ASSERT_EQ(buy.size(), 1u);
        // The requested size is 0.50 / (2000 - 1980) = 0.025, whatever the exchange goes on to
        // fill.
        EXPECT_EQ(fake::stable_param_text(buy[0]),
                  "quantity=0.025&recvWindow=10000&side=BUY&symbol=" + c.symbol + "&type=MARKET");
        const auto oco = ex.requests("POST", "/api/v3/orderList/oco");
        ASSERT_EQ(oco.size(), 1u);
        EXPECT_EQ(fake::stable_param_text(oco[0]),
                  "abovePrice=2120&aboveType=LIMIT_MAKER&belowPrice=1978.02&"
                  "belowStopPrice=1980&belowTimeInForce=GTC&belowType=STOP_LOSS_LIMIT&"
                  "quantity=" +
                      c.oco_quantity_text + "&recvWindow=10000&side=SELL&symbol=" + c.symbol);

        const std::optional<PositionRecord> record = strategy->positions.copy(c.symbol);
        ASSERT_TRUE(record);
        // The list fixes the order of the keys as well as their names. A spot record has OCO keys
        // in place of the futures stop_order_id and tp_order_id, and oco_quantity tells a later
        // close how much can really be sold.
        EXPECT_EQ(record->keys(), (std::vector<std::string>{
                                      "symbol", "side", "entry_price", "stop_loss", "take_profit",
                                      "quantity", "entry_time", "order", "server_protection_synced",
                                      "trailing_stage", "initial_stop_loss", "oco_order_list_id",
                                      "oco_stop_order_id", "oco_tp_order_id", "oco_quantity"}));
        // The entry price is the signal's 2000, even in the first row, where the fills were at
        // 2000.50 and 2001.00. No slippage line is logged for the same reason.
        EXPECT_EQ(record->get("entry_price"), Json(2000.0));
        EXPECT_EQ(record->get("quantity"), Json(c.recorded_quantity));
        EXPECT_EQ(record->get("oco_order_list_id"), Json(77));
        EXPECT_EQ(record->get("oco_quantity"), Json(c.oco_quantity));
        EXPECT_EQ(log.lines(), (Lines{
                                   "🟢 做多 " + c.symbol + " @ 2000.00000000，数量: 0.025",
                                   "📊 " + c.symbol + " 止损: 1980.00000000, 止盈: 2120.00000000",
                                   "📊 " + c.symbol + " 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
                                   "🛡️ " + c.symbol + " 服务器OCO止盈止损单已挂",
                               }));
        EXPECT_EQ(sleeps.durations(), (std::vector<milliseconds>{milliseconds(400)}));
    }
}

TEST(ExecuteOrder, StopsAtItsChecksWithoutTouchingTheExchange) {
    // The stop and target are optional because a signal may come without them. lines may be empty,
    // as an opening can be turned down without a word.
    struct Case {
        const char* name;
        std::string market;
        std::string max_qty;
        bool held;
        std::string signal;
        std::optional<double> stop_loss;
        std::optional<double> take_profit;
        Lines lines;
    };
    // A maximum of "0" sets no limit, while "0.2" cuts the computed 0.5 down to 0.2 and says so. A
    // maximum of 0.0001 is smaller than the 0.001 step, so nothing is left to order. The last row
    // shows the order of the checks: the size is worked out, notice included, before a spot short
    // is dropped silently.
    const Case cases[] = {
        {"already held",
         "future",
         "0",
         true,
         "BUY",
         99.0,
         106.0,
         {"⚠️ BTCUSDT 已有持仓，跳过"}},
        {"stop of zero",
         "future",
         "0",
         false,
         "BUY",
         0.0,
         106.0,
         {"❌ BTCUSDT 信号止损/止盈价格无效（SL=0.0, TP=106.0），取消下单"}},
        {"negative target",
         "future",
         "0",
         false,
         "BUY",
         99.0,
         -5.0,
         {"❌ BTCUSDT 信号止损/止盈价格无效（SL=99.0, TP=-5.0），取消下单"}},
        {"missing stop",
         "future",
         "0",
         false,
         "BUY",
         std::nullopt,
         106.0,
         {"❌ BTCUSDT 信号止损/止盈价格无效（SL=None, TP=106.0），取消下单"}},
        {"size rounds to nothing",
         "future",
         "0.0001",
         false,
         "BUY",
         99.0,
         106.0,
         {"❌ BTCUSDT 下单数量无效"}},
        {"spot short", "spot", "0", false, "SELL", 101.0, 94.0, {}},
        {"spot short after the limit notice",
         "spot",
         "0.2",
         false,
         "SELL",
         101.0,
         94.0,
         {"ℹ️ BTCUSDT "
          "按风险敞口算出的数量超过交易所限额，已裁剪为最大允许数量 "
          "0.2（本次实际风险敞口会小于配置值）"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(
            ex, c.market,
            {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000", "0", c.max_qty)}, sleeps);
        if (c.held)
            strategy->positions.put("BTCUSDT", PositionRecord(Json{{"symbol", "BTCUSDT"}}));
        fake::LogSink log;

        const Json result = strategy->execute_order("BTCUSDT", c.signal, 100.0, c.stop_loss,
                                                    c.take_profit, log.callback());

        EXPECT_TRUE(result.is_null());
        EXPECT_EQ(log.lines(), c.lines);
        // These refusals come before any contact with the exchange, even before the futures
        // position read. None of the replies is scripted, so a check moved behind that read would
        // show up here.
        EXPECT_TRUE(ex.requests().empty());
        // The row that starts with a held position must keep its record untouched in number; the
        // others must not gain one.
        EXPECT_EQ(strategy->positions.size(), c.held ? 1u : 0u);
        EXPECT_TRUE(sleeps.durations().empty());
    }
}

TEST(ExecuteOrder, RecordsTheFillThatTheAnswerReports) {
    struct Case {
        const char* name;
        std::string signal;
        double stop_loss;
        double take_profit;
        Json answer;
        double entry_price;
        double quantity;
        std::optional<std::string> slippage;
    };
    // The signal is 101.2 and the stop is 1 away, so 0.5 is requested in each row. A zero average
    // falls back to the signal price, and a zero or absent quantity to the requested 0.5. An
    // average that cannot be read spoils the quantity too: "0.3" is ignored and 0.5 recorded.
    // Slippage is logged only when the entry price differs from the signal.
    const Case cases[] = {
        {"average price above the signal",
         "BUY",
         100.2,
         107.2,
         {{"avgPrice", "101.5"}, {"executedQty", "0.5"}},
         101.5,
         0.5,
         "📊 BTCUSDT 实际成交均价: 101.50000000（信号价: 101.20000000，存在滑点）"},
        {"zero average and zero quantity",
         "BUY",
         100.2,
         107.2,
         {{"avgPrice", "0.00"}, {"executedQty", "0.000"}},
         101.2,
         0.5,
         std::nullopt},
        {"unreadable average: quantity not read",
         "BUY",
         100.2,
         107.2,
         {{"avgPrice", "abc"}, {"executedQty", "0.3"}},
         101.2,
         0.5,
         std::nullopt},
        {"empty average, partial quantity",
         "BUY",
         100.2,
         107.2,
         {{"avgPrice", ""}, {"executedQty", "0.4"}},
         101.2,
         0.4,
         std::nullopt},
        {"numeric average, no quantity",
         "BUY",
         100.2,
         107.2,
         {{"avgPrice", 101.25}},
         101.25,
         0.5,
         "📊 BTCUSDT 实际成交均价: 101.25000000（信号价: 101.20000000，存在滑点）"},
        {"short",
         "SELL",
         102.2,
         95.2,
         {{"avgPrice", "0"}, {"executedQty", "0.5"}},
         101.2,
         0.5,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(
            ex, "future", {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000")}, sleeps);
        script_margin_setup(ex);
        ex.on("POST", "/fapi/v1/order", fake::Reply::json(c.answer));
        // Both conditional orders get the same id here, so the two log lines at the end differ in
        // kind and price but not in algoId.
        ex.on("POST", "/fapi/v1/algoOrder", fake::Reply::json(Json{{"algoId", 9}}));
        fake::LogSink log;

        const Json result = strategy->execute_order("BTCUSDT", c.signal, 101.2, c.stop_loss,
                                                    c.take_profit, log.callback());

        EXPECT_EQ(result, c.answer);
        const auto order = ex.requests("POST", "/fapi/v1/order");
        ASSERT_EQ(order.size(), 1u);
        EXPECT_EQ(order[0].param("side"), c.signal);
        EXPECT_EQ(order[0].param("quantity"), "0.5");
        // A plain opening order must not carry these three. positionSide belongs to hedge mode,
        // reduceOnly would keep the order from opening anything, and a market order takes no
        // price.
        EXPECT_FALSE(order[0].param("positionSide"));
        EXPECT_FALSE(order[0].param("reduceOnly"));
        EXPECT_FALSE(order[0].param("price"));
        const std::optional<PositionRecord> record = strategy->positions.copy("BTCUSDT");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->get("entry_price"), Json(c.entry_price));
        EXPECT_EQ(record->get("quantity"), Json(c.quantity));
        // The levels stay where the signal put them even when the fill was elsewhere. With an
        // entry at 101.5 the stop is still 100.2, so the real distance is 1.3 instead of 1.
        EXPECT_EQ(record->get("stop_loss"), Json(c.stop_loss));
        EXPECT_EQ(record->get("take_profit"), Json(c.take_profit));

        const bool long_side = c.signal == "BUY";
        // The expected lines are built in the order the strategy works: margin setup,
        // announcement, slippage if there was some, levels, then stop and target orders. A short
        // changes the wording and both trigger prices.
        Lines expected = {kMarginSet, kLeverageSet,
                          std::string(long_side ? "🟢 做多" : "🔴 做空") +
                              " BTCUSDT @ 101.20000000，数量: 0.5"};
        if (c.slippage)
            expected.push_back(*c.slippage);
        expected.push_back("📊 BTCUSDT 止损: " + format_fixed(c.stop_loss, 8) +
                           ", 止盈: " + format_fixed(c.take_profit, 8));
        expected.push_back("📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT");
        expected.push_back("🛡️ BTCUSDT 服务器止损条件单挂单成功 @ " +
                           std::string(long_side ? "100.2" : "102.2") + "（algoId=9）");
        expected.push_back("🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ " +
                           std::string(long_side ? "107.2" : "95.2") + "（algoId=9）");
        EXPECT_EQ(log.lines(), expected);
    }
}

// The risk of 0.50 over a distance of 1 asks for 0.5, and the exchange's maximum cuts it to 0.2.
// The real loss at the stop would then be 0.20, yet the risk line still prints the configured
// 0.50, which is why the notice has to warn of the difference. It comes first in the log because
// sizing precedes the margin setup.
TEST(ExecuteOrder, QuantityAtTheExchangeMaximumIsAnnouncedAndSent) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(
        ex, "future", {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000", "0", "0.2")},
        sleeps);
    script_margin_setup(ex);
    ex.on("POST", "/fapi/v1/order", fake::Reply::json(Json{{"avgPrice", "0"}}));
    // An algo id may be text as well as a number. It is carried into the log as it came.
    ex.on("POST", "/fapi/v1/algoOrder", fake::Reply::json(Json{{"algoId", "A1"}}));
    fake::LogSink log;

    strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback());

    const auto order = ex.requests("POST", "/fapi/v1/order");
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0].param("quantity"), "0.2");
    EXPECT_EQ(log.lines(),
              (Lines{
                  "ℹ️ BTCUSDT "
                  "按风险敞口算出的数量超过交易所限额，已裁剪为最大允许数量 "
                  "0.2（本次实际风险敞口会小于配置值）",
                  kMarginSet,
                  kLeverageSet,
                  "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.2",
                  "📊 BTCUSDT 止损: 99.00000000, 止盈: 106.00000000",
                  "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
                  "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 99.0（algoId=A1）",
                  "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=A1）",
              }));
}

// A market order refused, or one the exchange ended without filling any of it, opened
// nothing: no record, no protection, no pause.
TEST(ExecuteOrder, AnOrderThatOpenedNothingLeavesNoRecord) {
    struct Case {
        const char* name;
        std::string market;
        std::string signal;
        fake::Reply answer;
        Lines lines;
    };
    // An EXPIRED status together with an executed quantity of zero is what marks an order as
    // unfilled. A zero quantity alone does not: the test of reported fills above has an answer
    // with "0.000" and no status, and that one is recorded with the requested size. The error line
    // quotes the quantity exactly as the exchange wrote it.
    const Case cases[] = {
        {"futures, refused",
         "future",
         "SELL",
         fake::Reply::error(400, -2019, "Margin is insufficient."),
         {kMarginSet, kLeverageSet, "🔴 做空 BTCUSDT @ 100.00000000，数量: 0.5",
          "❌ BTCUSDT 执行交易失败: 合约下单失败: APIError(code=-2019): Margin is "
          "insufficient."}},
        {"futures, expired unfilled",
         "future",
         "BUY",
         fake::Reply::json(Json{{"orderId", 7},
                                {"status", "EXPIRED"},
                                {"avgPrice", "0.00"},
                                {"executedQty", "0.000"}}),
         {kMarginSet, kLeverageSet, "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
          "❌ BTCUSDT 执行交易失败: 开仓单未成交: status=EXPIRED, executedQty=0.000"}},
        {"spot, expired unfilled",
         "spot",
         "BUY",
         fake::Reply::json(Json{{"orderId", 7},
                                {"status", "EXPIRED"},
                                {"executedQty", "0.00000000"},
                                {"fills", Json::array()}}),
         {"🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
          "❌ BTCUSDT 执行交易失败: 开仓单未成交: status=EXPIRED, executedQty=0.00000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(
            ex, c.market, {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000")}, sleeps);
        // This is scripted for the spot row too, where it goes unused: the lines expected there
        // contain neither the margin nor the leverage message.
        script_margin_setup(ex);
        ex.on("POST", c.market == "future" ? "/fapi/v1/order" : "/api/v3/order", c.answer);
        fake::LogSink log;

        // The levels are mirrored for a short. Both directions keep the stop 1 away from the price
        // of 100, so each row announces the same quantity of 0.5.
        const Json result =
            strategy->execute_order("BTCUSDT", c.signal, 100.0, c.signal == "BUY" ? 99.0 : 101.0,
                                    c.signal == "BUY" ? 106.0 : 94.0, log.callback());

        EXPECT_TRUE(result.is_null());
        EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
        // Both protective paths are counted whatever the market. A protective order without a
        // position behind it could later trade on its own.
        EXPECT_EQ(ex.count("POST", "/fapi/v1/algoOrder"), 0u);
        EXPECT_EQ(ex.count("POST", "/api/v3/orderList/oco"), 0u);
        EXPECT_TRUE(sleeps.durations().empty());
        EXPECT_EQ(log.lines(), c.lines);
    }
}

// The coins are already bought when the OCO fails, so the record has to stay, or the program would
// lose track of what it holds. This works because the record is stored before the protection is
// placed.
TEST(ExecuteOrder, FailedSpotOcoKeepsTheBoughtPositionRecorded) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(
        ex, "spot", {fake::symbol_entry("ETHUSDT", "0.01000000", "0.00010000")}, sleeps);
    ex.on("POST", "/api/v3/order", fake::Reply::json(Json{{"executedQty", "0.025"}}));
    ex.on("POST", "/api/v3/orderList/oco",
          fake::Reply::error(400, -2010, "Account has insufficient balance for requested action."));
    fake::LogSink log;

    const Json result =
        strategy->execute_order("ETHUSDT", "BUY", 2000.0, 1980.0, 2120.0, log.callback());

    // A null result does not prove that nothing was opened. A caller that needs to know has to
    // look at the positions.
    EXPECT_TRUE(result.is_null());
    const std::optional<PositionRecord> record = strategy->positions.copy("ETHUSDT");
    ASSERT_TRUE(record);
    // Without these keys a later close has no OCO to cancel and must take the amount to sell from
    // quantity.
    EXPECT_FALSE(record->has("oco_order_list_id"));
    EXPECT_FALSE(record->has("oco_quantity"));
    EXPECT_EQ(log.lines(),
              (Lines{
                  "🟢 做多 ETHUSDT @ 2000.00000000，数量: 0.025",
                  "📊 ETHUSDT 止损: 1980.00000000, 止盈: 2120.00000000",
                  "📊 ETHUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
                  "❌ ETHUSDT 执行交易失败: 挂现货OCO止盈止损单失败: APIError(code=-2010): "
                  "Account has insufficient balance for requested action.",
              }));
}

TEST(ExecuteOrder, NoOpeningStartsOnceTheProgramsEndHoldsThem) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(
        ex, "future", {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000")}, sleeps);
    script_margin_setup(ex);
    ex.on("POST", "/fapi/v1/order", fake::Reply::json(Json{{"orderId", 1}}));
    // The hold is granted without waiting because no opening or close is under way. From here on
    // new changes are to be turned away.
    ASSERT_TRUE(strategy->hold_changes(milliseconds(0)));
    fake::LogSink log;

    const Json result =
        strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback());

    EXPECT_TRUE(result.is_null());
    // The hold is looked at right before the market order, after the reads and the margin setup,
    // so those four calls still go out. What counts is that no position is opened which the ending
    // program could no longer protect.
    EXPECT_EQ(ex.count("POST", "/fapi/v1/order"), 0u);
    EXPECT_EQ(paths(ex),
              (std::vector<std::string>{"GET /fapi/v3/positionRisk", "GET /fapi/v1/openAlgoOrders",
                                        "POST /fapi/v1/marginType", "POST /fapi/v1/leverage"}));
    EXPECT_EQ(log.lines(), (Lines{kMarginSet, kLeverageSet,
                                  "⚠️ BTCUSDT 程序正在退出，取消开仓"}));
    EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
    // The cancelled opening must not stay marked as a change in flight, or a program waiting for
    // such changes to finish would wait for nothing.
    EXPECT_FALSE(strategy->change_in_flight());
    EXPECT_TRUE(sleeps.durations().empty());
}

// The log callback is the last argument and may be left out. The order, the record, both ids and
// the pause must be the same, so no step may depend on a log function being there.
TEST(ExecuteOrder, WithoutALogFunctionOpensTheSame) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(
        ex, "future", {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000")}, sleeps);
    script_margin_setup(ex);
    ex.on("POST", "/fapi/v1/order", fake::Reply::json(Json{{"avgPrice", "100.1"}}));
    ex.on_sequence(
        "POST", "/fapi/v1/algoOrder",
        {fake::Reply::json(Json{{"algoId", 1}}), fake::Reply::json(Json{{"algoId", 2}})});

    const Json result = strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0);

    EXPECT_EQ(result, (Json{{"avgPrice", "100.1"}}));
    const std::optional<PositionRecord> record = strategy->positions.copy("BTCUSDT");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->get("entry_price"), Json(100.1));
    EXPECT_EQ(record->get("stop_order_id"), Json(1));
    EXPECT_EQ(record->get("tp_order_id"), Json(2));
    EXPECT_EQ(sleeps.durations(), (std::vector<milliseconds>{milliseconds(400)}));
}

}  // namespace
