#include "reports/workbook.h"

#include <algorithm>
#include <utility>

#include "common/number_format.h"

CellValue WorkbookSheet::a1() const {
    if (rows.empty() || rows.front().empty())
        return {};
    return rows.front().front();
}

void WorkbookSheet::append_row(WorkbookRow row) {
    // Rows that only hold empty cells are not in use: the new row goes right below the last
    // row that holds a value.
    while (!rows.empty() && row_is_empty(rows.back()))
        rows.pop_back();
    // With three rows in use and two empty ones below, both empty ones go and the new row becomes
    // row 4.
    rows.push_back(std::move(row));
}

WorkbookSheet& Workbook::active_sheet() {
    return const_cast<WorkbookSheet&>(std::as_const(*this).active_sheet());
}

const WorkbookSheet& Workbook::active_sheet() const {
    if (sheets.empty())
        throw std::runtime_error("workbook has no sheet");
    return sheets.at(active < sheets.size() ? active : 0);
}

WorkbookSheet* Workbook::find_sheet(const std::string& name) {
    return const_cast<WorkbookSheet*>(std::as_const(*this).find_sheet(name));
}

const WorkbookSheet* Workbook::find_sheet(const std::string& name) const {
    for (const WorkbookSheet& sheet : sheets) {
        if (sheet.name == name)
            return &sheet;
    }
    return nullptr;
}

WorkbookSheet& Workbook::add_sheet(const std::string& name) {
    sheets.push_back(WorkbookSheet{name, {}});
    return sheets.back();
}

WorkbookRow text_row(const std::vector<std::string>& texts) {
    return WorkbookRow(texts.begin(), texts.end());
}

// A row without cells counts as empty; a cell holding an empty text does not, since it is no
// monostate.
bool row_is_empty(const WorkbookRow& row) {
    return std::all_of(row.begin(), row.end(), [](const CellValue& cell) {
        return std::holds_alternative<std::monostate>(cell);
    });
}

CellValue cell_of(FormulaValue value) {
    return std::visit([](auto&& v) { return CellValue(std::move(v)); }, std::move(value));
}

CellValue shown_value(const CellValue& cell) {
    if (const auto* formula = std::get_if<Formula>(&cell))
        return cell_of(formula->value);
    return cell;
}

std::string cell_text(const CellValue& stored) {
    const CellValue cell = shown_value(stored);
    if (const auto* text = std::get_if<std::string>(&cell))
        return *text;
    if (const auto* number = std::get_if<double>(&cell))
        return format_shortest(*number);
    if (const auto* flag = std::get_if<bool>(&cell))
        return *flag ? "TRUE" : "FALSE";
    return {};
}
