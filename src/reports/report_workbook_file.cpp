#include "reports/report_workbook_file.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/durable_file.h"
#include "common/json.h"
#include "common/number_format.h"
#include "common/system_error_text.h"

namespace {

// The workbook is held open by another program; the line comes from the texts.
class WorkbookBusy : public std::runtime_error {
  public:
    WorkbookBusy() : std::runtime_error("busy") {}
};

// "fund_stats.xlsx" -> "fund_stats_damaged_20250307_000005.xlsx"; a counter follows when
// that name is taken already.
std::filesystem::path aside_path(const std::filesystem::path& path,
                                 std::chrono::system_clock::time_point now) {
    const std::string stamp = format_local_time(now, "%Y%m%d_%H%M%S");
    const std::string stem = path.stem().string() + "_damaged_" + stamp;
    std::filesystem::path aside = path.parent_path() / (stem + path.extension().string());
    std::error_code ec;
    // With the name taken, the next tries end in "_2", "_3" and so on. An error from exists()
    // counts as "not there", so the loop ends instead of throwing.
    for (int n = 2; std::filesystem::exists(aside, ec); ++n)
        aside = path.parent_path() / (stem + "_" + std::to_string(n) + path.extension().string());
    return aside;
}

// The pending file: [{"label": ..., "rows": [[cell, ...], ...]}, ...], a cell being a text, a
// number or null. Only the reports' own rows are pending, so other kinds never occur.
Json cell_json(const CellValue& cell) {
    if (const auto* text = std::get_if<std::string>(&cell))
        return *text;
    if (const auto* number = std::get_if<double>(&cell))
        return *number;
    return nullptr;
}

CellValue json_cell(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number())
        return value.get<double>();
    if (value.is_null())
        return {};
    // Ends the whole load: load_pending catches this and takes over none of the entries.
    throw std::runtime_error("unexpected cell " + value.dump());
}

std::string entries_text(const std::vector<ReportEntry>& entries) {
    Json list = Json::array();
    for (const ReportEntry& entry : entries) {
        Json rows = Json::array();
        for (const WorkbookRow& row : entry.rows) {
            Json cells = Json::array();
            for (const CellValue& cell : row)
                cells.push_back(cell_json(cell));
            rows.push_back(std::move(cells));
        }
        list.push_back(Json{{"label", entry.label}, {"rows", std::move(rows)}});
    }
    // Compact output on one line. The replace handler substitutes bytes that are not valid UTF-8,
    // where the default would throw and the pending rows would not be saved. A NaN or infinite
    // number is dumped as null and so comes back as an empty cell.
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The entries of a pending file; throws when any part of it cannot be read.
std::vector<ReportEntry> entries_of(const std::string& text) {
    const Json stored_entries = Json::parse(text);
    if (!stored_entries.is_array())
        throw std::runtime_error("not a list of entries");
    std::vector<ReportEntry> entries;
    for (const Json& stored : stored_entries) {
        ReportEntry entry{stored.at("label").get<std::string>(), {}};
        const Json& rows = stored.at("rows");
        if (!rows.is_array())
            throw std::runtime_error("rows of " + entry.label + " are not a list");
        for (const Json& cells : rows) {
            if (!cells.is_array())
                throw std::runtime_error("a row of " + entry.label + " is not a list");
            WorkbookRow row;
            for (const Json& cell : cells)
                row.push_back(json_cell(cell));
            entry.rows.push_back(std::move(row));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

double money(double value) {
    return round_half_even(value, 2);
}

std::string fill_in(std::string text,
                    const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        const std::string placeholder = "{" + name + "}";
        // The search resumes behind the inserted value, so a value that contains its own
        // placeholder cannot loop forever. Text inserted for one name is still searched for the
        // names after it in `values`, so their order can matter.
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

bool has_row_beginning_with(const WorkbookSheet& sheet, const WorkbookRow& row, std::size_t cells) {
    const auto text = [](const WorkbookRow& of, std::size_t i) {
        return i < of.size() ? cell_text(of[i]) : std::string();
    };
    return std::any_of(sheet.rows.begin(), sheet.rows.end(), [&](const WorkbookRow& candidate) {
        for (std::size_t i = 0; i < cells; ++i) {
            if (text(candidate, i) != text(row, i))
                return false;
        }
        return true;
    });
}

ReportWorkbookFile::ReportWorkbookFile(
    std::filesystem::path path, std::filesystem::path pending_path,
    std::function<Workbook()> create, std::function<void(Workbook&, const ReportEntry&)> append,
    std::function<bool(const Workbook&, const ReportEntry&)> contains, Texts texts, TaggedLog log,
    Clock clock, WorkbookInUse in_use)
    : path_(std::move(path)),
      pending_path_(std::move(pending_path)),
      create_(std::move(create)),
      append_(std::move(append)),
      contains_(std::move(contains)),
      texts_(std::move(texts)),
      log_(std::move(log)),
      clock_(std::move(clock)),
      in_use_(std::move(in_use)) {
    load_pending();
}

void ReportWorkbookFile::load_pending() {
    std::error_code ec;
    if (!std::filesystem::exists(pending_path_, ec))
        return;
    try {
        std::vector<ReportEntry> entries = entries_of(read_whole_file(pending_path_));
        // An entry without rows (a hand-edited file) has nothing to write; the file is brought
        // in line at the next attempt.
        const auto without_rows = [](const ReportEntry& entry) { return entry.rows.empty(); };
        pending_file_current_ = std::none_of(entries.begin(), entries.end(), without_rows);
        std::erase_if(entries, without_rows);
        pending_ = std::move(entries);
        restored_ = pending_.size();
    } catch (const std::exception& e) {
        // Kept for a person to look at, out of the way of the rows of a later failure.
        const std::string head = "⚠️ 无法读取待补写的报表记录 " +
                                 pending_path_.string() + "（" + e.what() + "），";
        const std::filesystem::path aside = aside_path(pending_path_, clock_());
        std::filesystem::rename(pending_path_, aside, ec);
        log(ec ? head + "改名保留也失败: " + system_error_text(ec)
               : head + "已将原文件改名保留为 " + aside.string(),
            LogTag::red);
    }
}

void ReportWorkbookFile::save_pending(Lines& lines) {
    try {
        if (pending_.empty()) {
            std::error_code ec;
            std::filesystem::remove(pending_path_, ec);
            if (ec)
                throw file_error(pending_path_, ec);
        } else {
            write_file_durably(pending_path_, entries_text(pending_));
        }
        pending_file_current_ = true;
        if (pending_save_failed_)
            lines.emplace_back("💾 待补写的报表记录已重新保存成功: " + pending_path_.string(),
                               LogTag::blue);
        pending_save_failed_ = false;
    } catch (const std::exception& e) {
        // The rows still land at a later attempt of this run; until the file is saved they
        // would not outlive the program's end, or (rows that landed) would be looked for again
        // at the next start.
        pending_file_current_ = false;
        if (!pending_save_failed_)
            lines.emplace_back(
                std::string("⚠️ 保存待补写的报表记录失败: ") + e.what(),
                LogTag::red);
        pending_save_failed_ = true;
    }
}

bool ReportWorkbookFile::write(ReportEntry entry) {
    return attempt(&entry);
}

void ReportWorkbookFile::write_pending() {
    attempt(nullptr);
}

bool ReportWorkbookFile::attempt(ReportEntry* entry) {
    Lines lines;
    bool written = true;
    {
        std::lock_guard lock(mutex_);
        if (entry == nullptr && pending_.empty() && pending_file_current_)
            return true;
        const std::size_t was_pending = pending_.size();
        try {
            if (entry != nullptr || !pending_.empty())
                write_all(entry, lines);
        } catch (const std::exception& e) {
            written = false;
            if (entry != nullptr) {
                lines.emplace_back(
                    dynamic_cast<const WorkbookBusy*>(&e) != nullptr
                        ? fill_in(texts_.busy, {{"path", path_.string()}, {"label", entry->label}})
                        : texts_.failure + e.what(),
                    LogTag::red);
                pending_.push_back(std::move(*entry));
            }
            // A retry stays silent: its red line came with the first failure; the
            // damaged-file line still counts.
        }
        if (pending_.size() != was_pending || !pending_file_current_)
            save_pending(lines);
    }
    for (const auto& [line, tag] : lines)
        log(line, tag);
    return written;
}

std::vector<std::string> ReportWorkbookFile::pending_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const ReportEntry& pending : pending_)
        labels.push_back(pending.label);
    return labels;
}

void ReportWorkbookFile::write_all(const ReportEntry* extra, Lines& lines) {
    // A logs folder removed since the row was prepared is made again.
    std::filesystem::create_directories(path_.parent_path());
    std::optional<WorkbookEdit> existing = open_existing(lines);
    Workbook created;
    if (!existing)
        created = create_();
    Workbook& workbook = existing ? existing->workbook() : created;
    // Rows of an earlier run may have landed just before it ended, its pending file not yet
    // removed. Looked for in the file as read, before any row is added.
    std::vector<bool> there(pending_.size(), false);
    for (std::size_t i = 0; i < restored_ && i < pending_.size(); ++i)
        there[i] = contains_(workbook, pending_[i]);
    std::string appended;
    std::string present;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (!there[i])
            append_(workbook, pending_[i]);
        std::string& labels = there[i] ? present : appended;
        labels += (labels.empty() ? "" : "、") + pending_[i].label;
    }
    if (extra != nullptr)
        append_(workbook, *extra);
    if (!appended.empty() || extra != nullptr) {
        if (existing)
            existing->save(path_);
        else
            write_workbook(path_, workbook);
    }

    pending_.clear();
    restored_ = 0;
    for (const auto& [labels, text] :
         {std::pair{present, texts_.present}, {appended, texts_.landed}}) {
        if (!labels.empty())
            lines.emplace_back(fill_in(text, {{"labels", labels}, {"path", path_.string()}}),
                               LogTag::blue);
    }
}

std::optional<WorkbookEdit> ReportWorkbookFile::open_existing(Lines& lines) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec))
        return std::nullopt;
    // Not damaged, only open elsewhere: replaced now, the rows would be lost at that program's
    // next save (or the file moved aside from under it).
    if (in_use_ && in_use_(path_))
        throw WorkbookBusy();
    try {
        return WorkbookEdit(path_);
    } catch (const WorkbookError& e) {
        if (!e.damaged)
            throw;
        const std::filesystem::path aside = aside_path(path_, clock_());
        std::filesystem::rename(path_, aside);
        lines.emplace_back(
            fill_in(texts_.damaged,
                    {{"path", path_.string()}, {"aside", aside.string()}, {"error", e.what()}}),
            LogTag::red);
        return std::nullopt;
    }
}

void ReportWorkbookFile::log(const std::string& line, LogTag tag) const {
    // An empty log function is allowed; calling it unchecked would throw std::bad_function_call.
    if (log_)
        log_(line, tag);
}
