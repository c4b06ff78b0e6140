#include <unzip.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <charconv>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/durable_file.h"
#include "common/system_error_text.h"
#include "reports/workbook.h"
#include "reports/workbook_package.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include <functional>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

std::runtime_error write_error(const std::filesystem::path& path, const std::string& reason) {
    return std::runtime_error(path.string() + ": " + reason);
}

// The shortest text that reads back as the same double: at most 17 significant digits, where
// the writer's own 16 may land on a neighbouring value.
std::string exact_number(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

// Cell reference ("B7") to the exact text of each number of the sheet, a formula's value too;
// empty for a formula saved without a value, whose stand-in value the writer puts is dropped.
std::map<std::string, std::optional<std::string>> exact_values(const WorkbookSheet& sheet) {
    std::map<std::string, std::optional<std::string>> values;
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
        for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
            const CellValue& cell = sheet.rows[r][c];
            std::optional<std::string> value;
            if (const auto* number = std::get_if<double>(&cell)) {
                value = exact_number(*number);
            } else if (const auto* formula = std::get_if<Formula>(&cell)) {
                if (const auto* result = std::get_if<double>(&formula->value))
                    value = exact_number(*result);
                else if (!std::holds_alternative<std::monostate>(formula->value))
                    continue;
            } else {
                continue;
            }
            char reference[LXW_MAX_CELL_NAME_LENGTH];
            lxw_rowcol_to_cell(reference, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c));
            values.emplace(reference, std::move(value));
        }
    }
    return values;
}

// The parts of a package in their order, read whole.
std::vector<std::pair<std::string, std::string>> read_parts(const std::filesystem::path& path) {
    unzFile zip = open_package_for_reading(path);
    if (zip == nullptr)
        throw write_error(path, "cannot read back the workbook");
    std::vector<std::pair<std::string, std::string>> parts;
    bool ok = true;
    for (int at = unzGoToFirstFile(zip); ok && at == UNZ_OK; at = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        std::optional<std::string> content;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) ==
            UNZ_OK)
            content = read_current_part(zip);
        ok = content.has_value();
        if (!ok)
            break;
        parts.emplace_back(name, std::move(*content));
    }
    unzClose(zip);
    if (!ok)
        throw write_error(path, "cannot read back the workbook");
    return parts;
}

void write_parts(const std::filesystem::path& path,
                 const std::vector<std::pair<std::string, std::string>>& parts) {
    zipFile zip = create_package(path);
    if (zip == nullptr)
        throw write_error(path, "cannot create the workbook");
    bool ok = true;
    for (const auto& [name, content] : parts) {
        zip_fileinfo info{};
        info.tmz_date.tm_mday = 1;
        info.tmz_date.tm_year = 1980;
        ok = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
             zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) ==
                 ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
        if (!ok)
            break;
    }
    if (zipClose(zip, nullptr) != ZIP_OK || !ok)
        throw write_error(path, "cannot write the workbook");
}

// Writes each number of the sheet part in its exact form, and no value where a formula had none.
std::string with_exact_numbers(const std::string& part,
                               const std::map<std::string, std::optional<std::string>>& values) {
    pugi::xml_document doc;
    if (!doc.load_buffer(
            part.data(), part.size(),
            pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single))
        throw std::runtime_error("cannot read back a sheet");
    for (pugi::xml_node row : doc.child("worksheet").child("sheetData").children("row")) {
        for (pugi::xml_node cell : row.children("c")) {
            const auto found = values.find(cell.attribute("r").value());
            pugi::xml_node v = cell.child("v");
            if (found == values.end() || !v)
                continue;
            if (found->second)
                v.text().set(found->second->c_str());
            else
                cell.remove_child(v);
        }
    }
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

// The formula with the value it had, so that a reader that does not compute shows the same.
lxw_error write_formula(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column,
                        const Formula& formula) {
    const char* text = formula.text.c_str();
    if (const auto* value = std::get_if<std::string>(&formula.value))
        return worksheet_write_formula_str(sheet, row, column, text, nullptr, value->c_str());
    if (const auto* value = std::get_if<double>(&formula.value))
        return worksheet_write_formula_num(sheet, row, column, text, nullptr, *value);
    if (const auto* value = std::get_if<bool>(&formula.value))
        return worksheet_write_formula_num(sheet, row, column, text, nullptr, *value ? 1 : 0);
    return worksheet_write_formula(sheet, row, column, text, nullptr);
}

#ifdef _WIN32
// The library opens its files by narrow name, which MinGW's C runtime reads in the ANSI code
// page. The text in that code page when it holds every character, else nothing.
std::optional<std::string> ansi_text(const std::wstring& wide) {
    if (wide.empty())
        return std::string();
    BOOL lossy = FALSE;
    const int size = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr,
                                           0, nullptr, &lossy);
    if (length == 0 || lossy)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, text.data(), length,
                        nullptr, &lossy);
    return text;
}

// An existing folder's name in the ANSI code page: as it is, or else its short (8.3) form,
// which the file system keeps in plain ASCII.
std::optional<std::string> ansi_folder(const std::filesystem::path& folder) {
    if (std::optional<std::string> text = ansi_text(folder.wstring()))
        return text;
    const DWORD needed = GetShortPathNameW(folder.c_str(), nullptr, 0);
    if (needed == 0)
        return std::nullopt;
    std::wstring short_name(needed, L'\0');
    const DWORD length = GetShortPathNameW(folder.c_str(), short_name.data(), needed);
    if (length == 0 || length >= needed)
        return std::nullopt;
    short_name.resize(length);
    return ansi_text(short_name);
}
#endif

// Where the library writes the workbook before it is renamed over `path`: the file itself
// and the name the library is handed for it.
struct SavingFile {
    std::filesystem::path path;
    std::string library_name;
    std::string temporary_folder;  // for the library's own scratch files; empty: its default
};

// Of this process alone, so that two programs never write into each other's scratch file.
SavingFile saving_file(const std::filesystem::path& path) {
    const std::string suffix = ".saving-" + std::to_string(static_cast<long>(getpid()));
    std::filesystem::path temporary = path;
    temporary += suffix;
#ifdef _WIN32
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    const std::optional<std::string> ansi = ansi_folder(folder);
    if (!ansi)
        throw write_error(path, "the folder's name cannot be handed to the workbook library");
    std::optional<std::string> name = ansi_text(temporary.filename().wstring());
    if (!name) {
        // A plain name of its own, different for every workbook of the folder.
        name = "~" + std::to_string(std::hash<std::wstring>{}(path.filename().wstring())) + suffix;
        temporary = folder / *name;
    }
    return {temporary, *ansi + "\\" + *name, *ansi};
#else
    return {temporary, temporary.string(), {}};
#endif
}

void write_cells(lxw_worksheet* sheet, const WorkbookSheet& source,
                 const std::filesystem::path& path) {
    for (std::size_t r = 0; r < source.rows.size(); ++r) {
        const WorkbookRow& row = source.rows[r];
        for (std::size_t c = 0; c < row.size(); ++c) {
            lxw_error result = LXW_NO_ERROR;
            const auto row_number = static_cast<lxw_row_t>(r);
            const auto column = static_cast<lxw_col_t>(c);
            if (const auto* text = std::get_if<std::string>(&row[c]))
                result = worksheet_write_string(sheet, row_number, column, text->c_str(), nullptr);
            else if (const auto* number = std::get_if<double>(&row[c]))
                result = worksheet_write_number(sheet, row_number, column, *number, nullptr);
            else if (const auto* flag = std::get_if<bool>(&row[c]))
                result = worksheet_write_boolean(sheet, row_number, column, *flag, nullptr);
            else if (const auto* formula = std::get_if<Formula>(&row[c]))
                result = write_formula(sheet, row_number, column, *formula);
            if (result != LXW_NO_ERROR)
                throw write_error(path, lxw_strerror(result));
        }
    }
}

}  // namespace

void write_workbook(const std::filesystem::path& path, const Workbook& workbook) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::exists(status) &&
        (status.permissions() & std::filesystem::perms::owner_write) ==
            std::filesystem::perms::none)
        throw file_error(path, std::make_error_code(std::errc::permission_denied));

    // Scratch files of this process beside the target; the target itself is replaced only by
    // the finished content.
    const SavingFile saving = saving_file(path);
    const std::filesystem::path& temporary = saving.path;
    std::filesystem::path repacked = temporary;
    repacked += "-exact";
    struct Scratch {
        std::filesystem::path a, b;
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove(a, ignored);
            std::filesystem::remove(b, ignored);
        }
    } scratch{temporary, repacked};

    lxw_workbook_options options{};
    if (!saving.temporary_folder.empty())
        options.tmpdir = const_cast<char*>(saving.temporary_folder.c_str());
    lxw_workbook* book = workbook_new_opt(saving.library_name.c_str(), &options);
    if (book == nullptr)
        throw write_error(temporary, "cannot create the workbook");
    try {
        for (std::size_t i = 0; i < workbook.sheets.size(); ++i) {
            const WorkbookSheet& source = workbook.sheets[i];
            lxw_worksheet* sheet = workbook_add_worksheet(book, source.name.c_str());
            if (sheet == nullptr)
                throw write_error(path, "invalid sheet name: " + source.name);
            write_cells(sheet, source, path);
            if (i == workbook.active)
                worksheet_activate(sheet);
        }
    } catch (...) {
        workbook_close(book);
        throw;
    }
    const lxw_error closed = workbook_close(book);
    if (closed != LXW_NO_ERROR)
        throw write_error(path, lxw_strerror(closed));

    // The writer keeps 16 significant digits; a number must read back as it was written.
    std::vector<std::pair<std::string, std::string>> parts = read_parts(temporary);
    for (std::size_t i = 0; i < workbook.sheets.size(); ++i) {
        const std::string name = "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml";
        for (auto& [part_name, content] : parts) {
            if (part_name == name)
                content = with_exact_numbers(content, exact_values(workbook.sheets[i]));
        }
    }
    write_parts(repacked, parts);

    write_file_durably(path, read_whole_file(repacked));
}
