#include <xlsxwriter.h>

#include <system_error>

#include "reports/workbook.h"

namespace {

std::runtime_error write_error(const std::filesystem::path& path, const std::string& reason) {
    return std::runtime_error(path.string() + ": " + reason);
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

    std::filesystem::path temporary = path;
    temporary += ".saving";
    lxw_workbook* book = workbook_new(temporary.string().c_str());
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
