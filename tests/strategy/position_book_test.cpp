/*
 * Exercises the position records and the book that holds them by symbol, through their public
 * calls. Most cases build records with one shared helper, put them in a book, then compare what
 * detached copies and live handles show after later writes, replacements and drops. The last two
 * cases cover the change callback and use from several threads at once. Each test builds its own
 * records and books, so no state passes between tests.
 */
#include "strategy/position_book.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes exactly three keys, in the order symbol, side, entry_price. Later tests rely on this: the
// key order check starts from it, and the callback test counts three keys for a fresh record.
PositionRecord record_with(const std::string& symbol, double entry) {
    PositionRecord record;
    record.set("symbol", symbol);
    record.set("side", "BUY");
    record.set("entry_price", entry);
    return record;
}

TEST(PositionRecord, AbsentAndNullKeysReadAsEmpty) {
    PositionRecord record(Json{{"symbol", "BTCUSDT"},
                               {"stop_loss", nullptr},
                               {"entry_price", "101.5"},
                               {"quantity", 0.25},
                               {"order", Json{{"orderId", 7}}},
                               {"server_protection_synced", false}});
    // One row gives the expected result of all four readers for one key. has and is_null are
    // separate because a stored null is present yet null, while an absent key reads as null
    // without being present.
    struct Case {
        std::string key;
        bool has;
        bool is_null;
        std::optional<double> number;
        std::string text;
    };
    // The readers convert in one direction only: the string "101.5" gives the number 101.5 and
    // keeps its text, but the number 0.25 gives empty text. An object or a boolean yields neither
    // a number nor text, and false does not become 0.
    const Case cases[] = {
        {"symbol", true, false, std::nullopt, "BTCUSDT"},
        {"stop_loss", true, true, std::nullopt, ""},
        {"entry_time", false, true, std::nullopt, ""},
        {"entry_price", true, false, 101.5, "101.5"},
        {"quantity", true, false, 0.25, ""},
        {"order", true, false, std::nullopt, ""},
        {"server_protection_synced", true, false, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // Adds the key to any failure message, since all rows share the same four expectations.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(record.has(c.key), c.has);
        EXPECT_EQ(record.get(c.key).is_null(), c.is_null);
        EXPECT_EQ(record.number(c.key), c.number);
        EXPECT_EQ(record.text(c.key), c.text);
    }
}

TEST(PositionRecord, KeysKeepTheOrderOfTheirFirstWrite) {
    PositionRecord record = record_with("ETHUSDT", 2000);
    record.set("stop_loss", 1980.0);
    record.set("side", "SELL");  // replaced in place
    record.set("trailing_stage", 0);
    record.erase("entry_price");
    record.set("entry_price", 2001.0);  // written again: now at the end
    EXPECT_EQ(record.keys(), (std::vector<std::string>{"symbol", "side", "stop_loss",
                                                       "trailing_stage", "entry_price"}));
    EXPECT_EQ(record.text("side"), "SELL");
}

TEST(PositionBook, KeepsInsertionOrderAndReplacesInPlace) {
    PositionBook book;
    book.put("BTCUSDT", record_with("BTCUSDT", 100));
    book.put("ETHUSDT", record_with("ETHUSDT", 200));
    book.put("SOLUSDT", record_with("SOLUSDT", 300));
    // Replacing ETHUSDT must keep its middle slot, so the snapshot below has it at index 1 with
    // 250 and the size stays 3.
    book.put("ETHUSDT", record_with("ETHUSDT", 250));

    EXPECT_EQ(book.symbols(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "SOLUSDT"}));
    EXPECT_EQ(book.size(), 3u);
    const auto snapshot = book.snapshot();
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(snapshot[1].first, "ETHUSDT");
    EXPECT_EQ(snapshot[1].second.number("entry_price"), 250.0);

    EXPECT_TRUE(book.erase("BTCUSDT"));
    EXPECT_FALSE(book.erase("BTCUSDT"));
    // A dropped symbol loses its slot, so putting it back appends it after SOLUSDT.
    book.put("BTCUSDT", record_with("BTCUSDT", 110));
    EXPECT_EQ(book.symbols(), (std::vector<std::string>{"ETHUSDT", "SOLUSDT", "BTCUSDT"}));
    EXPECT_FALSE(book.contains("XRPUSDT"));
    EXPECT_FALSE(book.copy("XRPUSDT").has_value());
    EXPECT_FALSE(static_cast<bool>(book.live("XRPUSDT")));
}

TEST(PositionBook, LiveRecordStaysUsableAfterItsSymbolIsDropped) {
    PositionBook book;
    book.put("BTCUSDT", record_with("BTCUSDT", 100));
    PositionBook::LiveRecord live = book.live("BTCUSDT");
    ASSERT_TRUE(static_cast<bool>(live));

    live.set("stop_loss", 99.0);
    EXPECT_EQ(book.copy("BTCUSDT")->number("stop_loss"), 99.0);

    ASSERT_TRUE(book.erase("BTCUSDT"));
    // The handle keeps the dropped record alive, so writes through it still work and read back,
    // while the book no longer lists the symbol.
    live.set("stop_loss", 100.0);
    live.update([](PositionRecord& record) { record.set("trailing_stage", 1); });
    EXPECT_EQ(live.number("stop_loss"), 100.0);
    EXPECT_EQ(live.get("trailing_stage"), Json(1));
    EXPECT_FALSE(book.contains("BTCUSDT"));

    // A new record under the same symbol does not receive the orphan's writes.
    book.put("BTCUSDT", record_with("BTCUSDT", 120));
    // The handle is tied to the record it was taken from, not to the symbol. The stop_loss of 101
    // goes to the old record, and the new one still has only its three initial keys.
    live.set("stop_loss", 101.0);
    EXPECT_FALSE(book.copy("BTCUSDT")->has("stop_loss"));
}

TEST(PositionBook, CopiesAreSnapshots) {
    PositionBook book;
    book.put("BTCUSDT", record_with("BTCUSDT", 100));
    // All three copies must be taken before the writes below, or they would hold 105 and the final
    // check would prove nothing.
    const PositionRecord copy = *book.copy("BTCUSDT");
    const auto snapshot = book.snapshot();
    const PositionRecord live_copy = book.live("BTCUSDT").copy();

    book.live("BTCUSDT").set("entry_price", 105.0);
    book.live("BTCUSDT").set("take_profit", 130.0);

    for (const PositionRecord* record : {&copy, &snapshot[0].second, &live_copy}) {
        EXPECT_EQ(record->number("entry_price"), 100.0);
        EXPECT_FALSE(record->has("take_profit"));
    }
    EXPECT_EQ(book.copy("BTCUSDT")->number("entry_price"), 105.0);
}

// Every change is told after it is made, with the book's lock free: what is told of can read
// the book and finds the change in it. Reads and a drop of nothing tell nothing.
TEST(PositionBook, EveryChangeIsToldOnceMadeWithTheLockFree) {
    std::vector<std::string> told;
    const PositionBook* seen = nullptr;
    // The callback reads the book through a pointer that is null until the book is built, so it
    // must not run before seen is set. Calling snapshot inside it would block or fail if the
    // change still held a non-recursive lock.
    PositionBook book([&] {
        std::string state;
        for (const auto& [symbol, record] : seen->snapshot())
            state += symbol + ":" + std::to_string(record.keys().size()) + " ";
        told.push_back(state);
    });
    seen = &book;
    book.put("BTCUSDT", record_with("BTCUSDT", 100));
    book.put("ETHUSDT", record_with("ETHUSDT", 2000));
    book.live("BTCUSDT").set("stop_loss", 99.0);
    book.live("BTCUSDT").update([](PositionRecord& record) { record.set("take_profit", 106.0); });
    (void)book.copy("BTCUSDT");
    (void)book.live("ETHUSDT").get("side");
    EXPECT_FALSE(book.erase("SOLUSDT"));
    EXPECT_TRUE(book.erase("ETHUSDT"));
    // Five entries for five real changes: two puts, one set, one update and one successful erase.
    // BTCUSDT goes from 3 keys to 4 with stop_loss, then to 5 with take_profit.
    EXPECT_EQ(told, (std::vector<std::string>{"BTCUSDT:3 ", "BTCUSDT:3 ETHUSDT:3 ",
                                              "BTCUSDT:4 ETHUSDT:3 ", "BTCUSDT:5 ETHUSDT:3 ",
                                              "BTCUSDT:5 "}));
}

TEST(PositionBook, ConcurrentWritersReadersAndDropsStayConsistent) {
    PositionBook book;
    constexpr int kWriters = 4;
    constexpr int kUpdates = 500;
    for (int w = 0; w < kWriters; ++w) {
        PositionRecord record = record_with("S" + std::to_string(w), 1);
        record.set("count", 0);
        book.put("S" + std::to_string(w), record);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&book, w] {
            PositionBook::LiveRecord live = book.live("S" + std::to_string(w));
            for (int i = 0; i < kUpdates; ++i) {
                // The read and the write of count sit in one update call, so the increment is a
                // single step under the book's control. Separate get and set calls would let
                // another change fall between them.
                live.update([](PositionRecord& record) {
                    record.set("count", record.get("count").get<int>() + 1);
                });
            }
        });
    }
    // Opens and drops a symbol over and over while a holder keeps writing to whatever it got.
    threads.emplace_back([&book, &done] {
        while (!done.load()) {
            book.put("TEMP", record_with("TEMP", 5));
            PositionBook::LiveRecord live = book.live("TEMP");
            // The erase ends every pass, so TEMP is gone whenever the loop stops and the final
            // symbol list holds only S0 to S3.
            book.erase("TEMP");
            live.set("stop_loss", 4.0);
        }
    });
    std::atomic<int> bad_reads{0};
    threads.emplace_back([&book, &done, &bad_reads] {
        while (!done.load()) {
            for (const auto& [symbol, record] : book.snapshot()) {
                // Each record is stored under the same string as its symbol field, so a mismatch
                // means the snapshot paired a key with the wrong or a half-written record.
                if (record.text("symbol") != symbol)
                    ++bad_reads;
            }
            (void)book.copy("S0");
            (void)book.contains("TEMP");
        }
    });
    // The writers hold the first four slots and end by themselves. The other two threads loop
    // until done is set, so joining them before the store would never return.
    for (int w = 0; w < kWriters; ++w)
        threads[static_cast<std::size_t>(w)].join();
    done.store(true);
    for (std::size_t i = kWriters; i < threads.size(); ++i)
        threads[i].join();

    EXPECT_EQ(bad_reads.load(), 0);
    // Each count starts at 0 and has one writer adding 1 in 500 updates, so any lost update leaves
    // it below 500.
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(book.copy("S" + std::to_string(w))->get("count"), Json(kUpdates));
    EXPECT_EQ(book.symbols(), (std::vector<std::string>{"S0", "S1", "S2", "S3"}));
}

}  // namespace
