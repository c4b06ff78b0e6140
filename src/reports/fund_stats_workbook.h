#pragma once

// The fund statistics workbook "fund_stats.xlsx": one row per closed trading day, which the
// fund curve window draws from.

#include <filesystem>

#include "common/clock.h"
#include "common/json.h"
#include "common/local_date.h"
#include "common/log_tag.h"
#include "reports/report_workbook_file.h"

class FundStatsWorkbook {
  public:
    // `in_use` tells whether another program holds the workbook open.
    FundStatsWorkbook(std::filesystem::path logs_dir, TaggedLog log, Clock clock = real_clock(),
                      WorkbookInUse in_use = workbook_in_use);

    // Appends the closed day's row. Raises only while preparing it (a figure of `stats` that is
    // no number, a logs folder that cannot be created), so the caller keeps the day open; a
    // failed write is logged and the row stays pending for the next attempt.
    void _write_daily_fund_stats(LocalDate date_obj, double margin_balance, double unrealized,
                                 const Json& stats);
    // Writes rows that failed before; never raises.
    void write_pending();

    std::filesystem::path path() const { return file_.path(); }
    std::vector<std::string> pending_days() const { return file_.pending_labels(); }

    static const std::vector<std::string>& header();
    static constexpr const char* sheet_name = "资金变动统计";

  private:
    TaggedLog log_;
    ReportWorkbookFile file_;
};
