#pragma once

// The account sampler: in futures mode, one sample of the futures account shows the four
// account figures, keeps the day's extremes of the floating profit, closes the day at the
// first sample on a new local date and the week at the first sample in a new week, saves the
// monitor's state file and, once after each connect, logs an account diagnostic.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/log_tag.h"
#include "reports/account_diagnostic_marker.h"
#include "reports/fund_stats_workbook.h"
#include "reports/weekly_report_workbook.h"

class SecureBinanceClient;
class SymbolMonitor;

// The four status labels a sample sets.
enum class AccountLabel { balance, margin_balance, unrealized_pnl, roi };

// Posts one label change to the event thread without waiting: the label, its text and its
// foreground colour ("green", "red"; empty keeps the colour).
using PostAccountLabel =
    std::function<void(AccountLabel label, const std::string& text, const std::string& colour)>;

class AccountSampler {
  public:
    // `logs_dir`: the folder of the two workbooks (`logs` beside the program).
    AccountSampler(std::filesystem::path logs_dir, TaggedLog log, PostAccountLabel post_label,
                   Clock clock = real_clock());

    // One sample. Nothing happens without a gateway or outside futures mode; every other
    // failure is logged in red and ends the sample.
    void update_account_stats(const std::shared_ptr<SecureBinanceClient>& client,
                              const std::string& market_type,
                              const std::shared_ptr<SymbolMonitor>& monitor,
                              AccountDiagnosticMarker& last_account_diag);

    FundStatsWorkbook& fund_stats() { return fund_stats_; }

  private:
    // Steps on the monitor's day and week statistics, under its guard, ending with the save.
    void roll_over(const std::shared_ptr<SymbolMonitor>& monitor, double margin_balance,
                   double unrealized);
    void log(const std::string& line, LogTag tag) const;

    TaggedLog log_;
    PostAccountLabel post_label_;
    Clock clock_;
    FundStatsWorkbook fund_stats_;
    WeeklyReportWorkbook weekly_report_;
};
