#pragma once

// The weekly report "weekly_report.xlsx": a summary row per closed week on "周汇总" and the
// week's trades on "交易明细".

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/local_date.h"
#include "common/log_tag.h"
#include "reports/report_workbook_file.h"

class SymbolMonitor;

class WeeklyReportWorkbook {
  public:
    // `in_use` tells whether another program holds the workbook open.
    WeeklyReportWorkbook(std::filesystem::path logs_dir, TaggedLog log, Clock clock = real_clock(),
                         WorkbookInUse in_use = workbook_in_use);

    // Appends the closed week's summary and its trades, those of `monitor`'s history (read
    // under its guard) that exited in [week_start, week_end_exclusive). Raises only while
    // preparing (a trade time of the wrong kind, a logs folder that cannot be created), so the
    // caller keeps the week open; a failed write is logged and the week stays pending.
    void _write_weekly_report(LocalDate week_start, LocalDate week_end_exclusive,
                              double start_balance, double end_balance,
                              const std::shared_ptr<SymbolMonitor>& monitor);
    // Writes weeks that failed before; never raises.
    void write_pending();

    std::filesystem::path path() const { return file_.path(); }
    std::vector<std::string> pending_weeks() const { return file_.pending_labels(); }

    static const std::vector<std::string>& summary_header();
    static const std::vector<std::string>& detail_header();
    static constexpr const char* summary_sheet = "周汇总";
    static constexpr const char* detail_sheet = "交易明细";

  private:
    TaggedLog log_;
    ReportWorkbookFile file_;
};
