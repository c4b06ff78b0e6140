/*
 * Drives update_trailing_stop against a simulated futures exchange and checks what it leaves
 * behind in the position record, the open conditional orders, the log lines, the requests sent and
 * the pauses taken. A test puts a position record in the strategy and, where it matters, resting
 * orders on the exchange, then calls the update with a price, a break-even trigger and a step. The
 * expected path of a move is: query the open stops, cancel those of the position, pause, place one
 * new stop, update the record. Later tests break that path at the query, the cancel, the placement
 * or the log callback, and one lets sync_server_positions repair the result. Order ids tie
 * everything together: the simulated account numbers new orders upwards, so an expected id depends
 * on the orders added before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/futures_account.h"
#include "support/strategy_harness.h"
#include "support/strategy_world.h"

namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;
using Pauses = std::vector<milliseconds>;

// Shared by two request kinds: POST creates a conditional order here and DELETE cancels one.
// Listing the open ones goes through the other path.
const char* const kAlgoPath = "/fapi/v1/algoOrder";
const char* const kOpenAlgoPath = "/fapi/v1/openAlgoOrders";
// The log text says that the move failed, that the position may have no stop on the server for
// now, and that the next scan will retry. It ends the summary line where a successful move has 成功.
// Being a plain pointer, it must be wrapped in std::string before it can be joined to a string
// literal.
const char* const kRetryLater =
    "失败，仓位当前可能暂无服务器止损保护，请留意，下一轮扫描会继续重试";

// Prices of these symbols move in steps of 0.01. That suits stops near 100, but a TINYUSDT stop of
// 0.004 rounds down to zero, which a later test relies on.
std::vector<Json> catalogue() {
    return {fake::symbol_entry("BTCUSDT", "0.01000000", "0.00100000"),
            fake::symbol_entry("ETHUSDT", "0.01000000", "0.00100000"),
            fake::symbol_entry("TINYUSDT", "0.01000000", "1.00000000")};
}

// A conditional order as the exchange lists it.
Json algo(const std::string& type, const std::string& symbol, const std::string& side,
          const std::string& trigger, const std::string& position_side = "BOTH",
          const std::string& status = "NEW") {
    // The values are strings, the trigger price included, so a test decides the exact digits that
    // the strategy has to read.
    Json order = {
        {"algoType", "CONDITIONAL"},     {"symbol", symbol},        {"side", side},
        {"positionSide", position_side}, {"triggerPrice", trigger}, {"algoStatus", status}};
    // An empty type leaves the key out altogether, which gives an order whose kind cannot be told.
    // The listing names the kind orderType, whereas the creation request sends it as type.
    if (!type.empty())
        order["orderType"] = type;
    return order;
}

// The id is a Json value and not a number so that a test can also give an order an empty text as
// its id.
Json with_id(Json order, Json id) {
    order["algoId"] = std::move(id);
    return order;
}

// A long BTCUSDT position entered at 100 with its stop at 99, not yet moved; `changes` replace
// or add keys, and a null value removes one.
Json long_at_100(const Json& changes = Json::object()) {
    Json record = {{"symbol", "BTCUSDT"},
                   {"side", "BUY"},
                   {"entry_price", 100.0},
                   {"stop_loss", 99.0},
                   {"trailing_stage", 0}};
    // Because null means removal, this helper cannot produce a field that holds null. For example,
    // {"entry_price", null} gives a record without an entry price, and {"take_profit", 200.0} adds
    // one.
    for (const auto& item : changes.items()) {
        if (item.value().is_null())
            record.erase(item.key());
        else
            record[item.key()] = item.value();
    }
    return record;
}

// Reads the recorded DELETE requests, so the ids come in the order in which cancels were sent,
// whether or not they succeeded. A request without an algoId shows up as "?" and breaks the
// comparison instead of vanishing from it.
std::vector<std::string> cancelled_ids(const fake::FakeExchange& ex) {
    std::vector<std::string> out;
    for (const auto& request : ex.requests("DELETE", kAlgoPath))
        out.push_back(request.param("algoId").value_or("?"));
    return out;
}

// Runs two positions, a long and a short, through one strategy and one account without resetting
// them. It shows that a move on one symbol leaves the orders of the other alone and that stages
// build on what earlier prices stored.
TEST(UpdateTrailingStop, MovesTheStopStageByStageOverConsecutivePrices) {
    fake::FakeExchange ex;
    fake::FuturesAccount account(ex);
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    account.add_algo_order(algo("STOP_MARKET", "BTCUSDT", "SELL", "99"));          // 1
    account.add_algo_order(algo("TAKE_PROFIT_MARKET", "BTCUSDT", "SELL", "200"));  // 2
    account.add_algo_order(algo("STOP_MARKET", "ETHUSDT", "BUY", "101"));          // 3
    account.add_algo_order(algo("TAKE_PROFIT_MARKET", "ETHUSDT", "BUY", "50"));    // 4
    // The ids in the records must match those the account gave out, 1 to 4 in the order of the
    // calls above. The next order created is therefore number 5.
    strategy->positions.put(
        "BTCUSDT", PositionRecord(long_at_100(
                       {{"take_profit", 200.0}, {"stop_order_id", 1}, {"tp_order_id", 2}})));
    strategy->positions.put("ETHUSDT", PositionRecord(Json{{"symbol", "ETHUSDT"},
                                                           {"side", "SELL"},
                                                           {"entry_price", 100.0},
                                                           {"stop_loss", 101.0},
                                                           {"take_profit", 50.0},
                                                           {"trailing_stage", 0},
                                                           {"stop_order_id", 3},
                                                           {"tp_order_id", 4}}));

    // The expectations describe the state after the update, and price, trigger and step are its
    // input. stop_order_id changes only in the rows where a new stop is placed.
    struct Case {
        std::string symbol;
        double price;
        double trigger;
        double step;
        double stop;
        int stage;
        Json stop_order_id;
        Lines lines;  // empty: nothing happens, not even a request
        std::vector<std::string> orders_after;
    };
    // The order of the rows matters, since each starts from what the previous ones left. Stage 1
    // needs a profit equal to the trigger and puts the stop at the entry; stage n needs trigger +
    // (n - 1) × step and puts it (n - 1) × step beyond the entry. BTCUSDT at 125 has a profit of
    // 0.25, at least 0.1 + 0.1 but below 0.3, so it reaches stage 2 with the stop at 100 × 1.1 =
    // 110. For the short the stop goes down: at 80 it is 100 × (1 - 2 × 0.05) = 90.
    const Case cases[] = {
        {"BTCUSDT",
         109,
         0.10,
         0.10,
         99.0,
         0,
         1,
         {},
         {"STOP_MARKET SELL @ 99 #1", "TAKE_PROFIT_MARKET SELL @ 200 #2",
          "STOP_MARKET BUY @ 101 #3", "TAKE_PROFIT_MARKET BUY @ 50 #4"}},
        {"BTCUSDT",
         110,
         0.10,
         0.10,
         100.0,
         1,
         5,
         {"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
          "✅ BTCUSDT 移动止损重新挂单成功 @ 100.0（algoId=5）",
          "🛡️ BTCUSDT 浮盈10.00%，触发保本，止损移动到 "
          "100.00000000（锁定约0.0%利润），成功"},
         {"TAKE_PROFIT_MARKET SELL @ 200 #2", "STOP_MARKET BUY @ 101 #3",
          "TAKE_PROFIT_MARKET BUY @ 50 #4", "STOP_MARKET SELL @ 100 #5"}},
        {"ETHUSDT",
         88,
         0.10,
         0.05,
         100.0,
         1,
         6,
         {"🗑️ ETHUSDT 已撤销旧止损条件单: algoId=3",
          "✅ ETHUSDT 移动止损重新挂单成功 @ 100.0（algoId=6）",
          "🛡️ ETHUSDT 浮盈12.00%，触发保本，止损移动到 "
          "100.00000000（锁定约0.0%利润），成功"},
         {"TAKE_PROFIT_MARKET SELL @ 200 #2", "TAKE_PROFIT_MARKET BUY @ 50 #4",
          "STOP_MARKET SELL @ 100 #5", "STOP_MARKET BUY @ 100 #6"}},
        {"BTCUSDT",
         125,
         0.10,
         0.10,
         110.0,
         2,
         7,
         {"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=5",
          "✅ BTCUSDT 移动止损重新挂单成功 @ 110.0（algoId=7）",
          "🛡️ BTCUSDT 浮盈25.00%，触发移动止损第1档，止损移动到 "
          "110.00000000（锁定约10.0%"
          "利润），成功"},
         {"TAKE_PROFIT_MARKET SELL @ 200 #2", "TAKE_PROFIT_MARKET BUY @ 50 #4",
          "STOP_MARKET BUY @ 100 #6", "STOP_MARKET SELL @ 110 #7"}},
        // The short's triggers 0.15 and 0.2 are both met, 0.25 is not: one move to stage 3.
        {"ETHUSDT",
         80,
         0.10,
         0.05,
         90.0,
         3,
         8,
         {"🗑️ ETHUSDT 已撤销旧止损条件单: algoId=6",
          "✅ ETHUSDT 移动止损重新挂单成功 @ 90.0（algoId=8）",
          "🛡️ ETHUSDT 浮盈20.00%，触发移动止损第2档，止损移动到 "
          "90.00000000（锁定约10.0%"
          "利润），成功"},
         {"TAKE_PROFIT_MARKET SELL @ 200 #2", "TAKE_PROFIT_MARKET BUY @ 50 #4",
          "STOP_MARKET SELL @ 110 #7", "STOP_MARKET BUY @ 90 #8"}},
        // 0.1 + 2 × 0.1 is 0.30000000000000004 in doubles: a profit of 0.3 stays below it.
        {"BTCUSDT",
         130,
         0.10,
         0.10,
         110.0,
         2,
         7,
         {},
         {"TAKE_PROFIT_MARKET SELL @ 200 #2", "TAKE_PROFIT_MARKET BUY @ 50 #4",
          "STOP_MARKET SELL @ 110 #7", "STOP_MARKET BUY @ 90 #8"}},
        {"BTCUSDT",
         140,
         0.10,
         0.10,
         130.0,
         4,
         9,
         {"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=7",
          "✅ BTCUSDT 移动止损重新挂单成功 @ 130.0（algoId=9）",
          "🛡️ BTCUSDT 浮盈40.00%，触发移动止损第3档，止损移动到 "
          "130.00000000（锁定约30.0%"
          "利润），成功"},
         {"TAKE_PROFIT_MARKET SELL @ 200 #2", "TAKE_PROFIT_MARKET BUY @ 50 #4",
          "STOP_MARKET BUY @ 90 #8", "STOP_MARKET SELL @ 130 #9"}},
    };
    // Counts the moves over the whole table because the sleep log is never cleared, unlike the
    // requests and the log lines, which start empty for each row.
    std::size_t moves = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol + " @ " + std::to_string(c.price));
        // Without this the check for no requests would fail in the second row at 110, where the
        // stop has already been moved once.
        ex.clear_requests();
        fake::LogSink log;
        strategy->update_trailing_stop(c.symbol, c.price, c.trigger, c.step, log.callback());

        const PositionRecord record = *strategy->positions.copy(c.symbol);
        EXPECT_EQ(record.get("stop_loss"), Json(c.stop));
        EXPECT_EQ(record.get("trailing_stage"), Json(c.stage));
        EXPECT_EQ(record.get("stop_order_id"), c.stop_order_id);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(account.algo_order_summary(), c.orders_after);
        if (c.lines.empty()) {
            // The decision not to move is taken from the stored record and the price alone, so a
            // scan in which nothing is due costs no call to the exchange.
            EXPECT_TRUE(ex.requests().empty());
        } else {
            ++moves;
            // A fresh look at the symbol's own orders, then the cancellation, then the order.
            std::vector<std::string> calls;
            // The cancel names its order by algoId and carries no symbol, hence the "-" in the
            // expected DELETE entry.
            for (const auto& request : ex.requests())
                calls.push_back(request.method + " " + request.path + " " +
                                request.param("symbol").value_or("-"));
            EXPECT_EQ(calls, (std::vector<std::string>{"GET /fapi/v1/openAlgoOrders " + c.symbol,
                                                       "DELETE /fapi/v1/algoOrder -",
                                                       "POST /fapi/v1/algoOrder " + c.symbol}));
        }
        // One pause of 300 ms belongs to each cancelled stop, and each move here cancels exactly
        // one. After the row for ETHUSDT at 88 two moves have been made, so two pauses are
        // expected.
        EXPECT_EQ(sleeps.durations(), Pauses(moves, milliseconds(300)));
    }
}

// Covers the conditions that must stop an update before it does anything: unusable settings, an
// unusable record, an unusable price, and a new stage or stop that is no progress. The record must
// come out unchanged, stage included.
TEST(UpdateTrailingStop, LeavesEverythingAsItIsWhenNoMoveIsDue) {
    const Json long_record = long_at_100({{"take_profit", 130.0}});
    struct Case {
        const char* name;
        Json record;  // null: no record for the symbol
        double price;
        std::optional<double> trigger;
        std::optional<double> step;
    };
    // With a sound long record, a price of 125 and 0.10 for both settings, the stop would move to
    // 110 at stage 2. Each row at 125 changes one thing that prevents this. In the row with a
    // stored stop of 115 the stage would rise from 1 to 2, yet 110 is lower than 115, so neither
    // field changes. For the short at 80 the new stop would be 90, which is worse than the stored
    // 85.
    const Case cases[] = {
        {"no record", Json(), 125, 0.10, 0.10},
        {"no break-even trigger", long_record, 125, std::nullopt, 0.10},
        {"zero trigger", long_record, 125, 0.0, 0.10},
        {"negative trigger", long_record, 125, -0.10, 0.10},
        {"entry price missing", long_at_100({{"entry_price", nullptr}}), 125, 0.10, 0.10},
        {"entry price zero", long_at_100({{"entry_price", 0.0}}), 125, 0.10, 0.10},
        {"entry price not a number", long_at_100({{"entry_price", "abc"}}), 125, 0.10, 0.10},
        {"side LONG", long_at_100({{"side", "LONG"}}), 125, 0.10, 0.10},
        {"profit just below the trigger", long_record, 109.99, 0.10, 0.10},
        {"price not finite", long_record, std::numeric_limits<double>::infinity(), 0.10, 0.10},
        {"price not a number", long_record, std::numeric_limits<double>::quiet_NaN(), 0.10, 0.10},
        {"stage already reached", long_at_100({{"trailing_stage", 2}}), 125, 0.10, 0.10},
        {"long: stored stop already higher",
         long_at_100({{"stop_loss", 115.0}, {"trailing_stage", 1}}), 125, 0.10, 0.10},
        // Break-even at 100 is no better than a stop at 100.
        {"long: stored stop equal to the new one", long_at_100({{"stop_loss", 100.0}}), 110, 0.10,
         0.10},
        {"short: stored stop already lower",
         long_at_100({{"side", "SELL"}, {"stop_loss", 85.0}, {"trailing_stage", 1}}), 80, 0.10,
         0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each row keep a stray request or pause from being blamed on a later
        // case.
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        if (!c.record.is_null())
            strategy->positions.put("BTCUSDT", PositionRecord(c.record));
        fake::LogSink log;

        strategy->update_trailing_stop("BTCUSDT", c.price, c.trigger, c.step, log.callback());

        // An update for an unknown symbol must not create an empty record as a side effect.
        if (c.record.is_null()) {
            EXPECT_EQ(strategy->positions.size(), 0u);
        } else {
            // Comparing the written text is stricter than comparing values: a number rewritten in
            // another form, such as 0 turned into 0.0, would show up here.
            EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields().dump(), c.record.dump());
        }
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(ex.requests().empty());
        EXPECT_TRUE(sleeps.durations().empty());
    }

    // Spot positions are protected by their OCO order, which has no stop to move.
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto spot = fake::strategy_for(ex, "spot", catalogue(), sleeps);
    spot->positions.put("BTCUSDT", PositionRecord(long_record));
    fake::LogSink log;
    // The same record and price would move the stop to 110 on a futures strategy, so the account
    // type alone makes the difference.
    spot->update_trailing_stop("BTCUSDT", 125, 0.10, 0.10, log.callback());
    EXPECT_EQ(spot->positions.copy("BTCUSDT")->fields().dump(), long_record.dump());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(ex.requests().empty());
}

// Checks the fallbacks for incomplete data. An absent, zero or empty stop counts as no stop, so
// that the new one is taken without comparison, and an absent, zero or negative step is replaced
// by the trigger.
TEST(UpdateTrailingStop, RecordWithoutAStopTakesTheNewOneAndAMissingStepIsTheTrigger) {
    struct Case {
        const char* name;
        Json stop_loss;  // null: the key is absent
        double price;
        std::optional<double> step;
        double stop;
        int stage;
        std::string summary;
    };
    // With the trigger 0.10 standing in for the step, a price of 125 meets 0.10 and 0.20 but not
    // 0.30, which gives stage 2 and a stop at 110. At 110 just the first trigger is met, so the
    // stop is the entry price, whatever the step.
    const Case cases[] = {
        {"no stop, no step: two stages at once", Json(), 125, std::nullopt, 110.0, 2,
         "🛡️ BTCUSDT 浮盈25.00%，触发移动止损第1档，止损移动到 "
         "110.00000000（锁定约10.0%利润），"
         "成功"},
        {"stop zero, step zero", 0.0, 110, 0.0, 100.0, 1,
         "🛡️ BTCUSDT 浮盈10.00%，触发保本，止损移动到 "
         "100.00000000（锁定约0.0%利润），成功"},
        {"stop empty text, negative step", "", 125, -0.05, 110.0, 2,
         "🛡️ BTCUSDT 浮盈25.00%，触发移动止损第1档，止损移动到 "
         "110.00000000（锁定约10.0%利润），"
         "成功"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::FuturesAccount account(ex);
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        // The record has no trailing_stage either. It must be read as stage 0, or the first move
        // would not count as progress.
        Json fields = {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"entry_price", 100.0}};
        if (!c.stop_loss.is_null())
            fields["stop_loss"] = c.stop_loss;
        strategy->positions.put("BTCUSDT", PositionRecord(fields));
        fake::LogSink log;

        strategy->update_trailing_stop("BTCUSDT", c.price, 0.10, c.step, log.callback());

        const PositionRecord record = *strategy->positions.copy("BTCUSDT");
        EXPECT_EQ(record.get("stop_loss"), Json(c.stop));
        EXPECT_EQ(record.get("trailing_stage"), Json(c.stage));
        // The account starts without orders, so the new stop gets id 1. For the same reason no
        // cancel line appears in the log.
        EXPECT_EQ(record.get("stop_order_id"), Json(1));
        // The log keeps its own number form; the exchange was sent the digits alone.
        const std::string price = c.stop == 100.0 ? "100" : "110";
        EXPECT_EQ(
            log.lines(),
            (Lines{"✅ BTCUSDT 移动止损重新挂单成功 @ " + price + ".0（algoId=1）", c.summary}));
        EXPECT_EQ(account.algo_order_summary(),
                  (std::vector<std::string>{"STOP_MARKET SELL @ " + price + " #1"}));
    }
}

// Pins the order of two steps: the new stop is first compared with the stored one and only then
// rounded to the price step. Rounding first would compare 110 with 110, find no gain and leave the
// stage at 1.
TEST(UpdateTrailingStop, ImprovementIsJudgedOnTheUnroundedStop) {
    fake::FakeExchange ex;
    fake::FuturesAccount account(ex);
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    account.add_algo_order(algo("STOP_MARKET", "BTCUSDT", "SELL", "110"));  // 1
    strategy->positions.put(
        "BTCUSDT", PositionRecord(long_at_100(
                       {{"stop_loss", 110.0}, {"trailing_stage", 1}, {"stop_order_id", 1}})));
    fake::LogSink log;

    // 100 × (1 + 0.1) is 110.00000000000001: above the stored 110, so the stop is replaced,
    // at the same rounded price.
    strategy->update_trailing_stop("BTCUSDT", 125, 0.10, 0.10, log.callback());

    const PositionRecord record = *strategy->positions.copy("BTCUSDT");
    // The record keeps the rounded price, the one sent to the exchange, and not the
    // 110.00000000000001 that won the comparison.
    EXPECT_EQ(record.get("stop_loss"), Json(110.0));
    EXPECT_EQ(record.get("trailing_stage"), Json(2));
    EXPECT_EQ(log.lines(),
              (Lines{"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
                     "✅ BTCUSDT 移动止损重新挂单成功 @ 110.0（algoId=2）",
                     "🛡️ BTCUSDT 浮盈25.00%，触发移动止损第1档，止损移动到 "
                     "110.00000000（锁定约10.0%"
                     "利润），成功"}));
    EXPECT_EQ(account.algo_order_summary(),
              (std::vector<std::string>{"STOP_MARKET SELL @ 110 #2"}));
}

// The entry of 0.004 is less than half the price step of 0.01. The profit is 0.0006 / 0.004 = 15%,
// so break-even is due, and the unrounded 0.004 beats the stored 0.003; after rounding the stop is
// 0.
TEST(UpdateTrailingStop, StopThatRoundsToZeroIsStoredButNeverSent) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    strategy->positions.put("TINYUSDT", PositionRecord(Json{{"symbol", "TINYUSDT"},
                                                            {"side", "BUY"},
                                                            {"entry_price", 0.004},
                                                            {"stop_loss", 0.003},
                                                            {"trailing_stage", 0}}));
    fake::LogSink log;

    strategy->update_trailing_stop("TINYUSDT", 0.0046, 0.10, 0.10, log.callback());

    const PositionRecord record = *strategy->positions.copy("TINYUSDT");
    // The move is recorded although nothing was placed: the rounded price and the new stage are
    // stored, and the log reports the failure.
    EXPECT_EQ(record.get("stop_loss"), Json(0.0));
    EXPECT_EQ(record.get("trailing_stage"), Json(1));
    EXPECT_FALSE(record.has("stop_order_id"));
    EXPECT_EQ(
        log.lines(),
        (Lines{
            "🛡️ TINYUSDT 浮盈15.00%，触发保本，止损移动到 0.00000000（锁定约"
            "0.0%利润），" +
            std::string(kRetryLater)}));
    // A stop of zero ends the attempt before the query for old stops, so whatever rests on the
    // exchange is not cancelled without a replacement.
    EXPECT_TRUE(ex.requests().empty());
}

// Settles which resting orders belong to the position's stop. They must be of a stop kind, still
// active and have a usable id; beyond that, hedge mode goes by position side and one-way mode by
// the closing side.
TEST(UpdateTrailingStop, CancelsOnlyThePositionsActiveStopsAndPlacesOneStopMarket) {
    struct Case {
        const char* name;
        Json position_side;  // null: the record has no server_position_side
        std::vector<Json> orders;
        std::vector<std::string> cancelled;
        std::string param_text;
        std::vector<std::string> orders_after;
    };
    // Orders 1 to 3 are active stops that differ in side and position side, so that the two modes
    // pick different pairs. The other four must survive in both: a take profit, an order already
    // cancelled, one with an empty id and one without a type.
    const std::vector<Json> mixed = {
        with_id(algo("STOP_MARKET", "BTCUSDT", "SELL", "99", "LONG"), 1),
        with_id(algo("STOP", "BTCUSDT", "BUY", "98", "LONG"), 2),
        with_id(algo("STOP_MARKET", "BTCUSDT", "SELL", "97", "SHORT"), 3),
        with_id(algo("TAKE_PROFIT_MARKET", "BTCUSDT", "SELL", "130", "LONG"), 4),
        with_id(algo("STOP_MARKET", "BTCUSDT", "SELL", "96", "LONG", "CANCELED"), 5),
        with_id(algo("STOP_MARKET", "BTCUSDT", "BUY", "95", "LONG"), ""),
        with_id(algo("", "BTCUSDT", "SELL", "94", "LONG"), 7),
    };
    // The order closes the whole position, so it carries closePosition and no quantity. It names
    // no position side, which is sent for the hedge mode leg alone.
    const std::string one_way_order =
        "algoType=CONDITIONAL&closePosition=true&recvWindow=10000&side=SELL&symbol=BTCUSDT&"
        "triggerPrice=100&type=STOP_MARKET&workingType=MARK_PRICE";
    // For the LONG leg, orders 1 and 2 go even though 2 is a BUY, and 3 stays because it belongs
    // to SHORT. In one-way mode a long closes with SELL, so 1 and 3 go and 2 stays; the position
    // side on the orders plays no part. A record without a position side gives the same result as
    // BOTH.
    const Case cases[] = {
        {"hedge mode: the LONG leg's stops, whatever their side",
         "LONG",
         mixed,
         {"1", "2"},
         "algoType=CONDITIONAL&closePosition=true&positionSide=LONG&recvWindow=10000&side=SELL&"
         "symbol=BTCUSDT&triggerPrice=100&type=STOP_MARKET&workingType=MARK_PRICE",
         {"STOP_MARKET SELL @ 97 #3", "TAKE_PROFIT_MARKET SELL @ 130 #4",
          "STOP_MARKET SELL @ 96 #5", "STOP_MARKET BUY @ 95 #\"\"", " SELL @ 94 #7",
          "STOP_MARKET SELL @ 100 #8"}},
        {"one-way mode: stops on the closing side",
         "BOTH",
         mixed,
         {"1", "3"},
         one_way_order,
         {"STOP BUY @ 98 #2", "TAKE_PROFIT_MARKET SELL @ 130 #4", "STOP_MARKET SELL @ 96 #5",
          "STOP_MARKET BUY @ 95 #\"\"", " SELL @ 94 #7", "STOP_MARKET SELL @ 100 #8"}},
        {"no position side yet: as one-way",
         Json(),
         mixed,
         {"1", "3"},
         one_way_order,
         {"STOP BUY @ 98 #2", "TAKE_PROFIT_MARKET SELL @ 130 #4", "STOP_MARKET SELL @ 96 #5",
          "STOP_MARKET BUY @ 95 #\"\"", " SELL @ 94 #7", "STOP_MARKET SELL @ 100 #8"}},
        {"a stop and a trailing stop: both go, the take profit stays",
         "BOTH",
         {with_id(algo("STOP_MARKET", "BTCUSDT", "SELL", "99"), 5),
          with_id(algo("TAKE_PROFIT_MARKET", "BTCUSDT", "SELL", "130"), 6),
          with_id(algo("TRAILING_STOP_MARKET", "BTCUSDT", "SELL", "98"), 7)},
         {"5", "7"},
         one_way_order,
         {"TAKE_PROFIT_MARKET SELL @ 130 #6", "STOP_MARKET SELL @ 100 #8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::FuturesAccount account(ex);
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        for (const Json& order : c.orders)
            account.add_algo_order(order);
        Json fields = long_at_100();
        // Leaving the key out, and not storing null, reproduces a record whose position side has
        // not been learned yet.
        if (!c.position_side.is_null())
            fields["server_position_side"] = c.position_side;
        strategy->positions.put("BTCUSDT", PositionRecord(fields));
        fake::LogSink log;

        strategy->update_trailing_stop("BTCUSDT", 110, 0.10, 0.10, log.callback());

        EXPECT_EQ(cancelled_ids(ex), c.cancelled);
        const auto placed = ex.requests("POST", kAlgoPath);
        // Stops the test here if the count is wrong, because the next line reads the first
        // element.
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(fake::stable_param_text(placed[0]), c.param_text);
        EXPECT_EQ(account.algo_order_summary(), c.orders_after);
        // Each cancelled stop must be logged, in the order of the cancels, ahead of the line for
        // the new one. The new id is 8 in every row because the highest id given above is 7.
        Lines expected;
        for (const std::string& id : c.cancelled)
            expected.push_back("🗑️ BTCUSDT 已撤销旧止损条件单: algoId=" + id);
        expected.push_back("✅ BTCUSDT 移动止损重新挂单成功 @ 100.0（algoId=8）");
        expected.push_back(
            "🛡️ BTCUSDT 浮盈10.00%，触发保本，止损移动到 "
            "100.00000000（锁定约0.0%利润），成功");
        EXPECT_EQ(log.lines(), expected);
        EXPECT_EQ(sleeps.durations(), Pauses(c.cancelled.size(), milliseconds(300)));
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->get("stop_order_id"), Json(8));
    }
}

// When the old stops are gone but the new one is not accepted, the record still takes the new stop
// and stage. They are the price at which a later pass can place the missing order.
TEST(UpdateTrailingStop, FailuresOfTheReplacementKeepTheStoredStopAndStage) {
    const Json two_stops = Json::array({with_id(algo("STOP_MARKET", "BTCUSDT", "SELL", "99"), 1),
                                        with_id(algo("STOP_MARKET", "BTCUSDT", "SELL", "98"), 2)});
    const std::string summary_failed =
        "🛡️ BTCUSDT 浮盈10.00%，触发保本，止损移动到 "
        "100.00000000（锁定约0.0%利润），" +
        std::string(kRetryLater);
    // The replies are scripted, one for the query, a sequence for the cancels and one for the
    // placement, and the rest are the results they must lead to.
    struct Case {
        const char* name;
        fake::Reply query;
        std::vector<fake::Reply> cancels;
        fake::Reply placement;
        Json stop_order_id;
        Lines lines;
        std::size_t cancel_calls;
        Pauses pauses;
    };
    // In the first row both stops are cancelled and the refusal is final, so the pauses are the
    // two of 300 ms after the cancels and nothing more. In the second the exchange answers with
    // success but unreadable text, so the order might exist; only after three looks at an empty
    // list is it reported as failed.
    const Case cases[] = {
        {"-4509 is not retried here",
         fake::Reply::json(two_stops),
         {fake::Reply::json(Json{{"algoId", 1}})},
         fake::Reply::error(400, -4509, "TIF GTE can only be used with open positions."),
         1,
         {"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
          "🗑️ BTCUSDT 已撤销旧止损条件单: algoId=2",
          "❌ BTCUSDT 移动止损重新挂单失败 code=-4509: TIF GTE can only be used with open "
          "positions.",
          summary_failed},
         2,
         {milliseconds(300), milliseconds(300)}},
        {"an answer that is not JSON carries no code",
         fake::Reply::json(Json::array()),
         {},
         fake::Reply::raw(200, "not json"),
         1,
         {"❌ BTCUSDT 移动止损重新挂单失败 （无法解析错误码）: Invalid Response: not json",
          summary_failed},
         0,
         // Looked for among the open orders, a second apart, before it counts as not placed.
         {milliseconds(1000), milliseconds(1000), milliseconds(1000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        ex.on("GET", kOpenAlgoPath, c.query);
        // The second row has no old stops and so no cancel to script; its expected DELETE count is
        // zero.
        if (!c.cancels.empty())
            ex.on_sequence("DELETE", kAlgoPath, c.cancels);
        ex.on("POST", kAlgoPath, c.placement);
        strategy->positions.put("BTCUSDT", PositionRecord(long_at_100({{"stop_order_id", 1}})));
        fake::LogSink log;

        strategy->update_trailing_stop("BTCUSDT", 110, 0.10, 0.10, log.callback());

        const PositionRecord record = *strategy->positions.copy("BTCUSDT");
        // 100 replaces the stored 99 although no order stands at that price. stop_order_id remains
        // 1, as there is no new id to put in its place.
        EXPECT_EQ(record.get("stop_loss"), Json(100.0));
        EXPECT_EQ(record.get("trailing_stage"), Json(1));
        EXPECT_EQ(record.get("stop_order_id"), c.stop_order_id);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(ex.count("DELETE", kAlgoPath), c.cancel_calls);
        // One attempt at placement in both rows: neither a refusal nor an unreadable answer may
        // lead to a second order within the same pass.
        EXPECT_EQ(ex.count("POST", kAlgoPath), 1u);
        EXPECT_EQ(sleeps.durations(), c.pauses);
    }
}

// Without an answer on the old stops nothing is cancelled, and an old stop whose cancel failed
// may still rest there: a new stop would rest beside it, or be refused (-4130) while the record
// named it. The move waits for the next pass, and the record names the stop still resting.
TEST(UpdateTrailingStop, OldStopsUnreadOrNotCancelledPlaceNothingAndTheNextPassMoves) {
    struct Case {
        const char* name;
        const char* method;  // the call that fails once
        const char* path;
        fake::Reply failure;
        std::string line;
        std::size_t cancels;
    };
    // The first two rows fail at the query, so no cancel is sent. The second of them is a
    // well-formed answer that is an object and not a list; it must not be taken for an empty list,
    // which would mean that there is nothing to cancel. The third row gets as far as one cancel.
    const Case cases[] = {
        {"the query is refused", "GET", kOpenAlgoPath, fake::Reply::error(400, -1000, "boom"),
         "⚠️ BTCUSDT 查询现有止损条件单失败: 获取Algo保护单失败: "
         "APIError(code=-1000): "
         "boom",
         0},
        {"the answer is no list", "GET", kOpenAlgoPath, fake::Reply::json(Json{{"code", 0}}),
         "⚠️ BTCUSDT 查询现有止损条件单失败: 回答不是订单列表: "
         "{\"code\":0}",
         0},
        {"the cancel fails", "DELETE", kAlgoPath, fake::Reply::error(503, -1001, "Internal error"),
         "⚠️ BTCUSDT 撤销旧止损条件单失败: 撤销Algo保护单失败: "
         "APIError(code=-1001): Internal error",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::FuturesAccount account(ex);
        // Makes the account refuse a second order that closes the position. A new stop sent while
        // the old one still rests would then be turned down, as the old order below also has
        // closePosition set.
        account.refuse_duplicate_close_position_orders();
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        Json old_stop = algo("STOP_MARKET", "BTCUSDT", "SELL", "99");  // 1
        old_stop["closePosition"] = true;
        account.add_algo_order(old_stop);
        strategy->positions.put("BTCUSDT", PositionRecord(long_at_100({{"stop_order_id", 1}})));
        // The failure is limited to one call, so the second update in this test finds the exchange
        // working again.
        account.interrupt(c.method, c.path, c.failure, 1);
        fake::LogSink log;

        strategy->update_trailing_stop("BTCUSDT", 110, 0.10, 0.10, log.callback());

        EXPECT_EQ(log.lines(), (Lines{c.line}));
        // The whole record is compared: stop 99, stage 0 and id 1 must all stay. Had the stage
        // risen to 1, the next pass at the same price would see no progress and never move the
        // stop.
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields(),
                  long_at_100({{"stop_order_id", 1}}));
        // Checked before the second pass, whose own DELETE and POST would add to these counts.
        EXPECT_EQ(ex.count("DELETE", kAlgoPath), c.cancels);
        EXPECT_EQ(ex.count("POST", kAlgoPath), 0u);
        EXPECT_EQ(account.algo_order_summary(),
                  (std::vector<std::string>{"STOP_MARKET SELL @ 99 #1"}));

        // The next pass reads the stops and moves.
        strategy->update_trailing_stop("BTCUSDT", 110, 0.10, 0.10, log.callback());
        EXPECT_EQ(account.algo_order_summary(),
                  (std::vector<std::string>{"STOP_MARKET SELL @ 100 #2"}));
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->get("stop_loss"), Json(100.0));
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->get("trailing_stage"), Json(1));
    }
}

// The replacement raises only when something fails after the exchange has answered, such as
// the window's log function; the move then counts as failed, and the stop and stage stay.
TEST(UpdateTrailingStop, ReplacementThatRaisesIsReportedAsAFailedMove) {
    fake::FakeExchange ex;
    fake::FuturesAccount account(ex);
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    account.add_algo_order(algo("STOP_MARKET", "BTCUSDT", "SELL", "99"));  // 1
    strategy->positions.put("BTCUSDT", PositionRecord(long_at_100({{"stop_order_id", 1}})));
    // Collected by hand instead of through a LogSink because this callback has to throw.
    Lines lines;
    const LogCallback log = [&lines](const std::string& line) {
        lines.push_back(line);
        // Throws on the success line alone, which is written once the exchange has accepted the
        // order. The line is stored first, so it still appears in the expected list, and the
        // summary that follows passes through the same callback without throwing.
        if (line.rfind("✅", 0) == 0)
            throw std::runtime_error("日志窗口已关闭");
    };

    // The exception must not leave this call. It is caught, and its text ends up in the warning
    // line.
    strategy->update_trailing_stop("BTCUSDT", 110, 0.10, 0.10, log);

    EXPECT_EQ(lines,
              (Lines{"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
                     "✅ BTCUSDT 移动止损重新挂单成功 @ 100.0（algoId=2）",
                     "⚠️ BTCUSDT 移动止损下单时发生异常: 日志窗口已关闭",
                     "🛡️ BTCUSDT 浮盈10.00%，触发保本，止损移动到 "
                     "100.00000000（锁定约0.0%利润），" +
                         std::string(kRetryLater)}));
    const PositionRecord record = *strategy->positions.copy("BTCUSDT");
    EXPECT_EQ(record.get("stop_loss"), Json(100.0));
    EXPECT_EQ(record.get("trailing_stage"), Json(1));
    // The id is in the record even though the move is reported as failed: order 2 does stand on
    // the exchange, and the record has to name it.
    EXPECT_EQ(record.get("stop_order_id"), Json(2));
    EXPECT_EQ(account.algo_order_summary(),
              (std::vector<std::string>{"STOP_MARKET SELL @ 100 #2"}));
}

// Follows a refused replacement into the next sync. The update leaves the position without a stop
// on the exchange, and the sync places one from the stored price of 100, not from the former 99.
TEST(UpdateTrailingStop, AFailedReplacementIsRepairedAtTheStoredPriceByTheNextSync) {
    fake::FakeExchange ex;
    fake::FuturesAccount account(ex);
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    // The sync compares the records with the server, so unlike most tests here this one needs an
    // open position and a mark price in the account.
    account.set_position("BTCUSDT", 0.5, 100.0);
    account.set_mark_price("BTCUSDT", 110.0);
    account.add_algo_order(algo("STOP_MARKET", "BTCUSDT", "SELL", "99"));          // 1
    account.add_algo_order(algo("TAKE_PROFIT_MARKET", "BTCUSDT", "SELL", "106"));  // 2
    // The record claims that its protection is synced. The sync must find the missing stop all the
    // same, by looking at the open orders.
    strategy->positions.put("BTCUSDT",
                            PositionRecord(long_at_100({{"take_profit", 106.0},
                                                        {"quantity", 0.5},
                                                        {"server_protection_synced", true},
                                                        {"stop_order_id", 1},
                                                        {"tp_order_id", 2}})));
    // Only the next creation is refused, so the one made by the sync goes through.
    account.refuse_next_creation(400, -4045, "Reach max stop order limit.");
    fake::LogSink log;

    strategy->update_trailing_stop("BTCUSDT", 110, 0.10, 0.10, log.callback());

    EXPECT_EQ(log.lines(),
              (Lines{"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
                     "❌ BTCUSDT 移动止损重新挂单失败 code=-4045: Reach max stop order limit.",
                     "🛡️ BTCUSDT 浮盈10.00%，触发保本，止损移动到 "
                     "100.00000000（锁定约0.0%利润），" +
                         std::string(kRetryLater)}));
    EXPECT_EQ(account.algo_order_summary(),
              (std::vector<std::string>{"TAKE_PROFIT_MARKET SELL @ 106 #2"}));
    EXPECT_EQ(strategy->positions.copy("BTCUSDT")->get("stop_loss"), Json(100.0));

    // Drops the lines of the update so that the check below sees those of the sync alone.
    log.clear();
    strategy->sync_server_positions(log.callback());

    EXPECT_EQ(
        log.lines(),
        (Lines{"⚠️ BTCUSDT 服务器缺少止损单，准备补挂",
               "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 100.0（algoId=3）"}));
    // The take profit keeps id 2 and is not placed again. The refused creation used up no id,
    // which is why the new stop is number 3.
    EXPECT_EQ(account.algo_order_summary(),
              (std::vector<std::string>{"TAKE_PROFIT_MARKET SELL @ 106 #2",
                                        "STOP_MARKET SELL @ 100 #3"}));
    const PositionRecord record = *strategy->positions.copy("BTCUSDT");
    EXPECT_EQ(record.get("stop_loss"), Json(100.0));
    EXPECT_EQ(record.get("trailing_stage"), Json(1));
    EXPECT_EQ(record.get("stop_order_id"), Json(3));
    EXPECT_EQ(record.get("server_protection_synced"), Json(true));
}

// A new stop placed whose answer was lost may stand and fire before the next pass looks: it is
// looked for at once, and the record names it, so that its close is known for ours.
TEST(UpdateTrailingStop, ANewStopWhoseAnswerWasLostIsFoundAndNamed) {
    // Two ways to lose an answer: a success status whose JSON breaks off before the id, and a
    // connection dropped without any reply.
    const fake::Reply lost[] = {fake::Reply::raw(200, "{\"algoId\":", "application/json"),
                                fake::Reply::dropped()};
    for (const fake::Reply& reply : lost) {
        SCOPED_TRACE(reply.body);
        fake::FakeExchange ex;
        fake::FuturesAccount account(ex);
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        account.set_position("BTCUSDT", 0.5, 100.0);
        account.add_algo_order(algo("STOP_MARKET", "BTCUSDT", "SELL", "99"));  // 1
        strategy->positions.put("BTCUSDT", PositionRecord(long_at_100({{"stop_order_id", 1}})));
        // The account does create the order, and just the reply is replaced. That separates this
        // test from a refused placement, where nothing would be found afterwards.
        account.lose_answer("POST", kAlgoPath, reply);
        fake::LogSink log;

        strategy->update_trailing_stop("BTCUSDT", 110, 0.10, 0.10, log.callback());

        EXPECT_EQ(log.lines(),
                  (Lines{"🗑️ BTCUSDT 已撤销旧止损条件单: algoId=1",
                         "✅ BTCUSDT 移动止损挂单应答丢失，已在交易所查到该单 @ 100.0（algoId=2）",
                         "🛡️ BTCUSDT 浮盈10.00%，触发保本，止损移动到 "
                         "100.00000000（锁定约0.0%利润），成功"}));
        // The id was not in the reply but was read from the list of open orders, where the new
        // stop stands as number 2.
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->get("stop_order_id"), Json(2));
    }
}

// Guards against counting stages one at a time. With a step of 1e-15 the profit of 0.40 lies about
// 3 × 10^14 stages up, so a loop over them would not finish in reasonable time.
TEST(UpdateTrailingStop, TinyStepReturnsPromptly) {
    struct Case {
        const char* name;
        double step;
        bool moves;
    };
    // A step this small next to the profit would take ~10^299 stages: the stage cannot be
    // counted as a whole number, so nothing is moved.
    const Case cases[] = {{"1e-300", 1e-300, false}, {"1e-15", 1e-15, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::FuturesAccount account(ex);
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        const Json fields = long_at_100();
        strategy->positions.put("BTCUSDT", PositionRecord(fields));

        // No log callback is passed, so the update also has to work without one.
        strategy->update_trailing_stop("BTCUSDT", 140, 0.10, c.step);

        const PositionRecord record = *strategy->positions.copy("BTCUSDT");
        if (!c.moves) {
            EXPECT_EQ(record.fields().dump(), fields.dump());
            EXPECT_TRUE(ex.requests().empty());
            continue;
        }
        // Some 3 × 10^14 stages: the one the stage-by-stage count stops at, whose trigger lies
        // above the profit while the one before it is met.
        const auto stage = record.get("trailing_stage").get<long long>();
        const double profit = (140.0 - 100.0) / 100.0;
        // The two checks enclose the stage from both sides: its own trigger is met and the next
        // one is not. They use the same floating-point expression as the stage-by-stage rule, so a
        // result off by one through rounding would fail.
        EXPECT_LE(0.10 + static_cast<double>(stage - 1) * c.step, profit);
        EXPECT_GT(0.10 + static_cast<double>(stage) * c.step, profit);
        // The stop lies about 0.3 above the entry, since (stage - 1) × 1e-15 comes to roughly 0.40
        // - 0.10. Rounding to the price step of 0.01 turns the tiny remainder into exactly 130.
        EXPECT_EQ(record.get("stop_loss"), Json(130.0));
        EXPECT_EQ(account.algo_order_summary(),
                  (std::vector<std::string>{"STOP_MARKET SELL @ 130 #1"}));
    }
}

}  // namespace
