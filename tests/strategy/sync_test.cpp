/*
 * Drives a BreakoutStrategy over HTTP against a scripted fake exchange and checks how its position
 * book is reconciled with what the exchange reports. Each test scripts replies by verb and path,
 * seeds records in strategy->positions, runs one sync call, then compares three things: the log
 * lines, the records as dumped text and the requests in order. A position sync reads the positions
 * first, updates or drops records, then reads the account's conditional orders once and uses that
 * list for the protective checks and for sweeping leftovers. Replies must be scripted before the
 * call that needs them. Times compare exactly because the clock stands still at
 * fake::fixed_time().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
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
using Lines = std::vector<std::string>;

// The same path serves placing (POST), cancelling (DELETE) and asking after one order (GET), so
// every script and count below names the verb as well.
const char* const kAlgoPath = "/fapi/v1/algoOrder";
const char* const kOpenAlgoPath = "/fapi/v1/openAlgoOrders";
const char* const kPositionsPath = "/fapi/v3/positionRisk";

// Gives the text expected in update_time and last_protection_sync. It can be computed before or
// after the sync, since the fixed clock yields the same second both times.
std::string now_text() {
    return format_local_time(fake::fixed_time(), "%Y-%m-%d %H:%M:%S");
}

// Lists just two symbols. The adoption test also reports positions on LTCUSDT, XRPUSDT and others
// that are absent here, and they are still adopted, so taking over a position does not depend on
// this list.
std::vector<Json> catalogue() {
    return {fake::symbol_entry("BTCUSDT", "0.01000000", "0.00100000"),
            fake::symbol_entry("ETHUSDT", "0.01000000", "0.00100000")};
}

// A conditional order as the exchange lists it.
Json algo(Json id, const std::string& type, const std::string& symbol, const std::string& side,
          const std::string& trigger, const std::string& status = "NEW") {
    // The id is taken as Json so that it goes into the order unchanged, including the 0 that some
    // tests use for an order without a usable id. The closePosition key is left out: tests about
    // sweeping flat symbols add it themselves, because that key decides whether a leftover may be
    // cancelled.
    return Json{{"algoId", std::move(id)},
                {"algoType", "CONDITIONAL"},
                {"orderType", type},
                {"symbol", symbol},
                {"side", side},
                {"positionSide", "BOTH"},
                {"triggerPrice", trigger},
                {"algoStatus", status}};
}

// A stop and a take profit that close a position of `symbol` on `close_side`.
std::vector<Json> protection_of(const std::string& symbol, const std::string& close_side,
                                long long first_id) {
    // Uses two consecutive ids, so a caller that needs several pairs must step by two. The prices
    // are the same whichever side closes: a record that was adopted without targets and ends with
    // 1.5 and 9.5 can only have got them from these orders.
    return {algo(first_id, "STOP_MARKET", symbol, close_side, "1.5"),
            algo(first_id + 1, "TAKE_PROFIT_MARKET", symbol, close_side, "9.5")};
}

// The open conditional orders per symbol; "" answers the account-wide query.
void script_open_orders(fake::FakeExchange& ex, std::map<std::string, fake::Reply> replies) {
    // The handler holds its own copy of the map because it answers requests long after the
    // argument of this function is gone. A symbol that is not in the map gets an empty list, which
    // is a good answer meaning no orders; a failed read has to be scripted explicitly as an error
    // or empty reply.
    ex.on("GET", kOpenAlgoPath, [replies](const fake::RecordedRequest& request) {
        const auto it = replies.find(request.param("symbol").value_or(""));
        return it == replies.end() ? fake::Reply::json(Json::array()) : it->second;
    });
}

std::vector<std::string> placements(const fake::FakeExchange& ex) {
    std::vector<std::string> out;
    // A parameter that was not sent shows up as a gap in the text instead of ending the test.
    // Prices appear as they were sent, so a stop at 99.0 reads "@ 99" here while the log line for
    // the same order says 99.0.
    for (const auto& request : ex.requests("POST", kAlgoPath))
        out.push_back(request.param("type").value_or("") + " " +
                      request.param("side").value_or("") + " @ " +
                      request.param("triggerPrice").value_or(""));
    return out;
}

// The first `count` keys of a record, in order.
Json head(const PositionRecord& record, std::size_t count) {
    Json out = Json::object();
    for (const std::string& key : record.keys()) {
        // The test stands before the insertion, so a count of 0 gives an empty object, and a
        // record with fewer keys than asked for comes back whole. Keys go in by the record's own
        // order, which matters because callers compare the dumped text.
        if (out.size() == count)
            break;
        out[key] = record.get(key);
    }
    return out;
}

// Every record, in the book's order, as one text.
std::string records_of(const BreakoutStrategy& strategy) {
    // Symbol and fields are paired in the order of the snapshot, so two equal texts mean the same
    // records, the same key order and the same order of symbols in the book.
    Json out = Json::array();
    for (const auto& [symbol, record] : strategy.positions.snapshot())
        out.push_back(Json::array({symbol, record.fields()}));
    return out.dump();
}

// Works on a copy, so a shared base record can be varied per case. A null value removes the key
// instead of storing null, so this helper cannot produce a key that is present but null.
Json with(Json record, const std::string& key, Json value) {
    if (value.is_null())
        record.erase(key);
    else
        record[key] = std::move(value);
    return record;
}

// ---------------------------------------------------------------------------------------------
// sync_server_protective_orders

TEST(SyncServerProtectiveOrders, AdoptsWhatTheExchangeHoldsAndPlacesWhatIsMissing) {
    // The own prices 99.0 and 106.0 differ from the listed 98.5 and 107.5, so the result shows
    // whose prices won. Key order counts too, as dumps are compared: server_protection_synced is
    // already present and keeps its place when it changes, while new keys are appended at the end.
    const Json opened = {{"symbol", "BTCUSDT"},
                         {"side", "BUY"},
                         {"entry_price", 100.0},
                         {"stop_loss", 99.0},
                         {"take_profit", 106.0},
                         {"quantity", 0.5},
                         {"server_protection_synced", false},
                         {"trailing_stage", 0},
                         {"server_position_side", "BOTH"}};
    const Json stop = algo(11, "STOP_MARKET", "BTCUSDT", "SELL", "98.5");
    const Json tp = algo(12, "TAKE_PROFIT_MARKET", "BTCUSDT", "SELL", "107.5");
    const std::string now = now_text();
    // Applied last, after the adopted values, because last_protection_sync is a new key and must
    // end up behind the order ids. It is used for every check that got as far as reading the
    // orders, also when the result is false; a failed read leaves the record without a stamp.
    const auto stamped = [&](Json record, bool synced) {
        record["server_protection_synced"] = synced;
        record["last_protection_sync"] = now;
        return record;
    };
    // Writes the pairs in the order given. An existing key such as stop_loss is overwritten in
    // place and a new one is appended, so the order of the pairs has to follow the order in which
    // the strategy writes them: the stop's fields before those of the take profit.
    const auto adopted = [&](Json record, Json id_key_values) {
        for (const auto& item : id_key_values.items())
            record[item.key()] = item.value();
        return record;
    };

    // One check of BTCUSDT: what the record holds, what the exchange lists, and what has to come
    // out as result, record, log and placed orders.
    struct Case {
        const char* name;
        Json record;
        std::vector<Json> listed;
        bool batch;  // the account-wide map is given; otherwise the symbol is queried
        // Replaces the listed orders as the answer to the symbol's query. It has no effect when
        // the batch map is given, since no query is made then.
        std::optional<fake::Reply> query_refusal;
        bool auto_repair;
        // Replies to the placements, in order. Left empty where no order may be placed.
        std::vector<fake::Reply> creations;
        bool with_log;
        // True when both protections are in place at the end, be it by adoption or by placement.
        // One refused or skipped order is enough for false, even if the other one succeeded.
        bool result;
        Json expected;
        Lines lines;
        std::vector<std::string> placed;
    };
    // The default target comes from the entry price, not from the adopted stop: with entry 100, a
    // stop distance of 1.00% is 1.0 and a ratio of 6.0 gives 100 + 6 = 106. Measured from the
    // listed stop at 98.5 it would have been 109. The log line names SL=99 as well, yet the record
    // keeps 98.5, because only the missing take profit is filled. Without a valid entry price
    // nothing can be derived, and a target of 0.0 is refused before any request is sent.
    const Case cases[] = {
        {"both listed at other prices: the exchange's ids and prices, nothing else",
         opened,
         {stop, tp},
         true,
         std::nullopt,
         true,
         {},
         true,
         true,
         stamped(adopted(opened, {{"stop_loss", 98.5},
                                  {"take_profit", 107.5},
                                  {"stop_order_id", 11},
                                  {"tp_order_id", 12}}),
                 true),
         {},
         {}},
        {"both listed, read by a query of the symbol",
         opened,
         {stop, tp},
         false,
         std::nullopt,
         true,
         {},
         true,
         true,
         stamped(adopted(opened, {{"stop_loss", 98.5},
                                  {"take_profit", 107.5},
                                  {"stop_order_id", 11},
                                  {"tp_order_id", 12}}),
                 true),
         {},
         {}},
        {"a stop listed without a trigger price: its id only",
         opened,
         {with(stop, "triggerPrice", "0"), tp},
         true,
         std::nullopt,
         true,
         {},
         true,
         true,
         stamped(
             adopted(opened, {{"stop_order_id", 11}, {"take_profit", 107.5}, {"tp_order_id", 12}}),
             true),
         {},
         {}},
        {"take profit missing, auto-repair off: adopted, not repaired, not filled",
         with(opened, "take_profit", Json()),
         {stop},
         true,
         std::nullopt,
         false,
         {},
         true,
         false,
         stamped(adopted(with(opened, "take_profit", Json()),
                         {{"stop_loss", 98.5}, {"stop_order_id", 11}}),
                 false),
         {},
         {}},
        {"both missing, both targets valid: the stop, then the take profit",
         opened,
         {},
         true,
         std::nullopt,
         true,
         {fake::Reply::json(Json{{"algoId", 21}}), fake::Reply::json(Json{{"algoId", 22}})},
         true,
         true,
         stamped(adopted(opened, {{"stop_order_id", 21}, {"tp_order_id", 22}}), true),
         {"⚠️ BTCUSDT 服务器未检测到SL/TP，准备补挂",
          "🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 99.0（algoId=21）",
          "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=22）"},
         {"STOP_MARKET SELL @ 99", "TAKE_PROFIT_MARKET SELL @ 106"}},
        {"the same without a log function",
         opened,
         {},
         true,
         std::nullopt,
         true,
         {fake::Reply::json(Json{{"algoId", 21}}), fake::Reply::json(Json{{"algoId", 22}})},
         false,
         true,
         stamped(adopted(opened, {{"stop_order_id", 21}, {"tp_order_id", 22}}), true),
         {},
         {"STOP_MARKET SELL @ 99", "TAKE_PROFIT_MARKET SELL @ 106"}},
        {"only the take profit missing and no target: the default target is placed",
         with(opened, "take_profit", Json()),
         {stop},
         true,
         std::nullopt,
         true,
         {fake::Reply::json(Json{{"algoId", 23}})},
         true,
         true,
         stamped(adopted(with(opened, "take_profit", Json()), {{"stop_loss", 98.5},
                                                               {"stop_order_id", 11},
                                                               {"take_profit", 106.0},
                                                               {"tp_order_id", 23}}),
                 true),
         {"⚠️ BTCUSDT 服务器缺少止盈单，准备补挂",
          "ℹ️ BTCUSDT "
          "本地无目标价，按止损1.00%/盈亏比1:6.0推算默认保护价：SL=99.00000000, "
          "TP=106.00000000",
          "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=23）"},
         {"TAKE_PROFIT_MARKET SELL @ 106"}},
        {"no entry price and no stop: nothing to derive, the stop repair refuses",
         with(with(opened, "entry_price", 0.0), "stop_loss", 0.0),
         {tp},
         true,
         std::nullopt,
         true,
         {},
         true,
         false,
         stamped(adopted(with(with(opened, "entry_price", 0.0), "stop_loss", 0.0),
                         {{"take_profit", 107.5}, {"tp_order_id", 12}}),
                 false),
         {"⚠️ BTCUSDT 服务器缺少止损单，准备补挂",
          "⚠️ BTCUSDT "
          "无法推算默认止损止盈（缺少有效开仓均价），继续跳过补单",
          "❌ BTCUSDT STOP 目标价格无效（0.0），已跳过补单，避免0价下单错误"},
         {}},
        {"the stop refused, the take profit still placed",
         opened,
         {},
         true,
         std::nullopt,
         true,
         {fake::Reply::error(400, -2021, "Order would immediately trigger."),
          fake::Reply::json(Json{{"algoId", 24}})},
         true,
         false,
         stamped(adopted(opened, {{"tp_order_id", 24}}), false),
         {"⚠️ BTCUSDT 服务器未检测到SL/TP，准备补挂",
          "❌ BTCUSDT STOP Algo条件单下单失败 code=-2021: Order would immediately trigger.",
          "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 106.0（algoId=24）"},
         {"STOP_MARKET SELL @ 99", "TAKE_PROFIT_MARKET SELL @ 106"}},
        {"the symbol's query answers an empty body: the same as a failed query",
         opened,
         {},
         false,
         fake::Reply::empty(),
         true,
         {},
         true,
         false,
         opened,
         {"⚠️ BTCUSDT 服务器保护单同步失败: 条件单数据格式错误: 空应答"},
         {}},
        {"the symbol's query fails: one message, nothing placed or written",
         opened,
         {},
         false,
         fake::Reply::error(400, -1000, "boom"),
         true,
         {},
         true,
         false,
         opened,
         {"⚠️ BTCUSDT 服务器保护单同步失败: 获取Algo保护单失败: "
          "APIError(code=-1000): "
          "boom"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        // Scripted in the batch cases too. A query that should not happen then gets a normal
        // answer and is caught by the count of requests further down.
        ex.on("GET", kOpenAlgoPath,
              c.query_refusal ? *c.query_refusal : fake::Reply::json(Json(c.listed)));
        if (!c.creations.empty())
            ex.on_sequence("POST", kAlgoPath, c.creations);
        strategy->positions.put("BTCUSDT", PositionRecord(c.record));
        AlgoOrdersBySymbol batch;
        // When nothing is listed, the symbol is left out of the map instead of being given an
        // empty list. The check has to read a missing symbol as one without orders, and must not
        // fall back to a query of its own.
        if (!c.listed.empty())
            batch["BTCUSDT"] = c.listed;
        // An order of another symbol, at a price of 1.0 that would stand out if it were adopted
        // into the BTCUSDT record.
        batch["ETHUSDT"] = {algo(99, "STOP_MARKET", "ETHUSDT", "SELL", "1.0")};
        fake::LogSink log;

        // A null batch makes the check query the symbol itself. An empty LogCallback has to be
        // accepted as no logging: the case without a log function expects the same orders and the
        // same record as the one with it.
        const bool result = strategy->sync_server_protective_orders(
            "BTCUSDT", c.with_log ? log.callback() : LogCallback(), c.auto_repair,
            c.batch ? &batch : nullptr);

        EXPECT_EQ(result, c.result);
        // Comparing dumps rather than objects makes the order of the keys part of the expectation.
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields().dump(), c.expected.dump());
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(placements(ex), c.placed);
        // With a batch the check costs no read at all, without one exactly one. This keeps a pass
        // over many symbols at a single order query.
        EXPECT_EQ(ex.count("GET", kOpenAlgoPath), c.batch ? 0u : 1u);
        // The protective check adopts and places; no case lets it cancel, not even where the
        // listed prices differ from the record's.
        EXPECT_EQ(ex.count("DELETE", kAlgoPath), 0u);
    }
}

TEST(SyncServerProtectiveOrders, NothingToCheckInSpotModeOrWithoutARecord) {
    // The record has no stop or take profit, so a check that did run would have something to
    // repair.
    const Json record = {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"entry_price", 100.0}};
    for (const std::string market : {"spot", "future"}) {
        SCOPED_TRACE(market);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, market, catalogue(), sleeps);
        // Each round has one reason to do nothing. In spot mode a record is present, so the market
        // type alone stops the check; in futures mode the market is right but there is no record.
        if (market == "spot")
            strategy->positions.put("BTCUSDT", PositionRecord(record));
        fake::LogSink log;

        // True here means that nothing is missing, so a caller does not count a symbol without a
        // position as unprotected.
        EXPECT_TRUE(strategy->sync_server_protective_orders("BTCUSDT", log.callback()));

        // Looking for a missing symbol must not create an empty record for it as a side effect.
        EXPECT_EQ(strategy->positions.size(), market == "spot" ? 1u : 0u);
        if (market == "spot") {
            EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields().dump(), record.dump());
        }
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(ex.requests().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// sync_server_positions

TEST(SyncServerPositions, SpotModeReadsAndWritesNothing) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "spot", catalogue(), sleeps);
    const Json record = {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"oco_order_list_id", 7}};
    strategy->positions.put("BTCUSDT", PositionRecord(record));
    fake::LogSink log;

    strategy->sync_server_positions(log.callback());
    // The text is filled beforehand so that a write of any kind would show. In spot mode the out
    // parameter is left alone, and the empty map means there was nothing to read rather than a
    // failure.
    std::string failure = "untouched";
    EXPECT_TRUE(strategy->_fetch_all_open_orders(&failure).empty());
    strategy->_cleanup_stale_algo_orders("BTCUSDT", log.callback());

    EXPECT_EQ(failure, "untouched");
    EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields().dump(), record.dump());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(ex.requests().empty());
}

TEST(SyncServerPositions, ExchangeRowsBecomeAdoptedRecords) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    // The first four rows give no record: amount zero, unreadable amount, no symbol, empty symbol.
    // The sign of the amount gives the side and its absolute value the quantity, so "-0.5" becomes
    // SELL 0.5. A zero entry price falls back to breakEvenPrice (XRPUSDT, 24.9, although a mark
    // price is there) and then to markPrice (SOLUSDT, 25.5). LTCUSDT comes twice, and as the book
    // holds one record per symbol, the later SHORT row wins: 1.0 at 81, in the place of the first.
    const Json rows = Json::array({
        {{"symbol", "BTCUSDT"}, {"positionAmt", "0.000"}, {"entryPrice", "100"}},
        {{"symbol", "DOGEUSDT"}, {"positionAmt", "abc"}, {"entryPrice", "0.1"}},
        {{"positionAmt", "1.0"}, {"entryPrice", "5"}},
        {{"symbol", ""}, {"positionAmt", "1.0"}, {"entryPrice", "5"}},
        {{"symbol", "ETHUSDT"},
         {"positionSide", "BOTH"},
         {"positionAmt", "-0.5"},
         {"entryPrice", "2000.5"},
         {"marginType", "isolated"},
         {"isolated", true}},
        {{"symbol", "LTCUSDT"},
         {"positionSide", "LONG"},
         {"positionAmt", "2"},
         {"entryPrice", "80"}},
        {{"symbol", "XRPUSDT"},
         {"positionAmt", "10"},
         {"entryPrice", "0"},
         {"breakEvenPrice", "24.9"},
         {"markPrice", "25.5"}},
        {{"symbol", "SOLUSDT"},
         {"positionAmt", 3},
         {"entryPrice", "0.0"},
         {"breakEvenPrice", "0"},
         {"markPrice", "25.5"}},
        {{"symbol", "ADAUSDT"}, {"positionAmt", "7"}, {"entryPrice", "x"}},
        {{"symbol", "LTCUSDT"},
         {"positionSide", "SHORT"},
         {"positionAmt", "-1"},
         {"entryPrice", "81"}},
    });
    ex.on("GET", kPositionsPath, fake::Reply::json(rows));
    Json listed = Json::array();
    long long id = 100;
    // Ids run in pairs: ETHUSDT gets 100 and 101, XRPUSDT 102 and 103, SOLUSDT 104 and 105,
    // ADAUSDT 106 and 107, which leaves 108 and 109 for LTCUSDT. The closing side is opposite to
    // the position, hence BUY for the short ETHUSDT.
    for (const auto& [symbol, close_side] : std::vector<std::pair<std::string, std::string>>{
             {"ETHUSDT", "BUY"}, {"XRPUSDT", "SELL"}, {"SOLUSDT", "SELL"}, {"ADAUSDT", "SELL"}}) {
        for (Json order : protection_of(symbol, close_side, id))
            listed.push_back(order);
        id += 2;
    }
    // The short hedge leg of LTCUSDT.
    for (Json order : protection_of("LTCUSDT", "BUY", id)) {
        // The LTCUSDT record ends up on the SHORT leg, so its orders name that leg too instead of
        // the BOTH that algo() writes.
        order["positionSide"] = "SHORT";
        listed.push_back(order);
    }
    // The account-wide query alone gets orders. Had the sync asked symbol by symbol, each answer
    // would have been empty and repairs would have followed.
    script_open_orders(ex, {{"", fake::Reply::json(listed)}});
    fake::LogSink log;

    strategy->sync_server_positions(log.callback());

    // Each fallback price is reported once, while the rows are read, and these lines come before
    // the first recovery line. ADAUSDT has an entry price that is no number and no other price to
    // use; it is adopted at 0.0 without a message about it. LTCUSDT is reported once, with the
    // values of its later row.
    EXPECT_EQ(
        log.lines(),
        (Lines{
            "ℹ️ XRPUSDT 服务器未返回entryPrice，使用breakEvenPrice近似代替: 24.9",
            "⚠️ SOLUSDT "
            "服务器未返回entryPrice/breakEvenPrice，使用当前标记价格近似代替开仓均价: "
            "25.5（可能与实际入场价有偏差）",
            "🔄 ETHUSDT 从服务器恢复持仓：空 0.5", "🔄 LTCUSDT 从服务器恢复持仓：空 1.0",
            "🔄 XRPUSDT 从服务器恢复持仓：多 10.0", "🔄 SOLUSDT 从服务器恢复持仓：多 3.0",
            "🔄 ADAUSDT 从服务器恢复持仓：多 7.0"}));
    EXPECT_EQ(strategy->positions.symbols(),
              (std::vector<std::string>{"ETHUSDT", "LTCUSDT", "XRPUSDT", "SOLUSDT", "ADAUSDT"}));

    const std::string now = now_text();
    // Builds the ten keys that a recovered record starts with, in their order. quantity is without
    // sign while server_position_amt keeps it. A row without marginType or isolated gives keys
    // that hold null, not missing keys.
    const auto snapshot = [&](const char* symbol, const char* side, double quantity, double entry,
                              double amount, const char* position_side, Json margin_type,
                              Json isolated) {
        return Json{{"symbol", symbol},
                    {"side", side},
                    {"quantity", quantity},
                    {"entry_price", entry},
                    {"server_position_amt", amount},
                    {"server_position_side", position_side},
                    {"margin_type", std::move(margin_type)},
                    {"isolated", std::move(isolated)},
                    {"update_time", now},
                    {"trailing_stage", 0}};
    };
    const std::map<std::string, Json> expected = {
        {"ETHUSDT", snapshot("ETHUSDT", "SELL", 0.5, 2000.5, -0.5, "BOTH", "isolated", true)},
        {"LTCUSDT", snapshot("LTCUSDT", "SELL", 1.0, 81.0, -1.0, "SHORT", Json(), Json())},
        {"XRPUSDT", snapshot("XRPUSDT", "BUY", 10.0, 24.9, 10.0, "BOTH", Json(), Json())},
        {"SOLUSDT", snapshot("SOLUSDT", "BUY", 3.0, 25.5, 3.0, "BOTH", Json(), Json())},
        {"ADAUSDT", snapshot("ADAUSDT", "BUY", 7.0, 0.0, 7.0, "BOTH", Json(), Json())},
    };
    for (const auto& [symbol, fields] : expected) {
        SCOPED_TRACE(symbol);
        const PositionRecord record = *strategy->positions.copy(symbol);
        // Compares just the ten keys written on recovery. What follows them comes from the
        // protective check and is looked at separately below.
        EXPECT_EQ(head(record, 10).dump(), fields.dump());
        // Then the protective check adopted the two listed orders, trigger prices included.
        EXPECT_EQ(record.get("stop_loss"), Json(1.5));
        EXPECT_EQ(record.get("take_profit"), Json(9.5));
        EXPECT_EQ(record.get("server_protection_synced"), Json(true));
        // The position rows do not tell when a position was opened, by which order or with which
        // first stop. The record leaves these keys out instead of filling them with guesses, so
        // code that reads them has to cope with their absence.
        EXPECT_FALSE(record.has("entry_time"));
        EXPECT_FALSE(record.has("order"));
        EXPECT_FALSE(record.has("initial_stop_loss"));
    }
    // Five positions are checked with a single read of the orders, because the account-wide list
    // is handed to each protective check.
    EXPECT_EQ(calls(ex), (std::vector<std::string>{"GET /fapi/v3/positionRisk",
                                                   "GET /fapi/v1/openAlgoOrders"}));
}

TEST(SyncServerPositions, KnownRecordsFollowTheExchangeAndKeepTheirOwnState) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    // Stands for state that only the record knows, such as the opening order and the entry time.
    // It must come through the sync unchanged.
    const Json order = {{"orderId", 4242}, {"status", "FILLED"}};
    strategy->positions.put("BTCUSDT", PositionRecord(Json{{"symbol", "BTCUSDT"},
                                                           {"side", "BUY"},
                                                           {"entry_price", 100.0},
                                                           {"stop_loss", 1.5},
                                                           {"take_profit", 9.5},
                                                           {"quantity", 0.5},
                                                           {"entry_time", "2024-05-31 08:00:00"},
                                                           {"order", order},
                                                           {"server_protection_synced", false},
                                                           {"initial_stop_loss", 1.5},
                                                           {"stop_order_id", 11},
                                                           {"tp_order_id", 12}}));
    // Holds trailing_stage 2, while the BTCUSDT record has no such key. The sync may add the key
    // with 0 where it is absent but must not reset it, or the progress of the trailing stop would
    // be lost with each pass.
    strategy->positions.put("ETHUSDT", PositionRecord(Json{{"symbol", "ETHUSDT"},
                                                           {"side", "SELL"},
                                                           {"entry_price", 2000.0},
                                                           {"stop_loss", 1.5},
                                                           {"take_profit", 9.5},
                                                           {"quantity", 1.0},
                                                           {"trailing_stage", 2},
                                                           {"stop_order_id", 13},
                                                           {"tp_order_id", 14}}));
    // BTCUSDT reports an entry price of 0.0 and no other price, so the record's 100.0 has to
    // survive. ETHUSDT reports 2050, which replaces 2000.0. Both amounts differ from the records'
    // quantities and are taken over.
    ex.on("GET", kPositionsPath,
          fake::Reply::json(Json::array({{{"symbol", "BTCUSDT"},
                                          {"positionSide", "BOTH"},
                                          {"positionAmt", "0.7"},
                                          {"entryPrice", "0.0"},
                                          {"marginType", "ISOLATED"},
                                          {"isolated", false}},
                                         {{"symbol", "ETHUSDT"},
                                          {"positionSide", "BOTH"},
                                          {"positionAmt", "-1.5"},
                                          {"entryPrice", "2050"}}})));
    // Ids and trigger prices are those already in the records, so the protective check confirms
    // them without changing a value or placing an order.
    std::vector<Json> listed = protection_of("BTCUSDT", "SELL", 11);
    for (const Json& o : protection_of("ETHUSDT", "BUY", 13))
        listed.push_back(o);
    script_open_orders(ex, {{"", fake::Reply::json(Json(listed))}});
    fake::LogSink log;

    strategy->sync_server_positions(log.callback());

    const std::string now = now_text();
    // Keys that existed keep their place even when their value changed, like quantity from 0.5 to
    // 0.7; new ones follow behind. trailing_stage comes after update_time here because it was
    // missing before, whereas in the ETHUSDT record it stays where it was.
    EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields().dump(),
              (Json{{"symbol", "BTCUSDT"},
                    {"side", "BUY"},
                    {"entry_price", 100.0},
                    {"stop_loss", 1.5},
                    {"take_profit", 9.5},
                    {"quantity", 0.7},
                    {"entry_time", "2024-05-31 08:00:00"},
                    {"order", order},
                    {"server_protection_synced", true},
                    {"initial_stop_loss", 1.5},
                    {"stop_order_id", 11},
                    {"tp_order_id", 12},
                    {"server_position_amt", 0.7},
                    {"server_position_side", "BOTH"},
                    {"margin_type", "ISOLATED"},
                    {"isolated", false},
                    {"update_time", now},
                    {"trailing_stage", 0},
                    {"last_protection_sync", now}})
                  .dump());
    EXPECT_EQ(strategy->positions.copy("ETHUSDT")->fields().dump(),
              (Json{{"symbol", "ETHUSDT"},
                    {"side", "SELL"},
                    {"entry_price", 2050.0},
                    {"stop_loss", 1.5},
                    {"take_profit", 9.5},
                    {"quantity", 1.5},
                    {"trailing_stage", 2},
                    {"stop_order_id", 13},
                    {"tp_order_id", 14},
                    {"server_position_amt", -1.5},
                    {"server_position_side", "BOTH"},
                    {"margin_type", nullptr},
                    {"isolated", nullptr},
                    {"update_time", now},
                    {"server_protection_synced", true},
                    {"last_protection_sync", now}})
                  .dump());
    // Updating a known record is silent, as is keeping the old entry price. A recovery line
    // belongs to a position that had no record.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(ex.count("POST", kAlgoPath), 0u);
}

TEST(SyncServerPositions, MarginModeMismatchIsPointedOutOncePerSymbol) {
    // Takes the mode of the position first and the configured mode second; mixing them up would
    // still read like a valid warning, so the order of the arguments matters.
    const auto warning = [](const std::string& actual, const std::string& configured) {
        return "⚠️ BTCUSDT 当前仓位实际是【" + actual + "】模式，跟面板配置的【" +
               configured +
               "】不一致；币安不允许在持仓期间切换保证金模式，这个仓位会维持原模式直到平仓，平仓后"
               "新"
               "开仓会按面板配置重新设置（如果全部品种都是这个情况，也可能是账户开启了\"联合保证金"
               "模"
               "式\"导致全账户强制全仓，可以对比后面开仓时是否出现-4168的提示确认）";
    };
    const std::string adoption = "🔄 BTCUSDT 从服务器恢复持仓：多 0.5";
    // One pairing of the configured margin mode with the mode that the position row reports.
    struct Case {
        const char* name;
        std::string configured;
        Json margin_type;  // null: the row has none
        // When set, an earlier refusal has already told the user that the whole account runs in
        // multi-assets mode.
        bool multi_assets;
        Lines first_lines;
    };
    // The row says "cross" where the settings say "CROSSED", so the two names have to be treated
    // as the same mode before they are compared. Without marginType there is no warning, although
    // the row says isolated: true and CROSSED is configured. The last case has the same mismatch
    // as the first but stays silent, since the multi-assets warning has explained it already.
    const Case cases[] = {
        {"cross position, isolated configured",
         "ISOLATED",
         "cross",
         false,
         {adoption, warning("全仓", "逐仓")}},
        {"isolated position, cross configured",
         "CROSSED",
         "isolated",
         false,
         {adoption, warning("逐仓", "全仓")}},
        {"modes agree, whatever the exchange calls cross", "CROSSED", "cross", false, {adoption}},
        {"no marginType: the isolated switch decides nothing",
         "CROSSED",
         Json(),
         false,
         {adoption}},
        {"after the multi-assets warning", "ISOLATED", "cross", true, {adoption}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        strategy->update_settings([&](StrategySettings& s) { s.margin_type = c.configured; });
        if (c.multi_assets) {
            ex.on("POST", "/fapi/v1/marginType",
                  fake::Reply::error(400, -4168,
                                     "Unable to adjust to isolated-margin mode under "
                                     "the Multi-Assets mode."));
            ex.on("POST", "/fapi/v1/leverage", fake::Reply::json(Json{{"leverage", 20}}));
            // Provokes the -4168 refusal on ETHUSDT while the position is on BTCUSDT, so the case
            // shows that the flag counts for the account and not for one symbol.
            strategy->ensure_margin_type("ETHUSDT");
            // An ASSERT, because without the flag the rest of this case would only repeat the
            // first one with a wrong expectation.
            ASSERT_TRUE(strategy->multi_assets_mode_warned());
        }
        // The isolated flag is true in every case, also beside a marginType of "cross". It must
        // therefore not influence the comparison.
        Json row = {{"symbol", "BTCUSDT"},
                    {"positionSide", "BOTH"},
                    {"positionAmt", "0.5"},
                    {"entryPrice", "100"},
                    {"isolated", true}};
        if (!c.margin_type.is_null())
            row["marginType"] = c.margin_type;
        ex.on("GET", kPositionsPath, fake::Reply::json(Json::array({row})));
        script_open_orders(ex,
                           {{"", fake::Reply::json(Json(protection_of("BTCUSDT", "SELL", 11)))}});
        fake::LogSink log;

        strategy->sync_server_positions(log.callback());
        EXPECT_EQ(log.lines(), c.first_lines);
        log.clear();
        // The same position is still there with the same mismatch, so silence on the second pass
        // proves that the warning is remembered per symbol. The recovery line is gone as well,
        // because the record now exists.
        strategy->sync_server_positions(log.callback());
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(SyncServerPositions, VanishedPositionsAreDroppedAndTheirLeftoverOrdersCancelled) {
    const std::string dropped_btc = "🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除";
    struct Case {
        const char* name;
        // Answers by symbol. What is not named gets an empty list, and that includes the
        // account-wide query in all these cases.
        std::map<std::string, fake::Reply> open_orders;
        std::vector<fake::Reply> cancels;
        Lines lines;
        // The expected requests without the two questions about the record's own orders, which are
        // the same for every case and are inserted further down.
        std::vector<std::string> calls;
    };
    // In the second case four orders are listed and two are cancelled: 12 is FINISHED and
    // therefore no longer active, and the id 0 cannot be used for a cancellation. The refusal for
    // 11 does not end the loop, so 13 is still tried. Whatever happens in the clean-up, the record
    // goes, and the next vanished symbol gets its turn.
    const Case cases[] = {
        {"no open position: every record goes, the account query is still made",
         {},
         {},
         {dropped_btc, "🔄 ETHUSDT 服务器仓位已不存在，本地状态自动清除"},
         {"GET /fapi/v3/positionRisk", "GET /fapi/v1/openAlgoOrders BTCUSDT",
          "GET /fapi/v1/openAlgoOrders ETHUSDT", "GET /fapi/v1/openAlgoOrders"}},
        {"two active orders left, the first cancellation refused",
         {{"BTCUSDT", fake::Reply::json(Json::array(
                          {algo(11, "STOP_MARKET", "BTCUSDT", "SELL", "99.0"),
                           algo(12, "TAKE_PROFIT_MARKET", "BTCUSDT", "SELL", "106.0", "FINISHED"),
                           algo(0, "STOP_MARKET", "BTCUSDT", "SELL", "98.0"),
                           algo(13, "TAKE_PROFIT_MARKET", "BTCUSDT", "SELL", "106.0")}))}},
         {fake::Reply::error(400, -2011, "Unknown order sent."),
          fake::Reply::json(Json{{"algoId", 13}})},
         {dropped_btc,
          "⚠️ BTCUSDT 清理残留条件单失败 algoId=11: 撤销Algo保护单失败: "
          "APIError(code=-2011): "
          "Unknown order sent.",
          "🧹 BTCUSDT 已清理平仓后残留的条件单: "
          "algoId=13（orderType=TAKE_PROFIT_MARKET）",
          "🔄 ETHUSDT 服务器仓位已不存在，本地状态自动清除"},
         {"GET /fapi/v3/positionRisk", "GET /fapi/v1/openAlgoOrders BTCUSDT",
          "DELETE /fapi/v1/algoOrder #11", "DELETE /fapi/v1/algoOrder #13",
          "GET /fapi/v1/openAlgoOrders ETHUSDT", "GET /fapi/v1/openAlgoOrders"}},
        {"the leftover query answers an empty body: the same as a failed query",
         {{"BTCUSDT", fake::Reply::empty()}},
         {},
         {dropped_btc,
          "⚠️ BTCUSDT 查询残留条件单失败，跳过清理: 条件单数据格式错误: "
          "空应答",
          "🔄 ETHUSDT 服务器仓位已不存在，本地状态自动清除"},
         {"GET /fapi/v3/positionRisk", "GET /fapi/v1/openAlgoOrders BTCUSDT",
          "GET /fapi/v1/openAlgoOrders ETHUSDT", "GET /fapi/v1/openAlgoOrders"}},
        {"the leftover query fails: nothing cancelled, the record dropped all the same",
         {{"BTCUSDT", fake::Reply::error(400, -1000, "boom")}},
         {},
         {dropped_btc,
          "⚠️ BTCUSDT 查询残留条件单失败，跳过清理: 获取Algo保护单失败: "
          "APIError(code=-1000): "
          "boom",
          "🔄 ETHUSDT 服务器仓位已不存在，本地状态自动清除"},
         {"GET /fapi/v3/positionRisk", "GET /fapi/v1/openAlgoOrders BTCUSDT",
          "GET /fapi/v1/openAlgoOrders ETHUSDT", "GET /fapi/v1/openAlgoOrders"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        // The two ids let the sync ask how the position ended. The ETHUSDT record below has none,
        // so nothing can be asked about it.
        strategy->positions.put("BTCUSDT", PositionRecord(Json{{"symbol", "BTCUSDT"},
                                                               {"side", "BUY"},
                                                               {"stop_order_id", 11},
                                                               {"tp_order_id", 13}}));
        strategy->positions.put("ETHUSDT",
                                PositionRecord(Json{{"symbol", "ETHUSDT"}, {"side", "SELL"}}));
        ex.on("GET", kPositionsPath, fake::Reply::json(Json::array()));
        script_open_orders(ex, c.open_orders);
        if (!c.cancels.empty())
            ex.on_sequence("DELETE", kAlgoPath, c.cancels);
        // Neither of the record's own orders fired: the position was closed some other way.
        ex.on("GET", kAlgoPath, [](const fake::RecordedRequest& request) {
            // Echoes the id that was asked for and reports it as CANCELED. A stop or take profit
            // that had fired would explain the close; since neither did, no trades are looked up
            // and no hit is handed on.
            return fake::Reply::json(algo(std::stoll(request.param("algoId").value_or("0")),
                                          "STOP_MARKET", "BTCUSDT", "SELL", "99.0", "CANCELED"));
        });
        fake::LogSink log;

        strategy->sync_server_positions(log.callback());

        EXPECT_EQ(strategy->positions.size(), 0u);
        EXPECT_EQ(log.lines(), c.lines);
        std::vector<std::string> expected_calls = c.calls;
        // How BTCUSDT ended is asked after its clean-up, by its two ids; ETHUSDT names none.
        const auto eth = std::find(expected_calls.begin(), expected_calls.end(),
                                   "GET /fapi/v1/openAlgoOrders ETHUSDT");
        expected_calls.insert(eth, {"GET /fapi/v1/algoOrder #11", "GET /fapi/v1/algoOrder #13"});
        EXPECT_EQ(calls(ex), expected_calls);
        EXPECT_EQ(ex.count("POST", kAlgoPath), 0u);
        // Together with the next check this shows that a position closed in some other way is not
        // booked as a stop or take profit.
        EXPECT_EQ(ex.count("GET", "/fapi/v1/userTrades"), 0u);
        EXPECT_TRUE(strategy->take_protection_hits().empty());
    }
}

// A vanished position whose close is in flight is left to that close: the sync neither drops
// its record nor hands on what the exchange says of it, so the two never both record a trade.
TEST(SyncServerPositions, AVanishedPositionWhoseCloseIsInFlightIsLeftToTheClose) {
    fake::FakeExchange ex;
    fake::FuturesAccount account(ex);
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    account.set_mark_price("BTCUSDT", 100.0);
    ASSERT_TRUE(strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0).is_object());
    // Fires the stop, the first of the two orders placed on opening, so the account is flat while
    // the strategy still has its record.
    account.trigger_algo_order(1, 98.9);
    // The manual close finds the position gone; the sync runs while it cancels the record's
    // stop in its clean-up.
    std::atomic<bool> first{true};
    std::promise<void> cancelling;
    // Releasing goes through a shared_future because more than one cancellation may wait on it,
    // and a plain future can be read only once.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ex.on("DELETE", kAlgoPath, [&](const fake::RecordedRequest&) {
        // Only the first cancellation signals. A second set_value on the same promise would throw
        // inside the handler.
        if (first.exchange(false))
            cancelling.set_value();
        // Holds the close in the middle of its clean-up until the test lets go. The sync must not
        // send a cancellation of its own here: it would be held in this handler too, and the
        // release comes only after the sync has returned.
        released.wait();
        return fake::Reply::error(400, -2011, "Unknown order sent.");
    });
    // The opening of the position also made requests. Dropping them leaves only those of the close
    // and the sync to be counted.
    ex.clear_requests();
    // Needs std::launch::async. A deferred task would not start before get(), so the wait for the
    // first cancellation would run into its timeout.
    std::future<ManualCloseResult> closing =
        std::async(std::launch::async, [&] { return strategy->manual_close_position("BTCUSDT"); });
    // The wait has a limit so that a close which never cancels makes the test fail instead of
    // hang. The release must come before closing.get(), since a cancellation that arrives late
    // would otherwise keep the close, and with it this thread, waiting.
    if (cancelling.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        release.set_value();
        closing.get();
        FAIL() << "the close never cleaned up";
    }
    fake::LogSink log;

    strategy->sync_server_positions(log.callback());
    // Both values are taken before the release, because the close asks after the orders as well
    // once it goes on. Counted later, its requests could not be told from those of the sync.
    const std::size_t asked_by_sync = ex.count("GET", kAlgoPath);
    const std::vector<ProtectionHit> handed_on = strategy->take_protection_hits();
    release.set_value();
    // Waits for the close to finish before anything is compared, so the book and the hits are no
    // longer being changed by the other thread.
    const ManualCloseResult closed = closing.get();

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(asked_by_sync, 0u);
    EXPECT_TRUE(handed_on.empty());
    // The close learns it itself, once.
    EXPECT_TRUE(closed.ok);
    // An ASSERT, since the next line reads through learnt and must not do so when it is empty.
    ASSERT_TRUE(closed.learnt);
    EXPECT_EQ(closed.learnt->status, "STOP_LOSS");
    // The close returns what it learnt in its own result and leaves nothing in the list, so a
    // caller that handles both sources books the trade once.
    EXPECT_TRUE(strategy->take_protection_hits().empty());
    EXPECT_EQ(strategy->positions.size(), 0u);
}

// A close of ours that the exchange says it does not know is asked for again, a second apart,
// only just after its position was missed; a close kept from long before (a later pass, a
// restart) is asked once, so that it holds up no pass.
TEST(SyncServerPositions, AnUnknownCloseIsAskedForAgainOnlyJustAfterItsPositionWasMissed) {
    struct Case {
        const char* name;
        // How far before the fixed clock the position was missed; 0 means in this very moment.
        std::chrono::minutes missed_ago;
        // Requests in all, the first included. With 4 requests there are 3 pauses, one between
        // each two, and none after the last.
        std::size_t asked;
        std::size_t pauses;
    };
    const Case cases[] = {{"just missed", std::chrono::minutes(0), 4, 3},
                          {"missed an hour ago", std::chrono::minutes(60), 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        // Answers every question the same way, so the count of requests shows where the repeating
        // stops by itself.
        ex.on("GET", "/fapi/v1/order", fake::Reply::error(400, -2013, "Order does not exist."));
        // The record names the close by close_client_order_id, which is why the plain order path
        // is asked here rather than the one for conditional orders. The last argument is the
        // moment the position was missed, and the age of the close is measured from it.
        CloseToLearn close =
            CloseToLearn::of("BTCUSDT",
                             PositionRecord(Json{{"symbol", "BTCUSDT"},
                                                 {"side", "BUY"},
                                                 {"entry_price", 100.0},
                                                 {"quantity", 0.5},
                                                 {"entry_time", now_text()},
                                                 {"stop_order_id", 11},
                                                 {"tp_order_id", 12},
                                                 {"close_client_order_id", "x-close"},
                                                 {"close_status", "STOP_LOSS"}}),
                             fake::fixed_time() - c.missed_ago);

        strategy->learn_exchange_close(close);

        EXPECT_EQ(ex.count("GET", "/fapi/v1/order"), c.asked);
        // The pauses are collected by the SleepLog handed to the strategy. Only their number is
        // compared here, not their length.
        EXPECT_EQ(sleeps.durations().size(), c.pauses);
    }
}

// A row whose amount does not read may be the position itself: its record and its stop and
// take profit stay until a read tells, rather than being dropped and swept as a closed one.
TEST(SyncServerPositions, ARowWhoseAmountDoesNotReadKeepsTheRecordAndItsOrders) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    // Without an entry price or targets, a protective check that ran on this record would leave
    // traces in it, at least its time stamp.
    const Json record = {
        {"symbol", "BTCUSDT"}, {"side", "BUY"}, {"stop_order_id", 11}, {"tp_order_id", 12}};
    strategy->positions.put("BTCUSDT", PositionRecord(record));
    // The symbol has a row, but the amount cannot be read. That is neither a position to adopt nor
    // a proof that the position is gone, so this symbol has to be left out of both steps.
    ex.on("GET", kPositionsPath,
          fake::Reply::json(Json::array(
              {{{"symbol", "BTCUSDT"}, {"positionAmt", "abc"}, {"entryPrice", "100"}}})));
    script_open_orders(ex, {{"", fake::Reply::json(Json(protection_of("BTCUSDT", "SELL", 11)))}});
    fake::LogSink log;

    strategy->sync_server_positions(log.callback());

    EXPECT_TRUE(log.lines().empty());
    // Equality of the whole dump also rules out last_protection_sync, so the protective check
    // passed the record by. The orders were still read, as other symbols may need them.
    EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields().dump(), record.dump());
    EXPECT_EQ(calls(ex), (std::vector<std::string>{"GET /fapi/v3/positionRisk",
                                                   "GET /fapi/v1/openAlgoOrders"}));
}

TEST(SyncServerPositions, ClockDriftRefusalMeasuresTheOffsetAgain) {
    const std::string refusal =
        "获取服务器持仓失败: APIError(code=-1021): Timestamp for this request is outside of the "
        "recvWindow.";
    // One outcome of measuring the clock again after the refusal, with the line it leads to and
    // the offset that remains.
    struct Case {
        const char* name;
        bool time_answers;
        std::string line;
        long long offset;
    };
    const Case cases[] = {
        {"the time answers", true,
         "⚠️ "
         "服务器持仓同步失败（本地时钟与服务器时间偏差过大），已自动校准时间偏移 "
         "1500ms，下一轮"
         "生效: " +
             refusal,
         1500},
        {"the time call fails too", false,
         "⚠️ "
         "服务器持仓同步失败（本地时钟与服务器时间偏差过大），自动校准也失败了，请检查系统时间: " +
             refusal,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        ex.on("GET", "/fapi/v1/exchangeInfo", fake::Reply::json(fake::catalogue(catalogue())));
        const auto local = fake::fixed_time();
        // Gateway and strategy are put together here by hand, so that the test keeps the gateway
        // and can read its offset afterwards. Both get the same fixed clock, which makes the
        // measured offset exact.
        auto gateway = std::make_shared<SecureBinanceClient>(
            ex.api_key(), ex.api_secret(), false, true, BaseAddresses::all(ex.base_url()),
            [local] { return local; });
        BreakoutStrategy strategy(
            gateway, "future", 20, 0.01, 6.0, 50, "ISOLATED", "1h", [local] { return local; },
            sleeps.callback());
        // Leaves out what the construction asked for, so that the comparison of calls below covers
        // the sync alone.
        ex.clear_requests();
        // The server runs 1500 ms ahead of the fixed local clock. As local time does not move
        // during the request, the measured offset is exactly 1500.
        ex.set_server_time(epoch_millis(local) + 1500);
        if (!c.time_answers)
            ex.on("GET", "/fapi/v1/time", fake::Reply::error(500, -1001, "Internal error"));
        // The refusal stays in force after the offset has been corrected, so the repeated request
        // fails too and the strategy gets to see the error.
        ex.on("GET", kPositionsPath,
              fake::Reply::error(400, -1021,
                                 "Timestamp for this request is outside of the recvWindow."));
        const Json record = {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"entry_price", 100.0}};
        strategy.positions.put("BTCUSDT", PositionRecord(record));
        fake::LogSink log;

        strategy.sync_server_positions(log.callback());

        EXPECT_EQ(log.lines(), Lines{c.line});
        // The gateway's own resync and repeat, then the strategy's resync.
        EXPECT_EQ(calls(ex),
                  (std::vector<std::string>{"GET /fapi/v3/positionRisk", "GET /fapi/v1/time",
                                            "GET /fapi/v3/positionRisk", "GET /fapi/v1/time"}));
        // With a failing time call the offset stays at 0; a failed measurement must not leave a
        // half-set value behind.
        EXPECT_EQ(gateway->client->timestamp_offset(), c.offset);
        // A refused read says nothing about the positions, so the record stays as it was.
        EXPECT_EQ(strategy.positions.copy("BTCUSDT")->fields().dump(), record.dump());

        // Also without a log function the offset is measured again.
        ex.clear_requests();
        // Two time requests again, one from the gateway and one from the strategy: measuring must
        // not depend on whether somebody listens to the log.
        strategy.sync_server_positions();
        EXPECT_EQ(ex.count("GET", "/fapi/v1/time"), 2u);
    }
}

TEST(SyncServerPositions, FailedPositionQueryLeavesTheRecordsUntouched) {
    // A reply to the position query that gives no usable list, and the line that reports it.
    struct Case {
        const char* name;
        fake::Reply reply;
        std::string line;
    };
    // An object, an empty body and a literal null are all failures, though each came with status
    // 200. The message tells an empty body from null, and otherwise quotes what was received. If
    // such a reply counted as an empty list, every record would be dropped as vanished.
    const Case cases[] = {
        {"refused", fake::Reply::error(400, -1000, "boom"),
         "⚠️ 服务器持仓同步失败: 获取服务器持仓失败: APIError(code=-1000): "
         "boom"},
        {"an answer that is no list of rows", fake::Reply::json(Json{{"rows", 1}}),
         "⚠️ 服务器持仓同步失败: 持仓数据格式错误: {\"rows\":1}"},
        {"an empty body", fake::Reply::empty(),
         "⚠️ 服务器持仓同步失败: 持仓数据格式错误: 空应答"},
        {"null", fake::Reply::raw(200, "null", "application/json"),
         "⚠️ 服务器持仓同步失败: 持仓数据格式错误: null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        const Json record = {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"entry_price", 100.0}};
        strategy->positions.put("BTCUSDT", PositionRecord(record));
        ex.on("GET", kPositionsPath, c.reply);
        fake::LogSink log;

        // False tells the caller that this pass did not read the account, which an unchanged book
        // alone would not reveal.
        EXPECT_FALSE(strategy->sync_server_positions(log.callback()));

        EXPECT_EQ(log.lines(), Lines{c.line});
        EXPECT_EQ(strategy->positions.copy("BTCUSDT")->fields().dump(), record.dump());
        // The pass ends with the failed position read. Without knowing the positions, a list of
        // orders could not be judged, so it is not asked for.
        EXPECT_EQ(calls(ex), (std::vector<std::string>{"GET /fapi/v3/positionRisk"}));
    }
}

TEST(SyncServerPositions, NeverRaisesEvenWhenTheLogFunctionFails) {
    struct Case {
        const char* name;
        fake::Reply positions;
        std::size_t log_attempts;  // the failing message, then the failing report of it
        std::vector<std::string> calls;
    };
    // In the first case the message about the dropped record throws, and the report of that
    // failure throws again, which makes 2 attempts. In the second the report of the refusal is
    // itself the first message, so there is 1. The throw also ends the pass early: no order query
    // follows in the first case, although a vanished record would normally lead to one.
    const Case cases[] = {
        {"a record vanished: its message fails",
         fake::Reply::json(Json::array()),
         2,
         {"GET /fapi/v3/positionRisk"}},
        {"the position query is refused: the failure's report fails",
         fake::Reply::error(400, -1000, "boom"),
         1,
         {"GET /fapi/v3/positionRisk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        strategy->positions.put("BTCUSDT",
                                PositionRecord(Json{{"symbol", "BTCUSDT"}, {"side", "BUY"}}));
        ex.on("GET", kPositionsPath, c.positions);
        std::size_t attempts = 0;
        // Counts before it throws, so that failed attempts are included. It stands for a log
        // target that has gone away while the sync is running.
        const LogCallback failing = [&attempts](const std::string&) {
            ++attempts;
            throw std::runtime_error("日志窗口已关闭");
        };

        EXPECT_NO_THROW(strategy->sync_server_positions(failing));

        EXPECT_EQ(attempts, c.log_attempts);
        EXPECT_EQ(calls(ex), c.calls);
    }
}

TEST(SyncServerPositions, FailedAccountWideOrderQueryIsNotTakenForNoOrders) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    // Both order ids are set. If the failed query were read as an empty list, the stop and take
    // profit would seem to be missing and be placed a second time.
    const Json record = {{"symbol", "BTCUSDT"}, {"side", "BUY"},        {"entry_price", 100.0},
                         {"stop_loss", 99.0},   {"take_profit", 106.0}, {"stop_order_id", 11},
                         {"tp_order_id", 12}};
    strategy->positions.put("BTCUSDT", PositionRecord(record));
    // One position has a record and one does not, so the test covers both: keeping what is known
    // and recovering what is new while the orders cannot be read.
    ex.on("GET", kPositionsPath,
          fake::Reply::json(Json::array(
              {{{"symbol", "BTCUSDT"}, {"positionAmt", "0.5"}, {"entryPrice", "100"}},
               {{"symbol", "ETHUSDT"}, {"positionAmt", "-2"}, {"entryPrice", "2000"}}})));
    script_open_orders(ex, {{"", fake::Reply::error(400, -1000, "boom")}});
    fake::LogSink log;

    // False although the positions were read and ETHUSDT was recovered: the pass counts as good
    // only when both reads succeeded.
    EXPECT_FALSE(strategy->sync_server_positions(log.callback()));

    EXPECT_EQ(log.lines(), (Lines{"🔄 ETHUSDT 从服务器恢复持仓：空 2.0",
                                  "⚠️ "
                                  "查询全账户条件单失败，本轮跳过保护单检查，下一轮重试: "
                                  "获取Algo保护单失败: APIError(code=-1000): boom"}));
    EXPECT_EQ(calls(ex), (std::vector<std::string>{"GET /fapi/v3/positionRisk",
                                                   "GET /fapi/v1/openAlgoOrders"}));
    const PositionRecord btc = *strategy->positions.copy("BTCUSDT");
    EXPECT_EQ(btc.get("stop_order_id"), Json(11));
    EXPECT_EQ(btc.get("tp_order_id"), Json(12));
    // The key is absent rather than false, so the check was skipped and not carried out with a bad
    // result.
    EXPECT_FALSE(btc.has("server_protection_synced"));
    EXPECT_EQ(strategy->positions.symbols(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
    // The map is empty after a failure just as it is for an account without orders. The text in
    // failure is what tells the two apart, so a caller has to look at it before trusting an empty
    // map.
    std::string failure;
    EXPECT_TRUE(strategy->_fetch_all_open_orders(&failure).empty());
    EXPECT_EQ(failure, "获取Algo保护单失败: APIError(code=-1000): boom");

    // The next pass reads again and, with a read it can trust, repairs what is missing.
    std::vector<Json> listed = protection_of("BTCUSDT", "SELL", 11);
    // Replaces the failing script. Only the orders of BTCUSDT are listed, which leaves ETHUSDT
    // without protection.
    script_open_orders(ex, {{"", fake::Reply::json(Json(listed))}});
    // The ids are handed out in the order of the requests, so 21 belongs to the stop and 22 to the
    // take profit.
    ex.on_sequence(
        "POST", kAlgoPath,
        {fake::Reply::json(Json{{"algoId", 21}}), fake::Reply::json(Json{{"algoId", 22}})});
    ex.clear_requests();
    log.clear();

    EXPECT_TRUE(strategy->sync_server_positions(log.callback()));

    // For a short the signs are reversed: 1.00% of the entry 2000 is 20, which puts the stop above
    // at 2020 and the take profit at 2000 - 6 x 20 = 1880. BTCUSDT is confirmed without a line.
    EXPECT_EQ(
        log.lines(),
        (Lines{"⚠️ ETHUSDT 服务器未检测到SL/TP，准备补挂",
               "ℹ️ ETHUSDT "
               "本地无目标价，按止损1.00%/盈亏比1:6.0推算默认保护价：SL=2020.00000000, "
               "TP=1880.00000000",
               "🛡️ ETHUSDT 服务器止损条件单挂单成功 @ 2020.0（algoId=21）",
               "🛡️ ETHUSDT 服务器止盈条件单挂单成功 @ 1880.0（algoId=22）"}));
    // A short is closed by buying, so both orders carry the side BUY.
    EXPECT_EQ(placements(ex), (std::vector<std::string>{"STOP_MARKET BUY @ 2020",
                                                        "TAKE_PROFIT_MARKET BUY @ 1880"}));
    EXPECT_EQ(strategy->positions.copy("BTCUSDT")->get("server_protection_synced"), Json(true));
}

// A proxy in front of the exchange may answer 200 with an empty body or with something that
// is no list. Such an answer decides nothing: no record goes, no order is cancelled or placed,
// and the next pass, with a good answer, finds everything as it was.
TEST(SyncServerPositions, AnAnswerThatIsNoListIsAFailedReadAndChangesNothing) {
    // One unusable answer with status 200, given to one of the two reads of a pass.
    struct Case {
        const char* name;
        bool account_wide;  // the conditional-order read; otherwise the position read
        fake::Reply reply;
        std::string line;
    };
    const Case cases[] = {
        {"position read, empty body", false, fake::Reply::empty(),
         "⚠️ 服务器持仓同步失败: 持仓数据格式错误: 空应答"},
        {"position read, a map", false, fake::Reply::json(Json{{"msg", "ok"}}),
         "⚠️ 服务器持仓同步失败: 持仓数据格式错误: {\"msg\":\"ok\"}"},
        {"conditional-order read, empty body", true, fake::Reply::empty(),
         "⚠️ 查询全账户条件单失败，本轮跳过保护单检查，下一轮重试: "
         "条件单数据格式错误: "
         "空应答"},
        {"conditional-order read, a map", true, fake::Reply::json(Json{{"msg", "ok"}}),
         "⚠️ 查询全账户条件单失败，本轮跳过保护单检查，下一轮重试: "
         "条件单数据格式错误: "
         "{\"msg\":\"ok\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        // The account keeps positions and orders and answers from them, so this test can compare
        // the state of the exchange as well as the requests.
        fake::FuturesAccount account(ex);
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        account.set_position("BTCUSDT", 0.5, 100.0);
        account.set_position("ETHUSDT", -2.0, 2000.0);
        // With closePosition set, these orders are of the kind that the sweep may cancel. They
        // would be at risk if a bad position read were taken for a flat account.
        for (Json order : protection_of("BTCUSDT", "SELL", 11)) {
            order["closePosition"] = true;
            account.add_algo_order(order);
        }
        for (Json order : protection_of("ETHUSDT", "BUY", 13)) {
            order["closePosition"] = true;
            account.add_algo_order(order);
        }
        strategy->sync_server_positions();
        // The strategy's own state, which only its records hold.
        strategy->positions.live("BTCUSDT").set("trailing_stage", 2);
        // Taken after the first sync and after the trailing stage was set, so the comparison
        // covers adopted values as well as the strategy's own state.
        const std::string records = records_of(*strategy);
        const auto orders = account.algo_order_summary();
        // Checked before the interruption: with an empty book or no orders, the later comparisons
        // would hold without proving anything.
        ASSERT_EQ(strategy->positions.size(), 2u);
        ASSERT_EQ(orders.size(), 4u);

        // Spoils one answer only, and only for a request without a symbol, which is the
        // account-wide form. The following sync gets regular answers again.
        account.interrupt(
            "GET", c.account_wide ? kOpenAlgoPath : kPositionsPath, c.reply, 1,
            [](const fake::RecordedRequest& request) { return !request.param("symbol"); });
        ex.clear_requests();
        fake::LogSink log;
        strategy->sync_server_positions(log.callback());

        EXPECT_EQ(log.lines(), Lines{c.line});
        // For the failed order read the positions were still merged into the records. That leaves
        // no trace, because the exchange reports the same values and update_time is written with
        // the same fixed time.
        EXPECT_EQ(records_of(*strategy), records);
        EXPECT_EQ(account.algo_order_summary(), orders);
        EXPECT_EQ(ex.count("POST", kAlgoPath), 0u);
        EXPECT_EQ(ex.count("DELETE", kAlgoPath), 0u);

        ex.clear_requests();
        log.clear();
        strategy->sync_server_positions(log.callback());

        EXPECT_TRUE(log.lines().empty());
        // Holds even though this pass stamps the records anew, again because the clock stands
        // still.
        EXPECT_EQ(records_of(*strategy), records);
        EXPECT_EQ(account.algo_order_summary(), orders);
        EXPECT_EQ(calls(ex), (std::vector<std::string>{"GET /fapi/v3/positionRisk",
                                                       "GET /fapi/v1/openAlgoOrders"}));
    }
}

// A long's stop fires on the exchange and its take profit (#2) stays behind. However the
// clean-up of that one sync goes, the leftover is gone after the next sync whose two reads
// are sound, so the next long on the symbol gets its own stop and take profit, at its own
// prices, where the exchange would otherwise refuse its take profit (-4130) and the sync
// would adopt the old one at the old price.
TEST(SyncServerPositions, LeftoverOfAFlatSymbolIsCancelledAndTheNextPositionGetsItsOwnOrders) {
    const std::string vanished = "🔄 BTCUSDT 服务器仓位已不存在，本地状态自动清除";
    const std::string swept =
        "🧹 BTCUSDT 无持仓，已撤销遗留的平仓条件单: "
        "algoId=2（orderType=TAKE_PROFIT_MARKET）";
    // Builds a filter for requests that name the given symbol. A request without one does not
    // match, so the account-wide read gets through while the query of the symbol is disturbed.
    const auto only = [](const std::string& symbol) {
        return [symbol](const fake::RecordedRequest& request) {
            return request.param("symbol") == symbol;
        };
    };
    struct Case {
        const char* name;
        std::function<void(fake::FakeExchange&, fake::FuturesAccount&, fake::SleepLog&,
                           std::unique_ptr<BreakoutStrategy>&)>
            after_stop;
        std::vector<Lines> syncs;  // the lines of each sync until the leftover is gone
    };
    // The number of syncs depends on where the trouble sits. If only the symbol's query fails, the
    // account-wide read of the same pass still finds order 2 and sweeps it. If its cancellation
    // fails, the same pass does not try again and the next one does. Where the book has no record
    // left, the line about the vanished position is missing and the sweep is the only message.
    const Case cases[] = {
        {"the clean-up's query fails: the same sync's account-wide read finds it",
         [&](fake::FakeExchange&, fake::FuturesAccount& account, fake::SleepLog&,
             std::unique_ptr<BreakoutStrategy>&) {
             // Disturbs one request, the query that the clean-up makes for BTCUSDT.
             account.interrupt("GET", kOpenAlgoPath,
                               fake::Reply::error(500, -1001, "Internal error; unable to process."),
                               1, only("BTCUSDT"));
         },
         {{vanished,
           "⚠️ BTCUSDT 查询残留条件单失败，跳过清理: 获取Algo保护单失败: "
           "APIError(code=-1001): Internal error; unable to process.",
           swept}}},
        {"the clean-up's cancel fails: tried again at the next sync",
         [&](fake::FakeExchange&, fake::FuturesAccount& account, fake::SleepLog&,
             std::unique_ptr<BreakoutStrategy>&) {
             account.interrupt(
                 "DELETE", kAlgoPath,
                 fake::Reply::error(500, -1001, "Internal error; unable to process."));
         },
         {{vanished,
           "⚠️ BTCUSDT 清理残留条件单失败 algoId=2: 撤销Algo保护单失败: "
           "APIError(code=-1001): Internal error; unable to process."},
          {swept}}},
        {"the order is missing from two listings",
         [&](fake::FakeExchange&, fake::FuturesAccount& account, fake::SleepLog&,
             std::unique_ptr<BreakoutStrategy>&) { account.hide_algo_order(2, 2); },
         {{vanished}, {swept}}},
        {"a restart after the position closed while the program was stopped",
         [&](fake::FakeExchange& ex, fake::FuturesAccount&, fake::SleepLog& sleeps,
             std::unique_ptr<BreakoutStrategy>& strategy) {
             // The new strategy starts with an empty book and knows nothing of the earlier
             // position, so it can find the leftover only through the account-wide list.
             strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
         },
         {{swept}}},
        {"a close that knew only its record's ids",
         [&](fake::FakeExchange&, fake::FuturesAccount&, fake::SleepLog&,
             std::unique_ptr<BreakoutStrategy>& strategy) {
             // The record now names an order that does not exist, while order 2 is still open. The
             // close cancels by the ids in its record and therefore misses it.
             strategy->positions.live("BTCUSDT").set("tp_order_id", 99);
             strategy->close_position("BTCUSDT");
         },
         {{swept}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::FuturesAccount account(ex);
        // Makes the account refuse a second closing order of the same kind, so a leftover take
        // profit would block that of the next position.
        account.refuse_duplicate_close_position_orders();
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        account.set_mark_price("BTCUSDT", 100.0);
        ASSERT_TRUE(strategy->execute_order("BTCUSDT", "BUY", 100.0, 99.0, 106.0).is_object());
        ASSERT_EQ(account.algo_order_summary(),
                  (std::vector<std::string>{"STOP_MARKET SELL @ 99 #1",
                                            "TAKE_PROFIT_MARKET SELL @ 106 #2"}));
        // The stop at 99 fills at 98.9 and the position is gone. The account does not remove the
        // take profit along with it, which makes order 2 the leftover.
        account.trigger_algo_order(1, 98.9);
        c.after_stop(ex, account, sleeps, strategy);

        for (std::size_t i = 0; i < c.syncs.size(); ++i) {
            SCOPED_TRACE("sync " + std::to_string(i + 1));
            fake::LogSink log;
            strategy->sync_server_positions(log.callback());
            EXPECT_EQ(log.lines(), c.syncs[i]);
            // Holds after every sync, also while the leftover is still open: an order without a
            // position must not bring a record back.
            EXPECT_EQ(strategy->positions.size(), 0u);
        }
        EXPECT_TRUE(account.algo_orders().empty());

        // The second long uses other prices throughout, 120 with 110 and 150. The old 106 showing
        // up anywhere would mean that the leftover had been adopted.
        account.set_mark_price("BTCUSDT", 120.0);
        fake::LogSink log;
        ASSERT_TRUE(strategy->execute_order("BTCUSDT", "BUY", 120.0, 110.0, 150.0, log.callback())
                        .is_object());
        const Lines opened = log.lines();
        // Guards the step back by two from the end. Opening may log other lines first, so only the
        // last two are compared.
        ASSERT_GE(opened.size(), 2u);
        EXPECT_EQ(
            Lines(opened.end() - 2, opened.end()),
            (Lines{"🛡️ BTCUSDT 服务器止损条件单挂单成功 @ 110.0（algoId=3）",
                   "🛡️ BTCUSDT 服务器止盈条件单挂单成功 @ 150.0（algoId=4）"}));
        EXPECT_EQ(account.algo_order_summary(),
                  (std::vector<std::string>{"STOP_MARKET SELL @ 110 #3",
                                            "TAKE_PROFIT_MARKET SELL @ 150 #4"}));

        log.clear();
        // A sync right after the opening must find both orders and confirm them in silence, with
        // the new prices and the ids 3 and 4 still in the record.
        strategy->sync_server_positions(log.callback());
        EXPECT_TRUE(log.lines().empty());
        const PositionRecord record = *strategy->positions.copy("BTCUSDT");
        EXPECT_EQ(record.get("stop_loss"), Json(110.0));
        EXPECT_EQ(record.get("take_profit"), Json(150.0));
        EXPECT_EQ(record.get("stop_order_id"), Json(3));
        EXPECT_EQ(record.get("tp_order_id"), Json(4));
    }
}

// Only closePosition orders, the kind this program places, and only on a symbol that surely
// holds no position: an unreadable amount, a record, or an order the operator placed for
// himself keeps them; a failed or unusable read cancels nothing.
TEST(SyncServerPositions, OnlyClosePositionOrdersOfSurelyFlatSymbolsAreCancelled) {
    const auto closing = [](Json order) {
        order["closePosition"] = true;
        return order;
    };
    // Placed with a quantity and without closePosition, on ETHUSDT, which is flat. It must stay,
    // while order 32 on the same symbol goes, so the decision is made per order and not per
    // symbol.
    Json operator_order = algo(31, "STOP_MARKET", "ETHUSDT", "BUY", "2100");
    operator_order["closePosition"] = false;
    operator_order["quantity"] = "1";
    // Carries the flag as the text "true" instead of a boolean, and is expected to count just the
    // same.
    Json textual = algo(41, "STOP_MARKET", "SOLUSDT", "SELL", "20");
    textual["closePosition"] = "true";
    // Three of the nine are to be cancelled: 51, 32 and 41. BTCUSDT has a position, which keeps 11
    // and 12; the amount of ADAUSDT cannot be read, which keeps 21; 31 does not close the
    // position; 33 is already cancelled; the last has no usable id.
    const Json listed = Json::array({
        closing(algo(11, "STOP_MARKET", "BTCUSDT", "SELL", "99")),
        closing(algo(12, "TAKE_PROFIT_MARKET", "BTCUSDT", "SELL", "106")),
        closing(algo(21, "STOP_MARKET", "ADAUSDT", "SELL", "0.3")),
        closing(algo(32, "TAKE_PROFIT_MARKET", "ETHUSDT", "BUY", "1800")),
        operator_order,
        closing(algo(33, "STOP_MARKET", "ETHUSDT", "BUY", "2200", "CANCELED")),
        closing(algo(51, "TAKE_PROFIT_MARKET", "DOGEUSDT", "SELL", "0.5")),
        textual,
        closing(algo(0, "STOP_MARKET", "XRPUSDT", "SELL", "1")),
    });
    // There are two ways to be flat: DOGEUSDT has a row with a zero amount, ETHUSDT and SOLUSDT
    // have no row at all. The "n/a" of ADAUSDT is neither, so its order stays.
    const Json rows = Json::array({
        {{"symbol", "BTCUSDT"}, {"positionAmt", "0.5"}, {"entryPrice", "100"}},
        {{"symbol", "ADAUSDT"}, {"positionAmt", "n/a"}},
        {{"symbol", "DOGEUSDT"}, {"positionAmt", "0.000"}},
    });
    const std::vector<std::string> read_calls = {"GET /fapi/v3/positionRisk",
                                                 "GET /fapi/v1/openAlgoOrders"};
    struct Case {
        const char* name;
        fake::Reply positions;
        fake::Reply orders;
        Lines lines;
        std::vector<std::string> cancels;
    };
    // The cancellations go by symbol name, DOGEUSDT before ETHUSDT before SOLUSDT, although
    // ETHUSDT is listed first. A refused one is reported and the rest still follow. In the other
    // cases one read is unusable, so no symbol is known to be flat or no orders are known, and
    // nothing is cancelled.
    const Case cases[] = {
        {"both reads sound, the first cancel refused",
         fake::Reply::json(rows),
         fake::Reply::json(listed),
         {"⚠️ DOGEUSDT 无持仓，撤销遗留的平仓条件单失败 "
          "algoId=51，下一轮重试: "
          "撤销Algo保护单失败: APIError(code=-1001): Internal error.",
          "🧹 ETHUSDT 无持仓，已撤销遗留的平仓条件单: "
          "algoId=32（orderType=TAKE_PROFIT_MARKET）",
          "🧹 SOLUSDT 无持仓，已撤销遗留的平仓条件单: "
          "algoId=41（orderType=STOP_MARKET）"},
         {"DELETE /fapi/v1/algoOrder #51", "DELETE /fapi/v1/algoOrder #32",
          "DELETE /fapi/v1/algoOrder #41"}},
        {"the position read fails",
         fake::Reply::error(500, -1001, "Internal error."),
         fake::Reply::json(listed),
         {"⚠️ 服务器持仓同步失败: 获取服务器持仓失败: APIError(code=-1001): "
          "Internal "
          "error."},
         {}},
        {"the position read answers an empty body",
         fake::Reply::empty(),
         fake::Reply::json(listed),
         {"⚠️ 服务器持仓同步失败: 持仓数据格式错误: 空应答"},
         {}},
        {"the account-wide order read answers an empty body",
         fake::Reply::json(rows),
         fake::Reply::empty(),
         {"⚠️ 查询全账户条件单失败，本轮跳过保护单检查，下一轮重试: "
          "条件单数据格式错误: "
          "空应答"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange ex;
        fake::SleepLog sleeps;
        auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
        // The targets equal the trigger prices of orders 11 and 12, so the check of BTCUSDT adopts
        // them without a line and the log holds the sweep alone.
        strategy->positions.put("BTCUSDT", PositionRecord(Json{{"symbol", "BTCUSDT"},
                                                               {"side", "BUY"},
                                                               {"entry_price", 100.0},
                                                               {"stop_loss", 99.0},
                                                               {"take_profit", 106.0}}));
        ex.on("GET", kPositionsPath, c.positions);
        script_open_orders(ex, {{"", c.orders}});
        // Three cancellations meet two scripted replies: the first is refused, and the last reply
        // answers both of the others.
        ex.on_sequence("DELETE", kAlgoPath,
                       {fake::Reply::error(500, -1001, "Internal error."),
                        fake::Reply::json(Json{{"code", "200"}})});
        fake::LogSink log;

        strategy->sync_server_positions(log.callback());

        EXPECT_EQ(log.lines(), c.lines);
        std::vector<std::string> cancels;
        for (const std::string& call : calls(ex)) {
            // Tests for a prefix: rfind with position 0 can match at the start of the text only.
            if (call.rfind("DELETE", 0) == 0)
                cancels.push_back(call);
        }
        EXPECT_EQ(cancels, c.cancels);
        // Nothing is placed either. BTCUSDT has both its orders, and ADAUSDT gets no record from
        // an amount that cannot be read, so there is nothing to protect.
        EXPECT_EQ(ex.count("POST", kAlgoPath), 0u);
        EXPECT_TRUE(strategy->positions.contains("BTCUSDT"));
    }
}

TEST(FetchAllOpenOrders, GroupsTheAccountsOrdersBySymbolInListingOrder) {
    fake::FakeExchange ex;
    fake::SleepLog sleeps;
    auto strategy = fake::strategy_for(ex, "future", catalogue(), sleeps);
    const Json a = algo(1, "STOP_MARKET", "BTCUSDT", "SELL", "99.0");
    // A cancelled order is expected in the result like any other, as is the trailing stop below.
    // Grouping does not filter by status or type, so whoever uses the map has to do that.
    const Json b = algo(2, "TAKE_PROFIT_MARKET", "ETHUSDT", "BUY", "1800.0", "CANCELED");
    const Json c = algo(3, "TRAILING_STOP_MARKET", "BTCUSDT", "SELL", "98.0");
    // One order has an empty symbol and the next has no symbol key at all. Both are left out,
    // since no position could be matched to them.
    Json unnamed = algo(4, "STOP_MARKET", "", "SELL", "1.0");
    Json nameless = algo(5, "STOP_MARKET", "X", "SELL", "1.0");
    nameless.erase("symbol");
    script_open_orders(ex, {{"", fake::Reply::json(Json::array({a, b, unnamed, c, nameless}))}});

    std::string failure;
    const AlgoOrdersBySymbol orders = strategy->_fetch_all_open_orders(&failure);

    // Within BTCUSDT the order of the listing is kept, 1 before 3, although an order of ETHUSDT
    // stood between them.
    EXPECT_EQ(orders, (AlgoOrdersBySymbol{{"BTCUSDT", {a, c}}, {"ETHUSDT", {b}}}));
    // Still empty after a good read, so a caller can take an empty text as success.
    EXPECT_EQ(failure, "");
    EXPECT_EQ(calls(ex), (std::vector<std::string>{"GET /fapi/v1/openAlgoOrders"}));
}

}  // namespace
