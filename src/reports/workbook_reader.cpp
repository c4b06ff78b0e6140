// Reading an .xlsx package: the workbook part names the sheets and the active one, its
// relationships point at the sheet parts, and the cells refer to the shared strings by index.

#include <unzip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <system_error>

#include "common/system_error_text.h"
#include "reports/workbook.h"
#include "reports/workbook_package.h"

namespace {

[[noreturn]] void damaged(const std::string& message) {
    throw WorkbookError(message, true);
}

// Element names may carry a namespace prefix ("x:row"); the local name is what counts.
bool is(const pugi::xml_node& node, std::string_view local) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    if (colon != std::string_view::npos)
        name.remove_prefix(colon + 1);
    return name == local;
}

// Gives the first match or a null node, which can be searched in turn and has no children; callers
// can therefore chain lookups and test only the last result.
pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_node c : node.children()) {
        if (is(c, local))
            return c;
    }
    return {};
}

// An attribute by local name ("r:id" and "id" in the relationship namespace alike).
pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_attribute a : node.attributes()) {
        std::string_view name = a.name();
        const auto colon = name.find(':');
        if (colon != std::string_view::npos) {
            // A declaration such as xmlns:r has the local name "r" and would otherwise be taken
            // for the reference attribute r of a row or cell.
            if (name.substr(0, colon) == "xmlns")
                continue;
            name.remove_prefix(colon + 1);
        }
        if (name == local)
            return a;
    }
    return {};
}

// Owns the zip handle and closes it once, hence no copies. An absent part and a damaged one are
// kept apart: part() returns nothing for the first and throws for the second.
class Package {
  public:
    explicit Package(const std::filesystem::path& path) {
        zip_ = open_package_for_reading(path);
        if (zip_ == nullptr)
            damaged("File is not a zip file");
    }
    ~Package() { unzClose(zip_); }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    std::optional<std::string> part(const std::string& name) {
        if (unzLocateFile(zip_, name.c_str(), 1) != UNZ_OK)
            return std::nullopt;
        std::optional<std::string> content = read_current_part(zip_);
        if (!content)
            damaged("damaged part " + name);
        return content;
    }

    // An optional part that is absent gives an empty document, in which lookups find nothing;
    // read_workbook counts on this for a workbook without shared strings. The parser copies the
    // buffer, so content may go away on return.
    pugi::xml_document xml(const std::string& name, bool required) {
        pugi::xml_document doc;
        const std::optional<std::string> content = part(name);
        if (!content) {
            if (required)
                damaged("missing part " + name);
            return doc;
        }
        // A text of blanks is a value a person typed: kept, not dropped as layout.
        const pugi::xml_parse_result parsed = doc.load_buffer(
            content->data(), content->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
        if (!parsed)
            damaged("damaged part " + name + ": " + parsed.description());
        return doc;
    }

  private:
    unzFile zip_ = nullptr;
};

// The text of a shared string item or an inline string: plain, or the runs of rich text.
std::string string_item(const pugi::xml_node& item) {
    // A direct t wins. Otherwise the r children are joined in order: runs holding "Net " and
    // "sales" give "Net sales", and text under other elements is left out.
    if (const pugi::xml_node t = child(item, "t"))
        return t.text().get();
    std::string text;
    for (pugi::xml_node run : item.children()) {
        if (is(run, "r"))
            text += child(run, "t").text().get();
    }
    return text;
}

// "BC12" -> column 54 (0-based 54), row 11 (0-based).
bool parse_reference(std::string_view ref, std::size_t& row, std::size_t& column) {
    // Letters count in base 26 with digits from 1 to 26, so that A and AA differ: B is 2 and C is
    // 3, so BC is 2 * 26 + 3 = 55, handed out as 54. Lower case and "$" are refused, and row and
    // column are set only on success.
    std::size_t i = 0;
    std::size_t col = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z')
        col = col * 26 + static_cast<std::size_t>(ref[i++] - 'A' + 1);
    if (col == 0 || i == ref.size())
        return false;
    std::size_t r = 0;
    const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    if (ec != std::errc() || end != ref.data() + ref.size() || r == 0)
        return false;
    row = r - 1;
    column = col - 1;
    return true;
}

double parse_number(std::string_view text) {
    double value = 0;
    // from_chars ignores the locale, and the whole text must be used up: "1.5" is read, while
    // "1,5" stops at the comma and counts as damage.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        damaged("cell value is no number: " + std::string(text));
    return value;
}

// A plain value of the cell's type `type` written as `text`.
FormulaValue plain_value(const std::string& type, const std::string& text,
                         const std::vector<std::string>& shared) {
    if (type == "s") {
        std::size_t index = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
        if (ec != std::errc() || end != text.data() + text.size() || index >= shared.size())
            damaged("shared string index out of range: " + text);
        return shared[index];
    }
    // Stands before the test for empty text, so that an empty string result stays a text instead
    // of becoming no value. Error codes such as #DIV/0! are kept as their text.
    if (type == "str" || type == "e" || type == "d")
        return text;
    if (text.empty())
        return {};
    if (type == "b")
        return parse_number(text) != 0;
    return parse_number(text);  // "n" and absent
}

CellValue as_cell(FormulaValue value) {
    return std::visit([](auto&& v) { return CellValue(std::move(v)); }, std::move(value));
}

std::string column_letters(std::size_t column) {
    std::string letters;
    // The reverse of parse_reference, last letter first: column 54 gives n = 55, where 54 % 26 = 2
    // is C; then n = 54 / 26 = 2 gives B, and n = 0 ends it with BC.
    for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    return letters;
}

// Bytes from 0x80 up belong to UTF-8 characters and count as part of a name, so that the end of a
// non-ASCII name is not read as a cell reference.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The formula of a shared formula's master moved by `rows` and `columns`, as a spreadsheet
// program fills it down or across: the relative parts of its cell references move, the parts
// behind a "$" and everything inside quotes stay.
std::string shifted_formula(const std::string& text, long long rows, long long columns) {
    // Walks the text once, copying all but the references. Moved by 1 row and 0 columns,
    // A1+$B$2*SUM(C3:C5) becomes A2+$B$2*SUM(C4:C6).
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // A doubled quote inside a quoted text ends one piece and starts the next at once, so
            // both are copied unchanged. Without a closing quote the rest of the formula is
            // copied.
            const std::size_t end = text.find(c, i + 1);
            const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
            out.append(text, i, stop - i);
            i = stop;
            continue;
        }
        // No reference can begin in the middle of a word: the A1 in Rate_A1 stays.
        if (i > 0 && is_name_char(text[i - 1])) {
            out += c;
            ++i;
            continue;
        }
        // [$]LETTERS[$]DIGITS, not followed by a name character or "(".
        std::size_t j = i;
        const bool column_fixed = text[j] == '$';
        if (column_fixed)
            ++j;
        const std::size_t letters_from = j;
        while (j < text.size() && j - letters_from < 3 &&
               std::isupper(static_cast<unsigned char>(text[j])))
            ++j;
        const std::size_t letters_to = j;
        const bool row_fixed = j < text.size() && text[j] == '$';
        if (row_fixed)
            ++j;
        const std::size_t digits_from = j;
        // The limit keeps the number within what std::stoll can hold. A longer run leaves a digit
        // at j, which is a name character, so the text is not taken for a reference.
        while (j < text.size() && j - digits_from < 8 &&
               std::isdigit(static_cast<unsigned char>(text[j])))
            ++j;
        // LOG10( looks like column LOG, row 10, until the bracket after it shows a function.
        const bool reference = letters_to > letters_from && j > digits_from &&
                               (j == text.size() || (!is_name_char(text[j]) && text[j] != '('));
        if (!reference) {
            out += c;
            ++i;
            continue;
        }
        long long column = 0;
        for (std::size_t k = letters_from; k < letters_to; ++k)
            column = column * 26 + (text[k] - 'A' + 1);
        const long long row = std::stoll(text.substr(digits_from, j - digits_from));
        const long long new_column = column_fixed ? column : column + columns;
        const long long new_row = row_fixed ? row : row + rows;
        // A reference pushed off the top or left edge has no cell left: A1 moved by -1 rows would
        // be row 0.
        if (new_column < 1 || new_row < 1) {
            out += "#REF!";
        } else {
            out += column_fixed ? "$" : "";
            out += column_letters(static_cast<std::size_t>(new_column - 1));
            out += row_fixed ? "$" : "";
            out += std::to_string(new_row);
        }
        i = j;
    }
    return out;
}

// The master cell and formula of each shared formula of a sheet, by its index.
struct SharedFormula {
    std::size_t row = 0, column = 0;
    std::string text;
};
using SharedFormulas = std::map<std::string, SharedFormula>;

CellValue cell_value(const pugi::xml_node& cell, const std::vector<std::string>& shared,
                     std::size_t row, std::size_t column, SharedFormulas& formulas) {
    const std::string type = attribute(cell, "t").value();
    const pugi::xml_node v = child(cell, "v");
    if (type == "inlineStr")
        return string_item(child(cell, "is"));
    FormulaValue value;
    if (v)
        value = plain_value(type, v.text().get(), shared);
    // A formula stays a formula, also without a saved value: read as empty, its row would be
    // taken for unused and written over.
    const pugi::xml_node f = child(cell, "f");
    if (!f)
        return as_cell(std::move(value));
    std::string text = f.text().get();
    if (std::string_view(attribute(f, "t").value()) == "shared") {
        // The master holds the text; the other cells of the formula only name it.
        const std::string index = attribute(f, "si").value();
        if (!text.empty()) {
            formulas[index] = SharedFormula{row, column, text};
        } else if (const auto master = formulas.find(index); master != formulas.end()) {
            // The shift is the distance from the master: with A2*B2 in row 2, the cell in row 5 is
            // 3 rows away and gets A5*B5. The master must have been read before; without it the
            // text stays empty and the cell keeps only its saved value.
            text = shifted_formula(
                master->second.text,
                static_cast<long long>(row) - static_cast<long long>(master->second.row),
                static_cast<long long>(column) - static_cast<long long>(master->second.column));
        }
    }
    if (text.empty())
        return as_cell(std::move(value));
    return Formula{std::move(text), std::move(value)};
}

WorkbookSheet read_sheet(Package& package, const std::string& part_name, std::string name,
                         const std::vector<std::string>& shared) {
    WorkbookSheet sheet{std::move(name), {}};
    const pugi::xml_document doc = package.xml(part_name, true);
    const pugi::xml_node data = child(child(doc, "worksheet"), "sheetData");
    // Rows and cells may leave out their position; each then follows the one before it.
    std::size_t next_row = 0;
    SharedFormulas formulas;
    for (pugi::xml_node row : data.children()) {
        if (!is(row, "row"))
            continue;
        std::size_t row_index = next_row;
        if (const pugi::xml_attribute r = attribute(row, "r")) {
            const unsigned long long number = r.as_ullong();
            if (number == 0 || number > 1048576)
                damaged("bad row number");
            row_index = static_cast<std::size_t>(number - 1);
        }
        next_row = row_index + 1;
        std::size_t next_column = 0;
        for (pugi::xml_node cell : row.children()) {
            if (!is(cell, "c"))
                continue;
            std::size_t column = next_column;
            if (const pugi::xml_attribute ref = attribute(cell, "r")) {
                std::size_t ref_row = 0;
                // The row in the reference is parsed but not used; the row element decides. XFD is
                // 24 * 676 + 6 * 26 + 4 = 16384, so index 16383, the last column accepted.
                if (!parse_reference(ref.value(), ref_row, column) || column >= 16384)
                    damaged(std::string("bad cell reference ") + ref.value());
            }
            next_column = column + 1;
            CellValue value = cell_value(cell, shared, row_index, column, formulas);
            // Cells without content, such as those with only a format, must not enlarge the sheet:
            // rows and columns grow only when there is something to store, so the last row and the
            // last cell of a filled row hold a value or a formula.
            if (std::holds_alternative<std::monostate>(value))
                continue;
            if (sheet.rows.size() <= row_index)
                sheet.rows.resize(row_index + 1);
            WorkbookRow& cells = sheet.rows[row_index];
            if (cells.size() <= column)
                cells.resize(column + 1);
            cells[column] = std::move(value);
        }
    }
    return sheet;
}

// "worksheets/sheet1.xml" relative to xl/, or an absolute "/xl/worksheets/sheet1.xml".
std::string resolve_target(const std::string& target) {
    // Entries are looked up without a leading slash, so an absolute target loses it, and a
    // relative one is placed in xl/, the folder of the workbook part.
    if (!target.empty() && target.front() == '/')
        return target.substr(1);
    return "xl/" + target;
}

}  // namespace

Workbook read_workbook(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw WorkbookError(
            file_error(path, std::make_error_code(std::errc::is_a_directory)).what(), false);
    {
        // Probing first separates a file that cannot be opened (not damaged) from one that opens
        // but is no package (damaged); the zip handle would be null for both. The inner block
        // closes the probe before the package is opened.
        std::ifstream probe(path, std::ios::binary);
        if (!probe) {
            const std::error_code code(errno, std::generic_category());
            throw WorkbookError(file_error(path, code).what(), false);
        }
    }
    Package package(path);
    const pugi::xml_document book = package.xml("xl/workbook.xml", true);
    const pugi::xml_document rels = package.xml("xl/_rels/workbook.xml.rels", true);
    const pugi::xml_document strings = package.xml("xl/sharedStrings.xml", false);

    std::map<std::string, std::string> targets;
    for (pugi::xml_node rel : child(rels, "Relationships").children()) {
        if (is(rel, "Relationship"))
            targets[attribute(rel, "Id").value()] = attribute(rel, "Target").value();
    }
    // Cells name these by position, so each si is kept, also an empty one; skipping it would shift
    // the indexes after it.
    std::vector<std::string> shared;
    for (pugi::xml_node item : child(strings, "sst").children()) {
        if (is(item, "si"))
            shared.push_back(string_item(item));
    }

    Workbook workbook;
    const pugi::xml_node root = child(book, "workbook");
    for (pugi::xml_node sheet : child(root, "sheets").children()) {
        if (!is(sheet, "sheet"))
            continue;
        const auto target = targets.find(attribute(sheet, "id").value());
        if (target == targets.end())
            damaged(std::string("sheet without part: ") + attribute(sheet, "name").value());
        workbook.sheets.push_back(read_sheet(package, resolve_target(target->second),
                                             attribute(sheet, "name").value(), shared));
    }
    if (workbook.sheets.empty())
        damaged("workbook has no sheet");
    const pugi::xml_node view = child(child(root, "bookViews"), "workbookView");
    const std::size_t active = attribute(view, "activeTab").as_uint(0);
    // With 3 sheets an activeTab of 5 falls back to sheet 0, as does a missing view, so active is
    // a valid index into sheets.
    workbook.active = active < workbook.sheets.size() ? active : 0;
    return workbook;
}

WorkbookTable read_first_sheet_table(const std::filesystem::path& path) {
    Workbook workbook = read_workbook(path);
    WorkbookSheet& first = workbook.sheets.front();
    WorkbookTable table;
    if (first.rows.empty())
        return table;
    for (const CellValue& cell : first.rows.front())
        table.header.push_back(cell_text(cell));
    // The sheet's last row always holds a value: the reader keeps no empty rows at the end.
    for (std::size_t i = 1; i < first.rows.size(); ++i) {
        WorkbookRow& row = first.rows[i];
        // Short rows are filled with empty cells up to the header's width, and longer ones are not
        // cut: under 4 headings a row of 2 becomes 4 and a row of 6 stays 6.
        row.resize(std::max(row.size(), table.header.size()));
        table.rows.push_back(std::move(row));
    }
    return table;
}
