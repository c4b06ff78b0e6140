#include "reports/daily_log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reports/report_fixture.h"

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

TEST_F(DailyLogFileTest, TwoThreadsLoggingAtOnceGiveWholeLines) {
    const DailyLogFile log(root);
    const auto ts = local_time(2025, 3, 7, 10, 0, 0);
    constexpr int kLines = 400;
    const std::string long_tail(300, 'x');
    auto writer = [&](char who) {
        for (int i = 0; i < kLines; ++i)
            log.append(ts, std::string(1, who) + std::to_string(i) + long_tail);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    std::istringstream lines(file_bytes(log.path_for(ts)));
    std::set<std::string> seen;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        ++count;
        ASSERT_EQ(line.rfind("[2025-03-07 10:00:00] ", 0), 0u) << line;
        const std::string message = line.substr(22);
        ASSERT_EQ(message.substr(message.size() - long_tail.size()), long_tail) << line;
        seen.insert(message);
    }
    EXPECT_EQ(count, 2 * kLines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kLines));
}

}  // namespace
