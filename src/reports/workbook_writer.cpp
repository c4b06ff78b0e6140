#include <xlsxwriter.h>

#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <functional>
#include <optional>
#endif

#include "reports/workbook.h"

namespace {

std::runtime_error write_error(const std::filesystem::path& path, const std::string& reason) {
    return std::runtime_error(path.string() + ": " + reason);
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

SavingFile saving_file(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary += ".saving";
#ifdef _WIN32
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    const std::optional<std::string> ansi = ansi_folder(folder);
    if (!ansi)
        throw write_error(path, "the folder's name cannot be handed to the workbook library");
    std::optional<std::string> name = ansi_text(temporary.filename().wstring());
    if (!name) {
        // A plain name of its own, different for every workbook of the folder.
        name =
            "~" + std::to_string(std::hash<std::wstring>{}(path.filename().wstring())) + ".saving";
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
        throw write_error(path, std::make_error_code(std::errc::permission_denied).message());

    const SavingFile saving = saving_file(path);
    const std::filesystem::path& temporary = saving.path;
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
        std::filesystem::remove(temporary, ec);
        throw;
    }
    const lxw_error closed = workbook_close(book);
    if (closed != LXW_NO_ERROR) {
        std::filesystem::remove(temporary, ec);
        throw write_error(path, lxw_strerror(closed));
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw write_error(path, ec.message());
    }
}
