/*
 * Turns a closed day's figures into one row and hands it to file_, which does the writing and
 * keeps rows that failed. The constructor gives file_ three callbacks: one builds a new workbook,
 * append_day adds an entry's rows, and has_day looks for a restored entry's day. The latter two
 * pick their sheet through day_sheet, so the check and the append look at the same one.
 */
#include "reports/fund_stats_workbook.h"

namespace {

constexpr const char* kFileName = "fund_stats.xlsx";
constexpr const char* kPendingFileName = "fund_stats_pending.json";

// A figure of the day's statistics: a missing key reads as 0; a value that is no number
// raises, as the caller needs it to.
double figure(const Json& stats, const char* key) {
    // Only an absent key reads as 0; a key present with null raises.
    const auto it = stats.find(key);
    return it == stats.end() ? 0.0 : it->get<double>();
}

// The day's own sheet when the workbook has it, whichever sheet a spreadsheet program left
// active (the fund curve reads the first sheet); otherwise the active sheet.
template <class Book>
auto& day_sheet(Book& workbook) {
    // A template, so that append_day gets a writable sheet and has_day a const one.
    auto* sheet = workbook.find_sheet(FundStatsWorkbook::sheet_name);
    return sheet != nullptr ? *sheet : workbook.active_sheet();
}

void append_day(Workbook& workbook, const ReportEntry& entry) {
    WorkbookSheet& sheet = day_sheet(workbook);
    for (const WorkbookRow& row : entry.rows)
        sheet.append_row(row);
}

// The sheet has a row of that day.
bool has_day(const Workbook& workbook, const ReportEntry& entry) {
    // Only the first cell, the date, is compared, so a row of that day with other figures still
    // counts. The empty test must come first, as front() needs a row.
    return !entry.rows.empty() &&
           has_row_beginning_with(day_sheet(workbook), entry.rows.front(), 1);
}

}  // namespace

// log is copied into log_ before it is moved into file_, which relies on log_ being declared
// first. The absolute paths keep both files in place if the working directory changes later.
FundStatsWorkbook::FundStatsWorkbook(std::filesystem::path logs_dir, TaggedLog log, Clock clock,
                                     WorkbookInUse in_use)
    : log_(log),
      file_(
          std::filesystem::absolute(logs_dir) / kFileName,
          std::filesystem::absolute(logs_dir) / kPendingFileName,
          [] {
              Workbook workbook;
              workbook.add_sheet(sheet_name).append_row(text_row(header()));
              return workbook;
          },
          append_day, has_day,
          ReportWorkbookFile::Texts{
              "⚠️ 写入资金统计Excel失败: ",
              "⚠️ 资金统计Excel无法读取（{error}），已将原文件改名保留为 "
              "{aside}，并新建 {path}",
              "📊 之前未能写入的资金统计（{labels}）已补写入 {path}",
              "📊 之前未能写入的资金统计（{labels}）已在 {path} 中，不再重复写入",
              "⚠️ 资金统计Excel {path} 正被其他程序打开，请先关闭它；"
              "{label} 的资金统计已暂存，关闭后自动补写"},
          std::move(log), std::move(clock), std::move(in_use)) {}

// The titles stand in the order of the cells built in _write_daily_fund_stats; change both
// together.
const std::vector<std::string>& FundStatsWorkbook::header() {
    static const std::vector<std::string> titles = {"日期",
                                                    "保证金余额(USDT)",
                                                    "浮动盈亏(USDT)",
                                                    "当日收益率(%)",
                                                    "当日最大浮盈(USDT)",
                                                    "最大浮盈时保证金余额(USDT)",
                                                    "当日最大浮亏(USDT)",
                                                    "最大浮亏时保证金余额(USDT)",
                                                    "止损次数",
                                                    "止损金额(USDT,估算)",
                                                    "止盈次数",
                                                    "止盈金额(USDT,估算)"};
    return titles;
}

void FundStatsWorkbook::_write_daily_fund_stats(LocalDate date_obj, double margin_balance,
                                                double unrealized, const Json& stats) {
    // A start balance that is missing or 0 falls back to the closing balance, giving a return of
    // 0. From 1000 to 1025 the return is 25 / 1000 * 100 = 2.5.
    const double recorded_start = figure(stats, "start_balance");
    const double start_balance = recorded_start != 0 ? recorded_start : margin_balance;
    const double day_roi =
        start_balance != 0 ? (margin_balance - start_balance) / start_balance * 100 : 0.0;
    const std::string date = format_date(date_obj);
    WorkbookRow row = {date,
                       money(margin_balance),
                       money(unrealized),
                       money(day_roi),
                       money(figure(stats, "max_floating_profit")),
                       money(figure(stats, "max_floating_profit_balance")),
                       money(figure(stats, "max_floating_loss")),
                       money(figure(stats, "max_floating_loss_balance")),
                       figure(stats, "stop_loss_count"),
                       money(figure(stats, "stop_loss_amount")),
                       figure(stats, "take_profit_count"),
                       money(figure(stats, "take_profit_amount"))};
    // A throw here comes before the row is handed over, so a day left open is not pending as well.
    std::filesystem::create_directories(file_.path().parent_path());

    // Call once per day: file_ checks only entries restored from an earlier run for duplicates. On
    // false it has already logged the failure.
    const bool written = file_.write(ReportEntry{date, {row}});
    if (written && log_)
        log_("📊 已将 " + date + " 的资金统计写入 " + file_.path().string(), LogTag::blue);
}

void FundStatsWorkbook::write_pending() {
    file_.write_pending();
}
