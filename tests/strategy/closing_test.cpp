/*
 * Drives the strategy's closing paths against a scripted fake exchange: the check of a price
 * against a record's levels, the local clean-up in close_position, and manual_close_position,
 * which sends a market order first. A test scripts replies by method and path, puts a
 * PositionRecord under the symbol, makes the call, and then compares the result, the recorded
 * requests, the log lines and what is left of the record. Futures closes trust the amount the
 * exchange reports, while spot closes trust the quantity in the record. Log lines are compared
 * word for word, so changing a message in the strategy means changing it here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/strategy_harness.h"
#include "support/strategy_world.h"

namespace {

using Lines = std::vector<std::string>;

// The algo path serves both the cancel (DELETE) and the state read (GET) of a futures conditional
// order. Spot splits the work: an OCO is placed by POST on the oco path but cancelled by DELETE on
// the plain orderList path, so the tests script and count the two separately.
const char* const kAlgoPath = "/fapi/v1/algoOrder";
const char* const kRiskPath = "/fapi/v3/positionRisk";
const char* const kOcoPath = "/api/v3/orderList/oco";
const char* const kOrderListPath = "/api/v3/orderList";

// BTCUSDT gets a price step of 0.1 and a quantity step of 0.001, ETHUSDT 0.01 and 0.0001. Expected
// prices and quantities further down depend on these steps; for instance the ETHUSDT quantity
// 0.0199 is a whole number of 0.0001 steps.
std::vector<Json> catalogue() {
    return {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000"),
            fake::symbol_entry("ETHUSDT", "0.01000000", "0.00010000")};
}

std::vector<std::string> param_values(const std::vector<fake::RecordedRequest>& requests,
                                      const std::string& name) {
    // A request without the parameter still takes a place in the result, as "<absent>". The list
    // therefore keeps one entry per request, and a call that forgot its id shows up as a mismatch
    // instead of vanishing.
    std::vector<std::string> out;
    for (const auto& request : requests)
        out.push_back(request.param(name).value_or("<absent>"));
    return out;
}

TEST(CheckPositionStatus, ComparesThePriceWithTheRecordsLevels) {
    // An empty record means the symbol is not held, and an empty status is the answer expected for
    // that. HOLDING is different: the record exists, but neither level counts as reached.
    struct Case {
        const char* name;
        std::optional<Json> record;
        double price;
        std::optional<std::string> status;
    };
    const Json long_record = {{"side", "BUY"}, {"stop_loss", 95.0}, {"take_profit", 110.0}};
    const Json short_record = {{"side", "SELL"}, {"stop_loss", 105.0}, {"take_profit", 90.0}};
    // Levels are inclusive: a long with its stop at 95 is stopped at exactly 95.0, and a short
    // reverses both comparisons. In the crossed row, 105 is both under the stop of 110 and over
    // the target of 100, and the stop wins. A missing or zero level turns the judgement off
    // altogether, so a long at 10.0 with a stop of 95 but no target is still HOLDING. Numeric text
    // is read as a number.
    const Case cases[] = {
        {"long at its stop", long_record, 95.0, "STOP_LOSS"},
        {"long below its stop", long_record, 90.0, "STOP_LOSS"},
        {"long at its target", long_record, 110.0, "TAKE_PROFIT"},
        {"long between", long_record, 100.0, "HOLDING"},
        {"short at its stop", short_record, 105.0, "STOP_LOSS"},
        {"short at its target", short_record, 90.0, "TAKE_PROFIT"},
        {"short between", short_record, 100.0, "HOLDING"},
        {"crossed levels: the stop first",
         Json{{"side", "BUY"}, {"stop_loss", 110.0}, {"take_profit", 100.0}}, 105.0, "STOP_LOSS"},
        {"no take profit", Json{{"side", "BUY"}, {"stop_loss", 95.0}}, 10.0, "HOLDING"},
        {"stop of zero", Json{{"side", "BUY"}, {"stop_loss", 0.0}, {"take_profit", 110.0}}, 0.0,
         "HOLDING"},
        {"levels as text", Json{{"side", "BUY"}, {"stop_loss", "95"}, {"take_profit", "110"}},
         111.0, "TAKE_PROFIT"},
        {"not held", std::nullopt, 100.0, std::nullopt},
    };
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One strategy serves all the rows, so the previous row's record has to go first.
        // Otherwise the "not held" row, which puts nothing, would be judged by the record left
        // over from the row before it.
        strategy->positions.erase("BTCUSDT");
        if (c.record)
            strategy->positions.put("BTCUSDT", PositionRecord(*c.record));

        EXPECT_EQ(strategy->check_position_status("BTCUSDT", c.price), c.status);
    }
    // The check works from the record and the given price alone. It can be called as often as
    // needed without using up any request allowance, and building the strategy leaves no request
    // in the recording either.
    EXPECT_TRUE(ex.requests().empty());
}

// A record that cannot be judged raises an exception instead of returning HOLDING, so the caller
// has to catch it. This differs from a missing level, which is tolerated: here both levels are
// present in both records, and what fails is first the absent side and then a stop that is no
// number.
TEST(CheckPositionStatus, LeavesAnUnreadableRecordToTheCaller) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    strategy->positions.put("BTCUSDT",
                            PositionRecord(Json{{"stop_loss", 95.0}, {"take_profit", 110.0}}));
    EXPECT_THROW(strategy->check_position_status("BTCUSDT", 100.0), std::exception);
    // This put takes the place of the record without a side. The side is valid now, so the
    // exception can only come from the stop's text.
    strategy->positions.put(
        "BTCUSDT", PositionRecord(Json{{"side", "BUY"}, {"stop_loss", "x"}, {"take_profit", 1}}));
    EXPECT_THROW(strategy->check_position_status("BTCUSDT", 100.0), std::exception);
}

TEST(ClosePosition, CancelsTheNamedProtectiveOrdersAndDropsTheRecord) {
    // cancel_replies are handed out in the order the cancels arrive, which is how a row can refuse
    // the first and accept the second. The ids in cancelled are text because they are compared as
    // sent, although a record may hold an id as a number (11) or as text ("22").
    struct Case {
        const char* name;
        std::string market;
        std::optional<Json> record;
        std::vector<fake::Reply> cancel_replies;
        std::vector<std::string> cancelled;  // algoId or orderListId of each cancel, in order
        Lines lines;
    };
    const fake::Reply gone = fake::Reply::error(400, -2011, "Unknown order sent.");
    const fake::Reply ok = fake::Reply::json(Json{{"code", "200"}});
    // A refused cancel does not stop the clean-up: the second cancel is still sent, the log has no
    // error line, and the record goes. This matters because a protective order that has already
    // fired can no longer be cancelled, and its refusal must not keep a dead record alive. A
    // symbol that is not held gives no request and no log line.
    const Case cases[] = {
        {"only a stop id",
         "future",
         Json{{"side", "BUY"}, {"stop_order_id", 11}},
         {ok},
         {"11"},
         {"🔒 清理本地持仓状态 BTCUSDT"}},
        {"refused first cancel, second still sent",
         "future",
         Json{{"side", "BUY"}, {"stop_order_id", 11}, {"tp_order_id", "22"}},
         {gone, ok},
         {"11", "22"},
         {"🔒 清理本地持仓状态 BTCUSDT"}},
        {"no ids",
         "future",
         Json{{"side", "BUY"}, {"stop_order_id", ""}},
         {ok},
         {},
         {"🔒 清理本地持仓状态 BTCUSDT"}},
        {"spot: the OCO, refused",
         "spot",
         Json{{"side", "BUY"}, {"oco_order_list_id", 77}},
         {gone},
         {"77"},
         {"🔒 清理本地持仓状态 BTCUSDT"}},
        {"not held", "future", std::nullopt, {ok}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, c.market, catalogue(), sleeps);
        const bool futures = c.market == "future";
        // The market decides which cancel is scripted: one DELETE per conditional order for
        // futures, one DELETE for the whole order list for spot.
        ex.on_sequence("DELETE", futures ? kAlgoPath : kOrderListPath, c.cancel_replies);
        if (c.record)
            strategy->positions.put("BTCUSDT", PositionRecord(*c.record));
        fake::LogSink log;

        strategy->close_position("BTCUSDT", log.callback());

        const auto cancels = ex.requests("DELETE", futures ? kAlgoPath : kOrderListPath);
        EXPECT_EQ(param_values(cancels, futures ? "algoId" : "orderListId"), c.cancelled);
        // The emptiness test guards the index, since the EXPECT_EQ above reports a mismatch but
        // lets the test run on. A spot cancel has to name the symbol beside the list id.
        if (!futures && !cancels.empty()) {
            EXPECT_EQ(cancels[0].param("symbol"), "BTCUSDT");
        }
        // The total equals the number of cancels, so close_position neither queries the position
        // nor sends a closing order. It only tidies up after a position that has ended some other
        // way.
        EXPECT_EQ(ex.requests().size(), cancels.size());
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
    }
}

TEST(ManualClosePosition, FuturesClosesTheExchangesAmountAtMarket) {
    // The recorded quantity of 9.0 matches none of the amounts in the rows below. A closing order
    // sized from the record instead of from positionAmt would therefore fail in each row that
    // sends one.
    const Json held = {{"symbol", "BTCUSDT"},
                       {"side", "BUY"},
                       {"quantity", 9.0},
                       {"stop_order_id", 11},
                       {"tp_order_id", 22}};
    // side doubles as the switch for the order: where it is empty no POST may be sent. dropped
    // tells whether the record and its two protective orders must be gone afterwards, which holds
    // for a position that had already vanished as well as for one just closed.
    struct Case {
        const char* name;
        Json rows;
        std::optional<fake::Reply> order_reply;
        std::optional<std::string> side;  // of the closing order; none: no order
        std::string quantity;
        fake::CloseOutcome result;
        bool dropped;
        Lines lines;
    };
    // The sign of positionAmt gives the direction: "-0.5" is a short, closed by a BUY of 0.5,
    // after the row of another symbol and the zero row are passed over. The exit price is avgPrice
    // if it is above zero, then markPrice, then 0.0: "0.00000" with a mark of 99.8 gives 99.8. Log
    // and request format numbers differently, such as 120.0 against "120" and 1e-05 against
    // "0.00001". That last amount is below the 0.001 step and is still sent unrounded.
    const Case cases[] = {
        {"long",
         Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", "0.500"}, {"markPrice", "99.8"}}}),
         fake::Reply::json(
             Json{{"status", "FILLED"}, {"executedQty", "0.5"}, {"avgPrice", "101.3"}}),
         "SELL",
         "0.5",
         {true, 101.3},
         true,
         {"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
          "🔒 清理本地持仓状态 BTCUSDT"}},
        {"short: the first row with an amount",
         Json::array({{{"symbol", "ETHUSDT"}, {"positionAmt", "3"}},
                      {{"symbol", "BTCUSDT"}, {"positionAmt", "0"}},
                      {{"symbol", "BTCUSDT"}, {"positionAmt", "-0.5"}, {"markPrice", "99.8"}}}),
         fake::Reply::json(
             Json{{"status", "FILLED"}, {"executedQty", "0.5"}, {"avgPrice", "98.7"}}),
         "BUY",
         "0.5",
         {true, 98.7},
         true,
         {"🖐️ BTCUSDT 手动市价平仓，方向: BUY，数量: 0.5",
          "🔒 清理本地持仓状态 BTCUSDT"}},
        {"zero average: the mark price",
         Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", "120"}, {"markPrice", "99.8"}}}),
         fake::Reply::json(
             Json{{"status", "FILLED"}, {"executedQty", "120"}, {"avgPrice", "0.00000"}}),
         "SELL",
         "120",
         {true, 99.8},
         true,
         {"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 120.0",
          "🔒 清理本地持仓状态 BTCUSDT"}},
        {"neither price: zero",
         Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", "0.00001"}}}),
         fake::Reply::json(Json{{"orderId", 5}, {"status", "FILLED"}, {"executedQty", "0.00001"}}),
         "SELL",
         "0.00001",
         {true, 0.0},
         true,
         {"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 1e-05",
          "🔒 清理本地持仓状态 BTCUSDT"}},
        {"unreadable mark price once the order went through: closed, no exit price",
         Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", "0.5"}, {"markPrice", "n/a"}}}),
         fake::Reply::json(Json{{"status", "FILLED"}, {"executedQty", "0.5"}, {"avgPrice", ""}}),
         "SELL",
         "0.5",
         {true, 0.0},
         true,
         {"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
          "🔒 清理本地持仓状态 BTCUSDT"}},
        {"position already gone",
         Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", "0.000"}}}),
         std::nullopt,
         std::nullopt,
         "",
         {true, std::nullopt},
         true,
         {"⚠️ BTCUSDT 服务器上已无持仓，直接清理本地状态",
          "🔒 清理本地持仓状态 BTCUSDT",
          "ℹ️ BTCUSDT 已查明不是本程序的订单平仓，不记录交易"}},
        {"refused order",
         Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", "0.5"}}}),
         fake::Reply::error(400, -2022, "ReduceOnly Order is rejected."),
         "SELL",
         "0.5",
         {false, std::nullopt},
         false,
         {"❌ BTCUSDT 手动平仓失败: 合约下单失败: APIError(code=-2022): ReduceOnly Order is "
          "rejected."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        ex.on("GET", kRiskPath, fake::Reply::json(c.rows));
        // The order reply is scripted just for the rows that expect an order. The row without one
        // relies on the count further down to prove that nothing was posted.
        if (c.order_reply)
            ex.on("POST", "/fapi/v1/order", *c.order_reply);
        ex.on("DELETE", kAlgoPath, fake::Reply::json(Json::object()));
        // Gone without its own orders firing: closed by hand on the exchange's site.
        ex.on("GET", kAlgoPath, fake::Reply::json(Json{{"algoStatus", "CANCELED"}}));
        strategy->positions.put("BTCUSDT", PositionRecord(held));
        fake::LogSink log;

        const ManualCloseResult result = strategy->manual_close_position("BTCUSDT", log.callback());

        EXPECT_EQ(result.ok, c.result.ok);
        // Both sides are optionals, so an exit price of 0.0 and no exit price are different
        // results. Zero means the order went through but no usable price was found; none means
        // that no closing order succeeded.
        EXPECT_EQ(result.exit_price, c.result.exit_price);
        EXPECT_FALSE(result.learnt);
        EXPECT_FALSE(result.learning);
        // Gone by none of its own orders: no trade to record.
        EXPECT_EQ(result.not_ours, c.result.ok && !c.side);
        EXPECT_EQ(log.lines(), c.lines);
        // One position query must be enough for the whole close, and it is narrowed to the symbol.
        // The ASSERT stops the test before the index below could run past an empty list.
        const auto queries = ex.requests("GET", kRiskPath);
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0].param("symbol"), "BTCUSDT");
        const auto orders = ex.requests("POST", "/fapi/v1/order");
        ASSERT_EQ(orders.size(), c.side ? 1u : 0u);
        if (c.side) {
            // reduceOnly keeps the order from opening a position the other way if the amount
            // shrank between the query and the order. newOrderRespType=RESULT asks for the final
            // state of the order, from which the fill and the average price are read.
            EXPECT_EQ(fake::stable_param_text(orders[0]),
                      "newOrderRespType=RESULT&quantity=" + c.quantity +
                          "&recvWindow=10000&reduceOnly=True&side=" + *c.side +
                          "&symbol=BTCUSDT&type=MARKET");
        }
        // The protective orders go only together with the record. After a refused closing order
        // the position is still open, so cancelling 11 and 22 would leave it without a stop.
        const std::vector<std::string> cancelled =
            c.dropped ? std::vector<std::string>{"11", "22"} : std::vector<std::string>{};
        EXPECT_EQ(param_values(ex.requests("DELETE", kAlgoPath), "algoId"), cancelled);
        EXPECT_EQ(strategy->positions.contains("BTCUSDT"), !c.dropped);
    }
}

TEST(ManualClosePosition, FuturesPositionAnswerThatIsNoListClosesNothing) {
    // The whole record is compared after the call, so it names both protective orders: an attempt
    // to clean up would have something to cancel and would show as an extra request.
    const Json held = {{"symbol", "BTCUSDT"},
                       {"side", "BUY"},
                       {"quantity", 0.5},
                       {"stop_order_id", 11},
                       {"tp_order_id", 22}};
    struct Case {
        const char* name;
        fake::Reply reply;
        std::string line;
    };
    // An answer that is not a list must not be taken for an empty one, because no rows would mean
    // that the position is gone and would drop the record with its stops. The map is the tempting
    // case, as its positionAmt of "0" looks like a flat position. The error line quotes the answer
    // with its keys in the order they were given.
    const Case cases[] = {
        {"an empty body", fake::Reply::empty(),
         "❌ BTCUSDT 手动平仓失败: 持仓查询结果格式错误: 空应答"},
        {"a map instead of rows",
         fake::Reply::json(Json{{"symbol", "BTCUSDT"}, {"positionAmt", "0"}}),
         "❌ BTCUSDT 手动平仓失败: 持仓查询结果格式错误: "
         "{\"symbol\":\"BTCUSDT\",\"positionAmt\":\"0\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        ex.on("GET", kRiskPath, c.reply);
        strategy->positions.put("BTCUSDT", PositionRecord(held));
        fake::LogSink log;

        const ManualCloseResult result = strategy->manual_close_position("BTCUSDT", log.callback());

        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.exit_price);
        EXPECT_EQ(log.lines(), Lines{c.line});
        // The dumps are compared as text, so neither a changed value nor an added, removed or
        // reordered key would pass.
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields().dump(), held.dump());
        EXPECT_EQ(ex.requests().size(), 1u);  // the position query alone
    }
}

// The local record is the ticket for a manual close. Without one the call fails with a warning and
// sends nothing, so a position unknown to the program is not closed by accident.
TEST(ManualClosePosition, RefusesASymbolThatIsNotHeld) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    fake::LogSink log;

    const ManualCloseResult result = strategy->manual_close_position("BTCUSDT", log.callback());

    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.exit_price);
    EXPECT_EQ(log.lines(), Lines{"⚠️ BTCUSDT 不在本地持仓记录中，无法平仓"});
    EXPECT_TRUE(ex.requests().empty());
}

TEST(ManualClosePosition, SpotCancelsTheOcoThenSellsWhatItHeld) {
    // oco_cancels counts every DELETE during the close. It is 2 where a sale goes through and the
    // record names an OCO: one cancel frees the coins before the sale, and the clean-up cancels
    // the list named in the record once more.
    struct Case {
        const char* name;
        Json record;
        Json answer;
        std::optional<std::string> sold;  // quantity text; none: nothing sent
        std::size_t oco_cancels;
        fake::CloseOutcome result;
        Lines lines;
    };
    // The exit price is weighted by quantity: (10 x 1 + 14 x 3) / 4 = 13. Earlier partial sales
    // count too: closed_value 10 plus 14 x 3, over closed_quantity 1 plus 3, is again 13.
    // oco_quantity wins over quantity, since 3.996 rather than 4.0 is what remains after the fee.
    // Without fills the close succeeds with no exit price. A quantity of zero is refused before
    // the OCO is touched, so its protection stays.
    const Case cases[] = {
        {"weighted fill price",
         {{"side", "BUY"}, {"quantity", 4.0}, {"oco_order_list_id", 77}},
         {{"fills",
           Json::array({{{"price", "10"}, {"qty", "1"}}, {{"price", "14"}, {"qty", "3"}}})}},
         "4",
         2,
         {true, 13.0},
         {"🖐️ ETHUSDT 手动市价卖出平仓，数量: 4.0", "🔒 清理本地持仓状态 ETHUSDT"}},
        {"the OCO's quantity, not the gross fill",
         {{"side", "BUY"}, {"quantity", 4.0}, {"oco_order_list_id", 77}, {"oco_quantity", 3.996}},
         {{"fills", Json::array({{{"price", "10"}, {"qty", "3.996"}}})}},
         "3.996",
         2,
         {true, 10.0},
         {"🖐️ ETHUSDT 手动市价卖出平仓，数量: 3.996",
          "🔒 清理本地持仓状态 ETHUSDT"}},
        {"what earlier orders of ours sold of it weighs in",
         {{"side", "BUY"},
          {"quantity", 4.0},
          {"oco_quantity", 3.0},
          {"closed_quantity", 1.0},
          {"closed_value", 10.0}},
         {{"fills", Json::array({{{"price", "14"}, {"qty", "3"}}})}},
         "3",
         0,
         {true, 13.0},
         {"🖐️ ETHUSDT 手动市价卖出平仓，数量: 3.0", "🔒 清理本地持仓状态 ETHUSDT"}},
        {"no fills",
         {{"side", "BUY"}, {"quantity", 0.00005}},
         {{"fills", Json::array()}},
         "0.00005",
         0,
         {true, std::nullopt},
         {"🖐️ ETHUSDT 手动市价卖出平仓，数量: 5e-05",
          "🔒 清理本地持仓状态 ETHUSDT"}},
        {"quantity of zero",
         {{"side", "BUY"}, {"quantity", 0.0}, {"oco_order_list_id", 77}},
         Json::object(),
         std::nullopt,
         0,
         {false, std::nullopt},
         {"⚠️ ETHUSDT 本地记录数量无效，无法平仓"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "spot", catalogue(), sleeps);
        ex.on("DELETE", kOrderListPath, fake::Reply::json(Json{{"orderListId", 77}}));
        ex.on("POST", "/api/v3/order", fake::Reply::json(c.answer));
        strategy->positions.put("ETHUSDT", PositionRecord(c.record));
        fake::LogSink log;

        const ManualCloseResult result = strategy->manual_close_position("ETHUSDT", log.callback());

        EXPECT_EQ(result.ok, c.result.ok);
        EXPECT_EQ(result.exit_price, c.result.exit_price);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(ex.count("DELETE", kOrderListPath), c.oco_cancels);
        const auto sells = ex.requests("POST", "/api/v3/order");
        ASSERT_EQ(sells.size(), c.sold ? 1u : 0u);
        if (c.sold) {
            // Unlike the futures order, the spot sale carries no reduceOnly, which spot trading
            // does not have. The quantity alone limits what is sold, so it has to come from what
            // the record says is held.
            EXPECT_EQ(
                fake::stable_param_text(sells[0]),
                "quantity=" + *c.sold + "&recvWindow=10000&side=SELL&symbol=ETHUSDT&type=MARKET");
        }
        EXPECT_EQ(strategy->positions.contains("ETHUSDT"), !c.result.ok);
    }
}

// A manual sell that fails after the OCO was cancelled, refused or ended unfilled or filled in
// part, puts the OCO back for what is still held; what the sale did sell stays with the
// record, for the trade the position's end makes.
TEST(ManualClosePosition, SpotSellRefusedAfterTheOcoWasCancelledPutsTheOcoBack) {
    const std::string balance = "Account has insufficient balance for requested action.";
    const std::string refused = "❌ ETHUSDT 手动平仓失败: APIError(code=-2010): " + balance;
    const std::string put_back =
        "🛡️ ETHUSDT 卖出失败，已按本地记录重新挂回OCO止盈止损单";
    // A sale that the book filled only in part, at 2000, before it expired, and its line.
    const auto expired = [](const std::string& executed) {
        // cummulativeQuoteQty is spelled as in the Binance API and must stay so. It carries the
        // money received, 2000 x 0.01 = 20.00000000 for the partial sale, and that is the
        // closed_value expected in the record at the end.
        const double qty = std::stod(executed);
        return fake::Reply::json(
            Json{{"symbol", "ETHUSDT"},
                 {"status", "EXPIRED"},
                 {"origQty", "0.01990000"},
                 {"executedQty", executed},
                 {"cummulativeQuoteQty", format_fixed(2000 * qty, 8)},
                 {"fills", qty > 0 ? Json::array({{{"price", "2000.00"}, {"qty", executed}}})
                                   : Json::array()}});
    };
    const auto short_of = [](const std::string& executed) {
        return "❌ ETHUSDT 手动平仓失败: 市价卖出未全部成交（status=EXPIRED, executedQty=" +
               executed + "），本地记录和保护单保留";
    };
    // The last three fields have defaults, so a row that leaves them out means a refused sale, an
    // OCO over the full 0.0199 and no sold part. They must stay last, because the rows fill the
    // fields by position.
    struct Case {
        const char* name;
        fake::Reply cancel;
        std::optional<fake::Reply> oco;  // none: no OCO may be placed again
        Json list_id_after;
        Lines lines;
        fake::Reply sale = fake::Reply::error(400, -2010,
                                              "Account has insufficient balance for requested "
                                              "action.");
        double held_after = 0.0199;  // what the OCO placed again covers
        Json sold_part = Json();     // closed_quantity kept with the record
    };
    // The sale is tried even if the cancel is refused, but then no OCO is placed, since the old
    // one still stands. If placing it again fails, the record keeps the old id 77 and a second
    // error line asks for manual handling. In the partial row 0.0100 of 0.0199 was sold, so the
    // new OCO covers 0.0099.
    const Case cases[] = {
        {"placed again",
         fake::Reply::json(Json::object()),
         fake::Reply::json(Json{{"orderListId", 78}}),
         78,
         {refused, put_back}},
        {"placing it again fails too",
         fake::Reply::json(Json::object()),
         fake::Reply::error(400, -1013, "Filter failure: PRICE_FILTER"),
         77,
         {refused,
          "❌ ETHUSDT 卖出失败后重新挂OCO止盈止损单也失败，请手动处理: 挂现货OCO止盈止损单失败: "
          "APIError(code=-1013): Filter failure: PRICE_FILTER"}},
        {"the cancel failed: the OCO still stands",
         fake::Reply::error(400, -2011, "Unknown order sent."),
         std::nullopt,
         77,
         {refused}},
        {"the sale expired unfilled",
         fake::Reply::json(Json::object()),
         fake::Reply::json(Json{{"orderListId", 78}}),
         78,
         {short_of("0.00000000"), put_back},
         expired("0.00000000")},
        {"the sale filled in part",
         fake::Reply::json(Json::object()),
         fake::Reply::json(Json{{"orderListId", 78}}),
         78,
         {short_of("0.01000000"), put_back},
         expired("0.01000000"),
         0.0099,
         0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "spot", catalogue(), sleeps);
        ex.on("DELETE", kOrderListPath, c.cancel);
        ex.on("POST", "/api/v3/order", c.sale);
        if (c.oco)
            ex.on("POST", kOcoPath, *c.oco);
        // quantity and oco_quantity differ, so the sale below shows which is used: 0.0199, not
        // 0.02. The stop and target have to be in the record because the new OCO is built from
        // them.
        strategy->positions.put("ETHUSDT", PositionRecord(Json{{"side", "BUY"},
                                                               {"stop_loss", 1980.0},
                                                               {"take_profit", 2120.0},
                                                               {"quantity", 0.02},
                                                               {"oco_order_list_id", 77},
                                                               {"oco_quantity", 0.0199}}));
        fake::LogSink log;

        const ManualCloseResult result = strategy->manual_close_position("ETHUSDT", log.callback());

        // Even a partial sale counts as a failed close, as part of the position is still held. The
        // caller gets no exit price yet; the sold part waits in the record.
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.exit_price);
        EXPECT_EQ(log.lines(), c.lines);
        const auto sells = ex.requests("POST", "/api/v3/order");
        ASSERT_EQ(sells.size(), 1u);
        EXPECT_EQ(sells[0].param("quantity"), "0.0199");
        const auto placed = ex.requests("POST", kOcoPath);
        ASSERT_EQ(placed.size(), c.oco ? 1u : 0u);
        if (c.oco) {
            // The limit under the stop is 0.1% lower than the trigger, 1980 x 0.999 = 1978.02,
            // which leaves the sale some room when the price is falling fast. A smaller remainder
            // changes the quantity but not the levels.
            EXPECT_EQ(fake::stable_param_text(placed[0]),
                      "abovePrice=2120&aboveType=LIMIT_MAKER&belowPrice=1978.02&"
                      "belowStopPrice=1980&belowTimeInForce=GTC&belowType=STOP_LOSS_LIMIT&"
                      "quantity=" +
                          format_shortest(c.held_after) +
                          "&recvWindow=10000&side=SELL&symbol=ETHUSDT");
        }
        const std::optional<PositionRecord> record = strategy->positions.copy("ETHUSDT");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->get("oco_order_list_id"), c.list_id_after);
        // The comparison is exact, so a floating-point residue left over from 0.0199 - 0.01 would
        // fail it. A key the record does not have reads as null, which is what the rows without a
        // partial sale expect of the closed fields.
        EXPECT_EQ(record->get("oco_quantity"), Json(c.held_after));
        EXPECT_EQ(record->get("closed_quantity"), c.sold_part);
        EXPECT_EQ(record->get("closed_value"), c.sold_part.is_null() ? Json() : Json(20.0));
    }
}

// A strategy built without a gateway reports the missing connection like any other failure.
TEST(ManualClosePosition, WithoutAGatewayFailsWithoutCrashing) {
    struct Case {
        std::string market;
        Lines opening;  // what the opening reports
    };
    const Case cases[] = {
        // Futures: the read of the symbol's position before the order fails first.
        {"future",
         {"⚠️ ETHUSDT 开仓前查询持仓失败，本轮不开仓: 客户端未初始化"}},
        {"spot",
         {"🟢 做多 ETHUSDT @ 100.00000000，数量: 0.5",
          "❌ ETHUSDT 执行交易失败: 客户端未初始化"}},
    };
    // The constructor has no log callback, so its failure to load the precisions goes to standard
    // output, which is captured around it. The failure does not escape as an exception: the object
    // can be used afterwards, and each later call reports the missing client itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.market);
        testing::internal::CaptureStdout();
        BreakoutStrategy strategy(nullptr, c.market, 20, 0.01, 6.0, 50, "ISOLATED", "1h",
                                  fake::fixed_clock(), [](std::chrono::milliseconds) {});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "初始化精度失败: 客户端未初始化\n");
        strategy.positions.put("BTCUSDT", PositionRecord(Json{{"side", "BUY"},
                                                              {"quantity", 0.5},
                                                              {"oco_order_list_id", 7},
                                                              {"stop_order_id", 11}}));
        fake::LogSink log;

        const ManualCloseResult closed = strategy.manual_close_position("BTCUSDT", log.callback());
        const Json opened =
            strategy.execute_order("ETHUSDT", "BUY", 100.0, 99.0, 106.0, log.callback());
        // The record is still there because the failed manual close left it alone. The cancels
        // cannot be sent either, but close_position swallows that and drops the record with its
        // usual line.
        strategy.close_position("BTCUSDT", log.callback());

        EXPECT_FALSE(closed.ok);
        EXPECT_TRUE(opened.is_null());
        // The three calls share one log, so the expected lines follow the order of the calls: the
        // failed close, the failed opening, the clean-up.
        Lines expected = {"❌ BTCUSDT 手动平仓失败: 客户端未初始化"};
        expected.insert(expected.end(), c.opening.begin(), c.opening.end());
        expected.push_back("🔒 清理本地持仓状态 BTCUSDT");
        EXPECT_EQ(log.lines(), expected);
        EXPECT_FALSE(strategy.positions.contains("BTCUSDT"));
    }
}

TEST(ManualClosePosition, ASecondCloseWhileOneIsInFlightSendsNothing) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    // Two signals fix the timing without sleeping: query_arrived says that the first close has
    // reached the exchange, and release lets it go on. Between them the first close is certain to
    // be under way.
    std::promise<void> query_arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler parks the position query until the release. A promise can be set just once, so a
    // second query would throw here, which fits the rule of one query per close.
    ex.on("GET", kRiskPath, fake::Handler([&](const fake::RecordedRequest&) {
              query_arrived.set_value();
              released.wait();
              return fake::Reply::json(
                  Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", "0.5"}}}));
          }));
    ex.on("POST", "/fapi/v1/order",
          fake::Reply::json(
              Json{{"status", "FILLED"}, {"executedQty", "0.5"}, {"avgPrice", "100.5"}}));
    ex.on("DELETE", kAlgoPath, fake::Reply::json(Json::object()));
    strategy->positions.put("BTCUSDT",
                            PositionRecord(Json{{"side", "BUY"}, {"stop_order_id", 11}}));
    fake::LogSink first_log;
    fake::LogSink second_log;

    // launch::async forces a thread of its own. With a deferred launch the close would not start
    // until get(), and the wait below would run out.
    std::future<ManualCloseResult> first = std::async(std::launch::async, [&] {
        return strategy->manual_close_position("BTCUSDT", first_log.callback());
    });
    // The wait is bounded so that a close which never asks fails the test rather than hanging it.
    // The release and get() must come before FAIL, because a future from std::async blocks in its
    // destructor until its task has ended.
    if (query_arrived.get_future().wait_for(std::chrono::seconds(20)) !=
        std::future_status::ready) {
        release.set_value();
        first.get();
        FAIL() << "the first close never asked for the position";
    }
    const ManualCloseResult second =
        strategy->manual_close_position("BTCUSDT", second_log.callback());
    // The scan's close of the same symbol backs off as well: the close in flight drops it.
    strategy->close_position("BTCUSDT", second_log.callback());
    release.set_value();
    const ManualCloseResult first_result = first.get();

    EXPECT_FALSE(second.ok);
    EXPECT_FALSE(second.exit_price);
    // Two calls were turned away but only one line appears: the manual close warns the user, while
    // close_position backs off silently.
    EXPECT_EQ(second_log.lines(), Lines{"⚠️ BTCUSDT 正在平仓中，请勿重复操作"});
    EXPECT_TRUE(first_result.ok);
    EXPECT_EQ(first_result.exit_price, 100.5);
    EXPECT_EQ(first_log.lines(),
              (Lines{"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
                     "🔒 清理本地持仓状态 BTCUSDT"}));
    // One query, one order and one cancel in all show that neither rejected call reached the
    // exchange. A second market order is what the in-flight mark has to prevent.
    EXPECT_EQ(ex.count("GET", kRiskPath), 1u);
    EXPECT_EQ(ex.count("POST", "/fapi/v1/order"), 1u);
    EXPECT_EQ(ex.count("DELETE", kAlgoPath), 1u);
    EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));

    // Once the first close has finished, the symbol can be closed again.
    strategy->positions.put("BTCUSDT", PositionRecord(Json{{"side", "BUY"}}));
    strategy->close_position("BTCUSDT");
    EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
}

}  // namespace
