/*
 * Keeps one section of a shared JSON file in step with the program's open positions and pending
 * closes. Construction first claims the folder's newest turn and then reads the file, so restored
 * entries and any load error are ready once the constructor returns. Each save checks that turn,
 * asks the caller for the state, merges it with the other sections remembered from the read and
 * writes the whole file. A file that was only partly understood must be copied aside before a save
 * may replace it. Saves run one at a time under a mutex, and their log lines go out after it is
 * released.
 */
#include "scanner/open_positions_file.h"

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/durable_file.h"
#include "common/folder_lock.h"

namespace {

// The newest file object of each folder's file, by its id.
struct Owners {
    std::mutex mutex;  // guards `newest` and `next`
    // Entries are never erased, so destroying the newest object does not hand the turn back to an
    // older one.
    std::map<std::filesystem::path, std::uint64_t> newest;
    std::uint64_t next = 0;
};

Owners& owners() {
    static Owners* all = new Owners();  // outlives every static destructor
    return *all;
}

// Ids start at 1 and grow across all folders. If two objects for one folder get 1 and 2, the map
// holds 2, and the first object's later saves return early.
std::uint64_t become_newest(const std::filesystem::path& path) {
    Owners& all = owners();
    std::lock_guard lock(all.mutex);
    const std::uint64_t id = ++all.next;
    all.newest[path_key(path)] = id;
    return id;
}

bool is_newest(const std::filesystem::path& path, std::uint64_t id) {
    Owners& all = owners();
    std::lock_guard lock(all.mutex);
    const auto it = all.newest.find(path_key(path));
    return it != all.newest.end() && it->second == id;
}

Json close_to_json(const CloseToLearn& close) {
    return Json{{"symbol", close.symbol},
                {"record", close.record.fields()},
                {"stop_order_id", close.stop_order_id},
                {"tp_order_id", close.tp_order_id},
                {"close_client_order_id", close.close_client_order_id},
                {"close_status", close.close_status},
                {"first_missed", epoch_millis(close.first_missed)}};
}

// Yields nullopt for an entry of the wrong shape, which the caller counts as unreadable while it
// goes on with the others.
std::optional<CloseToLearn> close_from_json(const Json& entry) {
    if (!entry.is_object())
        return std::nullopt;
    const Json symbol = entry.value("symbol", Json());
    const Json record = entry.value("record", Json());
    const Json first_missed = entry.value("first_missed", Json());
    // The fallback applies only to a missing key. An explicit null comes back as null, fails the
    // string check below and rejects the entry.
    const Json client_id = entry.value("close_client_order_id", Json(""));
    const Json status = entry.value("close_status", Json("MANUAL_CLOSE"));
    if (!symbol.is_string() || symbol.get<std::string>().empty() || !record.is_object() ||
        !first_missed.is_number_integer() || !client_id.is_string() || !status.is_string())
        return std::nullopt;
    CloseToLearn close;
    close.symbol = symbol.get<std::string>();
    close.record = PositionRecord(record);
    // Order ids pass through as whatever JSON kind was stored; a missing one becomes null.
    close.stop_order_id = entry.value("stop_order_id", Json());
    close.tp_order_id = entry.value("tp_order_id", Json());
    close.close_client_order_id = client_id.get<std::string>();
    close.close_status = status.get<std::string>();
    close.first_missed = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(first_missed.get<long long>()));
    return close;
}

// Checks only what restoring relies on here: a non-empty symbol and a side spelled exactly, so
// "buy" is unreadable.
bool readable_record(const Json& entry) {
    if (!entry.is_object())
        return false;
    const Json symbol = entry.value("symbol", Json());
    const Json side = entry.value("side", Json());
    return symbol.is_string() && !symbol.get<std::string>().empty() &&
           (side == "BUY" || side == "SELL");
}

// A list of the section; a missing one is empty.
const Json& list_of(const Json& section, const char* key, const Json& empty) {
    // The result refers into `section` or to `empty`, so both must outlive it. A key that is
    // present but not a list throws, which gives up the whole section.
    const auto it = section.find(key);
    if (it == section.end())
        return empty;
    if (!it->is_array())
        throw std::runtime_error(std::string(key) + " 不是列表");
    return *it;
}

}  // namespace

OpenPositionsFile::OpenPositionsFile(std::filesystem::path logs_dir, std::string section,
                                     Clock clock)
    : logs_dir_(std::move(logs_dir)),
      path_(logs_dir_ / kFileName),
      section_(std::move(section)),
      clock_(std::move(clock)),
      id_(become_newest(path_)) {
    read();
}

void OpenPositionsFile::read() {
    std::error_code error;
    if (!std::filesystem::exists(path_, error))
        return;
    std::string head;
    std::string cause;
    std::vector<std::string> problems;
    try {
        Json whole = Json::parse(read_whole_file(path_));
        if (!whole.is_object())
            throw std::runtime_error("内容不是 JSON 对象");
        // Another market's or environment's records are that run's to read: kept as found.
        file_ = whole;
        const auto found = whole.find(section_);
        if (found != whole.end()) {
            if (!found->is_object()) {
                // `found` points into `whole`, so erasing from the copy leaves it valid. The other
                // sections stay in `file_` for the next save.
                file_.erase(section_);
                throw std::runtime_error(section_ + " 不是对象");
            }
            const Json empty = Json::array();
            const Json& records = list_of(*found, "positions", empty);
            const Json& closes = list_of(*found, "closes_to_learn", empty);
            int unreadable_records = 0;
            int unreadable_closes = 0;
            for (const Json& entry : records) {
                if (!readable_record(entry)) {
                    ++unreadable_records;
                    continue;
                }
                restored_.records.emplace_back(entry["symbol"].get<std::string>(),
                                               PositionRecord(entry));
            }
            for (const Json& entry : closes) {
                if (std::optional<CloseToLearn> close = close_from_json(entry))
                    restored_.closes.push_back(std::move(*close));
                else
                    ++unreadable_closes;
            }
            if (unreadable_records > 0)
                problems.push_back(std::to_string(unreadable_records) + " 条持仓记录无法读取");
            if (unreadable_closes > 0)
                problems.push_back(std::to_string(unreadable_closes) + " 条待查平仓记录无法读取");
        }
        // Leaving here keeps the load error empty and lets the first save replace the file without
        // a copy.
        if (problems.empty())
            return;
        head = "⚠️ 持仓记录文件 " + path_.string() + " 部分内容无法恢复";
        for (const std::string& problem : problems)
            cause += (cause.empty() ? "" : "；") + problem;
    } catch (const std::exception& e) {
        // An exception may come after some entries were restored; dropping them keeps the result
        // consistent with the message that nothing was recovered.
        restored_ = {};
        head =
            "⚠️ 持仓记录文件 " + path_.string() + " 无法读取，上次保存的持仓记录未恢复";
        cause = e.what();
    }
    // Kept before anything replaces it: what a person or a broken disk did to it is theirs to
    // look at, and the next start must not find it gone.
    const bool kept = keep_file_aside(path_, format_local_time(clock_(), "%Y%m%d-%H%M%S"));
    // When the copy fails, save() tries it again and refuses to write until it succeeds.
    keep_aside_pending_ = !kept;
    head += kept ? "，原文件已另存一份" : "，另存原文件失败，暂不覆盖";
    load_error_ = head + ": " + cause;
}

void OpenPositionsFile::save(const std::function<SavedPositions()>& current) {
    std::optional<std::pair<std::string, LogTag>> line;
    {
        std::lock_guard lock(mutex_);
        if (!is_newest(path_, id_))
            return;
        // Called with `mutex_` held, so the callback must not call save() or last_save_failure()
        // on this object: the mutex is not recursive.
        const SavedPositions state = current();
        Json section = Json::object();
        Json records = Json::array();
        for (const auto& [symbol, record] : state.records) {
            Json fields = record.fields();
            fields["symbol"] = symbol;  // the record's key, which its own field repeats
            records.push_back(std::move(fields));
        }
        Json closes = Json::array();
        for (const CloseToLearn& close : state.closes)
            closes.push_back(close_to_json(close));
        section["positions"] = std::move(records);
        section["closes_to_learn"] = std::move(closes);
        // Works on a copy, so a failed write leaves `file_` as it was.
        Json whole = file_;
        whole[section_] = std::move(section);
        // The replace handler substitutes invalid UTF-8 bytes; the default one would throw, and
        // this line stands outside the try block.
        const std::string text = whole.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
        // `written_` is unset until this object's first successful write, so the first save goes
        // to disk even when the content is unchanged.
        if (written_ == text)
            return;

        std::optional<std::string> failure;
        try {
            // Taken again when its file was removed; another program that took the folder
            // meanwhile keeps it, and nothing is written.
            hold_folder_lock(logs_dir_);
            if (keep_aside_pending_) {
                if (!keep_file_aside(path_, format_local_time(clock_(), "%Y%m%d-%H%M%S")))
                    throw std::runtime_error("无法另存读不了的 " + path_.string() + "，暂不覆盖它");
                // Cleared as soon as the copy exists, so a failure in the write below does not
                // cause a second copy on the next try.
                keep_aside_pending_ = false;
            }
            std::filesystem::create_directories(logs_dir_);
            write_file_durably(path_, text);
            // Updated only once the write has returned, so a failed text is not mistaken for the
            // file's content.
            file_ = std::move(whole);
            written_ = text;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "未知错误";
        }
        // Said once per run of failures; each later save tries again.
        if (failure && !failure_)
            line.emplace("⚠️ 保存持仓记录文件失败: " + *failure, LogTag::red);
        if (!failure && failure_)
            line.emplace("💾 持仓记录文件已重新保存成功: " + path_.string(), LogTag::blue);
        // Stores the latest cause even when no line is logged for it.
        failure_ = failure;
    }
    // Logging after the lock is released lets the log callback call back into this object without
    // a deadlock.
    if (line)
        log(line->first, line->second);
}

std::optional<std::string> OpenPositionsFile::last_save_failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void OpenPositionsFile::set_log(TaggedLog log) {
    std::lock_guard lock(log_mutex_);
    log_ = std::move(log);
}

void OpenPositionsFile::log(const std::string& line, LogTag tag) const {
    // The callback is copied under its lock and run outside it, so it may itself call set_log().
    TaggedLog log;
    {
        std::lock_guard lock(log_mutex_);
        log = log_;
    }
    if (log)
        log(line, tag);
}
