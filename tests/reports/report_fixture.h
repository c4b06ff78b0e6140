#pragma once

// What the report tests share: a temporary `logs` folder, a recorder of tagged log lines, local
// wall-clock moments, hand-made .xlsx packages (as another spreadsheet program writes them) and
// the cells of a workbook as comparable texts.

#include <gtest/gtest.h>
#include <unzip.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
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

// Writes a zip package of the given parts, as another program would.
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

// The parts of a zip package in their order, each read whole, as another program reads them.
inline std::vector<std::pair<std::string, std::string>> package_parts(
    const std::filesystem::path& path) {
    std::vector<std::pair<std::string, std::string>> parts;
    unzFile zip = open_package_for_reading(path);
    EXPECT_NE(zip, nullptr);
    if (zip == nullptr)
        return parts;
    for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        std::string content(info.uncompressed_size, '\0');
        EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
        EXPECT_EQ(unzReadCurrentFile(zip, content.data(), static_cast<unsigned>(content.size())),
                  static_cast<int>(content.size()));
        EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK);
        parts.emplace_back(name, std::move(content));
    }
    unzClose(zip);
    return parts;
}

// What a second reader (Python's zipfile and XML modules) sees in a workbook, or nothing where
// no python3 is at hand (on Windows the console's quoting differs: the project's reader is
// checked all the same). With `before`, the package is first compared with that one: how many
// of its parts are kept as they were stored, in their order, and which changed or are new;
// whether every part has a content type and every relationship a part. Then the defined names
// and, sheet by sheet, its state, the elements around its cells (some with their attributes)
// and its rows (with their attributes), each cell with its reference, type, style, formula and
// value.
inline std::optional<std::string> read_by_python(const std::filesystem::path& book,
                                                 const std::filesystem::path& scratch,
                                                 const std::filesystem::path& before = {}) {
    const std::filesystem::path script = scratch / "second_reader.py";
    std::ofstream(script) << R"(import posixpath, sys, zipfile, xml.etree.ElementTree as ET
M = '{http://schemas.openxmlformats.org/spreadsheetml/2006/main}'
R = '{http://schemas.openxmlformats.org/officeDocument/2006/relationships}'
P = '{http://schemas.openxmlformats.org/package/2006/relationships}'
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
if len(sys.argv) > 2:
    old = zipfile.ZipFile(sys.argv[2])
    stored = lambda i: (i.compress_type, i.CRC, i.compress_size)
    was = {i.filename: i for i in old.infolist()}
    kept = [i.filename for i in z.infolist() if i.filename in was
            and stored(i) == stored(was[i.filename]) and z.read(i) == old.read(i.filename)]
    order = [n for n in names if n in was] == old.namelist()
    print('kept', len(kept), 'of', len(was), 'parts as stored,', 'in order' if order else 'moved')
    for i in z.infolist():
        if i.filename not in was:
            print('new', i.filename, i.compress_type)
        elif i.filename not in kept:
            print('changed', i.filename, 'compression', i.compress_type, 'was',
                  was[i.filename].compress_type)
types = ET.fromstring(z.read('[Content_Types].xml'))
defaults = {t.get('Extension').lower() for t in types if t.tag.endswith('Default')}
overrides = {t.get('PartName').lower() for t in types if t.tag.endswith('Override')}
untyped = [n for n in names if n != '[Content_Types].xml' and '/' + n.lower() not in overrides
           and n.rsplit('.', 1)[-1].lower() not in defaults]
dangling = []
for n in names:
    if n.endswith('.rels'):
        base = posixpath.dirname(posixpath.dirname(n))
        for r in ET.fromstring(z.read(n)):
            t = r.get('Target')
            if r.get('TargetMode') != 'External':
                t = t[1:] if t.startswith('/') else posixpath.normpath(posixpath.join(base, t))
                if t not in names:
                    dangling.append(n + ' ' + t)
print('untyped', untyped, 'dangling', dangling)
wb = ET.fromstring(z.read('xl/workbook.xml'))
view = wb.find(M + 'bookViews/' + M + 'workbookView')
print('active', '0' if view is None else view.get('activeTab', '0'))
for d in wb.iter(M + 'definedName'):
    print('name', d.get('name'), d.get('localSheetId', ''), d.text)
rels = {r.get('Id'): r.get('Target') for r in ET.fromstring(z.read('xl/_rels/workbook.xml.rels'))}
sst = [''.join(t.text or '' for t in si.iter(M + 't'))
       for si in ET.fromstring(z.read('xl/sharedStrings.xml')).findall(M + 'si')] \
    if 'xl/sharedStrings.xml' in names else []
for s in wb.find(M + 'sheets'):
    target = rels[s.get(R + 'id')].lstrip('/')
    target = target if target.startswith('xl/') else 'xl/' + target
    print('sheet', s.get('name'), s.get('state', 'visible'))
    sheet = ET.fromstring(z.read(target))
    around = [e.tag.replace(M, '') for e in sheet if e.tag != M + 'sheetData']
    print(' ', ' '.join(around))
    for e in sheet.iter():
        tag, a = e.tag.replace(M, ''), e.attrib
        if tag in ('dimension', 'autoFilter', 'dataValidation', 'hyperlink', 'pane', 'col'):
            print(' ', tag, ' '.join(k.replace(R, 'r:') + '=' + v for k, v in sorted(a.items())))
    for row in sheet.iter(M + 'row'):
        cells = []
        for c in row.iter(M + 'c'):
            f, v, kind = c.find(M + 'f'), c.find(M + 'v'), c.get('t', 'n')
            value = None if v is None else v.text
            if kind == 's':
                value = repr(sst[int(value)])
            elif kind == 'inlineStr':
                value = repr(''.join(t.text or '' for t in c.iter(M + 't')))
            elif kind == 'n' and value is not None:
                value = repr(float(value))
            formula = '' if f is None else '=' + (f.text or '') + \
                ''.join(' ' + k + '=' + f.get(k) for k in ('t', 'ref', 'si') if f.get(k))
            style = 's=' + c.get('s') if c.get('s') else ''
            cells.append(' '.join(x for x in (c.get('r'), kind, style, formula, str(value)) if x))
        marks = ''.join(' ' + k + '=' + v for k, v in sorted(row.attrib.items()) if k != 'r')
        print('  row ' + row.get('r') + marks + ':', ', '.join(cells))
)";
#ifdef _WIN32
    (void)book;
    (void)before;
    return std::nullopt;
#else
    std::string command = "python3 '" + script.string() + "' '" + book.string() + "'";
    if (!before.empty())
        command += " '" + before.string() + "'";
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, got);
    const int status = ::pclose(pipe);
    if (status != 0 && out.find("not found") != std::string::npos)
        return std::nullopt;
    return out;
#endif
}

// Texts of the header titles as shown().
inline std::vector<std::string> quoted(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& text : texts)
        out.push_back("'" + text);
    return out;
}

}  // namespace reports_test
