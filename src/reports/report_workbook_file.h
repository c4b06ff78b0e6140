#pragma once

// One report workbook on disk: read, rows added, written back with everything else in it as
// it was (a new file is written whole). A closed day or week whose rows could not be written
// stays pending here and is written before the next rows and at every later attempt, so a
// locked or read-only file, or a full disk, loses nothing. The pending rows are also kept in a
// small file of their own beside the workbook, so that they outlive the program and land
// after the next start; rows of an earlier run that are in the workbook already (it ended
// between writing them and removing that file) are not written twice.
// A file that is no readable workbook, or a pending file that cannot be read, is kept aside
// under a time-stamped name, instead of making every later day fail or being overwritten. A
// workbook that another program holds open is busy, not damaged: it is left alone and the rows
// wait until it is closed.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log_tag.h"
#include "reports/workbook.h"
#include "reports/workbook_edit.h"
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
        std::string landed;   // line when pending entries have landed ({labels}, {path})
        std::string present;  // line when pending entries were found in the file ({labels}, {path})
        std::string busy;     // red line when the file is held open ({path}, {label})
    };

    // `create` gives the content of a new file, before any entry; `append` adds one entry's
    // rows to the workbook; `contains` tells whether the workbook has the entry's day or week
    // already. The entries still pending from an earlier run are read back from `pending_path`
    // (when it cannot be read, it is kept aside and a red line says so). `in_use` tells whether
    // another program holds the file open.
    ReportWorkbookFile(std::filesystem::path path, std::filesystem::path pending_path,
                       std::function<Workbook()> create,
                       std::function<void(Workbook&, const ReportEntry&)> append,
                       std::function<bool(const Workbook&, const ReportEntry&)> contains,
                       Texts texts, TaggedLog log, Clock clock,
                       WorkbookInUse in_use = workbook_in_use);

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
    // Writes `pending_` plus `extra`, but for the restored entries the file has already;
    // throws on failure. Lines for the pending entries follow once they are in.
    void write_all(const ReportEntry* extra, Lines& lines);
    // The workbook on disk opened for its rows; none when there is no file or it was damaged
    // and kept aside.
    std::optional<WorkbookEdit> open_existing(Lines& lines);
    void log(const std::string& line, LogTag tag) const;
    // Writes `pending_` to its file, or removes the file when nothing is pending; the first
    // failure is said in red, the save that lands after it in blue.
    void save_pending(Lines& lines);
    void load_pending();

    const std::filesystem::path path_;
    const std::filesystem::path pending_path_;
    const std::function<Workbook()> create_;
    const std::function<void(Workbook&, const ReportEntry&)> append_;
    const std::function<bool(const Workbook&, const ReportEntry&)> contains_;
    const Texts texts_;
    const TaggedLog log_;
    const Clock clock_;
    const WorkbookInUse in_use_;

    mutable std::mutex mutex_;  // guards the members below and every write of the files
    std::vector<ReportEntry> pending_;
    // The first `restored_` pending entries were read back from the pending file: an earlier
    // run may have written them just before it ended.
    std::size_t restored_ = 0;
    bool pending_file_current_ = true;  // the pending file holds `pending_`
    bool pending_save_failed_ = false;  // its last save failed (and was said)
};

// Whether a row of `sheet` begins with the first `cells` cells of `row`, compared as they
// show.
bool has_row_beginning_with(const WorkbookSheet& sheet, const WorkbookRow& row, std::size_t cells);

// A money figure as the reports store it: rounded half to even to the cent.
double money(double value);

// Replaces each "{name}" in `text` by its value.
std::string fill_in(std::string text,
                    const std::vector<std::pair<std::string, std::string>>& values);
