#pragma once

// `open_positions.json` in the logs folder: the open position records and the closes still to
// be learnt, so that a start knows what the last run held, also what closed while the program
// was stopped. One section per market, exchange environment and API key ("future@demo@" and the
// key's digest): a run rewrites its own and keeps the others as it found them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "common/log_tag.h"
#include "strategy/breakout_strategy.h"

class OpenPositionsFile {
  public:
    // Reads the file's section `section` (a file that cannot be read is kept aside; see
    // load_error). Writes nothing. From now on no file object made before for the same folder
    // writes it: a late change of an older run never overwrites this run's records.
    OpenPositionsFile(std::filesystem::path logs_dir, std::string section,
                      Clock clock = real_clock());

    static constexpr const char* kFileName = "open_positions.json";
    std::filesystem::path path() const { return path_; }
    const std::string& section() const { return section_; }

    // What the section held when it was read; empty when there was none, or it was unreadable.
    const SavedPositions& restored() const { return restored_; }
    // Why the file could not be read in full, as its red line says it; empty when it could, or
    // when there was none. The reader cannot log, so whoever makes it logs this once.
    const std::string& load_error() const { return load_error_; }

    // Writes what `current` gives, when that differs from what the file holds. Saves from any
    // thread take turns, and each takes the state only in its turn, so the last write holds
    // the latest state. Writes only while this process holds the folder's lock (taken again
    // when its file was removed), and only while this is the newest file object of the
    // folder. Never raises: a failed write is logged once in red and the one that lands again
    // in blue (see set_log), and every later save tries again.
    void save(const std::function<SavedPositions()>& current);
    // Why the file lacks the latest records: its last write failed; empty when it landed.
    std::optional<std::string> last_save_failure() const;

    void set_log(TaggedLog log);

  private:
    void read();
    void log(const std::string& line, LogTag tag) const;

    const std::filesystem::path logs_dir_;
    const std::filesystem::path path_;
    const std::string section_;
    const Clock clock_;
    const std::uint64_t id_;  // this object's turn as the folder's newest
    SavedPositions restored_;
    std::string load_error_;

    mutable std::mutex mutex_;    // guards the members below; held for a whole save
    Json file_ = Json::object();  // the other sections as read, and this one as last written
    std::optional<std::string> written_;  // the text the file holds, once this object wrote it
    bool keep_aside_pending_ = false;     // the unreadable file on disk must not be replaced yet
    std::optional<std::string> failure_;
    mutable std::mutex log_mutex_;  // guards log_
    TaggedLog log_;
};
