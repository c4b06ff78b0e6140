#include "reports/fund_stats_workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "reports/report_fixture.h"
#include "reports/weekly_report_workbook.h"
#include "reports/workbook_in_use.h"
#include "support/file_holder.h"

using namespace reports_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

Json stats_with(std::initializer_list<std::pair<const char*, Json>> values) {
    Json stats = Json::object();
    for (const auto& [key, value] : values)
        stats[key] = value;
    return stats;
}

const Json kStats = stats_with({{"date", "2025-03-07"},
                                {"start_balance", 1000.0},
                                {"max_floating_profit", 12.345},
                                {"max_floating_profit_balance", 1012.345},
                                {"max_floating_loss", -7.125},
                                {"max_floating_loss_balance", 992.875},
                                {"stop_loss_count", 3},
                                {"stop_loss_amount", -20.005},
                                {"take_profit_count", 2},
                                {"take_profit_amount", 31.0}});

const std::vector<std::string> kRow = {"'2025-03-07", "1010.0", "-2.5", "1.0",   "12.35", "1012.35",
                                       "-7.12",       "992.88", "3.0",  "-20.0", "2.0",   "31.0"};

struct Fixture {
    TempFolder folder;
    TaggedLines lines;
    FundStatsWorkbook book{folder.logs(), lines.log(),
                           [] { return local_time(2025, 3, 8, 0, 0, 5); }};
    std::string path() const { return book.path().string(); }
    std::string written(const char* date) const {
        return std::string("[blue] 📊 已将 ") + date + " 的资金统计写入 " + path();
    }
};

}  // namespace

// The first closed day creates the logs folder and the file with its one sheet, the header and
// the day's row; every later day adds one row, never a second header.
TEST(FundStatsWorkbook, FirstDayCreatesTheFileThenOneRowPerDay) {
    Fixture f;
    f.book._write_daily_fund_stats(day(2025, 3, 7), 1010.0, -2.5, kStats);
    f.book._write_daily_fund_stats(day(2025, 3, 8), 1010.0, -2.5, kStats);

    const Workbook book = read_workbook(f.book.path());
    EXPECT_EQ(sheet_names(book), std::vector<std::string>{"资金变动统计"});
    std::vector<std::string> second_row = kRow;
    second_row[0] = "'2025-03-08";
    EXPECT_EQ(shown(book.sheets[0]), (Rows{quoted(FundStatsWorkbook::header()), kRow, second_row}));
    EXPECT_EQ(
        FundStatsWorkbook::header(),
        (std::vector<std::string>{"日期", "保证金余额(USDT)", "浮动盈亏(USDT)", "当日收益率(%)",
                                  "当日最大浮盈(USDT)", "最大浮盈时保证金余额(USDT)",
                                  "当日最大浮亏(USDT)", "最大浮亏时保证金余额(USDT)", "止损次数",
                                  "止损金额(USDT,估算)", "止盈次数", "止盈金额(USDT,估算)"}));
    EXPECT_EQ(f.lines.lines(),
              (std::vector<std::string>{f.written("2025-03-07"), f.written("2025-03-08")}));
    EXPECT_EQ(f.book.path(), std::filesystem::absolute(f.folder.logs() / "fund_stats.xlsx"));
}

// An existing file gets its row on the active sheet, below its last row in use, whatever that
// sheet is called and even when its header was deleted by hand; other sheets stay as they are.
// The day's row goes to its own sheet whichever sheet a spreadsheet program left active, and to
// the active sheet of a workbook without it; the active sheet stays as it was.
TEST(FundStatsWorkbook, RowGoesToItsOwnSheetOrTheActiveOne) {
    struct Case {
        const char* name;
        const char* first_sheet;
        Rows first, second;
    };
    const Case cases[] = {
        {"own sheet second active", "资金变动统计", {{"'日期"}, kRow}, {{}, {"'x", "1.0"}}},
        {"no own sheet", "别的", {{"'日期"}}, {{}, {"'x", "1.0"}, kRow}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::filesystem::create_directories(f.folder.logs());
        Workbook existing;
        existing.add_sheet(c.first_sheet).append_row({std::string("日期")});
        WorkbookSheet& mine = existing.add_sheet("我的");
        mine.rows = {{}, {std::string("x"), 1.0}};
        existing.active = 1;
        write_workbook(f.book.path(), existing);

        f.book._write_daily_fund_stats(day(2025, 3, 7), 1010.0, -2.5, kStats);

        const Workbook book = read_workbook(f.book.path());
        EXPECT_EQ(sheet_names(book), (std::vector<std::string>{c.first_sheet, "我的"}));
        EXPECT_EQ(book.active, 1u);
        EXPECT_EQ(shown(book.sheets[0]), c.first);
        EXPECT_EQ(shown(book.sheets[1]), c.second);
    }
}

// Money is rounded half-even from the exact double; counts stay whole; the day's return uses
// the recorded start balance, or none.
TEST(FundStatsWorkbook, CellsAreRoundedAndTyped) {
    struct Case {
        const char* name;
        double margin;
        double unrealized;
        Json stats;
        std::vector<std::string> row;
    };
    const Case cases[] = {
        {"exact halves and the double below 2.675",
         2.675,
         0.125,
         stats_with({{"start_balance", 2.5}, {"max_floating_profit", 0.375}}),
         {"'2025-03-07", "2.67", "0.12", "7.0", "0.38", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0",
          "0.0"}},
        {"negatives and counts",
         990.0,
         -1.115,
         stats_with({{"start_balance", 1000.0},
                     {"max_floating_loss", -2.675},
                     {"stop_loss_count", 3},
                     {"stop_loss_amount", -0.125}}),
         {"'2025-03-07", "990.0", "-1.11", "-1.0", "0.0", "0.0", "-2.67", "0.0", "3.0", "-0.12",
          "0.0", "0.0"}},
        {"no start balance",
         500.0,
         0.0,
         stats_with({}),
         {"'2025-03-07", "500.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0",
          "0.0"}},
        {"zero margin without start balance",
         0.0,
         0.0,
         stats_with({{"start_balance", 0.0}}),
         {"'2025-03-07", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0",
          "0.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.book._write_daily_fund_stats(day(2025, 3, 7), c.margin, c.unrealized, c.stats);
        const Workbook book = read_workbook(f.book.path());
        ASSERT_EQ(book.sheets[0].rows.size(), 2u);
        EXPECT_EQ(shown(book.sheets[0]).back(), c.row);
        EXPECT_TRUE(std::holds_alternative<double>(book.sheets[0].rows[1][8]));
    }
}

// A figure that is no number fails the preparation: it reaches the caller, which keeps the day
// open, and nothing is written or logged.
TEST(FundStatsWorkbook, PreparationFailureReachesTheCaller) {
    Fixture f;
    EXPECT_THROW(f.book._write_daily_fund_stats(day(2025, 3, 7), 1.0, 0.0,
                                                stats_with({{"stop_loss_amount", "abc"}})),
                 Json::type_error);
    EXPECT_FALSE(std::filesystem::exists(f.book.path()));
    EXPECT_TRUE(f.lines.lines().empty());
}

// A read-only file keeps its content; the day is kept pending and lands, before the next day's
// row, once the file is writable again; one red line at the failure, one line at the landing.
TEST(FundStatsWorkbook, ReadOnlyFileLosesNoDay) {
    Fixture f;
    f.book._write_daily_fund_stats(day(2025, 3, 6), 1010.0, -2.5, kStats);
    const std::string before = file_bytes(f.book.path());
    make_read_only(f.book.path(), true);
    f.lines.clear();

    f.book._write_daily_fund_stats(day(2025, 3, 7), 1010.0, -2.5, kStats);
    f.book.write_pending();
    EXPECT_EQ(file_bytes(f.book.path()), before);
    EXPECT_EQ(f.book.pending_days(), std::vector<std::string>{"2025-03-07"});
    EXPECT_EQ(f.lines.lines(),
              std::vector<std::string>{"[red] ⚠️ 写入资金统计Excel失败: " + f.path() +
                                       ": Permission denied"});

    make_read_only(f.book.path(), false);
    f.lines.clear();
    f.book.write_pending();
    f.book._write_daily_fund_stats(day(2025, 3, 8), 1010.0, -2.5, kStats);
    EXPECT_EQ(f.lines.lines(),
              (std::vector<std::string>{
                  "[blue] 📊 之前未能写入的资金统计（2025-03-07）已补写入 " + f.path(),
                  f.written("2025-03-08")}));
    const Workbook book = read_workbook(f.book.path());
    const Rows rows = shown(book.sheets[0]);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1][0], "'2025-03-06");
    EXPECT_EQ(rows[2][0], "'2025-03-07");
    EXPECT_EQ(rows[3][0], "'2025-03-08");
    EXPECT_TRUE(f.book.pending_days().empty());
}

// A file that is no workbook, of either report, is renamed aside with a time stamp, its bytes
// kept, and a new workbook takes the header and the closed period's rows.
TEST(ReportWorkbooks, DamagedFileIsKeptAsideAndReplaced) {
    const Clock clock = [] { return local_time(2025, 3, 8, 0, 0, 5); };
    struct Case {
        const char* file;
        const char* aside;
        const char* report;  // as the red line names it
        std::function<void(const std::filesystem::path& logs, TaggedLog log)> write;
        std::string written;  // the line after the write, the file's path follows
        Rows first_sheet;
    };
    const Case cases[] = {
        {"fund_stats.xlsx", "fund_stats_damaged_20250308_000005.xlsx", "资金统计",
         [&](const std::filesystem::path& logs, TaggedLog log) {
             FundStatsWorkbook(logs, std::move(log), clock)
                 ._write_daily_fund_stats(day(2025, 3, 7), 1010.0, -2.5, kStats);
         },
         "[blue] 📊 已将 2025-03-07 的资金统计写入 ",
         Rows{quoted(FundStatsWorkbook::header()), kRow}},
        {"weekly_report.xlsx", "weekly_report_damaged_20250308_000005.xlsx", "周报表",
         [&](const std::filesystem::path& logs, TaggedLog log) {
             WeeklyReportWorkbook(logs, std::move(log), clock)
                 ._write_weekly_report(day(2025, 3, 3), day(2025, 3, 10), 1000.0, 1012.345,
                                       nullptr);
         },
         "[blue] 📑 已将本周（2025-03-03 ~ 2025-03-09，共0笔交易明细）追加写入固定周报表: ",
         Rows{quoted(WeeklyReportWorkbook::summary_header()),
              {"'2025-03-03", "'2025-03-09", "1000.0", "1012.35", "12.35", "1.23"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempFolder folder;
        TaggedLines lines;
        const std::filesystem::path path = std::filesystem::absolute(folder.logs() / c.file);
        std::filesystem::create_directories(folder.logs());
        std::ofstream(path, std::ios::binary) << "not a workbook";

        c.write(folder.logs(), lines.log());

        const auto aside = std::filesystem::absolute(folder.logs() / c.aside);
        EXPECT_EQ(file_bytes(aside), "not a workbook");
        EXPECT_EQ(shown(read_workbook(path).sheets[0]), c.first_sheet);
        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{
                      std::string("[red] ⚠️ ") + c.report +
                          "Excel无法读取（File is not a zip file），已将原文件改名保留为 " +
                          aside.string() + "，并新建 " + path.string(),
                      c.written + path.string()}));
    }
}

// A workbook that another program holds open (a spreadsheet program has it with write access)
// is busy, not damaged: nothing is moved aside or written, the closed period waits with one
// line that names the workbook and asks to close it, and it lands, with no row twice, at the
// first attempt after the workbook is released. Windows decides on real handles; elsewhere a
// file never keeps another program from replacing it, and a stand-in says it is held.
TEST(ReportWorkbooks, AWorkbookHeldOpenIsBusyAndItsRowsLandOnceReleased) {
    const Clock clock = [] { return local_time(2025, 3, 10, 0, 0, 5); };
    struct Books {
        FundStatsWorkbook fund;
        WeeklyReportWorkbook weekly;
    };
    struct Report {
        const char* file;
        std::function<void(Books&, int)> close;  // the first (0) or second (1) period
        std::function<void(Books&)> retry;
        std::function<std::vector<std::string>(Books&)> pending;
        std::string waiting;  // the second period as its lines name it
        std::string busy;     // the busy line with {path}
        std::string landed;   // the line when it lands, the path follows
        std::vector<std::string> first_column;
    };
    const Report reports[] = {
        {"fund_stats.xlsx",
         [](Books& b, int n) {
             b.fund._write_daily_fund_stats(day(2025, 3, 6 + n), 1010.0, -2.5, kStats);
         },
         [](Books& b) { b.fund.write_pending(); },
         [](Books& b) { return b.fund.pending_days(); },
         "2025-03-07",
         "[red] ⚠️ 资金统计Excel {path} "
         "正被其他程序打开，请先关闭它；2025-03-07 "
         "的资金统计已暂存，关闭后自动补写",
         "[blue] 📊 之前未能写入的资金统计（2025-03-07）已补写入 ",
         {"'日期", "'2025-03-06", "'2025-03-07"}},
        {"weekly_report.xlsx",
         [](Books& b, int n) {
             const LocalDate monday = add_days(day(2025, 2, 24), 7 * n);
             b.weekly._write_weekly_report(monday, add_days(monday, 7), 1000.0, 1012.345, nullptr);
         },
         [](Books& b) { b.weekly.write_pending(); },
         [](Books& b) { return b.weekly.pending_weeks(); },
         "2025-03-03 ~ 2025-03-09",
         "[red] ⚠️ 周报表Excel {path} "
         "正被其他程序打开，请先关闭它；2025-03-03 "
         "~ "
         "2025-03-09 "
         "的周报已暂存，关闭后自动补写",
         "[blue] 📑 之前未能写入的周报表（2025-03-03 ~ 2025-03-09）已补写入 ",
         {"'起始日期", "'2025-02-24", "'2025-03-03"}},
    };
    struct Holder {
        const char* name;
        bool stand_in;
        bool share_delete;
    };
    const Holder holders[] = {
#ifdef _WIN32
        {"open for writing, sharing read", false, false},
        {"open for writing, sharing read and delete", false, true},
#endif
        {"stand-in", true, false},
    };
    for (const Holder& holder : holders) {
        for (const Report& report : reports) {
            SCOPED_TRACE(std::string(holder.name) + ", " + report.file);
            TempFolder folder;
            TaggedLines lines;
            const std::filesystem::path path =
                std::filesystem::absolute(folder.logs() / report.file);
            bool held = false;
            const WorkbookInUse in_use = [&](const std::filesystem::path& p) {
                return (held && p == path) || workbook_in_use(p);
            };
            Books books{FundStatsWorkbook(folder.logs(), lines.log(), clock, in_use),
                        WeeklyReportWorkbook(folder.logs(), lines.log(), clock, in_use)};
            report.close(books, 0);
            const std::string before = file_bytes(path);
            lines.clear();
#ifdef _WIN32
            std::optional<support::FileHolder> handle;
            if (!holder.stand_in) {
                handle.emplace(path, holder.share_delete);
                ASSERT_TRUE(handle->holds());
            }
#endif
            held = holder.stand_in;

            report.close(books, 1);
            report.retry(books);
            EXPECT_EQ(lines.lines(),
                      std::vector<std::string>{fill_in(report.busy, {{"path", path.string()}})});
            EXPECT_EQ(report.pending(books), std::vector<std::string>{report.waiting});
            EXPECT_EQ(file_bytes(path), before);
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(folder.logs()))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{report.file,
                                                       path.stem().string() + "_pending.json"}));

#ifdef _WIN32
            handle.reset();
#endif
            held = false;
            lines.clear();
            report.retry(books);
            EXPECT_EQ(lines.lines(), std::vector<std::string>{report.landed + path.string()});
            EXPECT_TRUE(report.pending(books).empty());
            std::vector<std::string> first_column;
            for (const std::vector<std::string>& row : shown(read_workbook(path).sheets[0]))
                first_column.push_back(row.at(0));
            EXPECT_EQ(first_column, report.first_column);
        }
    }
}
