#pragma once

// The cells of an .xlsx workbook held in memory: what the reports need to decide where a row
// goes. Cells keep their kind (text stays text, a number a number, a boolean a boolean, a
// formula a formula with its last value); styles, column widths and pictures are no part of
// it. Rows are added to an existing file by editing its package in place (WorkbookEdit),
// which keeps all of those.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// The last value a spreadsheet program computed for a formula; empty when it saved none.
using FormulaValue = std::variant<std::monostate, std::string, double, bool>;

struct Formula {
    std::string text;  // as the file holds it, without the leading "="
    FormulaValue value;
    bool operator==(const Formula&) const = default;
};

// An empty cell, a text, a number, a boolean or a formula.
using CellValue = std::variant<std::monostate, std::string, double, bool, Formula>;
using WorkbookRow = std::vector<CellValue>;

struct WorkbookSheet {
    std::string name;
    std::vector<WorkbookRow> rows;  // row 1 first; a row may be empty, trailing ones are not kept

    // Cell A1, empty when the sheet has none.
    CellValue a1() const;
    // Writes `row` directly below the last row in use (into row 1 of an empty sheet).
    void append_row(WorkbookRow row);
};

struct Workbook {
    std::vector<WorkbookSheet> sheets;  // in the workbook's order
    std::size_t active = 0;             // index of the active sheet

    WorkbookSheet& active_sheet();
    const WorkbookSheet& active_sheet() const;
    // The sheet of that name, or null.
    WorkbookSheet* find_sheet(const std::string& name);
    const WorkbookSheet* find_sheet(const std::string& name) const;
    // A new empty sheet after the existing ones.
    WorkbookSheet& add_sheet(const std::string& name);
};

// A workbook that could not be read. `damaged` tells a file whose content is no readable
// workbook (kept aside and replaced by the reports) from one that could not be opened at all
// (locked, no permission), which must be left as it is.
class WorkbookError : public std::runtime_error {
  public:
    WorkbookError(const std::string& message, bool damaged)
        : std::runtime_error(message), damaged(damaged) {}
    bool damaged;
};

// Reads the whole workbook. Throws WorkbookError.
Workbook read_workbook(const std::filesystem::path& path);

// Writes the whole workbook (a new file: cells and sheets only) to a temporary file beside
// `path` and renames it over `path`, so a failed save leaves the old file as it was. A file without
// write permission is refused, as the desktop's spreadsheet programs and Windows treat a read-only
// file. Throws std::runtime_error with the reason.
void write_workbook(const std::filesystem::path& path, const Workbook& workbook);

// The first sheet read as a table whose first row is the header.
struct WorkbookTable {
    std::vector<std::string> header;  // the first row's cells as text
    std::vector<WorkbookRow> rows;    // the later rows, each as long as the header
};
WorkbookTable read_first_sheet_table(const std::filesystem::path& path);

// A row of text cells, such as a header.
WorkbookRow text_row(const std::vector<std::string>& texts);

// Whether a row holds no value at all.
bool row_is_empty(const WorkbookRow& row);

// A formula's last value as a cell of its own.
CellValue cell_of(FormulaValue value);

// What a cell shows: a formula's last value, any other cell as it is.
CellValue shown_value(const CellValue& cell);

// A cell as text: the text itself, a number in its shortest form, "TRUE" or "FALSE", a
// formula's last value, empty for an empty cell.
std::string cell_text(const CellValue& cell);
