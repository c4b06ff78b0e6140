#include "reports/daily_log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "reports/report_fixture.h"
#include "scanner/symbol_monitor.h"
#include "support/system_language.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using support::local_time;

using reports_test::file_bytes;

class DailyLogFileTest : public ::testing::Test {
  protected:
    reports_test::TempFolder temp;
    const fs::path root = temp.root();
};

TEST_F(DailyLogFileTest, WritesEachMessageAsOneStampedLineOfItsDaysFile) {
#ifdef _WIN32
    const std::string nl = "\r\n";  // what Notepad shows as line breaks
#else
    const std::string nl = "\n";
#endif
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", "✅ API连接成功", "[2025-03-07 09:15:02] ✅ API连接成功" + nl},
        {"empty message keeps the blank", "", "[2025-03-07 09:15:02] " + nl},
        {"line breaks give unstamped continuation lines", "第一行\n第二行\n",
         "[2025-03-07 09:15:02] 第一行" + nl + "第二行" + nl + nl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root / c.name / "logs";  // missing, with a missing parent
        const DailyLogFile log(folder);
        log.append(local_time(2025, 3, 7, 9, 15, 2), c.message);
        EXPECT_EQ(file_bytes(folder / "trading_log_2025-03-07.txt"), c.expected);
    }
}

TEST_F(DailyLogFileTest, TheLinesTimeStampChoosesTheDayNotTheMomentOfWriting) {
    const DailyLogFile log(root);
    const std::string nl = DailyLogFile::line_ending();
    // Written after midnight, stamped before it: it still belongs to the old day.
    log.append(local_time(2025, 3, 7, 23, 59, 59), "收盘前");
    log.append(local_time(2025, 3, 8, 0, 0, 0), "新的一天");
    EXPECT_EQ(file_bytes(root / "trading_log_2025-03-07.txt"), "[2025-03-07 23:59:59] 收盘前" + nl);
    EXPECT_EQ(file_bytes(root / "trading_log_2025-03-08.txt"),
              "[2025-03-08 00:00:00] 新的一天" + nl);
    EXPECT_EQ(log.path_for(local_time(2025, 12, 31, 12, 0, 0)),
              root / "trading_log_2025-12-31.txt");
}

TEST_F(DailyLogFileTest, ADeletedFileOrFolderIsCreatedAgainByTheNextLine) {
    const fs::path folder = root / "logs";
    const DailyLogFile log(folder);
    const auto ts = local_time(2025, 3, 7, 10, 0, 0);
    log.append(ts, "一");
    fs::remove(log.path_for(ts));
    log.append(ts, "二");
    fs::remove_all(folder);
    log.append(ts, "三");
    EXPECT_EQ(file_bytes(log.path_for(ts)),
              "[2025-03-07 10:00:00] 三" + std::string(DailyLogFile::line_ending()));
}

TEST_F(DailyLogFileTest, AnUnwritablePlaceLosesTheLineSilently) {
    // A plain file where the folder should be: neither the folder nor the file can be made.
    const fs::path blocked = root / "logs";
    std::ofstream(blocked) << "not a folder";
    const DailyLogFile log(blocked);
    EXPECT_NO_THROW(log.append(local_time(2025, 3, 7, 10, 0, 0), "丢失"));
    EXPECT_EQ(file_bytes(blocked), "not a folder");
    EXPECT_TRUE(fs::is_regular_file(blocked));
}

// A failed save's reason is the system's text in UTF-8, also on a Chinese system and in a
// folder with a Chinese name: the day's log file holds the line as it was logged.
TEST_F(DailyLogFileTest, AFailedSavesReasonReachesTheFileInUtf8) {
    const fs::path logs = root / "交易 记录" / "logs";
    const auto ts = local_time(2025, 3, 7, 10, 0, 0);
    const DailyLogFile file(logs);
    SymbolMonitor monitor(nullptr, nullptr, nullptr, nullptr, logs, [ts] { return ts; });
    monitor.set_log_callback([&](const std::string& line, LogTag) { file.append(ts, line); });
    // Nothing renames a file over a folder.
    fs::create_directories(monitor._state_filepath() / "in the way");

    monitor.save_state();

#ifdef _WIN32
    const std::string reason = support::windows_words("Access denied", "访问被拒绝");
#else
    const std::string reason = "Is a directory";
#endif
    const std::string cause = monitor._state_filepath().string() + ": " + reason;
    EXPECT_EQ(monitor.last_save_failure(), cause);
    EXPECT_EQ(file_bytes(file.path_for(ts)),
              "[2025-03-07 10:00:00] ⚠️ 保存状态文件失败: " + cause +
                  DailyLogFile::line_ending());
}

TEST_F(DailyLogFileTest, TwoWritersLoggingAtOnceGiveWholeLines) {
    // Two writers of the same folder, as the window and its background threads hold. Writer a
    // stops between the two parts of its line until writer b's whole line is in, or until it
    // is clear that b waits for a's line to end.
    std::mutex mutex;  // guards a_between and b_done
    std::condition_variable changed;
    bool a_between = false;
    bool b_done = false;
    const DailyLogFile a(root, [&] {
        std::unique_lock lock(mutex);
        a_between = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return b_done; });
    });
    const DailyLogFile b(root);
    const auto ts = local_time(2025, 3, 7, 10, 0, 0);

    std::thread writer_a([&] { a.append(ts, "甲的一行"); });
    std::thread writer_b([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return a_between; });
        }
        b.append(ts, "乙的一行");
        std::lock_guard lock(mutex);
        b_done = true;
        changed.notify_all();
    });
    writer_a.join();
    writer_b.join();

    const std::string nl = DailyLogFile::line_ending();
    EXPECT_EQ(file_bytes(a.path_for(ts)),
              "[2025-03-07 10:00:00] 甲的一行" + nl + "[2025-03-07 10:00:00] 乙的一行" + nl);
}

}  // namespace
