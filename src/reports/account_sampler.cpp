/*
 * Turns one reading of the futures account into label texts, day and week bookkeeping on the
 * monitor, and a diagnostic log line. The account JSON is first reduced to three numbers and one
 * switch text. The labels are posted from these, then workbook writes still pending are tried
 * again, and then roll_over works on the monitor's statistics under its guard. The diagnostic
 * comes last, gated by a marker the caller owns. An exception at one step skips the steps after it
 * and ends as a red log line.
 */
#include "reports/account_sampler.h"

#include <stdexcept>

#include "common/number_format.h"
#include "gateway/secure_binance_client.h"
#include "scanner/symbol_monitor.h"
#include "strategy/strategy_support.h"

namespace {

// An account figure as a decimal: 0 when the account omits it.
double account_figure(const Json& account, const char* key) {
    // No value here means the field holds something that is not a number, so the sample fails with
    // that text instead of showing a false 0.
    const std::optional<double> value = strategy_support::answer_number(account, key);
    if (!value)
        throw std::invalid_argument("could not convert " + std::string(key) +
                                    " to float: " + strategy_support::shown(account.at(key)));
    return *value;
}

// "+12.34", "+0.00", "-3.50"; a value that rounds to zero from below keeps its minus (-0.00).
std::string with_sign(double value) {
    const std::string text = format_fixed(value, 2);
    return text.front() == '-' ? text : "+" + text;
}

// Gives "None" for null, "True" or "False" for a boolean and the plain text of anything else; the
// diagnostic line refers to the "True" spelling.
std::string switch_text(const Json& account, const char* key) {
    const Json value = strategy_support::answer_field(account, key);
    if (value.is_null())
        return "None";
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    return strategy_support::shown(value);
}

// Both extremes start at the current sample, not at 0: a day opened at -20 floating has a maximum
// profit of -20 until a later sample reaches it or goes higher.
Json new_day(const std::string& today, double margin_balance, double unrealized) {
    return Json{{"date", today},
                {"start_balance", margin_balance},
                {"max_floating_profit", unrealized},
                {"max_floating_profit_balance", margin_balance},
                {"max_floating_loss", unrealized},
                {"max_floating_loss_balance", margin_balance},
                {"stop_loss_count", 0},
                {"stop_loss_amount", 0.0},
                {"take_profit_count", 0},
                {"take_profit_amount", 0.0}};
}

}  // namespace

// `log` and `clock` are copied, not moved, because both workbooks still need them after the first
// members are set.
AccountSampler::AccountSampler(std::filesystem::path logs_dir, TaggedLog log,
                               PostAccountLabel post_label, Clock clock)
    : log_(log),
      post_label_(std::move(post_label)),
      clock_(clock),
      fund_stats_(logs_dir, log, clock),
      weekly_report_(logs_dir, log, clock) {}

void AccountSampler::update_account_stats(const std::shared_ptr<SecureBinanceClient>& client,
                                          const std::string& market_type,
                                          const std::shared_ptr<SymbolMonitor>& monitor,
                                          AccountDiagnosticMarker& last_account_diag) {
    if (!client || market_type != "future")
        return;
    try {
        // The figures are all converted before the first label is posted, so a failed call or a
        // bad figure leaves the four labels as they were.
        const Json account = client->futures_get_account();
        const double margin_balance = account_figure(account, "totalMarginBalance");
        const double wallet_balance = account_figure(account, "totalWalletBalance");
        const double unrealized = account_figure(account, "totalUnrealizedProfit");
        const std::string multi_assets = switch_text(account, "multiAssetsMargin");
        // Floating profit as a percentage of the margin balance: 50 on 1000 gives 5, shown as
        // "+5.00%". A zero balance gives 0 instead of a division by zero.
        const double roi = margin_balance != 0 ? unrealized / margin_balance * 100 : 0.0;
        const std::string pnl_color = unrealized >= 0 ? "green" : "red";

        if (post_label_) {
            post_label_(AccountLabel::balance,
                        "账户余额: " + format_fixed(wallet_balance, 2) + " USDT", "");
            post_label_(AccountLabel::margin_balance,
                        "保证金余额: " + format_fixed(margin_balance, 2) + " USDT", "");
            post_label_(AccountLabel::unrealized_pnl,
                        "未实现盈亏: " + with_sign(unrealized) + " USDT", pnl_color);
            post_label_(AccountLabel::roi, "盈利率: " + with_sign(roi) + "%", pnl_color);
        }

        // Days and weeks whose workbook could not be written before get their next chance.
        fund_stats_.write_pending();
        weekly_report_.write_pending();

        // Without a monitor the labels and the diagnostic still work; only the day and week
        // statistics are left out.
        if (monitor)
            roll_over(monitor, margin_balance, unrealized);

        // Testing and setting happen under one lock in the marker. A sample that fails earlier
        // never gets here, so the marker stays empty and a later sample logs the diagnostic.
        if (last_account_diag.set_if_empty(wallet_balance, margin_balance)) {
            log("🔍 账户诊断：钱包余额(不含浮盈亏)=" + format_fixed(wallet_balance, 2) +
                    " USDT, 保证金余额(含浮盈亏)=" + format_fixed(margin_balance, 2) +
                    " USDT, 未实现盈亏=" + with_sign(unrealized) +
                    " USDT, 联合保证金模式=" + multi_assets +
                    "（如果这里是True但网页看的是\"统一账户\"，经典合约接口查到的可能不是真实数据，"
                    "需要换用统一账户接口）",
                LogTag::blue);
        }
    } catch (const std::exception& e) {
        log(std::string(
                "⚠️ 刷新账户统计失败（界面可能停留在旧数据上）: ") +
                e.what(),
            LogTag::red);
    }
}

void AccountSampler::roll_over(const std::shared_ptr<SymbolMonitor>& shared, double margin_balance,
                               double unrealized) {
    SymbolMonitor& monitor = *shared;
    // Held across the roll-over and the save, so that a scan pass never sees a half-closed day
    // and never counts a hit into the day being closed.
    std::lock_guard lock(monitor.guard);
    // The clock is read once, so the day and the week below are judged by the same date.
    const LocalDate today = local_date(clock_());
    Json& stats = monitor.daily_stats;
    const LocalDate stats_date = parse_date(stats.at("date").get<std::string>());
    if (stats_date != today) {
        // Either way: a clock set back a day closes the stored day too.
        fund_stats_._write_daily_fund_stats(stats_date, margin_balance, unrealized, stats);
        // `stats` refers to this same object, so the old day has to be written before it is
        // replaced. If that write throws, the old day stays and the next sample tries again.
        monitor.daily_stats = new_day(format_date(today), margin_balance, unrealized);
    } else {
        // A missing or zero start balance is filled from the current sample; any other value stays
        // for the whole day.
        const auto start = stats.find("start_balance");
        if (start == stats.end() || start->get<double>() == 0)
            stats["start_balance"] = margin_balance;
        // Equality counts too, so a tie moves the balance to the latest sample: 12 at 1000
        // followed by 12 at 1010 stores 1010.
        if (unrealized >= stats.at("max_floating_profit").get<double>()) {
            stats["max_floating_profit"] = unrealized;
            stats["max_floating_profit_balance"] = margin_balance;
        }
        if (unrealized <= stats.at("max_floating_loss").get<double>()) {
            stats["max_floating_loss"] = unrealized;
            stats["max_floating_loss_balance"] = margin_balance;
        }
    }

    const LocalDate week_start = monday_of(today);
    Json& week = monitor.week_stats;
    // With no week stored there is no start balance to report against, so the week just begins
    // here.
    if (week.is_null() || (week.is_object() && week.empty())) {
        monitor.week_stats =
            Json{{"week_start", format_date(week_start)}, {"start_balance", margin_balance}};
    } else {
        const LocalDate stored = parse_date(week.at("week_start").get<std::string>());
        if (stored != week_start) {
            // This runs with `monitor.guard` already held and passes the monitor on as a shared
            // pointer.
            weekly_report_._write_weekly_report(
                stored, week_start, week.at("start_balance").get<double>(), margin_balance, shared);
            monitor.week_stats =
                Json{{"week_start", format_date(week_start)}, {"start_balance", margin_balance}};
        }
    }
    // Reached on each sample that gets through the steps above, even when neither day nor week
    // changed, so new extremes are saved too.
    monitor.save_state();
}

void AccountSampler::log(const std::string& line, LogTag tag) const {
    if (log_)
        log_(line, tag);
}
