#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "strategy/breakout_strategy.h"
#include "support/exchange_calls.h"
#include "support/fake_exchange.h"
#include "support/futures_account.h"
#include "support/strategy_harness.h"
#include "support/strategy_world.h"

namespace {

using Lines = std::vector<std::string>;
using Orders = std::vector<std::string>;

// These two lines open the log of a symbol's first futures opening. They are missing once
// ensure_margin_type has run for the symbol, as in the LeftoverOrders cases.
const char* const kMarginSet = "⚙️ BTCUSDT 已设置为逐仓模式";
const char* const kLeverageSet = "⚙️ BTCUSDT 已设置杠杆为 20X";
const char* const kOrderPath = "/fapi/v1/order";

std::vector<Json> btc_catalogue() {
    return {fake::symbol_entry("BTCUSDT", "0.10000000", "0.00100000")};
}

// The client order id that the last market order of the symbol went out with.
std::string sent_client_id(const fake::FakeExchange& ex, const std::string& path = kOrderPath) {
    // Takes the last POST on the path, so it must be read before another order goes out there.
    // With no order sent, or an order without the parameter, it gives an empty string, which the
    // callers' prefix or non-empty assertions reject.
    const auto orders = ex.requests("POST", path);
    return orders.empty() ? "" : orders.back().param("newClientOrderId").value_or("");
}

// A futures strategy on BTCUSDT over an account that keeps its state, at a mark price.
struct BtcFutures {
    explicit BtcFutures(double mark) { account.set_mark_price("BTCUSDT", mark); }

    // Declared first because the strategy and the account are both built on this exchange: members
    // are initialised in declaration order and destroyed in reverse. The tests also unpack the
    // struct by position as ex, sleeps, strategy, account, log, so adding or moving a field means
    // changing each of those bindings.
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    std::unique_ptr<BreakoutStrategy> strategy =
        fake::strategy_for(ex, "future", btc_catalogue(), sleeps);
    fake::FuturesAccount account{ex};
    fake::LogSink log;
};

// Ways in which an order call's answer is lost although the exchange may have executed it.
struct LostAnswer {
    const char* name;
    fake::Reply reply;
    std::string text;  // as the "应答丢失" line shows it
};

// The prefix belongs to failures reported as an error of the call; the empty 200 is described by a
// bare text without it. The first two entries must stay the dropped connection and the empty
// answer, because the close test picks them by index.
std::vector<LostAnswer> lost_answers(const std::string& prefix, const std::string& path) {
    return {
        {"dropped connection", fake::Reply::dropped(),
         prefix + "网络请求失败（POST " + path + "）: 连接在收到应答前被关闭"},
        {"empty 200", fake::Reply::empty(), "空应答"},
        {"malformed 200", fake::Reply::raw(200, "{\"orderId\":"),
         prefix + "ExchangeRequestError: Invalid Response: {\"orderId\":"},
        {"error page without a code", fake::Reply::raw(502, "<html>Bad Gateway</html>"),
         prefix + "APIError(code=0): Invalid JSON error message from Binance: "
                  "<html>Bad Gateway</html>"},
        {"server error", fake::Reply::error(503, -1001, "Internal error; unable to process."),
         prefix + "APIError(code=-1001): Internal error; unable to process."},
        {"execution status unknown",
         fake::Reply::error(503, -1007,
                            "Timeout waiting for response from backend server. Send status "
                            "unknown; execution status unknown."),
         prefix + "APIError(code=-1007): Timeout waiting for response from backend server. Send "
                  "status unknown; execution status unknown."},
    };
}

// An opening executed on the exchange whose answer never arrived: the order is found by the
// id it was sent with, and the position is recorded and protected once, from the fill.
TEST(OpeningInDoubt, AnExecutedOpeningWhoseAnswerIsLostIsFoundByItsClientId) {
    for (const LostAnswer& c : lost_answers("合约下单失败: ", kOrderPath)) {
        SCOPED_TRACE(c.name);
        // The mark of 100.2 differs from the signal price of 100.0, so the entry price shows
        // whether it came from the fill or from the signal.
        BtcFutures world(100.2);
        auto& [ex, sleeps, strategy, account, log] = world;
        account.lose_answer("POST", kOrderPath, c.reply);

        const Json result =
            strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback());

        const std::string id = sent_client_id(ex);
        ASSERT_TRUE(id.starts_with("brkf-")) << id;
        const auto queries = ex.requests("GET", kOrderPath);
        // One query settles the case. The lost answer carried no usable order id, so the client id
        // chosen before sending is the one handle left for finding the order.
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0].param("origClientOrderId"), id);
        EXPECT_EQ(queries[0].param("symbol"), "BTCUSDT");
        // A single market order proves that the opening was looked up and not sent again, which
        // would have doubled the position. The caller gets the queried order back as if the answer
        // had arrived.
        ASSERT_EQ(account.market_orders().size(), 1u);
        EXPECT_EQ(result, account.market_orders()[0]);
        const std::optional<PositionRecord> record = strategy->positions.copy("BTCUSDT");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->get("entry_price"), Json(100.2));
        EXPECT_EQ(record->get("quantity"), Json(0.5));
        // Ids follow the order of placing, so 1 for the stop and 2 for the target also show that
        // the stop goes out first.
        EXPECT_EQ(record->get("stop_order_id"), Json(1));
        EXPECT_EQ(record->get("tp_order_id"), Json(2));
        EXPECT_FALSE(strategy->in_doubt("BTCUSDT"));
        // The entry is recorded from the fill, but the ratio and the risk are worked out from the
        // signal price: (106 - 100) / (100 - 99) = 6.0 and 0.5 * (100 - 99) = 0.50. From the fill
        // of 100.2 the ratio would be 5.8 / 1.2, about 4.8, and the risk 0.60.
        EXPECT_EQ(log.lines(),
                  (Lines{
                      kMarginSet,
                      kLeverageSet,
                      "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
                      "⚠️ BTCUSDT 开仓市价单应答丢失或无法解析（" + c.text +
                          "），按客户端订单号 " + id + " 查询",
                      "✅ BTCUSDT 已按客户端订单号查到开仓单成交，继续记录并挂保护单",
                      "📊 BTCUSDT 实际成交均价: 100.20000000（信号价: 100.00000000，存在滑点）",
                      "📊 BTCUSDT 止损: 99.00000000, 止盈: 106.00000000",
                      "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
                      "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 99.0（algoId=1）",
                      "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=2）",
                  }));

        // Recorded once: the symbol is held, so a second signal sends nothing.
        log.clear();
        EXPECT_TRUE(strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback())
                        .is_null());
        EXPECT_EQ(log.lines(), Lines{"⚠️ BTCUSDT 已有持仓，跳过"});
        EXPECT_EQ(account.position_amount("BTCUSDT"), 0.5);
        EXPECT_EQ(account.algo_order_summary(),
                  (Orders{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));
    }
}

// The answer lost and the order not on the exchange (-2013, said four times, a second apart),
// or refused outright: a failed opening, with no record and nothing in doubt. A refusal is not
// asked about.
TEST(OpeningInDoubt, AnOpeningTheExchangeNeverTookFails) {
    struct Case {
        const char* name;
        fake::Reply reply;
        std::size_t queries;
        std::string failure;
    };
    const Case cases[] = {
        {"answer lost, no such order", fake::Reply::empty(), 4,
         "❌ BTCUSDT 执行交易失败: 开仓单未成交: 查询合约订单失败: APIError(code=-2013): Order "
         "does not exist."},
        {"refused", fake::Reply::error(400, -2019, "Margin is insufficient."), 0,
         "❌ BTCUSDT 执行交易失败: 合约下单失败: APIError(code=-2019): Margin is insufficient."},
        {"rate limited", fake::Reply::error(429, -1003, "Too many requests."), 0,
         "❌ BTCUSDT 执行交易失败: 合约下单失败: APIError(code=-1003): Too many requests."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtcFutures world(100.0);
        auto& [ex, sleeps, strategy, account, log] = world;
        // Answered without being carried out.
        account.interrupt("POST", kOrderPath, c.reply);

        EXPECT_TRUE(strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback())
                        .is_null());

        EXPECT_EQ(ex.count("GET", kOrderPath), c.queries);
        const std::vector<std::chrono::milliseconds> pauses(c.queries ? c.queries - 1 : 0,
                                                            std::chrono::seconds(1));
        EXPECT_EQ(sleeps.durations(), pauses);
        const std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.failure);
        EXPECT_EQ(lines.size(), c.queries ? 5u : 4u);
        EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
        EXPECT_FALSE(strategy->in_doubt("BTCUSDT"));
        EXPECT_TRUE(account.algo_orders().empty());
    }
}

// The answer lost and the order query failing as well: the symbol is in doubt. It is not
// opened again, and a position read that fails settles nothing; the first good one adopts the
// position that is there, or forgets an opening that left none.
TEST(OpeningInDoubt, AnOpeningNeitherAnswerNorQuerySettlesWaitsForAGoodPositionRead) {
    struct Case {
        const char* name;
        bool executed;
        Lines settled;  // the good sync's first lines
        std::optional<double> amount;
    };
    const Case cases[] = {
        {"executed",
         true,
         {"🔄 BTCUSDT 状态不明的开仓已在服务器上确认有持仓，按服务器持仓接管",
          "🔄 BTCUSDT 从服务器恢复持仓：多 0.5"},
         0.5},
        {"never executed",
         false,
         {"🔄 BTCUSDT 状态不明的开仓在服务器上无持仓，视为未成交"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtcFutures world(100.0);
        auto& [ex, sleeps, strategy, account, log] = world;
        // The strategy sees the same dropped connection in both cases; what differs is whether the
        // account carried the order out. The outcome can therefore come only from what the
        // exchange reports later.
        if (c.executed)
            account.lose_answer("POST", kOrderPath, fake::Reply::dropped());
        else
            account.interrupt("POST", kOrderPath, fake::Reply::dropped());
        account.interrupt("GET", kOrderPath, fake::Reply::error(503, -1001, "Internal error"));

        EXPECT_TRUE(strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback())
                        .is_null());
        // Doubt is kept apart from the position records: the symbol is blocked although it has no
        // record, since neither an entry nor a quantity is known yet.
        EXPECT_TRUE(strategy->in_doubt("BTCUSDT"));
        EXPECT_EQ(strategy->symbols_in_doubt(), std::set<std::string>{"BTCUSDT"});
        EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
        EXPECT_EQ(
            log.lines().back(),
            "⚠️ BTCUSDT 开仓单状态不明（查询订单失败: 查询合约订单失败: "
            "APIError(code=-1001): Internal error），暂停该品种开仓并计入持仓数，"
            "等待持仓同步确认");

        log.clear();
        EXPECT_TRUE(strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback())
                        .is_null());
        EXPECT_EQ(log.lines(), Lines{"⚠️ BTCUSDT 上次开仓结果尚未确认，跳过"});
        // Still the first POST: the repeated signal was turned away before anything reached the
        // exchange.
        EXPECT_EQ(ex.count("POST", kOrderPath), 1u);

        // A failed read must not pass for an empty account. If it did, the executed case would
        // drop its doubt here and leave 0.5 BTC on the exchange with no record and no protective
        // orders.
        account.interrupt("GET", "/fapi/v3/positionRisk",
                          fake::Reply::error(503, -1001, "Internal error"));
        strategy->sync_server_positions(log.callback());
        EXPECT_TRUE(strategy->in_doubt("BTCUSDT"));

        log.clear();
        strategy->sync_server_positions(log.callback());
        EXPECT_FALSE(strategy->in_doubt("BTCUSDT"));
        const Lines lines = log.lines();
        // Guards the iterator arithmetic below, which would run past the end of a shorter log.
        // Only the leading lines are compared, because adopting a position is followed by further
        // work on its protective orders.
        ASSERT_GE(lines.size(), c.settled.size());
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + c.settled.size()), c.settled);
        EXPECT_EQ(strategy->positions.contains("BTCUSDT"), c.executed);
        EXPECT_EQ(account.position_amount("BTCUSDT"), c.amount);
        // The opening stopped before any protection was placed, so the two orders in the executed
        // case come from the sync that adopted the position.
        EXPECT_EQ(account.algo_orders().size(), c.executed ? 2u : 0u);
        EXPECT_EQ(ex.count("POST", kOrderPath), 1u);
    }
}

// Spot holds no position to read: an opening in doubt is settled by asking for the buy again
// at the next sync, and a buy found filled is recorded and gets its OCO.
TEST(OpeningInDoubt, ASpotBuyInDoubtIsAskedForAgainAndRecordedOnceFound) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(
        ex, "spot", {fake::symbol_entry("ETHUSDT", "0.01000000", "0.00010000")}, sleeps);
    ex.on("POST", "/api/v3/order", fake::Reply::dropped());
    const Json filled = {{"symbol", "ETHUSDT"},
                         {"orderId", 31},
                         {"clientOrderId", "x"},
                         {"status", "FILLED"},
                         {"origQty", "0.02500000"},
                         {"executedQty", "0.02500000"},
                         {"cummulativeQuoteQty", "50.25"},
                         {"type", "MARKET"},
                         {"side", "BUY"}};
    // Later, "does not exist" for a moment, as a read that lags behind says it: asked again.
    ex.on_sequence(
        "GET", "/api/v3/order",
        {fake::Reply::dropped(), fake::Reply::error(503, -1001, "Internal error"),
         fake::Reply::error(400, -2013, "Order does not exist."), fake::Reply::json(filled)});
    ex.on("POST", "/api/v3/orderList/oco", fake::Reply::json(Json{{"orderListId", 77}}));
    fake::LogSink log;

    EXPECT_TRUE(strategy->execute_order("ETHUSDT", "BUY", 2000.0, 1980.0, 2120.0, log.callback())
                    .is_null());
    EXPECT_TRUE(strategy->in_doubt("ETHUSDT"));
    const std::string id = sent_client_id(ex, "/api/v3/order");
    ASSERT_TRUE(id.starts_with("brks-")) << id;

    log.clear();
    strategy->sync_server_positions(log.callback());
    EXPECT_TRUE(strategy->in_doubt("ETHUSDT"));
    EXPECT_EQ(log.lines(), (Lines{"⚠️ ETHUSDT 开仓单状态仍不明（查询订单失败: "
                                  "查询现货订单失败: "
                                  "APIError(code=-1001): Internal error），继续暂停该品种开仓"}));

    log.clear();
    strategy->sync_server_positions(log.callback());
    EXPECT_FALSE(strategy->in_doubt("ETHUSDT"));
    for (const auto& query : ex.requests("GET", "/api/v3/order"))
        EXPECT_EQ(query.param("origClientOrderId"), id);
    EXPECT_EQ(ex.count("POST", "/api/v3/order"), 1u);
    const std::optional<PositionRecord> record = strategy->positions.copy("ETHUSDT");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->get("quantity"), Json(0.025));
    EXPECT_EQ(record->get("order"), filled);
    EXPECT_EQ(record->get("oco_order_list_id"), Json(77));
    EXPECT_EQ(log.lines(), (Lines{"🔄 ETHUSDT 状态不明的开仓单已查到成交，补记持仓并挂保护单",
                                  "📊 ETHUSDT 止损: 1980.00000000, 止盈: 2120.00000000",
                                  "📊 ETHUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
                                  "🛡️ ETHUSDT 服务器OCO止盈止损单已挂"}));
}

}  // namespace

namespace {

// A futures position of 0.5 BTC held at 100 with its stop #1 and target #2, and its record.
void hold_btc(fake::FuturesAccount& account, BreakoutStrategy& strategy, double mark) {
    // The state is written straight into the account and the record, with no order sent by the
    // strategy. The caller chooses the mark, which can differ from the entry of 100 so that an
    // exit price taken from the entry would be noticed.
    account.set_mark_price("BTCUSDT", mark);
    account.set_position("BTCUSDT", 0.5, 100.0);
    account.add_algo_order(Json{{"algoId", 1},
                                {"symbol", "BTCUSDT"},
                                {"orderType", "STOP_MARKET"},
                                {"side", "SELL"},
                                {"triggerPrice", "99"},
                                {"closePosition", true},
                                {"algoStatus", "NEW"}});
    account.add_algo_order(Json{{"algoId", 2},
                                {"symbol", "BTCUSDT"},
                                {"orderType", "TAKE_PROFIT_MARKET"},
                                {"side", "SELL"},
                                {"triggerPrice", "106"},
                                {"closePosition", true},
                                {"algoStatus", "NEW"}});
    // The two ids must equal the algoIds added above, since they link the record to its orders.
    // New orders on this account are numbered on from them, starting at 3.
    strategy.positions.put("BTCUSDT", PositionRecord(Json{{"symbol", "BTCUSDT"},
                                                          {"side", "BUY"},
                                                          {"entry_price", 100.0},
                                                          {"quantity", 0.5},
                                                          {"stop_order_id", 1},
                                                          {"tp_order_id", 2}}));
}

// Right after an answer was lost, "does not exist" may only mean that the exchange has not
// taken the order in yet: it is asked for again, a second apart, and an opening or a close
// that shows up filled is recorded as one.
TEST(OrderInDoubt, DoesNotExistRightAfterALostAnswerIsAskedAgain) {
    for (const bool opening : {true, false}) {
        SCOPED_TRACE(opening ? "opening" : "close");
        BtcFutures world(100.0);
        auto& [ex, sleeps, strategy, account, log] = world;
        if (!opening)
            hold_btc(account, *strategy, 101.5);
        account.lose_answer("POST", kOrderPath, fake::Reply::dropped());
        account.interrupt("GET", kOrderPath,
                          fake::Reply::error(400, -2013, "Order does not exist."), 2);

        if (opening) {
            EXPECT_TRUE(
                strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback())
                    .is_object());
            EXPECT_EQ(strategy->positions.copy("BTCUSDT")->get("stop_order_id"), Json(1));
            EXPECT_EQ(sleeps.durations(), (std::vector<std::chrono::milliseconds>{
                                              std::chrono::seconds(1), std::chrono::seconds(1),
                                              std::chrono::milliseconds(400)}));
        } else {
            const ManualCloseResult closed =
                strategy->manual_close_position("BTCUSDT", log.callback());
            EXPECT_TRUE(closed.ok);
            EXPECT_EQ(closed.exit_price, 101.5);
            EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
            EXPECT_EQ(sleeps.durations(), (std::vector<std::chrono::milliseconds>{
                                              std::chrono::seconds(1), std::chrono::seconds(1)}));
        }
        EXPECT_EQ(ex.count("GET", kOrderPath), 3u);
        EXPECT_EQ(ex.count("POST", kOrderPath), 1u);
        EXPECT_EQ(account.position_amount("BTCUSDT"), opening ? 0.5 : 0.0);
        EXPECT_FALSE(strategy->in_doubt("BTCUSDT"));
    }
}

// A market close can end unfilled or filled in part (a fast market, the price protection) or
// be answered before it fills. None of that is a close: the record and both protective orders
// stay, and what did fill goes with the record. The next close takes the rest, and its exit
// price is the quantity-weighted price of all the closing fills; one that may still fill is
// asked for before another close goes out beside it.
TEST(CloseNotFilled, ACloseThatDidNotFillInWholeIsNoClose) {
    struct Case {
        const char* name;
        std::function<void(fake::FuturesAccount&)> answer;
        std::string detail;  // of the failure line
        Json closed_quantity;
        Json closed_value;
        bool resting;  // the order may still fill
        double left;   // on the exchange after the first close
    };
    const Case cases[] = {
        {"expired unfilled", [](fake::FuturesAccount& a) { a.expire_next_market_order(); },
         "status=EXPIRED, executedQty=0.0", Json(), Json(), false, 0.5},
        {"expired in part", [](fake::FuturesAccount& a) { a.expire_next_market_order(0.3); },
         "status=EXPIRED, executedQty=0.3", 0.3, 0.3 * 101.5, false, 0.2},
        {"answered NEW", [](fake::FuturesAccount& a) { a.rest_next_market_order(); },
         "status=NEW, executedQty=0.0", Json(), Json(), true, 0.5},
    };
    const Orders protection = {"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtcFutures world(100.0);
        auto& [ex, sleeps, strategy, account, log] = world;
        hold_btc(account, *strategy, 101.5);
        c.answer(account);

        const ManualCloseResult first = strategy->manual_close_position("BTCUSDT", log.callback());

        EXPECT_FALSE(first.ok);
        EXPECT_FALSE(first.exit_price);
        EXPECT_EQ(log.lines(), Lines{"❌ BTCUSDT 手动平仓失败: 平仓单未全部成交（" + c.detail +
                                     "，平仓数量 0.5），持仓仍在，本地记录和保护单保留"});
        EXPECT_EQ(account.position_amount("BTCUSDT"), c.left);
        EXPECT_EQ(account.algo_order_summary(), protection);
        const std::optional<PositionRecord> kept = strategy->positions.copy("BTCUSDT");
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->get("closed_quantity"), c.closed_quantity);
        EXPECT_EQ(kept->get("closed_value"), c.closed_value);
        EXPECT_EQ(kept->get("close_status"), Json("MANUAL_CLOSE"));
        EXPECT_EQ(kept->text("close_client_order_id"), c.resting ? sent_client_id(ex) : "");
        // A close answered NEW is asked for once by its id before it is given up.
        EXPECT_EQ(ex.count("GET", kOrderPath), c.resting ? 1u : 0u);

        account.set_mark_price("BTCUSDT", 102.0);
        log.clear();
        if (c.resting) {
            // While it may still fill, no second close goes out beside it.
            EXPECT_FALSE(strategy->manual_close_position("BTCUSDT", log.callback()).ok);
            EXPECT_EQ(log.lines(),
                      Lines{"❌ BTCUSDT 手动平仓失败: 上一笔平仓单（客户端订单号 " +
                            kept->text("close_client_order_id") +
                            "）尚未结束（status=NEW, executedQty=0.0），暂不再次平仓"});
            EXPECT_EQ(ex.count("POST", kOrderPath), 1u);
            account.fill_resting_orders();
            log.clear();
        }
        const ManualCloseResult second = strategy->manual_close_position("BTCUSDT", log.callback());

        EXPECT_TRUE(second.ok);
        EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
        EXPECT_TRUE(account.algo_orders().empty());
        EXPECT_EQ(account.position_amount("BTCUSDT"), 0.0);
        if (c.resting) {
            // The order that rested closed it: the position is gone, and its fill is the trade.
            EXPECT_EQ(ex.count("POST", kOrderPath), 1u);
            ASSERT_TRUE(second.learnt);
            EXPECT_TRUE(second.learnt->own_close);
            EXPECT_EQ(second.learnt->status, "MANUAL_CLOSE");
            EXPECT_EQ(second.learnt->price, 102.0);
            EXPECT_EQ(second.learnt->record.get("quantity"), Json(0.5));
            EXPECT_FALSE(second.learnt->record.has("close_client_order_id"));
        } else {
            EXPECT_EQ(ex.count("POST", kOrderPath), 2u);
            EXPECT_FALSE(second.learnt);
            const double part = c.closed_quantity.is_null() ? 0.0 : 0.3;
            ASSERT_TRUE(second.exit_price);
            EXPECT_DOUBLE_EQ(*second.exit_price, (part * 101.5 + (0.5 - part) * 102.0) / 0.5);
            EXPECT_EQ(second.traded_quantity, part > 0 ? std::optional<double>(0.5) : std::nullopt);
        }
    }
}

// A manual close of a position that the exchange has already closed learns how it ended, as
// the sync does: the trade of the stop or target that fired, at its fills; nothing for a
// position closed some other way; and, while that cannot be read, a close kept to be learnt.
TEST(ManualCloseOfAGonePosition, LearnsWhichOrderClosedIt) {
    struct Case {
        const char* name;
        std::function<void(fake::FuturesAccount&)> arrange;
        std::optional<std::string> status;  // of the learnt trade
        double price;
        bool learning;
        Lines after;  // the lines after the clean-up
    };
    const Case cases[] = {
        {"its stop fired",
         [](fake::FuturesAccount& a) { a.trigger_algo_order(1, 98.9); },
         "STOP_LOSS",
         98.9,
         false,
         {}},
        {"its take profit fired",
         [](fake::FuturesAccount& a) { a.trigger_algo_order(2, 106.1); },
         "TAKE_PROFIT",
         106.1,
         false,
         {}},
        {"closed by hand on the site",
         [](fake::FuturesAccount& a) { a.close_position_elsewhere("BTCUSDT", 100.4); },
         std::nullopt,
         0.0,
         false,
         {"ℹ️ BTCUSDT 已查明不是本程序的订单平仓，不记录交易"}},
        {"its stop fired, its query failing",
         [](fake::FuturesAccount& a) {
             a.trigger_algo_order(1, 98.9);
             a.interrupt("GET", "/fapi/v1/algoOrder",
                         fake::Reply::error(503, -1001, "Internal error"));
         },
         std::nullopt,
         0.0,
         true,
         {"⚠️ BTCUSDT "
          "暂时无法确认平仓方式，该品种暂不开仓，每轮重新查询（最多24小时）: "
          "查询Algo保护单失败: APIError(code=-1001): Internal error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtcFutures world(100.0);
        auto& [ex, sleeps, strategy, account, log] = world;
        hold_btc(account, *strategy, 100.0);
        account.set_fill_time(epoch_millis(fake::fixed_time() - std::chrono::minutes(7)));
        c.arrange(account);

        const ManualCloseResult result = strategy->manual_close_position("BTCUSDT", log.callback());

        EXPECT_TRUE(result.ok);
        EXPECT_FALSE(result.exit_price);
        EXPECT_EQ(ex.count("POST", kOrderPath), 0u);
        EXPECT_FALSE(strategy->positions.contains("BTCUSDT"));
        EXPECT_TRUE(account.algo_orders().empty());
        Lines expected = {"⚠️ BTCUSDT 服务器上已无持仓，直接清理本地状态",
                          "🔒 清理本地持仓状态 BTCUSDT"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(result.learning, c.learning);
        EXPECT_EQ(result.not_ours, !c.status && !c.learning);
        EXPECT_EQ(strategy->close_to_learn("BTCUSDT"), c.learning);
        ASSERT_EQ(result.learnt.has_value(), c.status.has_value());
        if (c.status) {
            EXPECT_EQ(result.learnt->status, *c.status);
            EXPECT_TRUE(result.learnt->closed);
            EXPECT_FALSE(result.learnt->own_close);
            EXPECT_EQ(result.learnt->price, c.price);
            EXPECT_DOUBLE_EQ(result.learnt->realized_pnl.value_or(0), (c.price - 100.0) * 0.5);
            EXPECT_EQ(result.learnt->filled_at, fake::fixed_time() - std::chrono::minutes(7));
            EXPECT_EQ(result.learnt->record.get("entry_price"), Json(100.0));
        }
        EXPECT_TRUE(strategy->take_protection_hits().empty());
    }
}

// A close whose answer is empty or lost is a close only when the order is found filled by its
// id or the position is gone; otherwise it failed, and the record and both orders stay. Gone,
// the order that closed it decides, as the sync learns it: the close itself, asked for again
// when its query failed, or the stop that fired meanwhile; no mark price stands in for it.
TEST(CloseInDoubt, ACloseWithoutAReadableAnswerIsNoCloseUnlessTheExchangeSaysSo) {
    struct Case {
        const char* name;
        fake::Reply reply;
        bool executed;
        // Instead of the close reaching the exchange: the position went some other way.
        std::function<void(fake::FuturesAccount&)> meanwhile;
        bool query_fails;
        fake::CloseOutcome result;
        std::optional<std::string> learnt;  // the status of the trade learnt
        Lines after_lost;                   // the lines after the "应答丢失" line
    };
    const std::string kept =
        "❌ BTCUSDT 手动平仓失败: 平仓单未确认成交（查询合约订单失败: APIError(code=-2013): "
        "Order does not exist.），持仓仍在或无法确认，本地记录和保护单保留";
    const Lines closed = {"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
                          "🔒 清理本地持仓状态 BTCUSDT"};
    const Lines gone = {
        "ℹ️ BTCUSDT "
        "平仓单未查到成交，但服务器上已无该持仓，按已平仓处理",
        "🔒 清理本地持仓状态 BTCUSDT"};
    const Case cases[] = {
        {"empty 200, not executed",
         fake::Reply::empty(),
         false,
         {},
         false,
         {false, {}},
         {},
         {kept}},
        {"dropped, not executed, query failing",
         fake::Reply::dropped(),
         false,
         {},
         true,
         {false, {}},
         {},
         {"❌ BTCUSDT 手动平仓失败: 平仓单未确认成交（查询合约订单失败: APIError(code=-1001): "
          "Internal error），持仓仍在或无法确认，本地记录和保护单保留"}},
        {"empty 200, executed", fake::Reply::empty(), true, {}, false, {true, 101.5}, {}, closed},
        {"empty 200, the position closed by hand meanwhile",
         fake::Reply::empty(),
         false,
         [](fake::FuturesAccount& a) { a.remove_position("BTCUSDT"); },
         false,
         {true, {}},
         {},
         {gone[0], gone[1],
          "ℹ️ BTCUSDT 已查明不是本程序的订单平仓，不记录交易"}},
        {"dropped, query failing, its stop fired meanwhile",
         fake::Reply::dropped(),
         false,
         [](fake::FuturesAccount& a) { a.trigger_algo_order(1, 98.9); },
         true,
         {true, {}},
         "STOP_LOSS",
         gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtcFutures world(100.0);
        auto& [ex, sleeps, strategy, account, log] = world;
        hold_btc(account, *strategy, 101.5);
        if (c.executed) {
            account.lose_answer("POST", kOrderPath, c.reply);
        } else if (c.meanwhile) {
            ex.on("POST", kOrderPath, [&](const fake::RecordedRequest&) {
                c.meanwhile(account);
                return c.reply;
            });
        } else {
            account.interrupt("POST", kOrderPath, c.reply);
        }
        if (c.query_fails)
            account.interrupt("GET", kOrderPath, fake::Reply::error(503, -1001, "Internal error"));

        const ManualCloseResult result = strategy->manual_close_position("BTCUSDT", log.callback());

        EXPECT_EQ(result.ok, c.result.ok);
        EXPECT_EQ(result.exit_price, c.result.exit_price);
        ASSERT_EQ(result.learnt.has_value(), c.learnt.has_value());
        if (c.learnt) {
            EXPECT_EQ(result.learnt->status, *c.learnt);
            EXPECT_EQ(result.learnt->price, 98.9);
        }
        const std::string id = sent_client_id(ex);
        ASSERT_FALSE(id.empty());
        for (const auto& query : ex.requests("GET", kOrderPath))
            EXPECT_EQ(query.param("origClientOrderId"), id);
        Lines expected = {"⚠️ BTCUSDT 平仓市价单应答丢失或无法解析（" +
                          lost_answers("合约下单失败: ", kOrderPath)[c.reply.drop ? 0 : 1].text +
                          "），按客户端订单号 " + id + " 查询"};
        expected.insert(expected.end(), c.after_lost.begin(), c.after_lost.end());
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(strategy->positions.contains("BTCUSDT"), !c.result.ok);
        if (!c.result.ok) {
            EXPECT_EQ(account.position_amount("BTCUSDT"), 0.5);
            EXPECT_EQ(account.algo_order_summary(),
                      (Orders{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));
            // A close whose query failed may still fill: it goes with the record.
            EXPECT_EQ(strategy->positions.copy("BTCUSDT")->text("close_client_order_id"),
                      c.query_fails ? id : "");
            // Asked for at the next close, the exchange knows no such order: it was never
            // placed, and that close goes out.
            log.clear();
            const ManualCloseResult next =
                strategy->manual_close_position("BTCUSDT", log.callback());
            EXPECT_TRUE(next.ok);
            EXPECT_EQ(next.exit_price, 101.5);
            EXPECT_EQ(log.lines(), closed);
        } else {
            EXPECT_TRUE(account.algo_orders().empty());
        }
    }
}

// The exit price of a manual close is its own order's fill: the RESULT answer's avgPrice, else
// the order's record asked for by its id; the mark price only when neither gives one.
TEST(CloseInDoubt, TheExitPriceIsTheClosingOrdersFill) {
    struct Case {
        const char* name;
        Json answer;
        std::optional<fake::Reply> query;  // none: not asked
        double exit_price;
    };
    const Json ack = {{"orderId", 8},       {"symbol", "BTCUSDT"}, {"status", "NEW"},
                      {"avgPrice", "0.00"}, {"executedQty", "0"},  {"clientOrderId", "c"}};
    const Case cases[] = {
        {"RESULT answer",
         {{"orderId", 8}, {"status", "FILLED"}, {"avgPrice", "100.7"}},
         std::nullopt,
         100.7},
        {"answer without the fill: the order's record", ack,
         fake::Reply::json(Json{
             {"orderId", 8}, {"status", "FILLED"}, {"avgPrice", "100.6"}, {"executedQty", "0.5"}}),
         100.6},
        {"filled without its price, none to read: the mark price",
         {{"orderId", 8}, {"status", "FILLED"}, {"avgPrice", "0.00"}, {"executedQty", "0.5"}},
         fake::Reply::error(503, -1001, "Internal error"),
         100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", btc_catalogue(), sleeps);
        ex.on("GET", "/fapi/v3/positionRisk",
              fake::Reply::json(Json::array(
                  {{{"symbol", "BTCUSDT"}, {"positionAmt", "0.5"}, {"markPrice", "100.0"}}})));
        ex.on("POST", kOrderPath, fake::Reply::json(c.answer));
        if (c.query)
            ex.on("GET", kOrderPath, *c.query);
        ex.on("DELETE", "/fapi/v1/algoOrder", fake::Reply::json(Json::object()));
        strategy->positions.put("BTCUSDT", PositionRecord(Json{{"side", "BUY"}}));
        fake::LogSink log;

        const ManualCloseResult result = strategy->manual_close_position("BTCUSDT", log.callback());

        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.exit_price, c.exit_price);
        const auto orders = ex.requests("POST", kOrderPath);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0].param("newOrderRespType"), "RESULT");
        const auto queries = ex.requests("GET", kOrderPath);
        ASSERT_EQ(queries.size(), c.query ? 1u : 0u);
        if (c.query) {
            EXPECT_EQ(queries[0].param("origClientOrderId"), orders[0].param("newClientOrderId"));
        }
        EXPECT_EQ(log.lines(),
                  (Lines{"🖐️ BTCUSDT 手动市价平仓，方向: SELL，数量: 0.5",
                         "🔒 清理本地持仓状态 BTCUSDT"}));
    }
}

// A spot sell whose answer was lost is a close once the order is found filled; its exit price
// is the order's quote amount over its quantity. Not found, it failed and the OCO is put back.
TEST(CloseInDoubt, ASpotSellWhoseAnswerIsLostIsSettledByTheOrderQuery) {
    struct Case {
        const char* name;
        fake::Reply query;
        fake::CloseOutcome result;
        std::size_t queries;  // "does not exist" is asked again three times, a second apart
        std::size_t oco_placed;
    };
    const Case cases[] = {
        {"found filled",
         fake::Reply::json(Json{{"symbol", "ETHUSDT"},
                                {"status", "FILLED"},
                                {"executedQty", "0.02500000"},
                                {"cummulativeQuoteQty", "50.50000000"}}),
         {true, 2020.0},
         1,
         0},
        {"no such order",
         fake::Reply::error(400, -2013, "Order does not exist."),
         {false, {}},
         4,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(
            ex, "spot", {fake::symbol_entry("ETHUSDT", "0.01000000", "0.00010000")}, sleeps);
        ex.on("DELETE", "/api/v3/orderList", fake::Reply::json(Json::object()));
        ex.on("POST", "/api/v3/order", fake::Reply::dropped());
        ex.on("GET", "/api/v3/order", c.query);
        ex.on("POST", "/api/v3/orderList/oco", fake::Reply::json(Json{{"orderListId", 8}}));
        strategy->positions.put("ETHUSDT", PositionRecord(Json{{"side", "BUY"},
                                                               {"quantity", 0.025},
                                                               {"stop_loss", 1980.0},
                                                               {"take_profit", 2120.0},
                                                               {"oco_order_list_id", 7}}));
        fake::LogSink log;

        const ManualCloseResult result = strategy->manual_close_position("ETHUSDT", log.callback());

        EXPECT_EQ(result.ok, c.result.ok);
        EXPECT_EQ(result.exit_price, c.result.exit_price);
        const auto sells = ex.requests("POST", "/api/v3/order");
        ASSERT_EQ(sells.size(), 1u);
        const auto queries = ex.requests("GET", "/api/v3/order");
        ASSERT_EQ(queries.size(), c.queries);
        for (const auto& query : queries)
            EXPECT_EQ(query.param("origClientOrderId"), sells[0].param("newClientOrderId"));
        EXPECT_EQ(strategy->positions.contains("ETHUSDT"), !c.result.ok);
        EXPECT_EQ(ex.count("POST", "/api/v3/orderList/oco"), c.oco_placed);
    }
}

// An opening never stands beside an old protective order: the closePosition orders left on
// the flat symbol (here a take-profit hidden from the sync's clean-up) are cancelled before the
// market order, and the new position gets its own two orders at its own prices. When the read
// or a cancel fails, the symbol is not opened.
TEST(LeftoverOrders, AnOpeningFirstCancelsTheClosePositionOrdersLeftOnItsSymbol) {
    struct Case {
        const char* name;
        std::string refused;  // the call refused once, as "METHOD path"; empty for none
        Lines lines;
        Orders orders;
    };
    const Case cases[] = {
        {"the leftover cancelled",
         "",
         {"🧹 BTCUSDT 开仓前已撤销残留的平仓条件单: "
          "algoId=2（orderType=TAKE_PROFIT_MARKET）",
          "🟢 做多 BTCUSDT @ 110.00000000，数量: 0.455",
          "📊 BTCUSDT 止损: 108.90000000, 止盈: 116.60000000",
          "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
          "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 108.9（algoId=3）",
          "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 116.6（algoId=4）"},
         {"STOP_MARKET SELL @ 108.9 #3", "TAKE_PROFIT_MARKET SELL @ 116.6 #4"}},
        {"the read failing",
         "GET /fapi/v1/openAlgoOrders",
         {"⚠️ BTCUSDT 开仓前查询残留条件单失败，本轮不开仓: "
          "获取Algo保护单失败: "
          "APIError(code=-1001): Internal error"},
         {"TAKE_PROFIT_MARKET SELL @ 106 #2"}},
        {"the cancel failing",
         "DELETE /fapi/v1/algoOrder",
         {"⚠️ BTCUSDT 开仓前撤销残留条件单失败 algoId=2，本轮不开仓: "
          "撤销Algo保护单失败: "
          "APIError(code=-1001): Internal error"},
         {"TAKE_PROFIT_MARKET SELL @ 106 #2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BtcFutures world(100.0);
        auto& [ex, sleeps, strategy, account, log] = world;
        account.refuse_duplicate_close_position_orders();
        hold_btc(account, *strategy, 100.0);
        ASSERT_TRUE(strategy->margin_configured_symbols().empty());
        strategy->ensure_margin_type("BTCUSDT");

        // Closed elsewhere: its stop gone, its take-profit hidden from both of the sync's reads.
        account.remove_position("BTCUSDT");
        account.remove_algo_order(1);
        account.hide_algo_order(2, 2);
        strategy->sync_server_positions();
        ASSERT_FALSE(strategy->positions.contains("BTCUSDT"));
        ASSERT_EQ(account.algo_order_summary(), Orders{"TAKE_PROFIT_MARKET SELL @ 106 #2"});

        account.set_mark_price("BTCUSDT", 110.0);
        if (const std::size_t blank = c.refused.find(' '); blank != std::string::npos) {
            account.interrupt(c.refused.substr(0, blank), c.refused.substr(blank + 1),
                              fake::Reply::error(503, -1001, "Internal error"));
        }
        ex.clear_requests();
        const Json opened =
            strategy->execute_order("BTCUSDT", "BUY", 110.0, 108.9, 116.6, log.callback());

        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(account.algo_order_summary(), c.orders);
        const bool opens = c.orders.size() == 2;
        EXPECT_EQ(opened.is_null(), !opens);
        EXPECT_EQ(ex.count("POST", kOrderPath), opens ? 1u : 0u);
        EXPECT_EQ(account.position_amount("BTCUSDT").value_or(0), opens ? 0.455 : 0.0);
        if (opens) {
            const std::vector<std::string> calls = fake::calls(ex);
            ASSERT_GE(calls.size(), 4u);
            EXPECT_EQ(calls[0], "GET /fapi/v3/positionRisk BTCUSDT");
            EXPECT_EQ(calls[1], "GET /fapi/v1/openAlgoOrders BTCUSDT");
            EXPECT_EQ(calls[2], "DELETE /fapi/v1/algoOrder #2");
            EXPECT_EQ(calls[3], "POST /fapi/v1/order BTCUSDT");
        }
    }
}

}  // namespace
