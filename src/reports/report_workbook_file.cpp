#include "reports/report_workbook_file.h"

#include <system_error>

#include "common/number_format.h"

namespace {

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

ReportWorkbookFile::ReportWorkbookFile(std::filesystem::path path, std::function<Workbook()> create,
                                       Texts texts, TaggedLog log, Clock clock)
    : path_(std::move(path)),
      create_(std::move(create)),
      texts_(std::move(texts)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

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
                pending_.push_back(std::move(*entry));
                lines.emplace_back(texts_.failure + e.what(), LogTag::red);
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
        pending.append(workbook);
    if (extra != nullptr)
        extra->append(workbook);
    write_workbook(path_, workbook);
}

Workbook ReportWorkbookFile::open_or_create(Lines& lines) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec))
        return create_();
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
    pending_.clear();
    if (!joined.empty())
        lines.emplace_back(fill_in(texts_.landed, {{"labels", joined}, {"path", path_.string()}}),
                           LogTag::blue);
}

void ReportWorkbookFile::log(const std::string& line, LogTag tag) const {
    if (log_)
        log_(line, tag);
}
