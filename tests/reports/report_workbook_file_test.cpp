#include "reports/report_workbook_file.h"

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "reports/fund_stats_workbook.h"
#include "reports/report_fixture.h"
#include "reports/weekly_report_workbook.h"
#include "support/error_of.h"

using namespace reports_test;

namespace {

const Clock kClock = [] { return local_time(2025, 3, 17, 0, 0, 5); };

// One run of the program's report of either kind: it closes its n-th day or week (n from 1)
// and writes what is pending.
struct Report {
    std::function<void(int)> close;
    std::function<void()> write_pending;
};

// Either report, as a run of the program makes it over a logs folder.
struct Kind {
    const char* name;
    const char* file;
    const char* pending_file;
    const char* report;  // "资金统计" or "周报表", as its lines name it
    const char* marker;  // the emoji its blue lines begin with
    std::function<Report(const std::filesystem::path& logs, TaggedLog log)> run;
    std::function<std::string(int)> label;  // of the n-th day or week
};

const Kind kKinds[] = {
    {"days", "fund_stats.xlsx", "fund_stats_pending.json", "资金统计", "📊",
     [](const std::filesystem::path& logs, TaggedLog log) {
         auto book = std::make_shared<FundStatsWorkbook>(logs, std::move(log), kClock);
         return Report{[book](int n) {
                           book->_write_daily_fund_stats(day(2025, 3, n), 1000.0 + n, 0.0,
                                                         Json::object());
                       },
                       [book] { book->write_pending(); }};
     },
     [](int n) { return format_date(day(2025, 3, n)); }},
    {"weeks", "weekly_report.xlsx", "weekly_report_pending.json", "周报表", "📑",
     [](const std::filesystem::path& logs, TaggedLog log) {
         auto book = std::make_shared<WeeklyReportWorkbook>(logs, std::move(log), kClock);
         return Report{[book](int n) {
                           book->_write_weekly_report(day(2025, 3, 7 * n - 4),
                                                      day(2025, 3, 7 * n + 3), 1000.0, 1000.0 + n,
                                                      nullptr);
                       },
                       [book] { book->write_pending(); }};
     },
     [](int n) {
         return format_date(day(2025, 3, 7 * n - 4)) + " ~ " + format_date(day(2025, 3, 7 * n + 2));
     }},
};

// A logs folder and where one kind of report keeps its files there.
struct Files {
    explicit Files(const Kind& kind)
        : logs(std::filesystem::absolute(folder.logs())),
          path(logs / kind.file),
          pending(logs / kind.pending_file) {}
    TempFolder folder;
    const std::filesystem::path logs;
    const std::filesystem::path path;
    const std::filesystem::path pending;
};

// The first cell of each row of the workbook's first sheet.
std::vector<std::string> first_column(const std::filesystem::path& path) {
    const Workbook book = read_workbook(path);
    std::vector<std::string> cells;
    for (const WorkbookRow& row : book.sheets.front().rows)
        cells.push_back(cell_text(row.at(0)));
    return cells;
}

}  // namespace

// The program ended between writing rows that were pending and removing their pending file:
// the next run finds those rows in the workbook and does not write them again, says so, and
// writes the rows that are not there yet.
TEST(ReportWorkbooks, PendingRowsAlreadyInTheWorkbookAreNotWrittenTwice) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Files f(kind);
        std::string cut;
        {
            TaggedLines lines;
            Report first = kind.run(f.logs, lines.log());
            first.close(1);
            make_read_only(f.path, true);
            first.close(2);
            cut = file_bytes(f.pending);
            make_read_only(f.path, false);
            first.write_pending();
            ASSERT_FALSE(std::filesystem::exists(f.pending));
        }
        // The state of the folder had the run ended before the file's removal.
        std::ofstream(f.pending, std::ios::binary) << cut;

        TaggedLines lines;
        Report next = kind.run(f.logs, lines.log());
        make_read_only(f.path, true);
        next.close(3);
        make_read_only(f.path, false);
        lines.clear();
        next.write_pending();

        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{
                      std::string("[blue] ") + kind.marker + " 之前未能写入的" + kind.report +
                          "（" + kind.label(2) + "）已在 " + f.path.string() + " 中，不再重复写入",
                      std::string("[blue] ") + kind.marker + " 之前未能写入的" + kind.report +
                          "（" + kind.label(3) + "）已补写入 " + f.path.string()}));
        const std::vector<std::string> column = first_column(f.path);
        EXPECT_EQ(
            std::vector<std::string>(column.begin() + 1, column.end()),
            (std::vector<std::string>{kind.label(1).substr(0, 10), kind.label(2).substr(0, 10),
                                      kind.label(3).substr(0, 10)}));
        EXPECT_FALSE(std::filesystem::exists(f.pending));
    }
}

// A pending file that cannot be read is renamed aside with a time stamp, its bytes kept, and
// said in red; the rows of a later failure go to a new pending file beside it. An entry
// without rows (a hand-edited file) has nothing to write: it is dropped without a word, and
// the file follows at the next attempt.
TEST(ReportWorkbooks, UnreadablePendingFileIsKeptAside) {
    struct Case {
        const char* name;
        std::string content;
        std::string error;  // empty: the file can be read
    };
    const Case cases[] = {
        {"no JSON", "[{\"label\":",
         "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"no list", R"({"label":"2025-03-07","rows":[]})", "not a list of entries"},
        {"no label", R"([{"rows":[["2025-03-07"]]}])",
         "[json.exception.out_of_range.403] key 'label' not found"},
        {"rows no list", R"([{"label":"2025-03-07","rows":7}])",
         "rows of 2025-03-07 are not a list"},
        {"a cell of another kind", R"([{"label":"2025-03-07","rows":[[{}]]}])",
         "unexpected cell {}"},
        {"no rows", R"([{"label":"2025-03-07","rows":[]}])", ""},
    };
    for (const Kind& kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            const Files files(kind);
            const std::filesystem::path& logs = files.logs;
            const std::filesystem::path& pending = files.pending;
            std::filesystem::create_directories(logs);
            std::ofstream(pending, std::ios::binary) << c.content;
            TaggedLines lines;

            Report report = kind.run(logs, lines.log());
            report.write_pending();

            const std::filesystem::path aside =
                logs / (pending.stem().string() + "_damaged_20250317_000005.json");
            if (c.error.empty()) {
                EXPECT_TRUE(lines.lines().empty());
                EXPECT_FALSE(std::filesystem::exists(pending));
                EXPECT_FALSE(std::filesystem::exists(aside));
                EXPECT_FALSE(std::filesystem::exists(logs / kind.file));
                continue;
            }
            EXPECT_EQ(lines.lines(),
                      std::vector<std::string>{
                          "[red] ⚠️ 无法读取待补写的报表记录 " + pending.string() +
                          "（" + c.error + "），已将原文件改名保留为 " + aside.string()});
            EXPECT_EQ(file_bytes(aside), c.content);
            std::filesystem::create_directories(logs / kind.file / "in the way");
            report.close(1);
            EXPECT_EQ(file_bytes(aside), c.content);
            EXPECT_TRUE(std::filesystem::exists(pending));
        }
    }
}

// A pending file that cannot be saved is said in red once, tried again at every later attempt
// and said in blue when a save lands; the rows land in the workbook all the same.
TEST(ReportWorkbooks, AFailedSaveOfPendingRowsIsSaidAndTriedAgain) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Files f(kind);
        TaggedLines lines;
        Report report = kind.run(f.logs, lines.log());
        report.close(1);
        make_read_only(f.path, true);
        std::filesystem::create_directories(f.pending / "in the way");
        const std::optional<std::runtime_error> save_error =
            fake::error_of<std::runtime_error>([&] { write_file_durably(f.pending, "[]"); });
        ASSERT_TRUE(save_error);
        lines.clear();

        report.close(2);
        report.write_pending();
        const std::string failed = std::string("[red] ⚠️ 写入") + kind.report +
                                   "Excel失败: " + f.path.string() + ": Permission denied";
        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{
                      failed, std::string("[red] ⚠️ 保存待补写的报表记录失败: ") +
                                  save_error->what()}));
        EXPECT_TRUE(std::filesystem::is_directory(f.pending));

        std::filesystem::remove_all(f.pending);
        lines.clear();
        report.write_pending();
        EXPECT_EQ(lines.lines(),
                  std::vector<std::string>{"[blue] 💾 待补写的报表记录已重新保存成功: " +
                                           f.pending.string()});
        EXPECT_NE(file_bytes(f.pending).find(kind.label(2)), std::string::npos);

        make_read_only(f.path, false);
        lines.clear();
        report.write_pending();
        EXPECT_EQ(lines.lines(),
                  std::vector<std::string>{std::string("[blue] ") + kind.marker +
                                           " 之前未能写入的" + kind.report + "（" + kind.label(2) +
                                           "）已补写入 " + f.path.string()});
        EXPECT_FALSE(std::filesystem::exists(f.pending));
    }
}
