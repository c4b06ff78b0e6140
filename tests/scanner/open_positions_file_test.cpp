#include "scanner/open_positions_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/folder_lock.h"
#include "scanner/symbol_monitor.h"
#include "support/local_time.h"
#ifndef _WIN32
#include "support/other_process_lock.h"
#endif
#include "support/strategy_world.h"
#include "support/system_language.h"
#include "support/tagged_lines.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const TimePoint kNow = support::local_time(2024, 6, 5, 10, 0, 0);

using support::read_file;
using support::write_file;

PositionRecord btc_long(double stop_loss = 99.0) {
    return PositionRecord(Json{{"symbol", "BTCUSDT"},
                               {"side", "BUY"},
                               {"entry_price", 100.0},
                               {"stop_loss", stop_loss},
                               {"take_profit", 106.0},
                               {"quantity", 0.5},
                               {"entry_time", "2024-06-05 09:00:00"},
                               {"stop_order_id", 1},
                               {"tp_order_id", 2}});
}

CloseToLearn eth_close() {
    CloseToLearn close =
        CloseToLearn::of("ETHUSDT",
                         PositionRecord(Json{{"symbol", "ETHUSDT"},
                                             {"side", "SELL"},
                                             {"entry_price", 2000.0},
                                             {"quantity", 0.25},
                                             {"stop_order_id", 7},
                                             {"close_client_order_id", "x-close-1"},
                                             {"close_status", "STOP_LOSS"}}),
                         kNow - std::chrono::hours(1));
    return close;
}

SavedPositions one_of_each(double stop_loss = 99.0) {
    SavedPositions saved;
    saved.records.emplace_back("BTCUSDT", btc_long(stop_loss));
    saved.closes.push_back(eth_close());
    return saved;
}

class OpenPositions : public ::testing::Test {
  protected:
    OpenPositions() : folder_(support::make_temp_folder("openpos-")), logs_(folder_ / "logs") {
        hold_folder_lock(logs_);
    }
    ~OpenPositions() override { support::remove_temp_folder(folder_); }

    std::unique_ptr<OpenPositionsFile> file(const std::string& section = "future@demo") {
        return std::make_unique<OpenPositionsFile>(logs_, section, [] { return kNow; });
    }
    fs::path path() const { return logs_ / "open_positions.json"; }
    static std::function<SavedPositions()> state(SavedPositions saved) {
        return [saved] { return saved; };
    }

    fs::path folder_;
    fs::path logs_;
};

// The file keeps each market's and environment's records in its own section: a run rewrites
// its own and leaves the others as it found them, and the next start reads its own back.
TEST_F(OpenPositions, EachRunKeepsItsOwnSectionAndReadsItBack) {
    const Json spot_section = {{"positions", Json::array({Json{{"symbol", "SOLUSDT"}}})},
                               {"closes_to_learn", Json::array()}};
    write_file(path(), Json{{"spot@production", spot_section}}.dump());

    file()->save(state(one_of_each()));
    const Json written = Json::parse(read_file(path()));
    EXPECT_EQ(written.dump(),
              (Json{{"spot@production", spot_section},
                    {"future@demo",
                     {{"positions", Json::array({btc_long().fields()})},
                      {"closes_to_learn",
                       Json::array({Json{{"symbol", "ETHUSDT"},
                                         {"record", eth_close().record.fields()},
                                         {"stop_order_id", 7},
                                         {"tp_order_id", nullptr},
                                         {"close_client_order_id", "x-close-1"},
                                         {"close_status", "STOP_LOSS"},
                                         {"first_missed", epoch_millis(kNow) - 3600000}}})}}}})
                  .dump());

    const auto next = file();
    EXPECT_EQ(next->load_error(), "");
    const SavedPositions& restored = next->restored();
    ASSERT_EQ(restored.records.size(), 1u);
    EXPECT_EQ(restored.records[0].first, "BTCUSDT");
    EXPECT_EQ(restored.records[0].second.fields().dump(), btc_long().fields().dump());
    ASSERT_EQ(restored.closes.size(), 1u);
    const CloseToLearn& close = restored.closes[0];
    EXPECT_EQ(close.symbol, "ETHUSDT");
    EXPECT_EQ(close.record.fields().dump(), eth_close().record.fields().dump());
    EXPECT_EQ(close.stop_order_id, 7);
    EXPECT_TRUE(close.tp_order_id.is_null());
    EXPECT_EQ(close.close_client_order_id, "x-close-1");
    EXPECT_EQ(close.close_status, "STOP_LOSS");
    EXPECT_EQ(close.first_missed, kNow - std::chrono::hours(1));
    EXPECT_TRUE(file("future@production")->restored().records.empty());
}

// A save writes only a change of what the file holds: the passes that change nothing of it
// leave the disk alone.
TEST_F(OpenPositions, ASaveWritesOnlyWhatChanged) {
    const auto saved = file();
    saved->save(state(one_of_each()));
    fs::remove(path());
    saved->save(state(one_of_each()));
    EXPECT_FALSE(fs::exists(path()));
    saved->save(state(one_of_each(100.0)));
    ASSERT_TRUE(fs::exists(path()));
    EXPECT_EQ(Json::parse(read_file(path()))["future@demo"]["positions"][0]["stop_loss"], 100.0);
}

// Saves of several threads take turns, and each takes the state only in its turn: a save
// whose write is slow cannot land an older state over a newer one.
TEST_F(OpenPositions, TheLastWriteHoldsTheLatestState) {
    const auto saved = file();
    std::mutex mutex;
    std::condition_variable changed;
    bool first_in = false;
    bool let_go = false;
    std::thread older([&] {
        saved->save([&] {
            std::unique_lock lock(mutex);
            first_in = true;
            changed.notify_all();
            changed.wait(lock, [&] { return let_go; });
            return one_of_each(99.0);
        });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return first_in; });
    }
    std::thread newer([&] { saved->save(state(one_of_each(100.0))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the newer save is under way
    {
        std::lock_guard lock(mutex);
        let_go = true;
    }
    changed.notify_all();
    older.join();
    newer.join();
    EXPECT_EQ(Json::parse(read_file(path()))["future@demo"]["positions"][0]["stop_loss"], 100.0);
}

// Only the folder's newest file object writes: a late change of an earlier run never replaces
// the records of the run that came after it.
TEST_F(OpenPositions, AnEarlierRunsLateSaveWritesNothing) {
    const auto earlier = file();
    earlier->save(state(one_of_each()));
    const auto later = file();
    later->save(state(SavedPositions{}));
    const std::string written = read_file(path());
    earlier->save(state(one_of_each(100.0)));
    EXPECT_EQ(read_file(path()), written);
}

// A write that fails is said once in red and tried again at the next save; the one that lands
// again is said in blue. The monitor tries it again at every save of its state.
TEST_F(OpenPositions, AFailedWriteIsSaidOnceAndTriedAgainAtTheNextSave) {
#ifdef _WIN32
    const std::string in_the_way = support::windows_words("Access denied", "访问被拒绝");
#else
    const std::string in_the_way = "Is a directory";
#endif
    fake::FakeExchange exchange;
    fake::SleepLog sleeps;
    std::shared_ptr<BreakoutStrategy> strategy = fake::strategy_for(exchange, "future", {}, sleeps);
    SymbolMonitor monitor(nullptr, strategy, nullptr, nullptr, logs_, [] { return kNow; });
    support::TaggedLines lines;
    monitor.set_log_callback(lines.log());
    const fs::path file_path = logs_ / "open_positions.json";
    fs::create_directories(file_path / "in the way");

    strategy->positions.put("BTCUSDT", btc_long());
    strategy->positions.live("BTCUSDT").set("stop_loss", 100.0);
    const std::string cause = file_path.string() + ": " + in_the_way;
    EXPECT_EQ(lines.lines, Lines{"[red] ⚠️ 保存持仓记录文件失败: " + cause});
    EXPECT_EQ(monitor.open_positions->last_save_failure(), cause);

    fs::remove_all(file_path);
    monitor.save_state();
    EXPECT_EQ(lines.lines, (Lines{"[red] ⚠️ 保存持仓记录文件失败: " + cause,
                                  "[blue] 💾 持仓记录文件已重新保存成功: " + file_path.string()}));
    EXPECT_EQ(monitor.open_positions->last_save_failure(), std::nullopt);
    EXPECT_EQ(Json::parse(read_file(
                  file_path))[monitor.open_positions->section()]["positions"][0]["stop_loss"],
              100.0);
}

// The records of one market, environment and API key are that run's alone: a start on another
// account (another key), or on the other market, finds none of them.
TEST_F(OpenPositions, ARunOfAnotherKeyOrMarketFindsNoneOfTheRecords) {
    fake::FakeExchange exchange;
    fake::SleepLog sleeps;
    const auto strategy_of = [&](const std::string& key, const std::string& market) {
        const auto client = std::make_shared<SecureBinanceClient>(
            key, exchange.api_secret(), false, true, BaseAddresses::all(exchange.base_url()));
        return std::make_shared<BreakoutStrategy>(
            client, market, 20, 0.01, 6.0, 50, "ISOLATED", "1h", [] { return kNow; },
            sleeps.callback());
    };
    const auto restored = [&](const std::string& key, const std::string& market) {
        const auto strategy = strategy_of(key, market);
        SymbolMonitor monitor(nullptr, strategy, nullptr, nullptr, logs_, [] { return kNow; });
        return strategy->records_to_confirm() + strategy->positions.size();
    };
    {
        const auto strategy = strategy_of(exchange.api_key(), "future");
        SymbolMonitor monitor(nullptr, strategy, nullptr, nullptr, logs_, [] { return kNow; });
        strategy->positions.put("BTCUSDT", btc_long());
    }
    EXPECT_EQ(restored("another-key", "future"), 0u);
    EXPECT_EQ(restored(exchange.api_key(), "spot"), 0u);
    EXPECT_EQ(restored(exchange.api_key(), "future"), 1u);
}

#ifndef _WIN32
// Nothing is written while another program holds the folder: its records are its own.
TEST_F(OpenPositions, NothingIsWrittenWhileAnotherProgramHoldsTheFolder) {
    const auto saved = file();
    support::TaggedLines lines;
    saved->set_log(lines.log());
    saved->save(state(one_of_each()));
    const std::string written = read_file(path());
    fs::remove(folder_lock_path(logs_));
    {
        support::OtherProcessLock other(logs_);
        saved->save(state(one_of_each(100.0)));
        EXPECT_EQ(read_file(path()), written);
    }
    saved->save(state(one_of_each(100.0)));
    EXPECT_EQ(
        lines.lines,
        (Lines{"[red] ⚠️ 保存持仓记录文件失败: 日志文件夹 " + logs_.string() +
                   " 已被另一个正在运行的程序占用（同一个文件夹只能运行一个程序，请先关闭另"
                   "一个）",
               "[blue] 💾 持仓记录文件已重新保存成功: " + path().string()}));
    EXPECT_EQ(Json::parse(read_file(path()))["future@demo"]["positions"][0]["stop_loss"], 100.0);
}
#endif

// A file that cannot be read is kept aside and said in red; the start goes on without the
// records, and the next save writes a new file. A record that cannot be read costs only itself.
TEST_F(OpenPositions, AnUnreadableFileIsKeptAsideAndTheStartGoesOn) {
    const fs::path aside = logs_ / "open_positions.json.damaged-20240605-100000";
    const std::string head = "⚠️ 持仓记录文件 " + path().string();
    struct Case {
        const char* name;
        std::string content;
        std::string error;
        std::size_t records;
    };
    const Case cases[] = {
        {"cut short", "{\"future@demo\": {\"positions\": [",
         head + " 无法读取，上次保存的持仓记录未恢复，原文件已另存一份: "
                "[json.exception.parse_error.101] parse error at line 1, column 32: syntax error "
                "while parsing value - unexpected end of input; expected '[', '{', or a literal",
         0},
        {"its section no object", R"({"future@demo": []})",
         head + " 无法读取，上次保存的持仓记录未恢复，原文件已另存一份: future@demo 不是对象", 0},
        {"one record without its side",
         Json{{"future@demo",
               {{"positions", Json::array({btc_long().fields(), Json{{"symbol", "XUSDT"}}})}}}}
             .dump(),
         head + " 部分内容无法恢复，原文件已另存一份: 1 条持仓记录无法读取", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(aside);
        write_file(path(), c.content);
        const auto read = file();
        EXPECT_EQ(read->load_error(), c.error);
        EXPECT_EQ(read->restored().records.size(), c.records);
        EXPECT_EQ(read_file(aside), c.content);
        read->save(state(one_of_each()));
        EXPECT_EQ(Json::parse(read_file(path()))["future@demo"]["positions"].size(), 1u);
    }
}

// A file that cannot be kept aside (every name a copy could take is used) is not replaced
// until it can be.
TEST_F(OpenPositions, AFileThatCannotBeKeptAsideIsNotReplaced) {
    // Paths, not their texts: on Windows a narrow text is read back in the ANSI code page.
    const fs::path stem = logs_ / "open_positions.json.damaged-20240605-100000";
    const auto numbered = [&](int attempt) {
        fs::path name = stem;
        name += "-" + std::to_string(attempt);
        return name;
    };
    write_file(stem, "older");
    for (int attempt = 2; attempt < 100; ++attempt)
        write_file(numbered(attempt), "older");
    write_file(path(), "not json");

    const auto read = file();
    EXPECT_EQ(read->load_error().substr(0, read->load_error().find(": ")),
              "⚠️ 持仓记录文件 " + path().string() +
                  " 无法读取，上次保存的持仓记录未恢复，另存原文件失败，暂不覆盖");
    support::TaggedLines lines;
    read->set_log(lines.log());
    read->save(state(one_of_each()));
    EXPECT_EQ(read_file(path()), "not json");
    EXPECT_EQ(lines.lines,
              Lines{"[red] ⚠️ 保存持仓记录文件失败: 无法另存读不了的 " +
                    path().string() + "，暂不覆盖它"});

    fs::remove(numbered(50));
    read->save(state(one_of_each()));
    EXPECT_EQ(read_file(numbered(50)), "not json");
    EXPECT_EQ(Json::parse(read_file(path()))["future@demo"]["positions"].size(), 1u);
}

}  // namespace
