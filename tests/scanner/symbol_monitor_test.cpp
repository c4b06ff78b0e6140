/*
 * Exercises how a SymbolMonitor keeps its daily figures, weekly figures and trade history on disk,
 * and how it gets them back at the next start. Tests build a monitor on a temporary log folder
 * with a constant clock, record trades or write the state file by hand, then build another monitor
 * on the same folder to play a restart. What is compared is the loaded members, the exact text of
 * the load error and log lines, and the bytes of the state file, its last good copy and any
 * damaged file kept aside. The later tests cover the folder lock, which must be held before any
 * file there is read, and saves from several threads. Timestamps, file names and age limits follow
 * from kNow, so changing that moment changes many expected strings.
 */
#include "scanner/symbol_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/durable_file.h"
#include "common/folder_lock.h"
#include "scanner/symbol_manager.h"
#include "support/fake_exchange.h"
#include "support/local_time.h"
#include "support/lock_probe.h"
#ifndef _WIN32
#include "support/other_process_lock.h"
#endif
#include "support/strategy_world.h"
#include "support/system_language.h"
#include "support/tagged_lines.h"
#include "support/temp_folder.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// Root ignores a folder's missing write bit, and Windows has no write bit for folders at all.
bool writes_into_read_only_folders() {
#ifdef _WIN32
    // Answering true here makes the failed-save test leave out its read-only folder case, since
    // the permission change would not make the save fail.
    return true;
#else
    return ::geteuid() == 0;
#endif
}

namespace fs = std::filesystem;

// A local wall-clock moment, whatever the test machine's time zone.
TimePoint local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return support::local_time(year, month, day, hour, minute, second);
}

// Same layout as the stored exit times, so a test can place a trade at an exact age, such as 59
// days and 23 hours before kNow, and have the monitor parse it back.
std::string stamp(TimePoint at) {
    return format_local_time(at, "%Y-%m-%d %H:%M:%S");
}

// Wednesday 2024-06-05 10:00:00 local; its week began on Monday 2024-06-03.
const TimePoint kNow = local(2024, 6, 5, 10);

using support::read_file;
using support::write_file;

// A stored trade with every field the reports read; `fields` adds or replaces some.
Json stored_trade(const std::string& symbol, Json exit_time, Json fields = Json::object()) {
    // Keys stand in the order in which the monitor writes them, because several tests compare
    // whole dump() strings and not just values. The default entry_time is null, which is also what
    // the monitor stores for a time it lacks or cannot read, so the default trade doubles as the
    // expected result of such a load.
    Json trade{{"symbol", symbol},      {"side", "多"},           {"entry_price", 1.0},
               {"exit_price", 2.0},     {"quantity", 3.0},        {"realized_pnl", 3.0},
               {"entry_time", nullptr}, {"exit_time", exit_time}, {"reason", "止盈"}};
    // Assigning to a key that exists keeps its place in the dump; a new key goes to the end.
    for (const auto& [key, value] : fields.items())
        trade[key] = value;
    return trade;
}

PositionRecord position(Json fields) {
    return PositionRecord(std::move(fields));
}

// Lines the monitor logs, with their tags.
using MonitorLines = support::TaggedLines;

// Each test gets its own folder, so no state file, copy or lock left by one can reach another.
// Inside a test, calling monitor() repeatedly works on the same files, and that is how a restart
// is played; an earlier monitor may still be alive then, since monitors of one process share the
// folder.
class MonitorState : public ::testing::Test {
  protected:
    MonitorState() {
        folder_ = support::make_temp_folder("scanstate-");
        logs_ = folder_ / "nested" / "logs";
    }
    ~MonitorState() override { support::remove_temp_folder(folder_); }

    // The clock is captured by value and never advances, so all trades and damaged-file names of
    // one monitor carry the same second. Without a strategy, record_trade has no positions to look
    // up and uses only the record it is handed.
    std::unique_ptr<SymbolMonitor> monitor(TimePoint at = kNow,
                                           std::shared_ptr<BreakoutStrategy> strategy = nullptr) {
        return std::make_unique<SymbolMonitor>(nullptr, std::move(strategy), nullptr, nullptr,
                                               logs_, [at] { return at; });
    }
    fs::path state_file() const { return logs_ / "monitor_state.json"; }
    // Matches on the prefix, so both the plain timestamped name and the numbered ones (-2, -3 and
    // so on) are found. The order is whatever the directory yields; tests that look at a
    // particular element first assert that there is just one. A folder that does not exist yet
    // gives an empty list.
    std::vector<fs::path> kept_aside() const {
        std::vector<fs::path> found;
        if (fs::exists(logs_))
            for (const auto& entry : fs::directory_iterator(logs_))
                if (entry.path().filename().string().rfind("monitor_state.json.damaged-", 0) == 0)
                    found.push_back(entry.path());
        return found;
    }

    fs::path folder_;
    // Two levels below the temporary folder, neither made by the fixture, so a monitor on an
    // untouched folder has to create the whole path itself.
    fs::path logs_;
};

// Construction alone must not write a state file: the lock is the one entry in the folder, and it
// stays empty. The week starts as null while the day starts with all its keys at zero, so code
// reading week_stats has to allow for null.
TEST_F(MonitorState, AFreshMonitorStartsFromTodayWritingOnlyItsLock) {
    auto m = monitor();
    EXPECT_EQ(m->daily_stats.dump(),
              R"({"date":"2024-06-05","start_balance":0.0,"max_floating_profit":0.0,)"
              R"("max_floating_profit_balance":0.0,"max_floating_loss":0.0,)"
              R"("max_floating_loss_balance":0.0,"stop_loss_count":0,"stop_loss_amount":0.0,)"
              R"("take_profit_count":0,"take_profit_amount":0.0})");
    EXPECT_TRUE(m->week_stats.is_null());
    EXPECT_TRUE(m->trade_history.empty());
    EXPECT_EQ(m->state_load_error, "");
    EXPECT_FALSE(m->is_running.load());
    EXPECT_FALSE(m->scan_results.has_value());
    EXPECT_EQ(m->_state_filepath(), state_file());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs_))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"monitor_state.lock"});
    EXPECT_EQ(fs::file_size(logs_ / "monitor_state.lock"), 0u);
}

// Compares the saved text byte for byte, so key order, the space after each comma and colon, and
// 0.0 instead of 0 for amounts are all part of the format. The first trade gives (110 - 100) * 2 =
// 20, with the quantity read from the string "2". The second has neither exit price nor figures,
// and is stored with zeros and a null entry time.
TEST_F(MonitorState, TheStateFileHasItsExactLayout) {
    auto m = monitor();
    m->daily_stats["start_balance"] = 1000.0;
    m->daily_stats["take_profit_count"] = 1;
    m->daily_stats["take_profit_amount"] = 20.0;
    m->week_stats = Json{{"week_start", "2024-06-03"}, {"start_balance", 990.5}};
    m->record_trade("BTCUSDT", 110.0, "止盈",
                    position({{"side", "BUY"},
                              {"entry_price", 100.0},
                              {"quantity", "2"},
                              {"entry_time", "2024-06-05 08:00:00"}}));
    m->record_trade("ETHUSDT", std::nullopt, "手动平仓", position({{"side", "SELL"}}));

    EXPECT_EQ(read_file(state_file()),
              R"({"daily_stats": {"date": "2024-06-05", "start_balance": 1000.0, )"
              R"("max_floating_profit": 0.0, "max_floating_profit_balance": 0.0, )"
              R"("max_floating_loss": 0.0, "max_floating_loss_balance": 0.0, )"
              R"("stop_loss_count": 0, "stop_loss_amount": 0.0, "take_profit_count": 1, )"
              R"("take_profit_amount": 20.0}, )"
              R"("week_stats": {"week_start": "2024-06-03", "start_balance": 990.5}, )"
              R"("trade_history": [{"symbol": "BTCUSDT", "side": "多", "entry_price": 100.0, )"
              R"("exit_price": 110.0, "quantity": 2.0, "realized_pnl": 20.0, )"
              R"("entry_time": "2024-06-05 08:00:00", "exit_time": "2024-06-05 10:00:00", )"
              R"("reason": "止盈"}, {"symbol": "ETHUSDT", "side": "空", "entry_price": 0.0, )"
              R"("exit_price": 0.0, "quantity": 0.0, "realized_pnl": 0.0, "entry_time": null, )"
              R"("exit_time": "2024-06-05 10:00:00", "reason": "手动平仓"}]})");
    // The scratch file must have been renamed or removed by the time record_trade returns.
    EXPECT_FALSE(fs::exists(logs_ / "monitor_state.json.tmp"));
    EXPECT_EQ(m->state_load_error, "");
}

// A long earns (exit - entry) * quantity, here (110 - 100) * 2 = 20; a short earns (entry - exit)
// * quantity, so -20 for the same prices. A record without a side counts as short: (100 - 90) * 2
// = 20. When entry, exit or quantity is zero or missing the result is 0, so an exit of 0 on a long
// from 100 does not become a loss of 200.
TEST_F(MonitorState, RecordTradeEstimatesTheResultFromTheRecord) {
    struct Case {
        std::string name;
        Json record;
        std::optional<double> exit;
        double realized;
        std::string side;
        double entry, exit_stored, quantity;
    };
    const Case cases[] = {
        {"long",
         {{"side", "BUY"}, {"entry_price", 100}, {"quantity", 2}},
         110,
         20,
         "多",
         100,
         110,
         2},
        {"short",
         {{"side", "SELL"}, {"entry_price", "100"}, {"quantity", 2}},
         110,
         -20,
         "空",
         100,
         110,
         2},
        {"no side", {{"entry_price", 100}, {"quantity", 2}}, 90, 20, "空", 100, 90, 2},
        {"exit 0",
         {{"side", "BUY"}, {"entry_price", 100}, {"quantity", 2}},
         0.0,
         0,
         "多",
         100,
         0,
         2},
        {"no exit",
         {{"side", "BUY"}, {"entry_price", 100}, {"quantity", 2}},
         std::nullopt,
         0,
         "多",
         100,
         0,
         2},
        {"empty entry",
         {{"side", "BUY"}, {"entry_price", ""}, {"quantity", 2}},
         110,
         0,
         "多",
         0,
         110,
         2},
        {"no quantity", {{"side", "BUY"}, {"entry_price", 100}}, 110, 0, "多", 100, 110, 0},
    };
    // One monitor serves all cases, so its history grows with each; back() is the trade of the
    // current case.
    auto m = monitor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(m->record_trade("XUSDT", c.exit, "止损", position(c.record)), c.realized);
        const Json& trade = m->trade_history.back();
        EXPECT_EQ(trade["side"], c.side);
        EXPECT_DOUBLE_EQ(trade["entry_price"].get<double>(), c.entry);
        EXPECT_DOUBLE_EQ(trade["exit_price"].get<double>(), c.exit_stored);
        EXPECT_DOUBLE_EQ(trade["quantity"].get<double>(), c.quantity);
        EXPECT_DOUBLE_EQ(trade["realized_pnl"].get<double>(), c.realized);
        EXPECT_TRUE(trade["entry_time"].is_null());
        EXPECT_EQ(trade["exit_time"], "2024-06-05 10:00:00");
        EXPECT_EQ(trade["reason"], "止损");
    }
}

// With no record passed, the figures come from the strategy's position for that symbol: (120 -
// 100) * 0.5 = 10. A symbol the strategy does not hold is still recorded, as a short with zero
// figures, but its exit price of 5.0 is kept, so a closing is not lost for want of a position.
TEST_F(MonitorState, RecordTradeWithoutARecordReadsTheStrategysOrNone) {
    fake::FakeExchange exchange;
    fake::SleepLog sleeps;
    std::shared_ptr<BreakoutStrategy> strategy = fake::strategy_for(exchange, "future", {}, sleeps);
    strategy->positions.put("BTCUSDT", position({{"side", "BUY"},
                                                 {"entry_price", 100.0},
                                                 {"quantity", 0.5},
                                                 {"entry_time", "2024-06-04 09:30:00"}}));
    auto m = monitor(kNow, strategy);
    EXPECT_DOUBLE_EQ(m->record_trade("BTCUSDT", 120.0, "止盈"), 10.0);
    EXPECT_EQ(m->trade_history.back()["entry_time"], "2024-06-04 09:30:00");
    EXPECT_DOUBLE_EQ(m->record_trade("GONEUSDT", 5.0, "止损"), 0.0);
    EXPECT_EQ(m->trade_history.back().dump(),
              R"({"symbol":"GONEUSDT","side":"空","entry_price":0.0,"exit_price":5.0,)"
              R"("quantity":0.0,"realized_pnl":0.0,"entry_time":null,)"
              R"("exit_time":"2024-06-05 10:00:00","reason":"止损"})");
    EXPECT_TRUE(fs::exists(state_file()));
}

// The figures have to be parsed before the history is touched. Were the trade appended first, the
// exception would leave a half-known trade in memory, and the next save would carry it to disk.
TEST_F(MonitorState, AnUnreadableRecordFigureFailsBeforeAnythingIsRecorded) {
    auto m = monitor();
    EXPECT_THROW(
        m->record_trade("XUSDT", 1.0, "止损", position({{"entry_price", "abc"}, {"quantity", 1}})),
        std::runtime_error);
    EXPECT_TRUE(m->trade_history.empty());
    EXPECT_FALSE(fs::exists(state_file()));
}

// The day and the week expire independently, and the trade history outlives both. Sunday
// 2024-06-09 is still in the week that began on Monday 2024-06-03, so its balance of 500 survives,
// while the figures dated 2024-06-05 are replaced by fresh ones.
TEST_F(MonitorState, ARestartTheSameDayAndWeekContinuesTheState) {
    {
        auto m = monitor();
        m->daily_stats["stop_loss_count"] = 2;
        m->daily_stats["stop_loss_amount"] = -7.25;
        // An extra key that the monitor's own fresh figures do not contain; it has to survive the
        // load and the save that follows.
        m->daily_stats["extra_note"] = "留";
        m->week_stats = Json{{"week_start", "2024-06-03"}, {"start_balance", 500.0}};
        m->record_trade("BTCUSDT", 110.0, "止损",
                        position({{"side", "BUY"},
                                  {"entry_price", 100.0},
                                  {"quantity", 1.0},
                                  {"entry_time", "2024-06-01 23:59:59"}}));
    }
    const std::string saved = read_file(state_file());
    auto restored = monitor(local(2024, 6, 9, 23, 59, 59));  // the Sunday of the same week
    EXPECT_EQ(restored->state_load_error, "");
    EXPECT_EQ(restored->daily_stats["date"], "2024-06-09");  // a later day starts afresh
    EXPECT_EQ(restored->daily_stats["stop_loss_count"], 0);
    EXPECT_EQ(restored->week_stats.dump(), R"({"week_start":"2024-06-03","start_balance":500.0})");
    ASSERT_EQ(restored->trade_history.size(), 1u);

    // Must be built before the next save: it reads the file while that still holds the figures of
    // 2024-06-05. The save by restored then writes a fresh 2024-06-09 over them, and the save by
    // same_day puts back what it loaded, which has to equal the first file byte for byte.
    auto same_day = monitor(local(2024, 6, 5, 23, 0, 0));
    restored->save_state();
    same_day->save_state();
    EXPECT_EQ(read_file(state_file()), saved);  // nothing lost or reordered on the way
    EXPECT_EQ(same_day->daily_stats["extra_note"], "留");
    EXPECT_EQ(same_day->daily_stats["stop_loss_amount"], -7.25);

    // One second into the next Monday the week figures are dropped, although the history in the
    // same file is kept.
    auto next_week = monitor(local(2024, 6, 10, 0, 0, 1));  // Monday after
    EXPECT_TRUE(next_week->week_stats.is_null());
    EXPECT_EQ(next_week->trade_history.size(), 1u);
}

// The age is measured from the exit time to the second, not in whole calendar days: 59 days 23
// hours stays and 60 days 1 hour goes. A trade whose exit time is null or absent has no age and is
// kept. Loading also evens out the fields, turning an empty or missing time into null.
TEST_F(MonitorState, TradesAreKeptSixtyDaysByDateAndTime) {
    const std::string kept = stamp(kNow - std::chrono::hours(59 * 24 + 23));
    const std::string dropped = stamp(kNow - std::chrono::hours(60 * 24 + 1));
    auto trade = [](const std::string& symbol, Json exit_time) {
        return stored_trade(symbol, exit_time, {{"entry_time", ""}});
    };
    Json no_key = stored_trade("NOKEY", nullptr);
    no_key.erase("entry_time");
    no_key.erase("exit_time");
    write_file(state_file(),
               Json{{"trade_history",
                     {trade("OLD", dropped), trade("KEPT", kept), trade("OPEN", nullptr), no_key}}}
                   .dump());
    auto m = monitor();
    EXPECT_EQ(m->state_load_error, "");
    ASSERT_EQ(m->trade_history.size(), 3u);
    EXPECT_EQ(m->trade_history[0].dump(), stored_trade("KEPT", kept).dump());
    EXPECT_EQ(m->trade_history[1]["symbol"], "OPEN");
    // The two keys were erased, so assigning them appends them at the end, entry_time first. The
    // loaded trade must have gained them in the same order for the dumps to match.
    Json restored_no_key = no_key;
    restored_no_key["entry_time"] = nullptr;
    restored_no_key["exit_time"] = nullptr;
    EXPECT_EQ(m->trade_history[2].dump(), restored_no_key.dump());

    // The same cut when a trade is recorded an hour later: KEPT is then 60 d 0 h old.
    m->trade_history.insert(m->trade_history.begin(), trade("STALE", dropped));
    // An hour on, KEPT is exactly 60 days old and must stay, so the limit itself is still inside;
    // STALE, at 60 days 2 hours, goes. The history is copied in after construction, so here it is
    // record_trade that makes the cut and not the load.
    auto later = std::make_unique<SymbolMonitor>(nullptr, nullptr, nullptr, nullptr, logs_,
                                                 [] { return kNow + std::chrono::hours(1); });
    later->trade_history = m->trade_history;
    later->record_trade("NEW", 1.0, "止损", position({}));
    std::vector<std::string> symbols;
    for (const Json& t : later->trade_history)
        symbols.push_back(t["symbol"]);
    EXPECT_EQ(symbols, (std::vector<std::string>{"KEPT", "OPEN", "NOKEY", "NEW"}));
}

// With no last good copy to fall back on, the monitor saves what it can: the day, the week and
// each trade are judged separately, and the load error names the part that was dropped. A stored
// trade is held to stricter types than a position record: the text "2.0" as exit_price makes it
// unreadable, though record_trade accepts numbers given as text. 2024-02-30 is refused as a day
// that does not exist.
TEST_F(MonitorState, EachBrokenMemberCostsOnlyItself) {
    const std::string day = R"("daily_stats": {"date": "2024-06-05", "stop_loss_count": 3})";
    const std::string week = R"("week_stats": {"week_start": "2024-06-03", "start_balance": 10.0})";
    const std::string good_trade = stored_trade("AUSDT", "2024-06-04 12:00:00").dump();
    const std::string trades = R"("trade_history": [)" + good_trade + "]";
    struct Case {
        std::string name;
        std::string content;
        bool day_restored, week_restored;
        std::size_t trades_restored;
        std::string problem;
    };
    const Case cases[] = {
        {"bad week_start",
         "{" + day + R"(, "week_stats": {"week_start": "06/03/2024", "start_balance": 1}, )" +
             trades + "}",
         true, false, 1, "week_stats.week_start 不是日期"},
        {"week without balance",
         "{" + day + R"(, "week_stats": {"week_start": "2024-06-03"}, )" + trades + "}", true,
         false, 1, "week_stats.start_balance 不是数字"},
        {"day not an object", R"({"daily_stats": [1], )" + week + ", " + trades + "}", false, true,
         1, "daily_stats 不是对象"},
        {"day count not a number",
         R"({"daily_stats": {"date": "2024-06-05", "stop_loss_count": "x"}, )" + week + ", " +
             trades + "}",
         false, true, 1, "daily_stats.stop_loss_count 不是数字"},
        {"one bad trade time",
         "{" + day + ", " + week + R"(, "trade_history": [)" + good_trade + ", " +
             stored_trade("BUSDT", "2024-02-30 12:00:00").dump() + "]}",
         true, true, 1, "1 条交易记录无法读取"},
        {"trades lacking a field the reports read",
         "{" + day + ", " + week + R"(, "trade_history": [)" + good_trade + ", " +
             stored_trade("TEXT", "2024-06-04 12:00:00", {{"exit_price", "2.0"}}).dump() + ", " +
             stored_trade("NOREASON", "2024-06-04 12:00:00", {{"reason", nullptr}}).dump() + ", " +
             stored_trade("NOSIDE", "2024-06-04 12:00:00", {{"side", 1}}).dump() + "]}",
         true, true, 1, "3 条交易记录无法读取"},
        {"history not a list", "{" + day + ", " + week + R"(, "trade_history": {}})", true, true, 0,
         "trade_history 不是列表"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the whole folder, not just the state file. A last good copy or a damaged file
        // from the case before would change both the load path and the count of files kept aside.
        support::remove_temp_folder(logs_);
        write_file(state_file(), c.content);
        auto m = monitor();
        EXPECT_EQ(
            m->state_load_error,
            "⚠️ 状态文件部分内容无法恢复，原文件已另存一份: " + c.problem);
        EXPECT_EQ(m->daily_stats["stop_loss_count"], c.day_restored ? 3 : 0);
        // A restored day is merged over fresh figures: every key is there to update.
        EXPECT_EQ(m->daily_stats.size(), 10u);
        EXPECT_EQ(m->week_stats.is_null(), !c.week_restored);
        EXPECT_EQ(m->trade_history.size(), c.trades_restored);
        const std::vector<fs::path> aside = kept_aside();
        ASSERT_EQ(aside.size(), 1u);
        // The suffix is the monitor's own clock, 2024-06-05 10:00:00, written as date and time
        // without separators.
        EXPECT_EQ(aside[0].filename(), "monitor_state.json.damaged-20240605-100000");
        EXPECT_EQ(read_file(aside[0]), c.content);
        EXPECT_EQ(read_file(state_file()), c.content);  // replaced only by the next save
    }
}

// When neither the file nor a copy can be read, the monitor starts empty but must first put the
// damaged file under another name. That is what lets the following trade be saved without
// destroying what was there.
TEST_F(MonitorState, ACutOffFileIsKeptAsideAndItsSuccessorWritten) {
    auto first = monitor();
    first->record_trade("AUSDT", 2.0, "止盈", position({{"side", "BUY"}}));
    const std::string good = read_file(state_file());
    // The error text expected below depends on where this cut falls. The file is 511 bytes long,
    // so 255 remain, ending right after the comma behind take_profit_count, where the parser wants
    // the next key; it reports column 256. A longer symbol or one more field would move the cut
    // and change the message.
    const std::string cut = good.substr(0, good.size() / 2);
    write_file(state_file(), cut);
    fs::remove(first->last_good_filepath());  // nothing to restore from

    auto m = monitor();
    // The input ends in the column after its last character.
    EXPECT_EQ(m->state_load_error,
              "⚠️ 状态文件无法读取，原文件已另存一份: "
              "[json.exception.parse_error.101] "
              "parse "
              "error "
              "at line 1, column " +
                  std::to_string(cut.size() + 1) +
                  ": syntax error while parsing object key - unexpected end of input; expected "
                  "string literal");
    EXPECT_TRUE(m->trade_history.empty());
    m->record_trade("BUSDT", 3.0, "止损", position({}));
    ASSERT_EQ(kept_aside().size(), 1u);
    EXPECT_EQ(read_file(kept_aside()[0]), cut);
    EXPECT_EQ(Json::parse(read_file(state_file()))["trade_history"].size(), 1u);

    // A second unreadable file in the same second gets a name of its own.
    write_file(state_file(), "not json");
    // The clock still shows the same second, so the plain damaged name is taken and the monitor
    // has to try -2. Overwriting the first one would lose the earlier file.
    auto again = monitor();
    EXPECT_EQ(kept_aside().size(), 2u);
    EXPECT_TRUE(fs::exists(logs_ / "monitor_state.json.damaged-20240605-100000-2"));
}

// A state file cut short anywhere, or with one bad byte or one number out of range, is read
// from the copy of the last whole save; the damaged file is kept aside.
TEST_F(MonitorState, ADamagedStateFileIsRestoredFromTheLastGoodCopy) {
    std::string good;
    {
        auto first = monitor();
        first->week_stats = Json{{"week_start", "2024-06-03"}, {"start_balance", 500.0}};
        first->record_trade("AUSDT", 2.0, "止盈",
                            position({{"side", "BUY"}, {"entry_price", 1.0}, {"quantity", 2.0}}));
        first->record_trade("BUSDT", 3.0, "止损", position({}));
        good = read_file(state_file());
        ASSERT_EQ(read_file(first->last_good_filepath()), good);
    }
    const std::size_t bad_byte = good.find("BUSDT");
    std::string with_bad_byte = good;
    // The byte 0xff occurs nowhere in valid UTF-8, so the parser rejects the file even though its
    // JSON structure is intact.
    with_bad_byte[bad_byte] = '\xff';
    std::string out_of_range = good;
    // 1e999 is well-formed JSON but far above the largest double, about 1.8e308, so parsing fails
    // on the value and not on the syntax.
    out_of_range.replace(out_of_range.find("500.0"), 5, "1e999");
    struct Case {
        std::string name;
        std::string content;
    };
    // An empty file counts as damage, not as a first start: the history has to come back from the
    // copy.
    std::vector<Case> cases = {
        {"bad byte", with_bad_byte}, {"number out of range", out_of_range}, {"empty", ""}};
    // From a lone opening brace to a file that lacks only its last one. No length short of the
    // whole may be taken for a complete state.
    for (std::size_t cut : {std::size_t{1}, good.size() / 3, good.size() / 2, good.size() - 1})
        cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Names from the turn before would make the count below wrong, as all turns share one
        // clock second.
        for (const fs::path& aside : kept_aside())
            fs::remove(aside);
        write_file(state_file(), c.content);
        auto m = monitor();
        // Only the start of the message is compared, since the parser's own words differ between a
        // cut, a bad byte and a number out of range.
        const std::string head =
            "⚠️ 状态文件 " + state_file().string() + " 无法读取，已从上次完好的副本 " +
            m->last_good_filepath().string() + " 恢复，原文件已另存一份: [json.exception.";
        EXPECT_EQ(m->state_load_error.substr(0, head.size()), head);
        EXPECT_EQ(m->week_stats.dump(), R"({"week_start":"2024-06-03","start_balance":500.0})");
        ASSERT_EQ(m->trade_history.size(), 2u);
        EXPECT_EQ(m->trade_history[1]["symbol"], "BUSDT");
        ASSERT_EQ(kept_aside().size(), 1u);
        EXPECT_EQ(read_file(kept_aside()[0]), c.content);
        // Saving the restored state must reproduce the undamaged file exactly. The last good copy
        // has to come through each turn as well, or the next case would have nothing to restore
        // from.
        m->save_state();
        EXPECT_EQ(read_file(state_file()), good);
    }
}

// One damaged byte in a key, or a member of another kind, leaves a file that parses but is no
// state: the copy of the last whole save brings the history back, and says so. So it does for
// a state file that is gone while its copy is there.
TEST_F(MonitorState, AStateFileOfTheWrongShapeOrNoneIsRestoredFromTheLastGoodCopy) {
    std::string good;
    {
        auto first = monitor();
        first->week_stats = Json{{"week_start", "2024-06-03"}, {"start_balance", 500.0}};
        first->record_trade("AUSDT", 2.0, "止盈", position({{"side", "BUY"}}));
        first->record_trade("BUSDT", 3.0, "止损", position({}));
        good = read_file(state_file());
    }
    // Edits the parsed state and dumps it again, so the text handed to the monitor is always valid
    // JSON and the parser cannot catch the damage; only a check of the members can.
    const auto changed = [&](const std::function<void(Json&)>& change) {
        Json state = Json::parse(good);
        change(state);
        return state.dump();
    };
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no state file
        std::string problem;
    };
    const Case cases[] = {
        {"a damaged byte in the history's key", changed([](Json& state) {
             // The trades are still in the file, but under a key the monitor does not know.
             // Treating the missing key as an empty history would lose them silently, hence the
             // separate message that trade_history is absent.
             state["trade_histOry"] = state["trade_history"];
             state.erase("trade_history");
         }),
         "缺少 trade_history"},
        {"a history that is no list", changed([](Json& state) {
             state["trade_history"] = Json{{"AUSDT", 1}};
         }),
         "trade_history 不是列表"},
        {"a day that is no object",
         changed([](Json& state) { state["daily_stats"] = Json::array(); }),
         "daily_stats 不是对象"},
        {"a week that is no object",
         changed([](Json& state) { state["week_stats"] = "2024-06-03"; }), "week_stats 不是对象"},
        {"no state file", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& aside : kept_aside())
            fs::remove(aside);
        fs::remove(state_file());
        if (c.content)
            write_file(state_file(), *c.content);
        auto m = monitor();
        const std::string copy = m->last_good_filepath().string();
        // A file that is gone has nothing to keep aside, so its message says instead that both
        // files must be deleted to start from scratch. Deleting the state file alone brings the
        // history back from the copy.
        EXPECT_EQ(m->state_load_error, c.content ? "⚠️ 状态文件 " + state_file().string() +
                                                       " 无法读取，已从上次完好的副本 " + copy +
                                                       " 恢复，原文件已另存一份: " + c.problem
                                                 : "⚠️ 状态文件 " + state_file().string() +
                                                       " 不存在，已从上次完好的副本 " + copy +
                                                       " 恢复（要从头开始，请把两个文件都删除）");
        EXPECT_EQ(m->week_stats.dump(), R"({"week_start":"2024-06-03","start_balance":500.0})");
        ASSERT_EQ(m->trade_history.size(), 2u);
        EXPECT_EQ(m->trade_history[1]["symbol"], "BUSDT");
        // Exactly one file kept aside for a damaged state, none for an absent one.
        ASSERT_EQ(kept_aside().size(), c.content ? 1u : 0u);
        if (c.content) {
            EXPECT_EQ(read_file(kept_aside()[0]), *c.content);
        }
        m->save_state();
        EXPECT_EQ(read_file(state_file()), good);
        EXPECT_EQ(read_file(m->last_good_filepath()), good);
    }
}

// A state restored only in part leaves the copy of the last whole one as it was; the next
// start, loading the file whole again, writes the copy anew.
TEST_F(MonitorState, TheLastGoodCopyIsWrittenOnlyFromAStateLoadedWhole) {
    {
        auto first = monitor();
        first->record_trade("AUSDT", 2.0, "止盈", position({{"side", "BUY"}}));
    }
    const fs::path copy = logs_ / "monitor_state.json.last-good";
    const std::string good = read_file(copy);
    // The added trade has text for a quantity, so the file parses and has the right shape, but one
    // of its trades has to be dropped. That is a partial load, not one that turns to the copy.
    Json state = Json::parse(good);
    state["trade_history"].push_back(
        stored_trade("BAD", "2024-06-04 12:00:00", {{"quantity", "x"}}));
    write_file(state_file(), state.dump());

    auto partly = monitor();
    EXPECT_EQ(partly->state_load_error,
              "⚠️ 状态文件部分内容无法恢复，原文件已另存一份: 1 "
              "条交易记录无法读取");
    partly->record_trade("CUSDT", 3.0, "止损", position({}));
    // AUSDT and CUSDT: the unreadable trade is no longer in the state file, while the copy still
    // holds the state from before it was added.
    EXPECT_EQ(Json::parse(read_file(state_file()))["trade_history"].size(), 2u);
    EXPECT_EQ(read_file(copy), good);

    // The file written by the partly loaded monitor is itself complete, so this load reports
    // nothing and the copy may follow the state file again.
    auto whole = monitor();
    EXPECT_EQ(whole->state_load_error, "");
    whole->save_state();
    EXPECT_EQ(read_file(copy), read_file(state_file()));

    // Nor does a copy that cannot be read beside no state file get replaced.
    fs::remove(state_file());
    write_file(copy, "not json");
    auto fresh = monitor();
    const std::string head = "⚠️ 状态文件 " + state_file().string() +
                             " 不存在，上次完好的副本 " + copy.string() +
                             " 也无法读取: [json.exception.parse_error.101]";
    EXPECT_EQ(fresh->state_load_error.substr(0, head.size()), head);
    // The trade is saved to the state file, but the unreadable copy stays as it is: it may be the
    // only remainder of an older history.
    fresh->record_trade("DUSDT", 3.0, "止损", position({}));
    EXPECT_EQ(read_file(copy), "not json");
}

TEST_F(MonitorState, AStateFileThatCannotBeCopiedIsMovedAsideAndTheSavesGoOn) {
    // A folder in the file's place can be neither read nor copied, like a file without read
    // permission; it is moved aside whole, and this run's trades still reach the disk.
    fs::create_directories(state_file() / "inside");
    write_file(state_file() / "inside" / "kept.txt", "kept");

    auto m = monitor();
#ifdef _WIN32
    // Windows opens no folder as a file at all.
    const std::string reason = "无法打开文件";
#else
    const std::string reason = "basic_filebuf::underflow error reading the file: Is a directory";
#endif
    EXPECT_EQ(m->state_load_error,
              "⚠️ 状态文件无法读取，原文件已另存一份: " + reason);
    m->record_trade("AUSDT", 2.0, "止盈", position({{"side", "BUY"}}));

    // The folder was renamed, not copied, so its contents must be found under the new name, and a
    // regular file can now take the old one.
    ASSERT_EQ(kept_aside().size(), 1u);
    EXPECT_EQ(read_file(kept_aside()[0] / "inside" / "kept.txt"), "kept");
    ASSERT_TRUE(fs::is_regular_file(state_file()));
    EXPECT_EQ(Json::parse(read_file(state_file()))["trade_history"].size(), 1u);
}

// While a file that cannot be read also cannot be put under another name, saving has to fail
// instead of replacing it. The trade stays in memory, the failure is logged and
// last_save_failure() gives the cause, so nothing is lost on either side.
TEST_F(MonitorState, AStateFileThatCannotBeKeptAsideIsNotOverwritten) {
    // Every name a copy could take is already used.
    fs::create_directories(logs_);
    write_file(logs_ / "monitor_state.json.damaged-20240605-100000", "older");
    // Numbers 2 to 99 plus the plain name make 99 files, which are all the names the monitor
    // tries.
    for (int attempt = 2; attempt < 100; ++attempt)
        write_file(
            logs_ / ("monitor_state.json.damaged-20240605-100000-" + std::to_string(attempt)),
            "older");
    write_file(state_file(), "not json");

    auto m = monitor();
    EXPECT_EQ(m->state_load_error,
              "⚠️ 状态文件无法读取，另存原文件失败，暂不覆盖: "
              "[json.exception.parse_error.101] "
              "parse error at line 1, column 2: syntax error while parsing value - invalid "
              "literal; last read: 'no'");
    MonitorLines lines;
    m->set_log_callback(lines.log());
    m->record_trade("AUSDT", 2.0, "止盈", position({{"side", "BUY"}}));
    EXPECT_EQ(m->trade_history.size(), 1u);
    EXPECT_EQ(read_file(state_file()), "not json");
    EXPECT_EQ(kept_aside().size(), 99u);
    const std::string cause = "无法另存读不了的 " + state_file().string() + "，暂不覆盖它";
    EXPECT_EQ(lines.lines,
              std::vector<std::string>{"[red] ⚠️ 保存状态文件失败: " + cause});
    EXPECT_EQ(m->last_save_failure(), cause);

    // Once a name is free, the file is kept aside and the trade lands.
    fs::remove(logs_ / "monitor_state.json.damaged-20240605-100000-50");
    // Name 50 is free again, so the damaged file moves there, bringing the count back to 99. The
    // trade that had waited in memory is then written as the new state file, and the recovery is
    // logged in blue.
    m->save_state();
    EXPECT_EQ(lines.lines.back(), "[blue] 💾 状态文件已重新保存成功: " + state_file().string());
    EXPECT_EQ(m->last_save_failure(), std::nullopt);
    EXPECT_EQ(Json::parse(read_file(state_file()))["trade_history"].size(), 1u);
    EXPECT_EQ(kept_aside().size(), 99u);
}

// A trade whose entry time alone cannot be read is kept with it empty, and said so.
TEST_F(MonitorState, ATradeWithAnUnreadableEntryTimeIsKeptWithItEmpty) {
    // Neither a time in another layout nor the number 7 costs the trade itself. An exit time is
    // treated more strictly, as the 60-day limit needs it: one that cannot be read drops the whole
    // trade.
    write_file(state_file(),
               Json{{"trade_history",
                     {stored_trade("AUSDT", "2024-06-04 12:00:00", {{"entry_time", "06/04 11:00"}}),
                      stored_trade("BUSDT", "2024-06-04 13:00:00", {{"entry_time", 7}})}}}
                   .dump());
    auto m = monitor();
    EXPECT_EQ(m->state_load_error,
              "⚠️ 状态文件部分内容无法恢复，原文件已另存一份: 2 "
              "条交易记录的开仓时间无法读取，已留空");
    ASSERT_EQ(m->trade_history.size(), 2u);
    EXPECT_EQ(m->trade_history[0].dump(), stored_trade("AUSDT", "2024-06-04 12:00:00").dump());
    EXPECT_EQ(m->trade_history[1].dump(), stored_trade("BUSDT", "2024-06-04 13:00:00").dump());
}

// A save that fails is said once in red, tried again at every later save and, once one lands,
// said in blue; the file then holds every trade. No temporary file stays behind.
TEST_F(MonitorState, AFailedSaveIsLoggedOnceAndTheSaveThatLandsAgainToo) {
    // One way to make a save fail and how to take it back. The cause is the full text expected
    // after the fixed start of the log line, beginning with the path that could not be written.
    struct Fault {
        const char* name;
        std::function<void()> make, undo;
        std::string cause;
        bool state_lands = false;  // only the last good copy fails
    };
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write;
#ifdef _WIN32
    const std::string renamed_over_a_folder = support::windows_words("Access denied", "访问被拒绝");
#else
    const std::string renamed_over_a_folder = "Is a directory";
#endif
    const Fault faults[] = {
        {"read-only folder", [&] { fs::permissions(logs_, writable, fs::perm_options::remove); },
         [&] { fs::permissions(logs_, writable, fs::perm_options::add); },
         state_file().string() + ": Permission denied"},
        // Something in the file's place that no rename replaces, for root as for anyone.
        {"folder in the file's place",
         [&] {
             // The folder is not empty, which is what makes the rename over it fail; the same goes
             // for the copy's place below.
             fs::remove(state_file());
             fs::create_directories(state_file() / "in the way");
         },
         [&] { fs::remove_all(state_file()); },
         state_file().string() + ": " + renamed_over_a_folder},
        {"folder in the copy's place",
         [&] {
             fs::remove(logs_ / "monitor_state.json.last-good");
             fs::create_directories(logs_ / "monitor_state.json.last-good" / "in the way");
         },
         [&] { fs::remove_all(logs_ / "monitor_state.json.last-good"); },
         (logs_ / "monitor_state.json.last-good").string() + ": " + renamed_over_a_folder, true},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        if (std::string(fault.name) == "read-only folder" && writes_into_read_only_folders()) {
            std::cout << "this user writes into a read-only folder: that case is left out\n";
            continue;
        }
        support::remove_temp_folder(logs_);
        auto m = monitor();
        MonitorLines lines;
        // Set before the first trade, so an unexpected line from the good save would show up too.
        // That first save also puts the state file and its copy in place before the fault is made.
        m->set_log_callback(lines.log());
        m->record_trade("AUSDT", 1.0, "止损", position({}));
        fault.make();

        EXPECT_NO_THROW(m->record_trade("BUSDT", 1.0, "止损", position({})));
        m->record_trade("CUSDT", 1.0, "止盈", position({}));
        EXPECT_EQ(m->trade_history.size(), 3u);
        // Two saves failed, yet only one line may appear; repeating it at each trade would flood
        // the log for as long as the fault lasts.
        EXPECT_EQ(lines.lines, std::vector<std::string>{"[red] ⚠️ 保存状态文件失败: " +
                                                        fault.cause});
        // A copy that failed leaves the file with every trade: nothing is missing from it.
        EXPECT_EQ(m->last_save_failure(),
                  fault.state_lands ? std::nullopt : std::optional(fault.cause));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(logs_))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted before they are compared. A
        // scratch file left by a failed save would appear here as an extra name.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names,
                  (std::vector<std::string>{"monitor_state.json", "monitor_state.json.last-good",
                                            "monitor_state.lock"}));

        fault.undo();
        // No new trade is needed: save_state writes the whole history, so the trades whose own
        // saves failed reach the disk with it.
        m->save_state();
        EXPECT_EQ(lines.lines, (std::vector<std::string>{
                                   "[red] ⚠️ 保存状态文件失败: " + fault.cause,
                                   "[blue] 💾 状态文件已重新保存成功: " + state_file().string()}));
        EXPECT_EQ(m->last_save_failure(), std::nullopt);
        const Json saved = Json::parse(read_file(state_file()));
        std::vector<std::string> symbols;
        for (const Json& trade : saved["trade_history"])
            symbols.push_back(trade["symbol"]);
        EXPECT_EQ(symbols, (std::vector<std::string>{"AUSDT", "BUSDT", "CUSDT"}));
        EXPECT_EQ(read_file(m->last_good_filepath()), read_file(state_file()));
    }
}

// A regular file stands where a parent folder is needed, so the path can never be created.
// Construction still has to succeed, without a lock, and record_trade must keep the trade in
// memory and report the failure instead of throwing.
TEST_F(MonitorState, AFolderThatCannotBeMadeFailsEverySaveAndLeavesMemoryAsItWas) {
    write_file(folder_ / "blocker", "a file where the folder should be");
    auto m = std::make_unique<SymbolMonitor>(nullptr, nullptr, nullptr, nullptr,
                                             folder_ / "blocker" / "logs", [] { return kNow; });
    MonitorLines lines;
    m->set_log_callback(lines.log());
    EXPECT_NO_THROW(m->record_trade("AUSDT", 1.0, "止损", position({})));
    EXPECT_EQ(m->trade_history.size(), 1u);
    ASSERT_EQ(lines.lines.size(), 1u);
    // Just the fixed start is compared, because the rest comes from the system and varies by
    // platform.
    EXPECT_EQ(lines.lines[0].rfind("[red] ⚠️ 保存状态文件失败: ", 0), 0u);
    EXPECT_TRUE(m->last_save_failure().has_value());
}

// The failed save's line is logged with the monitor's guard free: a log function that waits
// for a thread which takes the guard never waits for the saving thread.
TEST_F(MonitorState, AFailedSaveOfATradeLogsWithTheGuardFree) {
    write_file(folder_ / "blocker", "a file where the folder should be");
    auto m = std::make_unique<SymbolMonitor>(nullptr, nullptr, nullptr, nullptr,
                                             folder_ / "blocker" / "logs", [] { return kNow; });
    std::vector<bool> guard_free;
    m->set_log_callback([&](const std::string&, LogTag) {
        // The guard is tried from a second thread, as a try by the logging thread itself could
        // succeed on a lock it already holds. Waiting on get() inside the callback also plays the
        // case described above: the saving thread stands still until the other one is done.
        guard_free.push_back(std::async(std::launch::async, [&] {
                                 if (!m->guard.try_lock())
                                     return false;
                                 m->guard.unlock();
                                 return true;
                             }).get());
    });
    m->record_trade("AUSDT", 1.0, "止损", position({}));
    EXPECT_EQ(guard_free, std::vector<bool>{true});
}

#ifndef _WIN32  // the other program is made by fork()
// One program per folder: a monitor on a folder that another process holds fails its
// construction and touches no file there; monitors of one process share the folder, and the
// folder is free again once the other program has ended.
TEST_F(MonitorState, AFolderHeldByAnotherProgramRefusesTheMonitorAndStaysUntouched) {
    write_file(state_file(), "{\"trade_history\": [");  // would be kept aside if it were read
    support::OtherProcessLock other(logs_);
    // Includes the write times, so a file rewritten with the same content would be noticed as well
    // as one added or removed.
    const auto listing = [&] {
        std::vector<std::pair<std::string, fs::file_time_type>> found;
        for (const auto& entry : fs::directory_iterator(logs_))
            found.emplace_back(entry.path().filename().string(), entry.last_write_time());
        std::sort(found.begin(), found.end());
        return found;
    };
    const auto before = listing();

    // The lock has to be refused before the state file is opened. Had the cut-off file been read
    // first, it would have been put under a damaged name while the other program was still using
    // it.
    try {
        monitor();
        ADD_FAILURE() << "the monitor was built";
    } catch (const FolderLockedError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "日志文件夹 " + logs_.string() +
                      " 已被另一个正在运行的程序占用（同一个文件夹只能运行一个程序，"
                      "请先关闭另一个）");
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(state_file()), "{\"trade_history\": [");

    other.end();
    auto first = monitor();
    // Built while the first still runs. Loading keeps a damaged file aside but leaves it in place
    // until the next save, so both monitors find it and each adds a file, the second under a
    // numbered name.
    auto second = monitor();
    EXPECT_EQ(kept_aside().size(), 2u);  // both read the damaged file: both may run here
}

// A lock file that the program may only read (read-only, or another user's) still locks the
// folder: the lock is taken on a descriptor opened for reading.
TEST_F(MonitorState, AReadOnlyLockFileOfAnotherUserStillLocksTheFolder) {
    const fs::path lock = folder_lock_path(logs_);
    write_file(lock, "");  // this user's
    fs::permissions(lock, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Another program of another user (nobody, when this one is root and so opens any file for
    // writing) takes the folder through the program's own call.
    support::OtherProgram other([&] {
        // The group is given up first: once the user is no longer root, the process may not change
        // its group any more. The letters tell the parent what happened: x for no change of user,
        // y for a lock taken, n for a lock refused.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 'x';
        try {
            hold_folder_lock(logs_);
            return 'y';
        } catch (const std::exception&) {
            return 'n';
        }
    });
    if (other.said == 'x')
        GTEST_SKIP() << "no other user to run as";
    ASSERT_EQ(other.said, 'y');
    // The other program is still alive here and holds the folder, so this also shows that its
    // lock, taken through a read-only file, is seen by a process of another user.
    EXPECT_THROW(monitor(), FolderLockedError);
}

// The lock file removed while the program runs is taken again at the next save; when another
// program took the folder meanwhile, the saves write nothing until it has gone.
TEST_F(MonitorState, ARemovedLockFileIsTakenAgainAtTheNextSave) {
    auto m = monitor();
    MonitorLines lines;
    m->set_log_callback(lines.log());
    const fs::path lock = folder_lock_path(logs_);
    // A lock on a deleted file no longer keeps others out, since another program would create a
    // new file of that name and lock it instead. Each save therefore has to check that the lock
    // still belongs to the file in the folder.
    fs::remove(lock);
    m->record_trade("AUSDT", 1.0, "止损", position({}));
    EXPECT_TRUE(support::lock_is_held(lock));

    fs::remove(lock);
    const std::string saved = read_file(state_file());
    {
        // The other program now locks a newly created lock file. The trade stays in memory and the
        // state file keeps its bytes until the block ends and the lock is free.
        support::OtherProcessLock other(logs_);
        m->record_trade("BUSDT", 1.0, "止损", position({}));
        EXPECT_EQ(read_file(state_file()), saved);
    }
    m->save_state();
    EXPECT_EQ(
        lines.lines,
        (std::vector<std::string>{
            "[red] ⚠️ 保存状态文件失败: 日志文件夹 " + logs_.string() +
                " 已被另一个正在运行的程序占用（同一个文件夹只能运行一个程序，请先关闭另一个）",
            "[blue] 💾 状态文件已重新保存成功: " + state_file().string()}));
    EXPECT_EQ(Json::parse(read_file(state_file()))["trade_history"].size(), 2u);
}
#endif

#ifdef _WIN32
// A lock file that may only be read (read-only, and held open by a program that lets others
// read it only) still locks the folder: the lock is taken on a handle opened for reading.
TEST_F(MonitorState, AReadOnlyLockFileStillLocksTheFolder) {
    const fs::path lock = folder_lock_path(logs_);
    write_file(lock, "");
    fs::permissions(lock, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Keeps the lock file open during construction in a way that denies others write access, so
    // opening it for writing would fail even without the read-only mark.
    const support::SharedReadOnly reader(lock);
    auto m = monitor();
    EXPECT_TRUE(support::lock_is_held(lock));
}
#endif

// A folder that can be written but offers no lock is refused before any file is read; one
// where nothing can be written at all stays unlocked (its saves fail and say so).
TEST_F(MonitorState, AWritableFolderWhereNoLockCanBeTakenRefusesTheMonitor) {
    write_file(state_file(), "{\"trade_history\": [");  // would be kept aside if it were read
#ifdef _WIN32
    fs::create_directories(folder_lock_path(logs_));  // Windows opens no folder as a file
    const std::string reason = support::windows_words("Access denied", "访问被拒绝");
#else
    // Creating the lock file through this link fails because the folder it points into does not
    // exist, while the log folder itself stays writable.
    fs::create_symlink(folder_ / "missing" / "lock", folder_lock_path(logs_));  // leads nowhere
    const std::string reason = "No such file or directory";
#endif
    try {
        monitor();
        ADD_FAILURE() << "the monitor was built";
    } catch (const FolderLockedError&) {
        ADD_FAILURE() << "taken for another program's";
    } catch (const FolderLockError& e) {
        EXPECT_EQ(std::string(e.what()), "无法锁定日志文件夹 " + logs_.string() + " 的锁文件 " +
                                             folder_lock_path(logs_).string() + ": " + reason +
                                             "（不锁定就无法保证只有一个程序写入这里的记录）");
    }
    // The cut-off state file was never read, so nothing was put aside.
    EXPECT_TRUE(kept_aside().empty());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"monitor_state.json", "monitor_state.lock"}));
}

// A program killed while it saved leaves its scratch file behind; the next program to take the
// folder removes those of other processes, and nothing else.
TEST_F(MonitorState, ScratchFilesOfKilledProgramsGoWhenTheFolderIsTaken) {
    // Names ending in .tmp- and a number made only of digits, the number standing for the process
    // that wrote the file. The part before it does not matter, so scratch files of the state, its
    // copy and other records are all removed.
    const std::vector<std::string> left = {"monitor_state.json.tmp-4242",
                                           "monitor_state.json.last-good.tmp-4242",
                                           "fund_stats.xlsx.saving.tmp-77"};
    // None of these may go: a finished file, a scratch file with this process's own suffix, which
    // a running save may still need, and two names whose ending has no number or is not digits
    // alone.
    const std::vector<std::string> kept = {
        "fund_stats.xlsx", "monitor_state.json" + scratch_suffix(), "notes.tmp-", "notes.tmp-12a"};
    for (const std::string& name : left)
        write_file(logs_ / name, "partial");
    for (const std::string& name : kept)
        write_file(logs_ / name, "kept");
    // A folder is left alone even when its name fits the pattern.
    fs::create_directories(logs_ / "folder.tmp-99");

    auto m = monitor();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = kept;
    expected.push_back("folder.tmp-99");
    expected.push_back("monitor_state.lock");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// Four threads record ten trades each, so 40 must be in memory and in the file. Each save writes
// the whole history, so an older snapshot written after a newer one would leave the file with
// fewer trades although memory had all of them.
TEST_F(MonitorState, TradesRecordedFromManyThreadsAllLand) {
    auto m = monitor();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                m->record_trade("T" + std::to_string(t), 1.0, "止损", position({}));
        });
    for (std::thread& thread : threads)
        thread.join();
    // The monitor's members are read under its guard, as any code sharing it between threads has
    // to do, even though the recording threads have ended by now.
    std::lock_guard lock(m->guard);
    EXPECT_EQ(m->trade_history.size(), 40u);
    EXPECT_EQ(Json::parse(read_file(state_file()))["trade_history"].size(), 40u);
}

}  // namespace
