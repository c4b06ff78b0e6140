#include "reports/report_workbook_file.h"

#include <stdexcept>
#include <system_error>

#include "common/durable_file.h"
#include "common/json.h"
#include "common/number_format.h"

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
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<ReportEntry> entries_of(const std::string& text) {
    std::vector<ReportEntry> entries;
    for (const Json& stored : Json::parse(text)) {
        ReportEntry entry{stored.at("label").get<std::string>(), {}};
        for (const Json& cells : stored.at("rows")) {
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
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

ReportWorkbookFile::ReportWorkbookFile(std::filesystem::path path,
                                       std::filesystem::path pending_path,
                                       std::function<Workbook()> create,
                                       std::function<void(Workbook&, const ReportEntry&)> append,
                                       Texts texts, TaggedLog log, Clock clock,
                                       WorkbookInUse in_use)
    : path_(std::move(path)),
      pending_path_(std::move(pending_path)),
      create_(std::move(create)),
      append_(std::move(append)),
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
        pending_ = entries_of(read_whole_file(pending_path_));
    } catch (const std::exception& e) {
        // Left where it is, for a person to look at: the next save of pending rows replaces it
        // only when there are rows of this run to keep.
        log("⚠️ 无法读取待补写的报表记录 " + pending_path_.string() + ": " +
                e.what(),
            LogTag::red);
    }
}

void ReportWorkbookFile::save_pending() const {
    // A failure here changes nothing in memory: the rows still land at a later attempt of
    // this run; only their survival of the program's end is lost.
    try {
        if (pending_.empty()) {
            std::filesystem::remove(pending_path_);
        } else {
            write_file_durably(pending_path_, entries_text(pending_));
        }
    } catch (const std::exception&) {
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
        if (entry == nullptr && pending_.empty())
            return true;
        try {
            write_all(entry, lines);
            landed(lines);
        } catch (const std::exception& e) {
            written = false;
            if (entry != nullptr) {
                lines.emplace_back(
                    dynamic_cast<const WorkbookBusy*>(&e) != nullptr
                        ? fill_in(texts_.busy, {{"path", path_.string()}, {"label", entry->label}})
                        : texts_.failure + e.what(),
                    LogTag::red);
                pending_.push_back(std::move(*entry));
                save_pending();
            }
            // A retry stays silent: its red line came with the first failure; the
            // damaged-file line still counts.
        }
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
    Workbook workbook = open_or_create(lines);
    for (const ReportEntry& pending : pending_)
        append_(workbook, pending);
    if (extra != nullptr)
        append_(workbook, *extra);
    write_workbook(path_, workbook);
}

Workbook ReportWorkbookFile::open_or_create(Lines& lines) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec))
        return create_();
    // Not damaged, only open elsewhere: replaced now, the rows would be lost at that program's
    // next save (or the file moved aside from under it).
    if (in_use_ && in_use_(path_))
        throw WorkbookBusy();
    try {
        return read_workbook(path_);
    } catch (const WorkbookError& e) {
        if (!e.damaged)
            throw;
        const std::filesystem::path aside = aside_path(path_, clock_());
        std::filesystem::rename(path_, aside);
        lines.emplace_back(
            fill_in(texts_.damaged,
                    {{"path", path_.string()}, {"aside", aside.string()}, {"error", e.what()}}),
            LogTag::red);
        return create_();
    }
}

void ReportWorkbookFile::landed(Lines& lines) {
    std::string joined;
    for (const ReportEntry& pending : pending_)
        joined += (joined.empty() ? "" : "、") + pending.label;
    if (!pending_.empty()) {
        pending_.clear();
        save_pending();
    }
    if (!joined.empty())
        lines.emplace_back(fill_in(texts_.landed, {{"labels", joined}, {"path", path_.string()}}),
                           LogTag::blue);
}

void ReportWorkbookFile::log(const std::string& line, LogTag tag) const {
    if (log_)
        log_(line, tag);
}
