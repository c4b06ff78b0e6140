/*
 * Takes one BTCUSDT long through its whole life against a fake futures exchange whose account
 * keeps positions and conditional orders between calls. Two strategy objects use that exchange in
 * turn: the first opens and trails the position, the second starts with no records and rebuilds
 * them from exchange reads. The phases can't be reordered, because order ids count up from 1 and
 * each phase expects the orders left by the one before. Checks compare the log, the strategy's
 * records and the account's own state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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

using fake::calls;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;
using Orders = std::vector<std::string>;

// Open, trail, restart, and lose the position to its stop: the records follow the exchange
// through the public operations alone, and no conditional order is left behind.
TEST(Engine, OpenTrailRestartAndVanishAgainstAStatefulExchange) {
    fake::FakeExchange ex;
    fake::FuturesAccount account(ex);
    const std::vector<Json> symbols = {fake::symbol_entry("BTCUSDT", "0.01000000", "0.00100000")};
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", symbols, sleeps);
    // The expected text goes through local-time formatting of the fixed time, as the records do,
    // so the comparison holds in whatever time zone the test runs.
    const std::string now = format_local_time(fake::fixed_time(), "%Y-%m-%d %H:%M:%S");

    // Open a long; its stop and take profit rest on the exchange.
    account.set_mark_price("BTCUSDT", 100.0);
    fake::LogSink log;
    // The size is the 0.50 USDT at risk divided by the stop distance: 0.5 / (100 - 99) = 0.5. The
    // target is 6 away and the stop 1 away, which fits the 1:6.0 in the log.
    const Json answer =
        strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0, log.callback());
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(
        log.lines(),
        (Lines{"⚙️ BTCUSDT 已设置为逐仓模式", "⚙️ BTCUSDT 已设置杠杆为 20X",
               "🟢 做多 BTCUSDT @ 100.00000000，数量: 0.5",
               "📊 BTCUSDT 止损: 99.00000000, 止盈: 106.00000000",
               "📊 BTCUSDT 盈亏比: 1:6.0, 风险敞口: 0.50 USDT",
               "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 99.0（algoId=1）",
               "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=2）"}));
    EXPECT_EQ(account.position_amount("BTCUSDT"), 0.5);
    EXPECT_EQ(account.algo_order_summary(),
              (Orders{"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 106 #2"}));

    // The price climbs through break-even and two trailing steps.
    struct Step {
        double price;
        int stage;
        double stop;
        Json stop_order_id;
        Lines lines;
        Orders orders;
    };
    // With the entry at 100 and both ratios 0.10, a gain of 10% moves the stop to the entry. At
    // 125 the gain is one full step past break-even, so stage 2 locks 10% at 110; at 135 it is two
    // full steps past, so stage 3 locks 20% at 120. The log numbers the steps after break-even,
    // one less than the stored stage.
    const Step steps[] = {
        {110,
         1,
         100.0,
         3,
         {"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
          "✅ BTCUSDT 移动止损重新挂单成功 @ 100.0（algoId=3）",
          "🛡️ BTCUSDT 浮盈10.00%，触发保本，止损移动到 "
          "100.00000000（锁定约0.0%利润），成功"},
         {"TAKE_PROFIT_MARKET SELL @ 106 #2", "STOP_MARKET SELL @ 100 #3"}},
        {125,
         2,
         110.0,
         4,
         {"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=3",
          "✅ BTCUSDT 移动止损重新挂单成功 @ 110.0（algoId=4）",
          "🛡️ BTCUSDT 浮盈25.00%，触发移动止损第1档，止损移动到 "
          "110.00000000（锁定约10.0%利润），"
          "成功"},
         {"TAKE_PROFIT_MARKET SELL @ 106 #2", "STOP_MARKET SELL @ 110 #4"}},
        {135,
         3,
         120.0,
         5,
         {"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=4",
          "✅ BTCUSDT 移动止损重新挂单成功 @ 120.0（algoId=5）",
          "🛡️ BTCUSDT 浮盈35.00%，触发移动止损第2档，止损移动到 "
          "120.00000000（锁定约20.0%利润），"
          "成功"},
         {"TAKE_PROFIT_MARKET SELL @ 106 #2", "STOP_MARKET SELL @ 120 #5"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.price);
        // The take profit at 106 keeps resting although the mark passes it: setting the mark price
        // doesn't fire it, and the test fires orders itself through trigger_algo_order.
        account.set_mark_price("BTCUSDT", step.price);
        log.clear();
        strategy->update_trailing_stop("BTCUSDT", step.price, 0.10, 0.10, log.callback());

        EXPECT_EQ(log.lines(), step.lines);
        // Each move cancels the old stop and then places the new one under a fresh id, so the new
        // stop is listed behind the untouched take profit.
        EXPECT_EQ(account.algo_order_summary(), step.orders);
        const PositionRecord record = *strategy->positions.copy("BTCUSDT");
        EXPECT_EQ(record.get("trailing_stage"), Json(step.stage));
        EXPECT_EQ(record.get("stop_loss"), Json(step.stop));
        EXPECT_EQ(record.get("stop_order_id"), step.stop_order_id);
        EXPECT_EQ(record.get("tp_order_id"), Json(2));
    }
    EXPECT_EQ(sleeps.durations(),
              (std::vector<milliseconds>{milliseconds(400), milliseconds(300), milliseconds(300),
                                         milliseconds(300)}));

    // A restart: a new strategy object knows nothing until it reads the exchange.
    fake::SleepLog restarted_sleeps;
    auto restarted = fake::strategy_for(ex, "future", symbols, restarted_sleeps);
    log.clear();
    restarted->sync_server_positions(log.callback());

    EXPECT_EQ(log.lines(), (Lines{"🔄 BTCUSDT 从服务器恢复持仓：多 0.5"}));
    // The rebuilt record takes its stop of 120 from resting order 5, but its trailing stage starts
    // again at 0 although the first strategy had reached 3.
    EXPECT_EQ(restarted->positions.copy("BTCUSDT")->fields().dump(),
              (Json{{"symbol", "BTCUSDT"},
                    {"side", "BUY"},
                    {"quantity", 0.5},
                    {"entry_price", 100.0},
                    {"server_position_amt", 0.5},
                    {"server_position_side", "BOTH"},
                    {"margin_type", nullptr},
                    {"isolated", nullptr},
                    {"update_time", now},
                    {"trailing_stage", 0},
                    {"stop_order_id", 5},
                    {"stop_loss", 120.0},
                    {"tp_order_id", 2},
                    {"take_profit", 106.0},
                    {"server_protection_synced", true},
                    {"last_protection_sync", now}})
                  .dump());
    EXPECT_EQ(calls(ex), (std::vector<std::string>{"GET /fapi/v3/positionRisk",
                                                   "GET /fapi/v1/openAlgoOrders"}));

    // The stop fires on the exchange: the position goes, the take profit stays behind, and the
    // sync learns from the exchange that the stop closed it, at its fill's price. The adopted
    // record has no entry time, so the fills are asked for without a start.
    const PositionRecord before_the_stop = *restarted->positions.copy("BTCUSDT");
    account.trigger_algo_order(5, 119.9);
    ex.clear_requests();
    log.clear();
    restarted->sync_server_positions(log.callback());

    EXPECT_EQ(log.lines(), (Lines{"🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除",
                                  "🧹 BTCUSDT 已清理平仓后残留的条件单: "
                                  "algoId=2（orderType=TAKE_PROFIT_MARKET）"}));
    EXPECT_EQ(restarted->positions.size(), 0u);
    EXPECT_TRUE(account.algo_orders().empty());
    EXPECT_EQ(calls(ex), (std::vector<std::string>{
                             "GET /fapi/v3/positionRisk", "GET /fapi/v1/openAlgoOrders BTCUSDT",
                             "DELETE /fapi/v1/algoOrder #2", "GET /fapi/v1/algoOrder #5",
                             "GET /fapi/v1/userTrades BTCUSDT", "GET /fapi/v1/openAlgoOrders"}));
    EXPECT_EQ(ex.requests("GET", "/fapi/v1/userTrades")[0].param("startTime"), std::nullopt);
    EXPECT_TRUE(restarted_sleeps.durations().empty());
    const std::vector<ProtectionHit> hits = restarted->take_protection_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].symbol, "BTCUSDT");
    EXPECT_EQ(hits[0].status, "STOP_LOSS");
    EXPECT_TRUE(hits[0].closed);
    EXPECT_EQ(hits[0].price, 119.9);
    // A long earns the fill less the entry, times the quantity: (119.9 - 100) * 0.5 = 9.95. A
    // missing profit would read as 0 and fail here.
    EXPECT_DOUBLE_EQ(hits[0].realized_pnl.value_or(0), (119.9 - 100.0) * 0.5);
    EXPECT_EQ(hits[0].record.fields().dump(), before_the_stop.fields().dump());
    // Taking the hits also empties the list, so one close is reported once.
    EXPECT_TRUE(restarted->take_protection_hits().empty());
}

}  // namespace
