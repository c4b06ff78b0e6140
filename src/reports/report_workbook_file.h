#pragma once

// One report workbook on disk, appended to whole: read, add rows, write back. A closed day or
// week whose rows could not be written stays pending here and is written before the next rows
// and at every later attempt, so a locked or read-only file, or a full disk, loses nothing.
// The pending rows are also kept in a small file of their own beside the workbook, so that
// they outlive the program and land after the next start.
// A file that is no readable workbook is kept aside under a time-stamped name and replaced by a
// new one, instead of making every later day fail. A workbook that another program holds open
// is busy, not damaged: it is left alone and the rows wait until it is closed.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log_tag.h"
#include "reports/workbook.h"
#include "reports/workbook_in_use.h"

// The rows of one closed day or week, ready to be added to the workbook.
struct ReportEntry {
    std::string label;              // the day or week, as the log names it
    std::vector<WorkbookRow> rows;  // what the workbook's `append` adds, in order
};

class ReportWorkbookFile {
  public:
    struct Texts {
        std::string failure;  // red line at a failed write, the error's text follows
        std::string
            damaged;  // red line when a damaged file was kept aside ({path}, {aside}, {error})
        std::string landed;  // line when pending entries have landed ({labels}, {path})
        std::string busy;    // red line when the file is held open ({path}, {label})
    };

    // `create` gives the content of a new file, before any entry; `append` adds one entry's
    // rows to the workbook. The entries still pending from an earlier run are read back from
    // `pending_path` (when it cannot be read, it is kept and a red line says so). `in_use`
    // tells whether another program holds the file open.
    ReportWorkbookFile(std::filesystem::path path, std::filesystem::path pending_path,
                       std::function<Workbook()> create,
                       std::function<void(Workbook&, const ReportEntry&)> append, Texts texts,
                       TaggedLog log, Clock clock, WorkbookInUse in_use = workbook_in_use);

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& pending_path() const { return pending_path_; }

    // Writes the pending entries, then `entry`. On failure logs the red line, keeps `entry`
    // pending and returns false. Never raises.
    bool write(ReportEntry entry);
    // Tries the pending entries again; a failure stays silent, its line was logged before.
    void write_pending();
    std::vector<std::string> pending_labels() const;

  private:
    // Lines are logged once the lock is released.
    using Lines = std::vector<std::pair<std::string, LogTag>>;
    // Writes the pending entries and `entry` (when given), logging as write() and
    // write_pending() tell; true when they landed.
    bool attempt(ReportEntry* entry);
    // Writes `pending_` plus `extra`; throws on failure.
    void write_all(const ReportEntry* extra, Lines& lines);
    Workbook open_or_create(Lines& lines);
    // The pending entries have reached the file.
    void landed(Lines& lines);
    void log(const std::string& line, LogTag tag) const;
    // Writes `pending_` to its file, or removes the file when nothing is pending.
    void save_pending() const;
    void load_pending();

    const std::filesystem::path path_;
    const std::filesystem::path pending_path_;
    const std::function<Workbook()> create_;
    const std::function<void(Workbook&, const ReportEntry&)> append_;
    const Texts texts_;
    const TaggedLog log_;
    const Clock clock_;
    const WorkbookInUse in_use_;

    mutable std::mutex mutex_;  // guards pending_ and every write of the file
    std::vector<ReportEntry> pending_;
};

// A money figure as the reports store it: rounded half to even to the cent.
double money(double value);

// Replaces each "{name}" in `text` by its value.
std::string fill_in(std::string text,
                    const std::vector<std::pair<std::string, std::string>>& values);
