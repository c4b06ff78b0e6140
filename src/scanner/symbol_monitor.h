#pragma once

// The scanner's long-lived object: one per start of automatic trading.
//
// Shared with the reports and the window, which rely on these names and types:
//   guard (re-entrant) over daily_stats, week_stats, trade_history, symbol_cooldown_until,
//   signal_count, scan_results, last_scan_time and every read or write of the state file;
//   daily_stats (Json object, keys in the stored order, `date` as "%Y-%m-%d" text);
//   week_stats (Json null while unknown, else {week_start: "%Y-%m-%d", start_balance});
//   trade_history (Json objects, oldest first; entry_time / exit_time "%Y-%m-%d %H:%M:%S" or
//   null); symbol_cooldown_until (symbol -> end time); sl_tp_cooldown_hours; is_running;
//   _skip_next_position_sync; scan_results; record_trade; save_state; scan_all_symbols.
//
// Lock order: the guard may be taken before the strategy's position lock, never after it; it
// is never held across an exchange call.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/log_callback.h"
#include "common/log_tag.h"
#include "gateway/secure_binance_client.h"
#include "scanner/open_positions_file.h"
#include "scanner/settings_provider.h"
#include "strategy/breakout_strategy.h"
#include "strategy/position_record.h"

class SymbolManager;

using TimePoint = std::chrono::system_clock::time_point;

// The summary of the last completed scan pass.
struct ScanSummary {
    long long total_scanned = 0;
    long long signals_found = 0;
    long long positions = 0;
    std::vector<std::string> symbols;
};

// One closed trade as it is recorded; `to_json` gives the stored keys in their order.
struct TradeRecord {
    std::string symbol;
    std::string side;  // "多" or "空"
    double entry_price = 0.0;
    double exit_price = 0.0;
    double quantity = 0.0;
    double realized_pnl = 0.0;
    std::optional<std::string> entry_time;  // "%Y-%m-%d %H:%M:%S"; empty for an adopted position
    std::optional<std::string> exit_time;
    std::string reason;  // "止损", "止盈" or "手动平仓"

    Json to_json() const;
};

class SymbolMonitor {
  public:
    // `logs_dir` is the folder of the state file: `logs` beside the program unless a test
    // gives another. Throws FolderLockError (FolderLockedError when another running program
    // holds that folder), having touched no file; the first monitor of this process on it
    // takes its lock.
    SymbolMonitor(std::shared_ptr<SecureBinanceClient> client,
                  std::shared_ptr<BreakoutStrategy> strategy,
                  std::shared_ptr<SymbolManager> symbol_manager,
                  std::shared_ptr<const SettingsProvider> config,
                  std::filesystem::path logs_dir = default_logs_dir(), Clock clock = real_clock());

    static std::filesystem::path default_logs_dir();  // "logs" in the program's folder

    const std::shared_ptr<SecureBinanceClient> client;  // kept for reference, never called
    const std::shared_ptr<BreakoutStrategy> strategy;
    const std::shared_ptr<SymbolManager> symbol_manager;
    const std::shared_ptr<const SettingsProvider> config;

    std::atomic<bool> is_running{false};
    std::atomic<bool> _skip_next_position_sync{false};
    std::atomic<bool> _risk_param_warning_logged{false};
    const int signal_cooldown_hours = 24;
    const int sl_tp_cooldown_hours = 24;

    mutable std::recursive_mutex guard;       // guards every field below
    std::optional<ScanSummary> scan_results;  // empty before the first completed pass
    std::map<std::string, std::vector<TimePoint>> signal_count;
    std::optional<TimePoint> last_scan_time;
    std::map<std::string, TimePoint> symbol_cooldown_until;
    Json daily_stats;
    Json week_stats;  // null while unknown
    std::vector<Json> trade_history;

    // Records one closed trade and returns its estimated profit. Without `pos`, the
    // strategy's current record of `symbol` (an empty one when it holds none). `exit_time`:
    // when the close was made, for one learnt only afterwards; now when not given.
    double record_trade(const std::string& symbol, std::optional<double> exit_price,
                        const std::string& reason,
                        const std::optional<PositionRecord>& pos = std::nullopt,
                        std::optional<TimePoint> exit_time = std::nullopt);
    // Records a close whose end was learnt from the exchange (`hit.closed`): the trade at its
    // fills and with their time, its line, the day's counters for a stop loss or take profit
    // (today's, whenever the fill was), and the symbol's cool-down counted from the fill. Raises
    // when the trade cannot be recorded (the symbol cools down all the same).
    void record_learnt_close(const ProtectionHit& hit, const LogCallback& log_callback = {});
    // Never raises; a failure is logged (see set_log_callback). Writes only while this process
    // holds the folder's lock, taken again when its file was removed.
    void save_state();
    std::filesystem::path _state_filepath() const;
    // The copy of the last state file that was saved whole, read when the state file cannot be
    // (or is missing); written only from a state that was loaded whole.
    std::filesystem::path last_good_filepath() const;

    // The window's log for the monitor's own lines (failed and recovered saves, of the state
    // file and of the open positions' file). Set by whoever builds the monitor; without it
    // those lines go nowhere.
    void set_log_callback(TaggedLog log);
    // Why the state file lacks the latest state: its save failed; empty when it landed (or none
    // was made). A failed copy alone is logged, but the file holds everything.
    std::optional<std::string> last_save_failure() const;

    void scan_all_symbols(const LogCallback& log_callback = {});
    void reload_strategy_config(const LogCallback& log_callback = {});

    // The fresh statistics of the day `date` ("%Y-%m-%d").
    static Json fresh_daily_stats(const std::string& date);
    TimePoint now() const { return clock_(); }

    // Why the state file could not be restored in full (empty when it could, or when there was
    // none). The construction cannot log, so whoever builds the monitor logs this once.
    std::string state_load_error;

    // The strategy's open records and closes still to be learnt, in `open_positions.json`: read
    // at the construction and handed to the strategy, which has them written at every change;
    // every save_state tries a failed write again. Empty without a strategy.
    const std::shared_ptr<OpenPositionsFile> open_positions;
    // Why that file could not be read in full; logged once by whoever builds the monitor.
    std::string open_positions_load_error;

  private:
    void _load_state();
    // Keeps the unreadable state file aside under a time-stamped name; false when it stays.
    bool keep_damaged_file_aside();

    // Restores the members of one parsed state file; adds what it could not read to `problems`.
    void restore_members(const Json& state, std::vector<std::string>& problems);
    void log(const std::string& line, LogTag tag) const;

    std::filesystem::path logs_dir_;
    Clock clock_;
    // Guarded by `guard`: the unreadable file on disk must not be replaced yet.
    bool keep_aside_pending_ = false;
    // Guarded by `guard`: the state was loaded whole (or there was none), so it may replace
    // the last good copy.
    bool copy_allowed_ = true;
    std::optional<std::string> save_failure_;  // guarded by `guard`: why the file lacks the state
    bool save_failing_ = false;                // guarded by `guard`: the last save did not land
    mutable std::mutex log_mutex_;             // guards log_
    TaggedLog log_;
};
