/*
 * Checks how BreakoutStrategy places, repairs, finds and prices the stop and take profit orders
 * that guard an open position on the exchange. The tests, largely tables of cases, script replies
 * on a FakeExchange, put a position record in the strategy's book where one is needed, and call
 * one strategy method. Results are read from the requests the fake recorded, the lines in the
 * LogSink, the waits in the SleepLog and the fields left in the record. The book is the shared
 * state: a successful placement writes the new order's id into it under a key that depends on the
 * kind of order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/strategy_harness.h"
#include "support/strategy_world.h"

namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Used both to script the replies and to pick out the recorded requests, so a changed route has to
// be edited in one place and the stub and the assertion cannot drift apart.
const char* const kAlgoPath = "/fapi/v1/algoOrder";

// The second argument is the price step that the expected trigger prices are rounded to. BTCUSDT
// moves in steps of 0.1, which turns 9.87 into 9.9, while TINYUSDT with its step of 0.01 is there
// so that a positive price such as 0.004 can round to nothing.
std::vector<Json> futures_catalogue() {
    return {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000"),
            fake::symbol_entry("TINYUSDT", "0.01000000", "1.00000000")};
}

// Follows one repair from the record to the request and back. The order's side is the opposite of
// the position's, the trigger comes from stop_loss or take_profit according to the type, and the
// returned algoId ends up in the book.
TEST(RepairSingleProtectionOrder, SendsOneClosingConditionalOrderAndStoresItsId) {
    struct Case {
        const char* name;
        Json record;
        std::string type;
        Json answer;
        // The parameters in alphabetical order, compared as one string so that an extra or a
        // missing parameter fails too. No quantity appears in it, because closePosition=true makes
        // the exchange close the whole position.
        std::string param_text;
        std::string line;
        std::string id_key;
        // The id keeps the JSON type of the answer: the number 501 is stored as a number and the
        // text "502" as text. Comparing as Json would expose a conversion on the way.
        Json stored_id;
    };
    // positionSide is sent just for a record whose leg is SHORT; a missing leg and a leg named
    // BOTH both leave it out. Rounding goes to the nearest step, so 9.87 becomes 9.9 and 105.04
    // becomes 105. The request drops the trailing zero (105) while the log line keeps one decimal
    // (105.0). In the last case an answer without algoId still counts as placed, and the earlier
    // id 1 is replaced by null.
    const Case cases[] = {
        {"long stop, one-way",
         {{"side", "BUY"}, {"stop_loss", 9.87}, {"take_profit", 13.5}},
         "STOP",
         {{"algoId", 501}},
         "algoType=CONDITIONAL&closePosition=true&recvWindow=10000&side=SELL&symbol=BTCUSDT&"
         "triggerPrice=9.9&type=STOP_MARKET&workingType=MARK_PRICE",
         "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 9.9（algoId=501）",
         "stop_order_id",
         501},
        {"long take profit, one-way leg named BOTH",
         {{"side", "BUY"},
          {"stop_loss", 9.87},
          {"take_profit", 13.5},
          {"server_position_side", "BOTH"}},
         "TP",
         {{"algoId", "502"}},
         "algoType=CONDITIONAL&closePosition=true&recvWindow=10000&side=SELL&symbol=BTCUSDT&"
         "triggerPrice=13.5&type=TAKE_PROFIT_MARKET&workingType=MARK_PRICE",
         "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 13.5（algoId=502）",
         "tp_order_id",
         "502"},
        {"short stop, hedge mode",
         {{"side", "SELL"},
          {"stop_loss", 105.04},
          {"take_profit", 88.0},
          {"server_position_side", "SHORT"}},
         "STOP",
         {{"algoId", 503}},
         "algoType=CONDITIONAL&closePosition=true&positionSide=SHORT&recvWindow=10000&side=BUY&"
         "symbol=BTCUSDT&triggerPrice=105&type=STOP_MARKET&workingType=MARK_PRICE",
         "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 105.0（algoId=503）",
         "stop_order_id",
         503},
        {"short take profit, hedge mode",
         {{"side", "SELL"},
          {"stop_loss", 105.04},
          {"take_profit", 88.0},
          {"server_position_side", "SHORT"}},
         "TP",
         {{"algoId", 504}},
         "algoType=CONDITIONAL&closePosition=true&positionSide=SHORT&recvWindow=10000&side=BUY&"
         "symbol=BTCUSDT&triggerPrice=88&type=TAKE_PROFIT_MARKET&workingType=MARK_PRICE",
         "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 88.0（algoId=504）",
         "tp_order_id",
         504},
        {"answer without an id",
         {{"side", "BUY"}, {"stop_loss", 9.87}, {"take_profit", 13.5}, {"stop_order_id", 1}},
         "STOP",
         Json::object(),
         "algoType=CONDITIONAL&closePosition=true&recvWindow=10000&side=SELL&symbol=BTCUSDT&"
         "triggerPrice=9.9&type=STOP_MARKET&workingType=MARK_PRICE",
         "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 9.9（algoId=None）",
         "stop_order_id",
         nullptr},
    };
    // A new exchange, sleep log and strategy for each case keep request counts and stored ids from
    // leaking into the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", futures_catalogue(), sleeps);
        ex.on("POST", kAlgoPath, fake::Reply::json(c.answer));
        // The record goes in first so that live() has an entry to refer to. The repair gets that
        // live record, and the check further down reads the book again through copy(), which shows
        // that the id reached the book itself.
        strategy->positions.put("BTCUSDT", PositionRecord(c.record));
        PositionBook::LiveRecord live = strategy->positions.live("BTCUSDT");
        fake::LogSink log;

        EXPECT_TRUE(
            strategy->_repair_single_protection_order("BTCUSDT", live, c.type, log.callback()));

        const auto sent = ex.requests("POST", kAlgoPath);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(fake::stable_param_text(sent[0]), c.param_text);
        EXPECT_EQ(log.lines(), Lines{c.line});
        const PositionRecord after = *strategy->positions.copy("BTCUSDT");
        // Presence is tested apart from the value because the last case expects a stored null,
        // which has to be told from a key that was never written.
        EXPECT_TRUE(after.has(c.id_key));
        EXPECT_EQ(after.get(c.id_key), c.stored_id);
        // A placement accepted at the first attempt must not wait at all.
        EXPECT_TRUE(sleeps.durations().empty());
    }
}

// The retry is narrow: error -4509 is tried again once after 500 ms, and a second -4509 or another
// failure ends the repair with false. This matters because a blind repeat could place the same
// protection twice.
TEST(RepairSingleProtectionOrder, RetriesOnlyAFirstPositionNotSynchronisedRefusal) {
    const std::string not_synced = "Position side not synchronized.";
    struct Case {
        const char* name;
        std::string type;
        // Handed out in order, one for each attempt. In each case their number equals `calls`, so
        // both a missing retry and one retry too many are noticed.
        std::vector<fake::Reply> replies;
        bool placed;
        Lines lines;
        std::size_t calls;
        std::vector<milliseconds> sleeps;
        // The record starts with "old" here. It changes to the new id just when a stop is
        // accepted; a refused stop leaves it alone, and so does an accepted take profit, whose id
        // has a key of its own.
        Json stop_order_id;
    };
    // A traced example: the first STOP request gets -4509, the information line is logged, 500 ms
    // are slept, and the second request returns 31, which replaces "old". The last two cases cover
    // the wording of failures: an answer that cannot be parsed has no code to print, and an
    // exchange message with no text makes the log fall back to the complete error text.
    const Case cases[] = {
        {"-4509 then accepted",
         "STOP",
         {fake::Reply::error(400, -4509, not_synced), fake::Reply::json(Json{{"algoId", 31}})},
         true,
         {"ℹ️ BTCUSDT STOP 仓位状态尚未同步（-4509），0.5秒后重试",
          "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 9.9（algoId=31）"},
         2,
         {milliseconds(500)},
         31},
        {"-4509 twice",
         "STOP",
         {fake::Reply::error(400, -4509, not_synced), fake::Reply::error(400, -4509, not_synced)},
         false,
         {"ℹ️ BTCUSDT STOP 仓位状态尚未同步（-4509），0.5秒后重试",
          "❌ BTCUSDT STOP Algo条件单下单失败 code=-4509: Position side not synchronized."},
         2,
         {milliseconds(500)},
         "old"},
        {"-4509 on the take profit",
         "TP",
         {fake::Reply::error(400, -4509, not_synced), fake::Reply::json(Json{{"algoId", 32}})},
         true,
         {"ℹ️ BTCUSDT TP 仓位状态尚未同步（-4509），0.5秒后重试",
          "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 13.5（algoId=32）"},
         2,
         {milliseconds(500)},
         "old"},
        {"-1021 is not retried",
         "STOP",
         {fake::Reply::error(400, -1021,
                             "Timestamp for this request is outside of the recvWindow.")},
         false,
         {"❌ BTCUSDT STOP Algo条件单下单失败 code=-1021: Timestamp for this request is outside of "
          "the recvWindow."},
         1,
         {},
         "old"},
        {"no code: an answer that is not JSON",
         "STOP",
         {fake::Reply::raw(200, "<html>busy</html>")},
         false,
         {"❌ BTCUSDT STOP Algo条件单下单失败 （无法解析错误码）: Invalid Response: "
          "<html>busy</html>"},
         1,
         {},
         "old"},
        {"empty exchange message: the whole error text",
         "STOP",
         {fake::Reply::error(400, -2021, "")},
         false,
         {"❌ BTCUSDT STOP Algo条件单下单失败 code=-2021: 创建Algo保护单失败: "
          "APIError(code=-2021): "},
         1,
         {},
         "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", futures_catalogue(), sleeps);
        ex.on_sequence("POST", kAlgoPath, c.replies);
        // The old stop id is planted so that an untouched record can be told from one that was
        // overwritten or cleared.
        strategy->positions.put("BTCUSDT", PositionRecord(Json{{"side", "BUY"},
                                                               {"stop_loss", 9.87},
                                                               {"take_profit", 13.5},
                                                               {"stop_order_id", "old"}}));
        PositionBook::LiveRecord live = strategy->positions.live("BTCUSDT");
        fake::LogSink log;

        EXPECT_EQ(
            strategy->_repair_single_protection_order("BTCUSDT", live, c.type, log.callback()),
            c.placed);

        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(ex.count("POST", kAlgoPath), c.calls);
        // The wait goes through the injected sleep callback, so the half second is recorded here
        // and the test can compare its exact length.
        EXPECT_EQ(sleeps.durations(), c.sleeps);
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->get("stop_order_id"), c.stop_order_id);
    }
}

// A trigger price is checked twice, once as it stands in the record and once after rounding to the
// symbol's price step. Either refusal has to come before the request, because an order with a zero
// price must not reach the exchange.
TEST(RepairSingleProtectionOrder, NeverSendsAnUnusableTriggerPrice) {
    struct Case {
        const char* name;
        std::string symbol;
        Json record;
        std::string type;
        std::string line;
    };
    // The first case passes the first check and fails the second: 0.004 is positive, but with a
    // step of 0.01 it rounds to 0.0, hence its different message. The other four stop at the first
    // check, and their message prints the value as found: None for a missing key, the number with
    // its decimals, or the text itself.
    const Case cases[] = {
        {"rounds to zero",
         "TINYUSDT",
         {{"side", "BUY"}, {"stop_loss", 0.004}},
         "STOP",
         "❌ TINYUSDT STOP 价格四舍五入后仍无效（0.0），跳过"},
        {"no take profit",
         "BTCUSDT",
         {{"side", "BUY"}, {"stop_loss", 95.0}},
         "TP",
         "❌ BTCUSDT TP 目标价格无效（None），已跳过补单，避免0价下单错误"},
        {"zero stop",
         "BTCUSDT",
         {{"side", "SELL"}, {"stop_loss", 0.0}},
         "STOP",
         "❌ BTCUSDT STOP 目标价格无效（0.0），已跳过补单，避免0价下单错误"},
        {"negative take profit",
         "BTCUSDT",
         {{"side", "SELL"}, {"take_profit", -3.5}},
         "TP",
         "❌ BTCUSDT TP 目标价格无效（-3.5），已跳过补单，避免0价下单错误"},
        {"text that is no number",
         "BTCUSDT",
         {{"side", "BUY"}, {"stop_loss", "abc"}},
         "STOP",
         "❌ BTCUSDT STOP 目标价格无效（abc），已跳过补单，避免0价下单错误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", futures_catalogue(), sleeps);
        strategy->positions.put(c.symbol, PositionRecord(c.record));
        PositionBook::LiveRecord live = strategy->positions.live(c.symbol);
        fake::LogSink log;

        EXPECT_FALSE(
            strategy->_repair_single_protection_order(c.symbol, live, c.type, log.callback()));

        EXPECT_EQ(log.lines(), Lines{c.line});
        // Asks for requests on every route, not just the algo one, so a lookup made before the
        // refusal would fail the test as well.
        EXPECT_TRUE(ex.requests().empty());
        // The whole record is compared, so a refused repair may neither add an id key nor alter a
        // price.
        EXPECT_EQ(strategy->positions.copy(c.symbol)->fields(), c.record);
    }
}

// The two futures orders are independent: a refused stop must not keep the take profit from being
// placed, or the position would lose both guards over one error.
TEST(PlaceProtectiveOrders, FuturesStopRefusedStillPlacesTheTakeProfit) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", futures_catalogue(), sleeps);
    // The replies are matched to requests by order alone. The refusal belongs to the stop because
    // the stop is sent first; with the order swapped, the take profit would be refused and the id
    // 7 would land under the stop's key.
    ex.on_sequence("POST", kAlgoPath,
                   {fake::Reply::error(400, -2021, "Order would immediately trigger."),
                    fake::Reply::json(Json{{"algoId", 7}})});
    strategy->positions.put(
        "BTCUSDT",
        PositionRecord(Json{
            {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"stop_loss", 99.0}, {"take_profit", 106.0}}));
    fake::LogSink log;

    strategy->place_protective_orders("BTCUSDT", "BUY", 0.5, 99.0, 106.0, log.callback());

    const auto sent = ex.requests("POST", kAlgoPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].param("type"), "STOP_MARKET");
    EXPECT_EQ(sent[1].param("type"), "TAKE_PROFIT_MARKET");
    const PositionRecord record = *strategy->positions.copy("BTCUSDT");
    // The key must be absent, not present with a null, because this refused stop never had an id
    // to store.
    EXPECT_FALSE(record.has("stop_order_id"));
    EXPECT_EQ(record.get("tp_order_id"), Json(7));
    EXPECT_EQ(
        log.lines(),
        (Lines{"❌ BTCUSDT STOP Algo条件单下单失败 code=-2021: Order would immediately trigger.",
               "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=7）"}));
}

// On the spot market both guards go out as one OCO request, which sells the bought quantity. The
// take profit is the leg above the price and the stop the leg below it, and a single list id
// covers both.
TEST(PlaceProtectiveOrders, SpotOcoUsesRoundedPricesAndAStopLimitJustBelowTheStop) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(
        ex, "spot", {fake::symbol_entry("DOGEUSDT", "0.00010000", "1.00000000")}, sleeps);
    ex.on("POST", "/api/v3/orderList/oco", fake::Reply::json(Json{{"orderListId", 9001}}));
    // The record carries no stop or target, so the prices in the request can come only from the
    // arguments of the call.
    strategy->positions.put("DOGEUSDT",
                            PositionRecord(Json{{"symbol", "DOGEUSDT"}, {"side", "BUY"}}));
    fake::LogSink log;

    strategy->place_protective_orders("DOGEUSDT", "BUY", 120.0, 0.5, 0.8, log.callback());

    const auto sent = ex.requests("POST", "/api/v3/orderList/oco");
    ASSERT_EQ(sent.size(), 1u);
    // The lower leg triggers at 0.5 but its limit is 0.4995, 0.1 percent beneath, which leaves the
    // sell order some room to fill once the stop has been hit. Both values lie on the 0.0001 price
    // step.
    EXPECT_EQ(fake::stable_param_text(sent[0]),
              "abovePrice=0.8&aboveType=LIMIT_MAKER&belowPrice=0.4995&belowStopPrice=0.5&"
              "belowTimeInForce=GTC&belowType=STOP_LOSS_LIMIT&quantity=120&recvWindow=10000&"
              "side=SELL&symbol=DOGEUSDT");
    const PositionRecord record = *strategy->positions.copy("DOGEUSDT");
    // The list id is stored along with the quantity it covers, so the record tells how much of the
    // position this OCO protects.
    EXPECT_EQ(record.get("oco_order_list_id"), Json(9001));
    EXPECT_EQ(record.get("oco_quantity"), Json(120.0));
    EXPECT_EQ(log.lines(), Lines{"🛡️ DOGEUSDT 服务器OCO止盈止损单已挂"});
}

// Covers the exits taken before any order is sent. Bad prices are logged, while a futures call
// without a record and a spot short end silently.
TEST(PlaceProtectiveOrders, PlacesNothingWithoutUsableTargetsOrARecord) {
    struct Case {
        const char* name;
        std::string market;
        bool record;
        std::string signal;
        // nullopt stands for a price that was never worked out and is logged as None; a zero or
        // negative price is refused in the same way but logged as a number.
        std::optional<double> stop_loss;
        std::optional<double> take_profit;
        Lines lines;
    };
    // One bad price is enough to drop both orders: with no stop and a target of 106.0 the take
    // profit is not sent either. The messages differ in their last words, naming the protective
    // orders on futures and the OCO order on spot.
    const Case cases[] = {
        {"futures, missing stop",
         "future",
         true,
         "BUY",
         std::nullopt,
         106.0,
         {"❌ BTCUSDT 止损/止盈价格无效（SL=None, TP=106.0），已跳过挂保护单"}},
        {"futures, zero target",
         "future",
         true,
         "SELL",
         101.0,
         0.0,
         {"❌ BTCUSDT 止损/止盈价格无效（SL=101.0, TP=0.0），已跳过挂保护单"}},
        {"futures, no record", "future", false, "BUY", 99.0, 106.0, {}},
        {"spot, negative stop",
         "spot",
         true,
         "BUY",
         -1.0,
         106.0,
         {"❌ BTCUSDT 止损/止盈价格无效（SL=-1.0, TP=106.0），已跳过挂OCO单"}},
        {"spot short", "spot", true, "SELL", 101.0, 94.0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, c.market, futures_catalogue(), sleeps);
        // The record's own prices are usable, 99 and 106, so a refusal over prices must be due to
        // the arguments. It also means that the method may not quietly fall back on the record.
        if (c.record)
            strategy->positions.put(
                "BTCUSDT", PositionRecord(Json{
                               {"side", c.signal}, {"stop_loss", 99.0}, {"take_profit", 106.0}}));
        fake::LogSink log;

        strategy->place_protective_orders("BTCUSDT", c.signal, 0.5, c.stop_loss, c.take_profit,
                                          log.callback());

        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_TRUE(ex.requests().empty());
    }
}

// Builds one open algo order as the exchange lists it. The id is taken as Json, so a test can
// compare it unchanged with what the strategy reports.
Json algo(Json id, const std::string& type, const std::string& side,
          const std::string& position_side, Json trigger, const std::string& status = "NEW") {
    Json order = {{"symbol", "BTCUSDT"},  {"algoId", std::move(id)},
                  {"algoStatus", status}, {"orderType", type},
                  {"side", side},         {"positionSide", position_side}};
    // A null trigger leaves the key out altogether, which is how the tests describe an order that
    // has no trigger price.
    if (!trigger.is_null())
        order["triggerPrice"] = std::move(trigger);
    return order;
}

// Checks which listed orders count as protection of the position. An order must be active and must
// close this position; after that the first one of each kind wins, and the rest are ignored.
TEST(GetServerProtectiveOrders, ReportsTheFirstActiveClosingOrderOfEachKind) {
    // Trigger and activation price differ on purpose, 99 and 101, so the reported price shows
    // which of the two was read.
    Json trailing = algo(41, "TRAILING_STOP_MARKET", "SELL", "BOTH", "99");
    trailing["activatePrice"] = "101";
    // This one has no usable activation price, so its trigger of 99 is what should be reported.
    Json trailing_empty_activation = algo(42, "TRAILING_STOP_MARKET", "SELL", "BOTH", "99");
    trailing_empty_activation["activatePrice"] = "";
    struct Case {
        const char* name;
        // Without a record there is nothing to match sides or legs against, and a null pointer is
        // passed to the method.
        std::optional<Json> record;
        std::vector<Json> orders;
        bool listed_in_all_orders;  // false: the symbol is missing from all_orders
        bool query;                 // true: no all_orders, the exchange is asked
        // Pointing at an order instead of repeating it lets the checks take both the expected
        // order and its algoId from the same entry.
        int stop;                   // index in orders, -1 for none
        std::optional<double> stop_price;
        int tp;
        std::optional<double> tp_price;
    };
    // In one-way mode the order's side decides: a long is closed by SELL and a short by BUY. In
    // hedge mode the leg decides instead, so a BUY order on the LONG leg is accepted for a long. A
    // trigger that cannot be read gives no price, a missing one gives 0.0, and in both cases the
    // order itself is still reported, since it exists on the exchange whatever its price says.
    const Case cases[] = {
        {"one-way long: only orders that sell",
         Json{{"side", "BUY"}},
         {algo(1, "STOP_MARKET", "BUY", "BOTH", "90"),
          algo(2, "STOP_MARKET", "SELL", "BOTH", "95.5"),
          algo(3, "TAKE_PROFIT_MARKET", "SELL", "BOTH", "120")},
         true,
         false,
         1,
         95.5,
         2,
         120.0},
        {"one-way short",
         Json{{"side", "SELL"}, {"server_position_side", "BOTH"}},
         {algo(1, "TAKE_PROFIT_MARKET", "SELL", "BOTH", "80"),
          algo(2, "TAKE_PROFIT_MARKET", "BUY", "BOTH", "85"),
          algo(3, "STOP_MARKET", "BUY", "BOTH", "105")},
         true,
         false,
         2,
         105.0,
         1,
         85.0},
        {"hedge long: the position's leg, whatever the side",
         Json{{"side", "BUY"}, {"server_position_side", "LONG"}},
         {algo(1, "STOP_MARKET", "SELL", "SHORT", "110"),
          algo(2, "STOP_MARKET", "BUY", "LONG", "95"),
          algo(3, "TAKE_PROFIT_MARKET", "SELL", "LONG", "120")},
         true,
         false,
         1,
         95.0,
         2,
         120.0},
        {"inactive orders never count",
         Json{{"side", "BUY"}},
         {algo(1, "STOP_MARKET", "SELL", "BOTH", "95", "CANCELED"),
          algo(2, "TAKE_PROFIT_MARKET", "SELL", "BOTH", "120", "TRIGGERED")},
         true,
         false,
         -1,
         std::nullopt,
         -1,
         std::nullopt},
        {"trailing stop: its activation price",
         Json{{"side", "BUY"}},
         {trailing},
         true,
         false,
         0,
         101.0,
         -1,
         std::nullopt},
        {"trailing stop without activation price: its trigger",
         Json{{"side", "BUY"}},
         {trailing_empty_activation},
         true,
         false,
         0,
         99.0,
         -1,
         std::nullopt},
        {"two stops: the first listed",
         Json{{"side", "BUY"}},
         {algo(1, "STOP_MARKET", "SELL", "BOTH", "95"), algo(2, "STOP", "SELL", "BOTH", "96"),
          trailing},
         true,
         false,
         0,
         95.0,
         -1,
         std::nullopt},
        {"plain STOP and TAKE_PROFIT kinds, other kinds ignored",
         Json{{"side", "BUY"}},
         {algo(1, "LIMIT", "SELL", "BOTH", "97"), algo(2, "STOP", "SELL", "BOTH", "96"),
          algo(3, "TAKE_PROFIT", "SELL", "BOTH", "121")},
         true,
         false,
         1,
         96.0,
         2,
         121.0},
        {"no record: every active order",
         std::nullopt,
         {algo(1, "STOP_MARKET", "BUY", "BOTH", "95"),
          algo(2, "TAKE_PROFIT_MARKET", "SELL", "SHORT", "120")},
         true,
         false,
         0,
         95.0,
         1,
         120.0},
        {"unreadable trigger: order kept, price empty",
         Json{{"side", "BUY"}},
         {algo(1, "STOP_MARKET", "SELL", "BOTH", "x"),
          algo(2, "TAKE_PROFIT_MARKET", "SELL", "BOTH", nullptr)},
         true,
         false,
         0,
         std::nullopt,
         1,
         0.0},
        {"all_orders lacking the symbol",
         Json{{"side", "BUY"}},
         {algo(1, "STOP_MARKET", "SELL", "BOTH", "95")},
         false,
         false,
         -1,
         std::nullopt,
         -1,
         std::nullopt},
        {"without all_orders: one query",
         Json{{"side", "BUY"}},
         {algo(1, "STOP_MARKET", "SELL", "BOTH", "95"),
          algo(2, "TAKE_PROFIT_MARKET", "SELL", "BOTH", "120")},
         true,
         true,
         0,
         95.0,
         1,
         120.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", futures_catalogue(), sleeps);
        // The route is answered even in cases that pass all_orders. A needless query would then
        // succeed and be caught by the request count below.
        ex.on("GET", "/fapi/v1/openAlgoOrders", fake::Reply::json(Json(c.orders)));
        AlgoOrdersBySymbol all_orders;
        // With the list filed under ETHUSDT, BTCUSDT is missing from the map. That has to mean no
        // orders, and must not set off a query for the symbol.
        all_orders[c.listed_in_all_orders ? "BTCUSDT" : "ETHUSDT"] = c.orders;
        // Kept in a named variable because the call below takes a pointer to the record inside it,
        // which has to stay valid until the method returns.
        const std::optional<PositionRecord> record =
            c.record ? std::optional<PositionRecord>(PositionRecord(*c.record)) : std::nullopt;

        const ServerProtection found = strategy->get_server_protective_orders(
            "BTCUSDT", record ? &*record : nullptr, c.query ? nullptr : &all_orders);

        // A default Json is null, the value expected for an order and an id that were not found.
        const Json none;
        EXPECT_EQ(found.stop_order, c.stop < 0 ? none : c.orders[c.stop]);
        EXPECT_EQ(found.stop_order_id, c.stop < 0 ? none : c.orders[c.stop]["algoId"]);
        EXPECT_EQ(found.stop_price, c.stop_price);
        EXPECT_EQ(found.tp_order, c.tp < 0 ? none : c.orders[c.tp]);
        EXPECT_EQ(found.tp_order_id, c.tp < 0 ? none : c.orders[c.tp]["algoId"]);
        EXPECT_EQ(found.tp_price, c.tp_price);
        const auto queries = ex.requests("GET", "/fapi/v1/openAlgoOrders");
        // This has to stop the case on a mismatch, because queries[0] is read next and would be
        // out of range if nothing had been sent.
        ASSERT_EQ(queries.size(), c.query ? 1u : 0u);
        if (c.query) {
            EXPECT_EQ(queries[0].param("symbol"), "BTCUSDT");
        }
    }
}

// Stop and target lie on opposite sides of the entry: the stop at the stop fraction, the target at
// that fraction times the risk reward ratio. They are returned together or not at all.
TEST(DeriveDefaultProtectionPrices, FollowsTheStopFractionAndRiskReward) {
    struct Case {
        const char* name;
        Json record;
        double stop_loss_setting;
        double risk_reward;
        std::optional<double> stop;
        std::optional<double> target;
    };
    // For the long, 100 * (1 - 0.02) gives 98 and 100 * (1 + 0.02 * 6) gives 112; the short
    // mirrors this to 102 and 88. A stop fraction of zero counts as 0.01, hence 99 and 106. In the
    // last case 0.2 * 5 is 1, the target would be 100 * (1 - 1) = 0, and the valid stop of 120 is
    // dropped with it. The side must be BUY or SELL; LONG gives nothing.
    const Case cases[] = {
        {"long", {{"side", "BUY"}, {"entry_price", 100.0}}, 0.02, 6.0, 98.0, 112.0},
        {"short", {{"side", "SELL"}, {"entry_price", 100.0}}, 0.02, 6.0, 102.0, 88.0},
        {"entry as text", {{"side", "BUY"}, {"entry_price", "100"}}, 0.02, 6.0, 98.0, 112.0},
        {"no stop fraction: one percent",
         {{"side", "BUY"}, {"entry_price", 100.0}},
         0.0,
         6.0,
         99.0,
         106.0},
        {"zero entry",
         {{"side", "BUY"}, {"entry_price", 0.0}},
         0.02,
         6.0,
         std::nullopt,
         std::nullopt},
        {"no entry", {{"side", "BUY"}}, 0.02, 6.0, std::nullopt, std::nullopt},
        {"unreadable entry",
         {{"side", "BUY"}, {"entry_price", "n/a"}},
         0.02,
         6.0,
         std::nullopt,
         std::nullopt},
        {"side of another kind",
         {{"side", "LONG"}, {"entry_price", 100.0}},
         0.02,
         6.0,
         std::nullopt,
         std::nullopt},
        {"short target at zero",
         {{"side", "SELL"}, {"entry_price", 100.0}},
         0.2,
         5.0,
         std::nullopt,
         std::nullopt},
    };
    // One strategy serves all cases, which works because both settings that the result depends on
    // are written again before each call.
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", futures_catalogue(), sleeps);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        strategy->update_settings([&](StrategySettings& s) {
            s.stop_loss = c.stop_loss_setting;
            s.risk_reward_ratio = c.risk_reward;
        });

        const auto [stop, target] =
            strategy->_derive_default_protection_prices(PositionRecord(c.record));

        // Both checks must end the test on a mismatch, since the values are dereferenced
        // afterwards. Testing c.stop alone is enough there because the table sets both prices or
        // neither.
        ASSERT_EQ(stop.has_value(), c.stop.has_value());
        ASSERT_EQ(target.has_value(), c.target.has_value());
        if (c.stop) {
            EXPECT_DOUBLE_EQ(*stop, *c.stop);
            EXPECT_DOUBLE_EQ(*target, *c.target);
        }
    }
    // Deriving the prices is plain arithmetic on the record and the settings, so after all the
    // cases the exchange must not have been asked once.
    EXPECT_TRUE(ex.requests().empty());
}

}  // namespace
