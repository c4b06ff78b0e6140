#include "reports/weekly_report_workbook.h"

#include <gtest/gtest.h>

#include "reports/report_fixture.h"
#include "scanner/symbol_monitor.h"

using namespace reports_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

Json trade(const std::string& symbol, Json entry_time, Json exit_time, double pnl = 20.005) {
    return Json{{"symbol", symbol},         {"side", "多"},           {"entry_price", 100.1},
                {"exit_price", 110.0},      {"quantity", 0.003},      {"realized_pnl", pnl},
                {"entry_time", entry_time}, {"exit_time", exit_time}, {"reason", "止盈"}};
}

struct Fixture {
    TempFolder folder;
    TaggedLines lines;
    Clock clock = [] { return local_time(2025, 3, 10, 0, 0, 5); };
    WeeklyReportWorkbook book{folder.logs(), lines.log(), clock};
    std::shared_ptr<SymbolMonitor> monitor =
        std::make_shared<SymbolMonitor>(nullptr, nullptr, nullptr, nullptr, folder.logs(), clock);

    std::string path() const { return book.path().string(); }
    std::string written(const char* label, int n) const {
        return std::string("[blue] 📑 已将本周（") + label + "，共" + std::to_string(n) +
               "笔交易明细）追加写入固定周报表: " + path();
    }
    void history(std::vector<Json> trades) {
        std::lock_guard lock(monitor->guard);
        monitor->trade_history = std::move(trades);
    }
};

const std::vector<std::string> kSummary = {"'2025-03-03", "'2025-03-09", "1000.0",
                                           "1012.35",     "12.35",       "1.23"};

}  // namespace

// The first closed week creates both sheets with their headers; the trades are those that
// exited from Monday 00:00:00 (in) to the next Monday 00:00:00 (out), in history order.
TEST(WeeklyReportWorkbook, FirstWeekCreatesBothSheetsWithTheWeeksTrades) {
    Fixture f;
    f.history({trade("EARLY", "2025-03-02 10:00:00", "2025-03-02 23:59:59"),
               trade("FIRST", "2025-03-02 10:00:00", "2025-03-03 00:00:00"),
               trade("OPEN", "2025-03-04 10:00:00", Json()),
               trade("ADOPTED", Json(), "2025-03-09 23:59:59", -3.125),
               trade("NEXT", "2025-03-09 10:00:00", "2025-03-10 00:00:00")});

    f.book._write_weekly_report(day(2025, 3, 3), day(2025, 3, 10), 1000.0, 1012.345, f.monitor);

    const Workbook book = read_workbook(f.book.path());
    EXPECT_EQ(sheet_names(book), (std::vector<std::string>{"周汇总", "交易明细"}));
    EXPECT_EQ(shown(book.sheets[0]),
              (Rows{quoted(WeeklyReportWorkbook::summary_header()), kSummary}));
    EXPECT_EQ(shown(book.sheets[1]),
              (Rows{quoted(WeeklyReportWorkbook::detail_header()),
                    {"'2025-03-03 ~ 2025-03-09", "'FIRST", "'多", "100.1", "110.0", "0.003", "20.0",
                     "'2025-03-02 10:00:00", "'2025-03-03 00:00:00", "'止盈"},
                    // libxlsxwriter writes no empty text cell: the missing entry time is blank.
                    {"'2025-03-03 ~ 2025-03-09", "'ADOPTED", "'多", "100.1", "110.0", "0.003",
                     "-3.12", "", "'2025-03-09 23:59:59", "'止盈"}}));
    EXPECT_EQ(WeeklyReportWorkbook::summary_header(),
              (std::vector<std::string>{"起始日期", "结束日期", "资金初值(USDT)", "资金终值(USDT)",
                                        "盈亏(USDT)", "收益率(%)"}));
    EXPECT_EQ(WeeklyReportWorkbook::detail_header(),
              (std::vector<std::string>{"所属周", "品种", "方向", "入场价", "出场价", "数量",
                                        "估算盈亏(USDT)", "开仓时间", "平仓时间", "平仓原因"}));
    EXPECT_EQ(f.lines.lines(), std::vector<std::string>{f.written("2025-03-03 ~ 2025-03-09", 2)});
}

// A week without trades (or without a monitor) gives its summary row and 共0笔; a zero start
// balance gives a return of 0; a loss is negative. A span of several weeks is one row.
TEST(WeeklyReportWorkbook, WeekWithoutTradesAndLongSpans) {
    Fixture f;
    f.book._write_weekly_report(day(2025, 3, 3), day(2025, 3, 10), 0.0, 5.0, nullptr);
    f.book._write_weekly_report(day(2025, 3, 10), day(2025, 3, 31), 200.0, 150.0, f.monitor);

    const Workbook book = read_workbook(f.book.path());
    EXPECT_EQ(shown(book.sheets[0]),
              (Rows{quoted(WeeklyReportWorkbook::summary_header()),
                    {"'2025-03-03", "'2025-03-09", "0.0", "5.0", "5.0", "0.0"},
                    {"'2025-03-10", "'2025-03-30", "200.0", "150.0", "-50.0", "-25.0"}}));
    EXPECT_EQ(shown(book.sheets[1]), (Rows{quoted(WeeklyReportWorkbook::detail_header())}));
    EXPECT_EQ(f.lines.lines(), (std::vector<std::string>{f.written("2025-03-03 ~ 2025-03-09", 0),
                                                         f.written("2025-03-10 ~ 2025-03-30", 0)}));
}

// An existing workbook keeps its sheets; a missing sheet is added at the end with its header,
// a sheet with an empty A1 gets the header appended (at every week while A1 stays empty), one
// with any value in A1 gets none.
TEST(WeeklyReportWorkbook, MissingSheetIsAddedAtTheEnd) {
    Fixture f;
    std::filesystem::create_directories(f.folder.logs());
    Workbook existing;
    existing.add_sheet("说明").append_row({std::string("keep me")});
    existing.add_sheet("周汇总").rows = {{CellValue{}, std::string("b1")}};
    existing.active = 1;
    write_workbook(f.book.path(), existing);
    f.history({trade("FIRST", "2025-03-02 10:00:00", "2025-03-03 00:00:00")});

    f.book._write_weekly_report(day(2025, 3, 3), day(2025, 3, 10), 1000.0, 1012.345, f.monitor);
    f.book._write_weekly_report(day(2025, 3, 10), day(2025, 3, 17), 1000.0, 1012.345, f.monitor);

    const Workbook book = read_workbook(f.book.path());
    EXPECT_EQ(sheet_names(book), (std::vector<std::string>{"说明", "周汇总", "交易明细"}));
    EXPECT_EQ(book.active, 1u);
    EXPECT_EQ(shown(book.sheets[0]), (Rows{{"'keep me"}}));
    const Rows summary = shown(book.sheets[1]);
    ASSERT_EQ(summary.size(), 5u);
    EXPECT_EQ(summary[0], (std::vector<std::string>{"", "'b1"}));
    EXPECT_EQ(summary[1], quoted(WeeklyReportWorkbook::summary_header()));
    EXPECT_EQ(summary[2], kSummary);
    EXPECT_EQ(summary[3], quoted(WeeklyReportWorkbook::summary_header()));
    const Rows detail = shown(book.sheets[2]);
    ASSERT_EQ(detail.size(), 2u);
    EXPECT_EQ(detail[0], quoted(WeeklyReportWorkbook::detail_header()));
    EXPECT_EQ(detail[1][1], "'FIRST");
}

// A trade time of the wrong kind fails the preparation: the caller keeps the week open.
TEST(WeeklyReportWorkbook, BadTradeTimeReachesTheCaller) {
    Fixture f;
    f.history({trade("BAD", "2025-03-04 10:00:00", "2025/03/04 10:00:00")});
    EXPECT_THROW(
        f.book._write_weekly_report(day(2025, 3, 3), day(2025, 3, 10), 1.0, 1.0, f.monitor),
        std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(f.book.path()));
    EXPECT_TRUE(f.lines.lines().empty());
}

// A failed write keeps the week (summary and trades, as selected at the close) pending; it
// lands whole before the next week once the file is writable. A record that lacks a field of
// the row can never be written: that week is lost whole with its red line, nothing stays
// pending.
TEST(WeeklyReportWorkbook, FailedWritesLoseNoWeek) {
    Fixture f;
    f.book._write_weekly_report(day(2025, 2, 24), day(2025, 3, 3), 1000.0, 1000.0, f.monitor);
    make_read_only(f.book.path(), true);
    f.history({trade("FIRST", "2025-03-02 10:00:00", "2025-03-03 00:00:00")});
    f.lines.clear();

    f.book._write_weekly_report(day(2025, 3, 3), day(2025, 3, 10), 1000.0, 1012.345, f.monitor);
    f.history({});
    EXPECT_EQ(f.book.pending_weeks(), std::vector<std::string>{"2025-03-03 ~ 2025-03-09"});

    make_read_only(f.book.path(), false);
    // A record the report cannot write costs only itself: the week's summary and its other
    // trades go in.
    Json broken = trade("BROKEN", "2025-03-10 10:00:00", "2025-03-11 00:00:00");
    broken.erase("reason");
    Json text_price = trade("PRICE", "2025-03-10 10:00:00", "2025-03-11 00:00:00");
    text_price["exit_price"] = "110";
    f.history({broken, trade("SECOND", "2025-03-10 11:00:00", "2025-03-11 01:00:00"), text_price});
    f.book._write_weekly_report(day(2025, 3, 10), day(2025, 3, 17), 1.0, 1.0, f.monitor);
    f.book.write_pending();

    const std::string skipped =
        "[red] ⚠️ 周报表跳过一笔无法写入的交易记录（2025-03-10 ~ "
        "2025-03-16）: ";
    EXPECT_EQ(
        f.lines.lines(),
        (std::vector<std::string>{
            "[red] ⚠️ 写入周报表Excel失败: " + f.path() + ": Permission denied",
            skipped + broken.dump() + " ([json.exception.out_of_range.403] key 'reason' not found)",
            skipped + text_price.dump() +
                " ([json.exception.type_error.302] type must be number, but is string)",
            "[blue] 📑 之前未能写入的周报表（2025-03-03 ~ 2025-03-09）已补写入 " + f.path(),
            "[blue] 📑 已将本周（2025-03-10 ~ 2025-03-16，共1笔交易明细）追加写入固定周报表: " +
                f.path()}));
    const Workbook book = read_workbook(f.book.path());
    ASSERT_EQ(book.sheets[0].rows.size(), 4u);
    EXPECT_EQ(shown(book.sheets[0])[2], kSummary);
    EXPECT_EQ(shown(book.sheets[0]).back(),
              (std::vector<std::string>{"'2025-03-10", "'2025-03-16", "1.0", "1.0", "0.0", "0.0"}));
    ASSERT_EQ(book.sheets[1].rows.size(), 3u);
    EXPECT_EQ(shown(book.sheets[1].rows[1][1]), "'FIRST");
    EXPECT_EQ(shown(book.sheets[1].rows[2][1]), "'SECOND");
    EXPECT_TRUE(f.book.pending_weeks().empty());
}
