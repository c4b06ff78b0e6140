// The scan pass: from the exchange's market figures to managed positions and new orders.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/console.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "scanner/symbol_manager.h"
#include "scanner/symbol_monitor.h"
#include "strategy/strategy_support.h"

namespace {

constexpr std::size_t kMaxCandidates = 50;
constexpr std::size_t kSignalWorkers = 10;
constexpr std::size_t kMaxAttempts = 3;

using strategy_support::write_log;

template <class T>
T& required(const std::shared_ptr<T>& part, const char* name) {
    if (!part)
        throw std::runtime_error(std::string("扫描器缺少") + name);
    return *part;
}

bool nonzero(const std::optional<double>& value) {
    return value && *value != 0;
}

// A count stays a whole number and an amount a decimal, so that both read back as the same
// kind from the state file.
void add_to_stats(Json& stats, const char* count_key, const char* amount_key, double amount) {
    const Json& count = stats[count_key];
    stats[count_key] = (count.is_number() ? count.get<long long>() : 0LL) + 1;
    const Json& sum = stats[amount_key];
    stats[amount_key] = (sum.is_number() ? sum.get<double>() : 0.0) + amount;
}

// Runs check_signal for every pair on at most ten threads that live for this call only, and
// takes the results in the order the checks finish. Only the calling thread writes the map.
std::map<std::string, BreakoutSignal> check_signals(const BreakoutStrategy& strategy,
                                                    const std::vector<ScanPair>& pairs) {
    struct Finished {
        std::size_t index;
        BreakoutSignal signal;
    };
    std::mutex mutex;  // guards finished
    std::condition_variable ready;
    std::deque<Finished> finished;
    std::atomic<std::size_t> next{0};

    const auto work = [&] {
        for (std::size_t i = next++; i < pairs.size(); i = next++) {
            BreakoutSignal signal;
            try {
                signal = strategy.check_signal(pairs[i].symbol, pairs[i].price);
            } catch (...) {
                signal = {};  // a failed check is no signal; the others go on
            }
            {
                std::lock_guard lock(mutex);
                finished.push_back({i, std::move(signal)});
            }
            ready.notify_one();
        }
    };

    std::map<std::string, BreakoutSignal> results;
    {
        // Declared after what the workers use, so that a failed thread start still joins the
        // workers already running before anything they touch goes away.
        std::vector<std::jthread> pool;
        const std::size_t workers = std::min(kSignalWorkers, pairs.size());
        pool.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w)
            pool.emplace_back(work);

        for (std::size_t taken = 0; taken < pairs.size(); ++taken) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !finished.empty(); });
            Finished done = std::move(finished.front());
            finished.pop_front();
            lock.unlock();
            results[pairs[done.index].symbol] = std::move(done.signal);
        }
    }
    return results;
}

}  // namespace

void SymbolMonitor::reload_strategy_config(const LogCallback& log_callback) {
    try {
        BreakoutStrategy& target = required(strategy, "策略");
        const SettingsProvider& source = required(config, "设置来源");

        // Each field is read and written just before the next, so the first unreadable input
        // leaves the earlier fields copied and the later ones as they were. The inputs never
        // wait for the event thread, so the whole copy can be one step under the settings'
        // lock, and a signal check never sees half of it.
        std::optional<std::string> failure;
        target.update_settings([&](StrategySettings& s) {
            try {
                s.stop_loss = source.read_stop_loss() / 100.0;
                s.risk_reward_ratio = source.read_risk_reward();
                s.trade_amount = source.read_trade_amount();
                s.lookback = narrow_to_int(source.read_lookback());
                s.kline_interval = source.read_kline_interval();
                s.trade_direction = source.get_direction_code();
                s.margin_type = source.read_margin_type();
                s.target_leverage = narrow_to_int(source.get_min_leverage());
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        if (failure)
            throw std::runtime_error(*failure);

        const StrategySettings now = target.settings();
        const bool risky = now.stop_loss != 0 && now.risk_reward_ratio != 0 &&
                           now.stop_loss * now.risk_reward_ratio >= 1;
        if (!risky) {
            _risk_param_warning_logged = false;
            return;
        }
        if (_risk_param_warning_logged.exchange(true))
            return;
        write_log(log_callback,
                  "⚠️ 当前 止损" + format_fixed(now.stop_loss * 100, 2) +
                      "% × 盈亏比1:" + format_fixed(now.risk_reward_ratio, 1) +
                      " ≥ 100%，做空信号的止盈价会算出≤0（数学上无效），做空信号将被自动跳过、"
                      "只会执行做多信号。如需正常交易做空信号，请调低止损%或盈亏比，使两者乘积 "
                      "< 100%。");
    } catch (const std::exception& e) {
        console_print(std::string("参数同步失败: ") + e.what());
    } catch (...) {
        console_print("参数同步失败: 未知错误");
    }
}

namespace {

// A symbol whose position a hit closed is not opened again for a while, counted from the close
// (`from`, now when not given). The caller holds monitor.guard.
void cool_down(SymbolMonitor& monitor, const std::string& symbol,
               std::optional<TimePoint> from = std::nullopt) {
    monitor.symbol_cooldown_until[symbol] =
        from.value_or(monitor.now()) + std::chrono::hours(monitor.sl_tp_cooldown_hours);
}

// The trade's reason for what a close was for.
std::string reason_of(const std::string& status) {
    if (status == "STOP_LOSS")
        return "止损";
    if (status == "TAKE_PROFIT")
        return "止盈";
    return "手动平仓";
}

// The rest of a close once its trade is recorded: its line and the day's counters for a stop
// loss or take profit, and the symbol cooling down from `from`.
void count_hit(SymbolMonitor& monitor, const std::string& symbol, const std::string& status,
               double realized, const LogCallback& log_callback,
               std::optional<TimePoint> from = std::nullopt) {
    const bool stop_loss = status == "STOP_LOSS";
    const bool hit = stop_loss || status == "TAKE_PROFIT";
    if (hit) {
        write_log(log_callback,
                  (stop_loss ? "🔴 " + symbol + " 服务器/价格触发止损（估算亏损: "
                             : "🟢 " + symbol + " 服务器/价格触发止盈（估算盈利: ") +
                      format_fixed(realized, 2) + " USDT）");
    }
    {
        std::lock_guard lock(monitor.guard);
        cool_down(monitor, symbol, from);
        if (stop_loss)
            add_to_stats(monitor.daily_stats, "stop_loss_count", "stop_loss_amount", realized);
        else if (hit)
            add_to_stats(monitor.daily_stats, "take_profit_count", "take_profit_amount", realized);
    }
    write_log(log_callback, "🧊 " + symbol + " 已进入" +
                                std::to_string(monitor.sl_tp_cooldown_hours) +
                                "小时冷却期，冷却结束前不会再对它开新仓");
    // The trade's own save came before the count: left to the next account sample (spot has
    // none, a failing account query delays it), a crash would keep the trade and lose the
    // day's count of it.
    monitor.save_state();
}

// A trade recorded for a position that is gone whatever the recording gives: a failure still
// keeps the symbol from being reopened at once. `closed_at`: when a close learnt afterwards was
// made, for the trade's time and the cool-down.
double record_closed(SymbolMonitor& monitor, const std::string& symbol, double exit_price,
                     const std::string& reason, const std::optional<PositionRecord>& before,
                     std::optional<TimePoint> closed_at = std::nullopt) {
    try {
        return monitor.record_trade(symbol, exit_price, reason, before, closed_at);
    } catch (...) {
        std::lock_guard lock(monitor.guard);
        cool_down(monitor, symbol, closed_at);
        throw;
    }
}

// How a hit ended in this pass.
enum class HitSettled {
    recorded,  // the position is gone and its trade recorded
    // The position was no longer held and its record went without a trade in this pass: it
    // ended some other way (no trade at all), or how it ended is still to be learnt (a later
    // sync hands its trade on).
    dropped,
    gone,    // another close took the position and records its own trade
    failed,  // the position could not be closed: its record and orders stay
};

// One stop-loss or take-profit hit found by the pass: the trade recorded, the position gone,
// the slot free, the symbol cooling down and the day's counters advanced.
// `change_held`: the hit is already registered as a change in flight (one the strategy
// learnt), so the close goes on even once the end holds the changes.
HitSettled settle_hit(SymbolMonitor& monitor, const std::string& symbol, double price,
                      const std::string& status, const LogCallback& log_callback,
                      bool change_held = false) {
    BreakoutStrategy& strategy = *monitor.strategy;
    const std::string reason = reason_of(status);

    // Cut between its close and its trade record, a sale would have no trade: the program's
    // end waits for the hit, and none begins once the end holds them. The position then stays
    // as it is, with its protection, for the next start.
    std::optional<BreakoutStrategy::ChangeInFlight> in_flight;
    if (!change_held &&
        !in_flight
             .emplace(strategy, UnfinishedChange{symbol, reason + "平仓",
                                                 "仓位可能已平仓而这笔交易未记入交易记录"})
             .registered())
        return HitSettled::failed;

    double realized = 0.0;
    if (strategy.market_type == "future") {
        // The exchange triggers the conditional orders on the mark price and the pass tests
        // the last price, so the position may still be open: close it, do not just forget it.
        std::optional<PositionRecord> before = strategy.positions.copy(symbol);
        if (!before)
            return HitSettled::gone;  // another close took it and records its own trade
        const ManualCloseResult closed =
            strategy.manual_close_position(symbol, log_callback, status);
        if (!closed.ok)
            return strategy.positions.contains(symbol) ? HitSettled::failed : HitSettled::gone;
        // Already gone: the order that closed it decides, at its fills; or, while that cannot
        // be learnt, the trade waits for the sync that learns it.
        if (closed.learnt) {
            monitor.record_learnt_close(*closed.learnt, log_callback);
            return HitSettled::recorded;
        }
        // Closed by hand on the site or liquidated: no guessed trade, counter or cool-down.
        if (closed.learning || closed.not_ours)
            return HitSettled::dropped;
        if (closed.traded_quantity)
            before->set("quantity", *closed.traded_quantity);
        const double exit_price =
            closed.exit_price && *closed.exit_price != 0 ? *closed.exit_price : price;
        realized = record_closed(monitor, symbol, exit_price, reason, before);
    } else {
        // A hit at the last price is no sale: a gap past the stop leaves the stop leg's limit
        // resting under the market, and dropping the record would leave the coins unsold.
        const SpotHitClose closed = strategy.close_spot_hit(symbol, status, log_callback);
        switch (closed.kind) {
            case SpotHitClose::Kind::kept:
                // Said why, or another close took it and records its own trade.
                return strategy.positions.contains(symbol) ? HitSettled::failed : HitSettled::gone;
            case SpotHitClose::Kind::gone:
                return HitSettled::dropped;
            case SpotHitClose::Kind::filled:
                monitor.record_learnt_close(closed.hit, log_callback);
                return HitSettled::recorded;
            case SpotHitClose::Kind::sold:
                realized =
                    record_closed(monitor, symbol, closed.hit.price > 0 ? closed.hit.price : price,
                                  reason, closed.hit.record);
                break;
        }
    }
    count_hit(monitor, symbol, status, realized, log_callback);
    return HitSettled::recorded;
}

// One hit that the strategy learnt inside its own operations. A position that the exchange
// closed is recorded at its fills' price; one whose protective order was refused as past its
// trigger is closed at market now, as a hit the pass found, `price` (the pass's last price,
// when known) standing in for a close without a fill.
HitSettled settle_learnt_hit(SymbolMonitor& monitor, const ProtectionHit& hit,
                             std::optional<double> price, const LogCallback& log_callback) {
    const bool stop_loss = hit.status == "STOP_LOSS";
    const std::string order_word = stop_loss ? "止损单" : "止盈单";
    const std::string reason = stop_loss ? "止损" : "止盈";
    if (!hit.closed) {
        // Another close took the position (or a sync found it gone) and records its own trade.
        if (!monitor.strategy->positions.contains(hit.symbol))
            return HitSettled::gone;
        if (hit.close_attempts == 0) {
            write_log(log_callback, "⚠️ " + hit.symbol + " " + order_word +
                                        "被交易所拒绝（-2021，价格已越过触发价 " +
                                        format_shortest(hit.price) + "），立即按" + reason +
                                        "市价平仓");
        } else {
            write_log(log_callback, "🔁 " + hit.symbol + " " + order_word + "被拒后按" + reason +
                                        "市价平仓尚未成功，再次平仓");
        }
        return settle_hit(monitor, hit.symbol, price.value_or(hit.price), hit.status, log_callback,
                          true);
    }
    monitor.record_learnt_close(hit, log_callback);
    return HitSettled::recorded;
}

// Settles every hit the strategy has learnt since the last call; the number of positions
// that went. A hit whose close failed goes to `retry`, still registered, for the next pass.
// Each is settled even when an earlier one failed, then the first failure ends the pass as
// any failure of a hit does.
long long settle_learnt_hits(SymbolMonitor& monitor, std::optional<double> price,
                             const LogCallback& log_callback, std::vector<ProtectionHit>& retry) {
    long long gone = 0;
    std::exception_ptr failure;
    for (ProtectionHit& hit : monitor.strategy->take_protection_hits()) {
        try {
            switch (settle_learnt_hit(monitor, hit, price, log_callback)) {
                case HitSettled::recorded:
                case HitSettled::dropped:
                    ++gone;
                    break;
                case HitSettled::gone:
                    break;
                case HitSettled::failed:
                    ++hit.close_attempts;
                    retry.push_back(std::move(hit));
                    break;
            }
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    return gone;
}

// The learnt hits whose close failed in this pass: given back to the strategy however the
// pass ends, for the next pass, and only then, so that one pass tries each close once.
struct HitsForNextPass {
    BreakoutStrategy& strategy;
    std::vector<ProtectionHit> hits;
    ~HitsForNextPass() { strategy.keep_protection_hits(std::move(hits)); }

    // Whether a close of the symbol failed in this pass: it is not tried again before the next.
    bool holds(const std::string& symbol) const {
        return std::any_of(hits.begin(), hits.end(),
                           [&](const ProtectionHit& hit) { return hit.symbol == symbol; });
    }
};

}  // namespace

void SymbolMonitor::record_learnt_close(const ProtectionHit& hit, const LogCallback& log_callback) {
    const std::string realized_text =
        hit.realized_pnl ? "，交易所已实现盈亏 " + format_fixed(*hit.realized_pnl, 2) + " USDT"
                         : std::string();
    if (hit.own_close) {
        write_log(log_callback, "📌 " + hit.symbol + " 平仓单已在交易所成交，成交均价 " +
                                    format_shortest(hit.price) + realized_text);
    } else {
        write_log(log_callback, "📌 " + hit.symbol + " 已被交易所的" +
                                    (hit.status == "STOP_LOSS" ? "止损单" : "止盈单") +
                                    "平仓，成交均价 " + format_shortest(hit.price) + realized_text);
    }
    const double realized = record_closed(*this, hit.symbol, hit.price, reason_of(hit.status),
                                          hit.record, hit.filled_at);
    count_hit(*this, hit.symbol, hit.status, realized, log_callback, hit.filled_at);
}

void SymbolMonitor::scan_all_symbols(const LogCallback& log_callback) {
    if (!is_running)
        return;
    try {
        BreakoutStrategy& strat = required(strategy, "策略");
        SymbolManager& manager = required(symbol_manager, "品种管理器");
        const SettingsProvider& settings = required(config, "设置来源");

        HitsForNextPass unsettled{strat, {}};
        if (!_skip_next_position_sync.exchange(false))
            strat.sync_server_positions(log_callback);
        strat.sync_spot_oco_orders(log_callback);
        // Positions closed on the exchange by their own orders, and those whose protection
        // was refused as past its price, are hits like those the pass finds below.
        settle_learnt_hits(*this, std::nullopt, log_callback, unsettled.hits);

        reload_strategy_config(log_callback);

        const std::vector<ScanPair> symbols_data = manager.get_usdt_pairs();
        if (symbols_data.empty()) {
            write_log(log_callback, "⚠️ 没有找到符合条件的交易对");
            return;
        }
        const std::size_t n = symbols_data.size();
        write_log(log_callback, "📊 开始扫描 " + std::to_string(n) + " 个品种...");

        // An opening in doubt may be a position, and so may a record of the last run that no
        // position read has confirmed yet: each takes its slot until a sync settles it.
        const auto held_count = [&] {
            return static_cast<long long>(strat.positions.size() + strat.openings_in_doubt_count() +
                                          strat.records_to_confirm());
        };
        long long positions_count = held_count();
        const long long max_positions = settings.get_max_positions();
        std::vector<std::string> opened;
        const std::span<const ScanPair> candidates(symbols_data.data(),
                                                   std::min(kMaxCandidates, n));
        std::unordered_map<std::string, double> price_map;
        for (const ScanPair& pair : symbols_data)
            price_map[pair.symbol] = pair.price;

        const std::vector<std::string> held_symbols = strat.positions.symbols();
        const bool trailing_enabled = settings.get_trailing_enabled();
        const double breakeven_pct = settings.get_breakeven_trigger_pct();
        const double trailing_step = settings.get_trailing_step_pct();
        for (const std::string& symbol : held_symbols) {
            if (!is_running)
                break;
            const auto priced = price_map.find(symbol);
            if (priced == price_map.end())
                continue;  // not eligible in this pass: no price to manage it with
            const double price = priced->second;
            if (trailing_enabled) {
                strat.update_trailing_stop(symbol, price, breakeven_pct, trailing_step,
                                           log_callback);
                positions_count =
                    std::max(0LL, positions_count - settle_learnt_hits(*this, price, log_callback,
                                                                       unsettled.hits));
            }
            // A hit whose close failed in this pass waits for the next one: one close attempt
            // per symbol and pass.
            if (unsettled.holds(symbol))
                continue;
            // After the trailing step, so that a stop moved in this pass is tested at once.
            const std::optional<std::string> status = strat.check_position_status(symbol, price);
            if (status != "STOP_LOSS" && status != "TAKE_PROFIT")
                continue;
            const HitSettled settled = settle_hit(*this, symbol, price, *status, log_callback);
            if (settled == HitSettled::recorded || settled == HitSettled::dropped)
                positions_count = std::max(0LL, positions_count - 1);
        }

        {
            std::lock_guard lock(guard);
            const TimePoint now_ts = now();
            std::erase_if(symbol_cooldown_until,
                          [&](const auto& entry) { return entry.second <= now_ts; });
        }

        std::vector<ScanPair> pending_candidates;
        {
            std::lock_guard lock(guard);  // before the strategy's position lock, never after
            for (const ScanPair& pair : candidates) {
                // A position gone from the exchange whose trade is still to be learnt is
                // cooling from its fill already, only its cool-down is not known yet.
                if (!strat.positions.contains(pair.symbol) && !strat.in_doubt(pair.symbol) &&
                    !strat.close_to_learn(pair.symbol) && !strat.record_to_confirm(pair.symbol) &&
                    !symbol_cooldown_until.contains(pair.symbol))
                    pending_candidates.push_back(pair);
            }
        }

        std::map<std::string, BreakoutSignal> signal_results;
        if (!pending_candidates.empty() && is_running)
            signal_results = check_signals(strat, pending_candidates);

        for (const ScanPair& pair : pending_candidates) {
            if (!is_running)
                break;
            if (positions_count >= max_positions)
                break;
            const auto found = signal_results.find(pair.symbol);
            const BreakoutSignal signal =
                found == signal_results.end() ? BreakoutSignal{} : found->second;
            if (signal.side.empty() || !nonzero(signal.stop_loss) || !nonzero(signal.take_profit))
                continue;

            const TimePoint attempt_time = now();
            const TimePoint cutoff = attempt_time - std::chrono::hours(signal_cooldown_hours);
            {
                std::lock_guard lock(guard);
                std::vector<TimePoint>& attempts = signal_count[pair.symbol];
                std::erase_if(attempts, [&](TimePoint at) { return at <= cutoff; });
                if (attempts.size() >= kMaxAttempts)
                    continue;
            }
            const double entry = signal.entry_price.value_or(0.0);
            const Json order =
                strat.execute_order(pair.symbol, signal.side, entry, signal.stop_loss,
                                    signal.take_profit, log_callback);
            {
                std::lock_guard lock(guard);
                signal_count[pair.symbol].push_back(attempt_time);  // a failed order counts too
            }
            if (!order.is_null() && !order.empty()) {
                opened.push_back(pair.symbol);
                ++positions_count;
            }
            // An opening whose protection was refused as past its price is closed at once.
            positions_count =
                std::max(0LL, positions_count - settle_learnt_hits(*this, pair.price, log_callback,
                                                                   unsettled.hits));
            // A spot buy whose OCO failed keeps its record although no order came back, and an
            // opening in doubt keeps its slot: both count against the limit.
            positions_count = std::max(positions_count, held_count());
        }

        ScanSummary summary;
        summary.total_scanned = static_cast<long long>(n);
        summary.signals_found = static_cast<long long>(opened.size());
        summary.positions = static_cast<long long>(strat.positions.size());
        summary.symbols = opened;
        {
            std::lock_guard lock(guard);
            last_scan_time = now();
            scan_results = std::move(summary);
        }

        write_log(log_callback,
                  "📊 扫描完成: " + (opened.empty()
                                        ? std::string("未发现新信号")
                                        : "发现 " + std::to_string(opened.size()) + " 个信号"));
    } catch (const std::exception& e) {
        write_log(log_callback, std::string("❌ 扫描失败: ") + e.what());
    } catch (...) {
        write_log(log_callback, "❌ 扫描失败: 未知错误");
    }
}
