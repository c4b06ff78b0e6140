#pragma once

// What the report tests share: a temporary `logs` folder, a recorder of tagged log lines, local
// wall-clock moments, hand-made .xlsx packages (as another spreadsheet program writes them) and
// the cells of a workbook as comparable texts.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/local_date.h"
#include "common/log_tag.h"
#include "common/number_format.h"
#include "reports/workbook.h"
#include "reports/workbook_package.h"
#include "support/local_time.h"
#include "support/strategy_harness.h"
#include "support/temp_folder.h"

namespace reports_test {

// A fresh folder under the system's temporary folder, removed with the object; `logs` is the
// folder the reports write into (not created beforehand).
class TempFolder {
  public:
    TempFolder() : root_(support::make_temp_folder("reports_test_")) {}
    ~TempFolder() {
        std::error_code ignored;
        // Read-only files left by a test must not keep the folder alive.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path logs() const { return root_ / "logs"; }

  private:
    std::filesystem::path root_;
};

// Collects tagged log lines from any thread as "[red] text" ("[] text" without a tag).
class TaggedLines {
  public:
    TaggedLog log() {
        return [callback = sink_.callback()](const std::string& line, LogTag tag) {
            callback(std::string("[") + log_tag_name(tag) + "] " + line);
        };
    }
    std::vector<std::string> lines() const { return sink_.lines(); }
    void clear() { sink_.clear(); }

  private:
    fake::LogSink sink_;
};

using support::local_time;

inline LocalDate day(int y, unsigned m, unsigned d) {
    return LocalDate{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// A clock that the test moves by hand.
class ManualClock {
  public:
    explicit ManualClock(std::chrono::system_clock::time_point at) : at_(at) {}
    void set(std::chrono::system_clock::time_point at) {
        std::lock_guard lock(mutex_);
        at_ = at;
    }
    std::function<std::chrono::system_clock::time_point()> clock() {
        return [this] {
            std::lock_guard lock(mutex_);
            return at_;
        };
    }

  private:
    std::mutex mutex_;
    std::chrono::system_clock::time_point at_;
};

// Writes a zip package of the given parts, as another program would; by the wide path on
// Windows, where a narrow one is read in the ANSI code page.
inline void write_package(const std::filesystem::path& path,
                          const std::vector<std::pair<std::string, std::string>>& parts) {
    zipFile zip = create_package(path);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : parts) {
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                        Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
                  ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// A cell as the tests compare it: "'text" for text, the shortest number form for a number,
// TRUE or FALSE, "=formula|value" for a formula, "" for an empty cell.
inline std::string shown(const CellValue& cell) {
    if (const auto* text = std::get_if<std::string>(&cell))
        return "'" + *text;
    if (const auto* number = std::get_if<double>(&cell))
        return format_shortest(*number);
    if (const auto* flag = std::get_if<bool>(&cell))
        return *flag ? "TRUE" : "FALSE";
    if (const auto* formula = std::get_if<Formula>(&cell)) {
        const std::string value =
            std::visit([](const auto& v) { return shown(CellValue(v)); }, formula->value);
        return "=" + formula->text + (value.empty() ? "" : "|" + value);
    }
    return "";
}

inline std::vector<std::vector<std::string>> shown(const WorkbookSheet& sheet) {
    std::vector<std::vector<std::string>> rows;
    for (const WorkbookRow& row : sheet.rows) {
        std::vector<std::string> cells;
        for (const CellValue& cell : row)
            cells.push_back(shown(cell));
        rows.push_back(cells);
    }
    return rows;
}

inline std::vector<std::string> sheet_names(const Workbook& workbook) {
    std::vector<std::string> names;
    for (const WorkbookSheet& sheet : workbook.sheets)
        names.push_back(sheet.name);
    return names;
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void make_read_only(const std::filesystem::path& path, bool read_only) {
    using std::filesystem::perms;
    std::filesystem::permissions(
        path, perms::owner_write | perms::group_write | perms::others_write,
        read_only ? std::filesystem::perm_options::remove : std::filesystem::perm_options::add);
}

// Texts of the header titles as shown().
inline std::vector<std::string> quoted(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& text : texts)
        out.push_back("'" + text);
    return out;
}

}  // namespace reports_test
