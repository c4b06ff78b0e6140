#include "scanner/symbol_monitor.h"

#include <stdexcept>
#include <utility>

#include "common/durable_file.h"
#include "common/folder_lock.h"
#include "common/local_date.h"
#include "common/program_dir.h"

namespace {

constexpr const char* kStateFileName = "monitor_state.json";
constexpr const char* kLastGoodFileName = "monitor_state.json.last-good";
constexpr const char* kDateFormat = "%Y-%m-%d";
constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr auto kRetention = std::chrono::hours(60 * 24);

// The count keys of the day statistics; every other fresh key holds an amount.
bool is_count_key(const std::string& key) {
    return key == "stop_loss_count" || key == "take_profit_count";
}

// The stored text as a local date or date-time; empty when it does not read as one.
std::optional<LocalDate> stored_date(const Json& value) {
    try {
        return value.is_string() ? std::optional(parse_date(value.get<std::string>()))
                                 : std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::optional<LocalDateTime> stored_date_time(const Json& value) {
    try {
        return value.is_string() ? std::optional(parse_date_time(value.get<std::string>()))
                                 : std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// A stored exit time that is empty, or one that cannot be read, keeps its record: a record is
// only dropped when it is known to be older than the retention.
bool within_retention(const Json& exit_time, TimePoint cutoff) {
    if (!exit_time.is_string() || exit_time.get<std::string>().empty())
        return true;
    const std::optional<LocalDateTime> exited = stored_date_time(exit_time);
    return !exited || to_time_point(*exited) >= cutoff;
}

std::string dump_scalar(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON on one line with ", " between items and ": " after keys, non-ASCII written raw.
void dump_spaced(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += dump_scalar(Json(key));
            out += ": ";
            dump_spaced(item, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out += ", ";
            first = false;
            dump_spaced(item, out);
        }
        out += ']';
    } else {
        out += dump_scalar(value);
    }
}

// The fields of a trade that the reports read, by the kind they must have.
constexpr const char* kTradeTexts[] = {"symbol", "side", "reason"};
constexpr const char* kTradeNumbers[] = {"entry_price", "exit_price", "quantity", "realized_pnl"};

// Why a parsed state file cannot stand for the monitor's state: the history that every save
// writes is missing (one damaged byte in its key does that), or a member is of another kind.
// Empty when it can. A missing day or week costs only itself: a fresh day, an unknown week.
std::string shape_problem(const Json& state) {
    const auto trades = state.find("trade_history");
    if (trades == state.end())
        return "缺少 trade_history";
    if (!trades->is_array())
        return "trade_history 不是列表";
    const auto day = state.find("daily_stats");
    if (day != state.end() && !day->is_object())
        return "daily_stats 不是对象";
    const auto week = state.find("week_stats");
    if (week != state.end() && !week->is_object() && !week->is_null())
        return "week_stats 不是对象";
    return {};
}

// The parsed object of one state file (null when it does not parse as one); `failure` tells
// why it cannot stand for the monitor's state.
Json read_state_file(const std::filesystem::path& path, std::string& failure) {
    try {
        Json state = Json::parse(read_whole_file(path));
        if (!state.is_object())
            throw std::runtime_error("内容不是 JSON 对象");
        failure = shape_problem(state);
        return state;
    } catch (const std::exception& e) {
        failure = e.what();
        return Json();
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!part.empty())
            text += (text.empty() ? "" : "；") + part;
    }
    return text;
}

// A stored time of a trade: empty (null, "" or false), or its text written anew. Empty
// optional when it does not read as a date-time.
std::optional<Json> stored_trade_time(const Json& value) {
    if (value.is_null() || value == "" || value == false)
        return Json();
    const std::optional<LocalDateTime> parsed = stored_date_time(value);
    if (!parsed)
        return std::nullopt;
    return Json(format_date_time(*parsed));
}

// Whether every field the reports read has its kind.
bool reportable(const Json& trade) {
    for (const char* key : kTradeTexts) {
        const auto it = trade.find(key);
        if (it == trade.end() || !it->is_string())
            return false;
    }
    for (const char* key : kTradeNumbers) {
        const auto it = trade.find(key);
        if (it == trade.end() || !it->is_number())
            return false;
    }
    return true;
}

// The section of the open positions' file that a strategy keeps its records in: one per market,
// exchange environment and API key, since another's positions are not on this account.
std::string positions_section(const BreakoutStrategy& strategy) {
    std::string environment = "unknown";
    std::string key = "none";
    if (strategy.client && strategy.client->client) {
        key = strategy.client->client->key_digest();
        switch (strategy.client->client->environment()) {
            case ExchangeEnvironment::production:
                environment = "production";
                break;
            case ExchangeEnvironment::testnet:
                environment = "testnet";
                break;
            case ExchangeEnvironment::demo:
                environment = "demo";
                break;
        }
    }
    return std::string(strategy.market_type == "future" ? "future" : "spot") + "@" + environment +
           "@" + key;
}

// The folder's lock, taken before anything in it is read or kept aside (a folder of another
// program stays untouched), then the open positions' file of `strategy`, when there is one.
std::shared_ptr<OpenPositionsFile> held_positions_file(const std::filesystem::path& logs_dir,
                                                       const BreakoutStrategy* strategy,
                                                       const Clock& clock) {
    hold_folder_lock(logs_dir);
    if (!strategy)
        return nullptr;
    return std::make_shared<OpenPositionsFile>(logs_dir, positions_section(*strategy), clock);
}

}  // namespace

Json TradeRecord::to_json() const {
    Json record = Json::object();
    record["symbol"] = symbol;
    record["side"] = side;
    record["entry_price"] = entry_price;
    record["exit_price"] = exit_price;
    record["quantity"] = quantity;
    record["realized_pnl"] = realized_pnl;
    record["entry_time"] = entry_time ? Json(*entry_time) : Json();
    record["exit_time"] = exit_time ? Json(*exit_time) : Json();
    record["reason"] = reason;
    return record;
}

SymbolMonitor::SymbolMonitor(std::shared_ptr<SecureBinanceClient> client,
                             std::shared_ptr<BreakoutStrategy> strategy,
                             std::shared_ptr<SymbolManager> symbol_manager,
                             std::shared_ptr<const SettingsProvider> config,
                             std::filesystem::path logs_dir, Clock clock)
    : client(std::move(client)),
      strategy(std::move(strategy)),
      symbol_manager(std::move(symbol_manager)),
      config(std::move(config)),
      open_positions(held_positions_file(logs_dir, this->strategy.get(), clock)),
      logs_dir_(std::move(logs_dir)),
      clock_(std::move(clock)) {
    {
        std::lock_guard lock(guard);
        daily_stats = fresh_daily_stats(format_local_time(now(), kDateFormat));
        _load_state();
    }
    if (open_positions) {
        open_positions_load_error = open_positions->load_error();
        this->strategy->restore_saved_positions(open_positions->restored());
        this->strategy->set_positions_saver(
            [file = open_positions](const std::function<SavedPositions()>& current) {
                file->save(current);
            });
    }
}

std::filesystem::path SymbolMonitor::default_logs_dir() {
    return program_directory() / "logs";
}

std::filesystem::path SymbolMonitor::_state_filepath() const {
    return logs_dir_ / kStateFileName;
}

std::filesystem::path SymbolMonitor::last_good_filepath() const {
    return logs_dir_ / kLastGoodFileName;
}

void SymbolMonitor::set_log_callback(TaggedLog log) {
    if (open_positions)
        open_positions->set_log(log);
    std::lock_guard lock(log_mutex_);
    log_ = std::move(log);
}

std::optional<std::string> SymbolMonitor::last_save_failure() const {
    std::lock_guard lock(guard);
    return save_failure_;
}

void SymbolMonitor::log(const std::string& line, LogTag tag) const {
    TaggedLog log;
    {
        std::lock_guard lock(log_mutex_);
        log = log_;
    }
    if (log)
        log(line, tag);
}

Json SymbolMonitor::fresh_daily_stats(const std::string& date) {
    return Json{{"date", date},
                {"start_balance", 0.0},
                {"max_floating_profit", 0.0},
                {"max_floating_profit_balance", 0.0},
                {"max_floating_loss", 0.0},
                {"max_floating_loss_balance", 0.0},
                {"stop_loss_count", 0},
                {"stop_loss_amount", 0.0},
                {"take_profit_count", 0},
                {"take_profit_amount", 0.0}};
}

double SymbolMonitor::record_trade(const std::string& symbol, std::optional<double> exit_price,
                                   const std::string& reason,
                                   const std::optional<PositionRecord>& pos,
                                   std::optional<TimePoint> exit_time) {
    // Read before the guard: the position lock is never taken while the guard is held here.
    PositionRecord record;
    if (pos) {
        record = *pos;
    } else if (strategy) {
        record = strategy->positions.copy(symbol).value_or(PositionRecord());
    }

    const double entry = record.figure("entry_price");
    const double quantity = record.figure("quantity");
    const bool long_side = record.text("side") == "BUY";
    const Json stored_entry_time = record.get("entry_time");
    const double exit = exit_price.value_or(0.0);

    double realized = 0.0;
    if (entry > 0 && quantity > 0 && exit != 0.0)
        realized = long_side ? (exit - entry) * quantity : (entry - exit) * quantity;

    // The guard is let go before the save, which logs its own failure with the guard free.
    std::unique_lock lock(guard);
    const TimePoint at = now();
    TradeRecord trade;
    trade.symbol = symbol;
    trade.side = long_side ? "多" : "空";
    trade.entry_price = entry;
    trade.exit_price = exit;
    trade.quantity = quantity;
    trade.realized_pnl = realized;
    if (stored_entry_time.is_string() && !stored_entry_time.get<std::string>().empty())
        trade.entry_time = stored_entry_time.get<std::string>();
    // A close learnt late keeps the time it was made: the trade belongs to that day and week.
    trade.exit_time = format_local_time(exit_time.value_or(at), kDateTimeFormat);
    trade.reason = reason;
    trade_history.push_back(trade.to_json());

    const TimePoint cutoff = at - kRetention;
    std::vector<Json> kept;
    kept.reserve(trade_history.size());
    for (Json& stored : trade_history) {
        const Json exit_time =
            stored.is_object() && stored.contains("exit_time") ? stored["exit_time"] : Json();
        if (within_retention(exit_time, cutoff))
            kept.push_back(std::move(stored));
    }
    trade_history = std::move(kept);
    lock.unlock();

    save_state();
    return realized;
}

bool SymbolMonitor::keep_damaged_file_aside() {
    return keep_file_aside(_state_filepath(), format_local_time(now(), "%Y%m%d-%H%M%S"));
}

void SymbolMonitor::save_state() {
    std::optional<std::pair<std::string, LogTag>> line;
    {
        std::lock_guard lock(guard);
        std::optional<std::string> failure;
        bool state_saved = false;
        try {
            // Taken again when its file was removed; another program that took the folder
            // meanwhile keeps it, and this save writes nothing.
            hold_folder_lock(logs_dir_);
            if (keep_aside_pending_) {
                if (!keep_damaged_file_aside())
                    throw std::runtime_error("无法另存读不了的 " + _state_filepath().string() +
                                             "，暂不覆盖它");
                keep_aside_pending_ = false;
            }
            std::filesystem::create_directories(logs_dir_);

            Json state = Json::object();
            state["daily_stats"] = daily_stats;
            state["week_stats"] = week_stats;
            state["trade_history"] = Json(trade_history);
            std::string text;
            dump_spaced(state, text);

            write_file_durably(_state_filepath(), text);
            state_saved = true;
            // The copy follows the file it copies, so one of the two is whole at any moment;
            // a state restored only in part must not replace the copy of a whole one.
            if (copy_allowed_)
                write_file_durably(last_good_filepath(), text);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "未知错误";
        }
        save_failure_ = state_saved ? std::nullopt : failure;
        // Said once per run of failures; each later save tries again.
        if (failure && !save_failing_)
            line.emplace("⚠️ 保存状态文件失败: " + *failure, LogTag::red);
        if (!failure && save_failing_)
            line.emplace("💾 状态文件已重新保存成功: " + _state_filepath().string(), LogTag::blue);
        save_failing_ = failure.has_value();
    }
    if (line)
        log(line->first, line->second);
    // A write of the open positions that failed is tried again whenever the state is saved.
    if (open_positions && open_positions->last_save_failure())
        open_positions->save([this] { return strategy->saved_positions(); });
}

void SymbolMonitor::_load_state() {
    const std::filesystem::path path = _state_filepath();
    const std::filesystem::path copy_path = last_good_filepath();
    std::error_code error;
    const bool have_file = std::filesystem::exists(path, error);
    const bool have_copy = std::filesystem::exists(copy_path, error);
    if (!have_file && !have_copy)
        return;

    std::string failure;
    const Json state = have_file ? read_state_file(path, failure) : Json();
    std::vector<std::string> problems;
    std::string copy_failure;
    bool from_copy = false;
    if (have_file && failure.empty()) {
        restore_members(state, problems);
    } else {
        // A file that cannot stand for the state, or none beside its copy, would start the
        // history empty: the copy of the last whole save brings it back.
        const Json copy = have_copy ? read_state_file(copy_path, copy_failure) : Json();
        if (have_copy && copy_failure.empty()) {
            restore_members(copy, problems);
            from_copy = true;
        } else if (state.is_object()) {
            restore_members(state, problems);  // what its damage left readable
        }
    }
    copy_allowed_ = problems.empty() && (from_copy || (have_file && failure.empty()));
    if (copy_allowed_ && !from_copy)
        return;

    std::string head;
    std::string cause = joined(problems);
    if (from_copy) {
        head = "⚠️ 状态文件 " + path.string() + (have_file ? " 无法读取" : " 不存在") +
               "，已从上次完好的副本 " + copy_path.string() + " 恢复";
    } else if (!have_file) {
        head = "⚠️ 状态文件 " + path.string() + " 不存在，上次完好的副本 " +
               copy_path.string() + " 也无法读取";
    } else {
        head = state.is_object() ? "⚠️ 状态文件部分内容无法恢复"
                                 : "⚠️ 状态文件无法读取";
    }
    if (have_file) {
        cause = joined({failure, cause});
        const bool kept_aside = keep_damaged_file_aside();
        keep_aside_pending_ = !kept_aside;
        head += kept_aside ? "，原文件已另存一份" : "，另存原文件失败，暂不覆盖";
    } else if (from_copy) {
        head += "（要从头开始，请把两个文件都删除）";
    } else {
        cause = joined({copy_failure, cause});
    }
    state_load_error = cause.empty() ? head : head + ": " + cause;
}

void SymbolMonitor::restore_members(const Json& state, std::vector<std::string>& problems) {
    const TimePoint at = now();
    const std::string today = format_local_time(at, kDateFormat);

    // Each member is restored on its own: damage in one never costs the others. A member of
    // the wrong kind was found by the file's shape check already.
    const Json daily = state.value("daily_stats", Json());
    if (daily.is_object()) {
        if (!daily.empty() && daily.value("date", Json()) == today) {
            Json merged = fresh_daily_stats(today);
            for (const auto& [key, value] : daily.items()) {
                if (key == "date")
                    continue;
                if (!merged.contains(key)) {
                    merged[key] = value;
                } else if (is_count_key(key) && value.is_number_integer()) {
                    merged[key] = value.get<long long>();
                } else if (!is_count_key(key) && value.is_number()) {
                    merged[key] = value.get<double>();
                } else {
                    problems.push_back("daily_stats." + key + " 不是数字");
                }
            }
            daily_stats = std::move(merged);
        }
    }

    const Json week = state.value("week_stats", Json());
    if (week.is_object() && !week.empty()) {
        const Json start = week.value("week_start", Json());
        const std::optional<LocalDate> parsed = stored_date(start);
        if (!parsed) {
            problems.push_back("week_stats.week_start 不是日期");
        } else if (*parsed == monday_of(local_date(at))) {
            const Json balance = week.value("start_balance", Json());
            if (balance.is_number()) {
                week_stats = Json{{"week_start", format_date(*parsed)},
                                  {"start_balance", balance.get<double>()}};
            } else {
                problems.push_back("week_stats.start_balance 不是数字");
            }
        }
    }

    const Json trades = state.value("trade_history", Json::array());
    if (trades.is_array()) {
        const TimePoint cutoff = at - kRetention;
        std::vector<Json> kept;
        int unreadable = 0;
        int without_entry_time = 0;
        for (const Json& stored : trades) {
            // A record the reports could not write is dropped alone, here, rather than failing
            // its whole week later.
            if (!stored.is_object() || !reportable(stored)) {
                ++unreadable;
                continue;
            }
            Json trade = stored;
            const std::optional<Json> exit_time =
                stored_trade_time(stored.value("exit_time", Json()));
            if (!exit_time) {
                ++unreadable;
                continue;
            }
            // The entry time is only shown: the trade is worth more than the field.
            std::optional<Json> entry_time = stored_trade_time(stored.value("entry_time", Json()));
            if (!entry_time) {
                ++without_entry_time;
                entry_time = Json();
            }
            trade["entry_time"] = *entry_time;
            trade["exit_time"] = *exit_time;
            if (within_retention(trade["exit_time"], cutoff))
                kept.push_back(std::move(trade));
        }
        trade_history = std::move(kept);
        if (unreadable > 0)
            problems.push_back(std::to_string(unreadable) + " 条交易记录无法读取");
        if (without_entry_time > 0)
            problems.push_back(std::to_string(without_entry_time) +
                               " 条交易记录的开仓时间无法读取，已留空");
    }
}
