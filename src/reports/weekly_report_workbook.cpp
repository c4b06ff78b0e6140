#include "reports/weekly_report_workbook.h"

#include <mutex>

#include "scanner/symbol_monitor.h"

namespace {

constexpr const char* kFileName = "weekly_report.xlsx";
constexpr const char* kPendingFileName = "weekly_report_pending.json";

// The red line of a week that could not be written; the error's text follows.
constexpr const char* kFailure = "⚠️ 写入周报表Excel失败: ";

bool a1_empty(const WorkbookSheet& sheet) {
    const CellValue a1 = sheet.a1();
    const auto* text = std::get_if<std::string>(&a1);
    return std::holds_alternative<std::monostate>(a1) || (text != nullptr && text->empty());
}

// The sheet of that name, added after the others when missing, with its header when it has
// an empty A1 (a sheet without rows has one too).
WorkbookSheet& sheet_with_header(Workbook& workbook, const char* name,
                                 const std::vector<std::string>& header) {
    WorkbookSheet* sheet = workbook.find_sheet(name);
    if (sheet == nullptr)
        sheet = &workbook.add_sheet(name);
    if (a1_empty(*sheet))
        sheet->append_row(text_row(header));
    return *sheet;
}

// The trades whose exit_time lies in the week, in history order. A time of the wrong kind
// raises: the week stays open until the history is sound.
std::vector<Json> trades_of_week(const std::shared_ptr<SymbolMonitor>& monitor,
                                 LocalDate week_start, LocalDate week_end_exclusive) {
    std::vector<Json> selected;
    if (!monitor)
        return selected;
    const LocalDateTime from{week_start, 0};
    const LocalDateTime to{week_end_exclusive, 0};
    std::lock_guard lock(monitor->guard);
    for (const Json& trade : monitor->trade_history) {
        const auto exit = trade.find("exit_time");
        if (exit == trade.end() || exit->is_null())
            continue;
        const std::string text = exit->get<std::string>();
        if (text.empty())
            continue;
        const LocalDateTime at = parse_date_time(text);
        if (from <= at && at < to)
            selected.push_back(trade);
    }
    return selected;
}

std::string time_text(const Json& trade, const char* key) {
    const Json& value = trade.at(key);
    return value.is_null() ? std::string() : value.get<std::string>();
}

WorkbookRow detail_row(const std::string& week_label, const Json& trade) {
    return {week_label,
            trade.at("symbol").get<std::string>(),
            trade.at("side").get<std::string>(),
            trade.at("entry_price").get<double>(),
            trade.at("exit_price").get<double>(),
            trade.at("quantity").get<double>(),
            money(trade.at("realized_pnl").get<double>()),
            time_text(trade, "entry_time"),
            time_text(trade, "exit_time"),
            trade.at("reason").get<std::string>()};
}

// The entry's first row is the summary, the others the week's trades.
void append_week(Workbook& workbook, const ReportEntry& entry) {
    if (entry.rows.empty())
        return;
    // One sheet after the other: adding the second may move the first in memory.
    sheet_with_header(workbook, WeeklyReportWorkbook::summary_sheet,
                      WeeklyReportWorkbook::summary_header())
        .append_row(entry.rows.front());
    WorkbookSheet& detail = sheet_with_header(workbook, WeeklyReportWorkbook::detail_sheet,
                                              WeeklyReportWorkbook::detail_header());
    for (std::size_t i = 1; i < entry.rows.size(); ++i)
        detail.append_row(entry.rows[i]);
}

// The summary sheet has a row of that week (its first and last day); its trades went in with it.
bool has_week(const Workbook& workbook, const ReportEntry& entry) {
    const WorkbookSheet* summary = workbook.find_sheet(WeeklyReportWorkbook::summary_sheet);
    return summary != nullptr && !entry.rows.empty() &&
           has_row_beginning_with(*summary, entry.rows.front(), 2);
}

}  // namespace

WeeklyReportWorkbook::WeeklyReportWorkbook(std::filesystem::path logs_dir, TaggedLog log,
                                           Clock clock, WorkbookInUse in_use)
    : log_(log),
      file_(
          std::filesystem::absolute(logs_dir) / kFileName,
          std::filesystem::absolute(logs_dir) / kPendingFileName, [] { return Workbook{}; },
          append_week, has_week,
          ReportWorkbookFile::Texts{
              kFailure,
              "⚠️ 周报表Excel无法读取（{error}），已将原文件改名保留为 "
              "{aside}，并新建 {path}",
              "📑 之前未能写入的周报表（{labels}）已补写入 {path}",
              "📑 之前未能写入的周报表（{labels}）已在 {path} 中，不再重复写入",
              "⚠️ 周报表Excel {path} 正被其他程序打开，请先关闭它；"
              "{label} 的周报已暂存，关闭后自动补写"},
          std::move(log), std::move(clock), std::move(in_use)) {}

const std::vector<std::string>& WeeklyReportWorkbook::summary_header() {
    static const std::vector<std::string> titles = {
        "起始日期", "结束日期", "资金初值(USDT)", "资金终值(USDT)", "盈亏(USDT)", "收益率(%)"};
    return titles;
}

const std::vector<std::string>& WeeklyReportWorkbook::detail_header() {
    static const std::vector<std::string> titles = {
        "所属周", "品种",           "方向",     "入场价",   "出场价",
        "数量",   "估算盈亏(USDT)", "开仓时间", "平仓时间", "平仓原因"};
    return titles;
}

void WeeklyReportWorkbook::_write_weekly_report(LocalDate week_start, LocalDate week_end_exclusive,
                                                double start_balance, double end_balance,
                                                const std::shared_ptr<SymbolMonitor>& monitor) {
    const LocalDate week_end_inclusive = add_days(week_end_exclusive, -1);
    const std::string week_label =
        format_date(week_start) + " ~ " + format_date(week_end_inclusive);
    const double profit = end_balance - start_balance;
    const double roi = start_balance != 0 ? profit / start_balance * 100 : 0.0;
    const std::vector<Json> trades = trades_of_week(monitor, week_start, week_end_exclusive);
    std::filesystem::create_directories(file_.path().parent_path());

    const WorkbookRow summary = {format_date(week_start), format_date(week_end_inclusive),
                                 money(start_balance),    money(end_balance),
                                 money(profit),           money(roi)};
    std::vector<WorkbookRow> rows = {summary};
    for (const Json& trade : trades) {
        try {
            rows.push_back(detail_row(week_label, trade));
        } catch (const std::exception& e) {
            // A record without a field of the row can never be written: it alone is left out,
            // the summary and the other trades go in.
            if (log_)
                log_("⚠️ 周报表跳过一笔无法写入的交易记录（" + week_label +
                         "）: " + trade.dump(-1, ' ', false, Json::error_handler_t::replace) +
                         " (" + e.what() + ")",
                     LogTag::red);
        }
    }
    const std::size_t details = rows.size() - 1;

    const bool written = file_.write(ReportEntry{week_label, std::move(rows)});
    if (written && log_)
        log_("📑 已将本周（" + week_label + "，共" + std::to_string(details) +
                 "笔交易明细）追加写入固定周报表: " + file_.path().string(),
             LogTag::blue);
}

void WeeklyReportWorkbook::write_pending() {
    file_.write_pending();
}
