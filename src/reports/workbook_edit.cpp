#include "reports/workbook_edit.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/durable_file.h"
#include "reports/package_xml.h"

namespace {

constexpr const char* kWorkbookPart = "xl/workbook.xml";
constexpr const char* kWorkbookRelsPart = "xl/_rels/workbook.xml.rels";
constexpr const char* kContentTypesPart = "[Content_Types].xml";
constexpr const char* kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Everything a part holds comes back out as it was read, comments, instructions, blanks and
// line ends included; only what the edit adds is new.
constexpr unsigned kEditParse = (pugi::parse_full | pugi::parse_ws_pcdata) & ~pugi::parse_eol;

pugi::xml_document parsed(const std::string& name, const std::string& content) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result =
        doc.load_buffer(content.data(), content.size(), kEditParse);
    if (!result)
        throw std::runtime_error("cannot edit part " + name + ": " + result.description());
    // The part is written back in UTF-8, whatever the file had.
    if (pugi::xml_attribute encoding = doc.first_child().attribute("encoding");
        doc.first_child().type() == pugi::node_declaration && encoding)
        encoding.set_value("UTF-8");
    return doc;
}

std::string serialized(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

bool same_name(std::string a, std::string b) {
    const auto lower = [](std::string& text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    lower(a);
    lower(b);
    return a == b;
}

// The row number (from 1) of every row and the reference of every cell, written where a writer
// left them out (a reader then counts on from the one before), so that rows put in between
// leave every other row and cell where it was.
void number_rows_and_cells(pugi::xml_node data) {
    unsigned long long next_row = 1;
    for (pugi::xml_node row : data.children()) {
        if (!has_local_name(row, "row"))
            continue;
        pugi::xml_attribute r = attribute_named(row, "r");
        if (!r)
            row.prepend_attribute("r").set_value(next_row);
        const unsigned long long number = attribute_named(row, "r").as_ullong();
        next_row = number + 1;
        std::size_t next_column = 0;
        for (pugi::xml_node cell : row.children()) {
            if (!has_local_name(cell, "c"))
                continue;
            std::size_t at_row = 0;
            std::size_t column = next_column;
            if (const pugi::xml_attribute ref = attribute_named(cell, "r"))
                parse_reference(ref.value(), at_row, column);
            else
                cell.prepend_attribute("r").set_value(
                    cell_reference(static_cast<std::size_t>(number - 1), column).c_str());
            next_column = column + 1;
        }
    }
}

std::size_t column_of(const pugi::xml_node& cell) {
    std::size_t row = 0;
    std::size_t column = 0;
    parse_reference(attribute_named(cell, "r").value(), row, column);
    return column;
}

// The child element `local` that `place` puts at `at`, or a new one inserted in that order,
// with its `r` from `reference`; `found` tells which.
template <class Place>
pugi::xml_node child_placed(pugi::xml_node parent, const char* local, const std::string& prefix,
                            std::size_t at, Place place, const std::string& reference,
                            bool& found) {
    pugi::xml_node before;
    for (pugi::xml_node child : parent.children()) {
        if (!has_local_name(child, local))
            continue;
        const std::size_t its = place(child);
        found = its == at;
        if (found)
            return child;
        if (its > at) {
            before = child;
            break;
        }
    }
    const std::string name = prefix + local;
    pugi::xml_node child = before ? parent.insert_child_before(name.c_str(), before)
                                  : parent.append_child(name.c_str());
    child.append_attribute("r").set_value(reference.c_str());
    return child;
}

// The row of that number (from 1), inserted in order when the sheet has none.
pugi::xml_node row_numbered(pugi::xml_node data, std::size_t number, const std::string& prefix) {
    bool found = false;
    return child_placed(
        data, "row", prefix, number,
        [](const pugi::xml_node& row) {
            return static_cast<std::size_t>(attribute_named(row, "r").as_ullong());
        },
        std::to_string(number), found);
}

// The row's cell in that column, inserted in order. A cell there holds no value (the reader
// would have counted its row as in use): it is kept for its style.
pugi::xml_node cell_in_column(pugi::xml_node row, std::size_t row_index, std::size_t column,
                              const std::string& prefix) {
    bool found = false;
    pugi::xml_node cell =
        child_placed(row, "c", prefix, column, column_of, cell_reference(row_index, column), found);
    if (found) {
        while (cell.first_child())
            cell.remove_child(cell.first_child());
        for (const char* stale : {"t", "cm", "vm"})
            cell.remove_attribute(stale);
    }
    return cell;
}

// Whether the cell gets written: an empty cell or an empty text is left out, as the library
// writes a new workbook.
bool holds_value(const CellValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    return !std::holds_alternative<std::monostate>(value) && !(text != nullptr && text->empty());
}

// The value, as an inline string for a text, so that the shared strings of every other sheet
// stay as they are.
void put_value(pugi::xml_node cell, const CellValue& value, const std::string& prefix) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        cell.append_attribute("t").set_value("inlineStr");
        pugi::xml_node t =
            cell.append_child((prefix + "is").c_str()).append_child((prefix + "t").c_str());
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        if (blank(text->front()) || blank(text->back()))
            t.append_attribute("xml:space").set_value("preserve");
        t.text().set(text->c_str());
    } else if (const auto* number = std::get_if<double>(&value)) {
        cell.append_child((prefix + "v").c_str()).text().set(number_text(*number).c_str());
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        cell.append_attribute("t").set_value("b");
        cell.append_child((prefix + "v").c_str()).text().set(*flag ? "1" : "0");
    } else {
        throw std::invalid_argument("a formula cannot be appended");
    }
}

// The last of the children named in `locals` (in the order the sheet's schema gives them)
// that the sheet has.
pugi::xml_node last_present(const pugi::xml_node& sheet,
                            std::initializer_list<const char*> locals) {
    pugi::xml_node last;
    for (const char* local : locals) {
        if (pugi::xml_node node = child_named(sheet, local))
            last = node;
    }
    return last;
}

// The dimension widened to every cell of the sheet, added where the sheet has none.
void widen_dimension(pugi::xml_node sheet, const pugi::xml_node& data, const std::string& prefix) {
    std::size_t top = SIZE_MAX, left = SIZE_MAX, bottom = 0, right = 0;
    const auto cover = [&](std::size_t row, std::size_t column) {
        top = std::min(top, row);
        left = std::min(left, column);
        bottom = std::max(bottom, row);
        right = std::max(right, column);
    };
    pugi::xml_node dimension = child_named(sheet, "dimension");
    if (dimension) {
        const std::string ref = attribute_named(dimension, "ref").value();
        const std::size_t colon = ref.find(':');
        for (const std::string& corner :
             {ref.substr(0, colon),
              colon == std::string::npos ? std::string() : ref.substr(colon + 1)}) {
            std::size_t row = 0, column = 0;
            if (parse_reference(corner, row, column))
                cover(row, column);
        }
    }
    for (pugi::xml_node row : data.children()) {
        if (!has_local_name(row, "row"))
            continue;
        for (pugi::xml_node cell : row.children()) {
            std::size_t at_row = 0, column = 0;
            if (has_local_name(cell, "c") &&
                parse_reference(attribute_named(cell, "r").value(), at_row, column))
                cover(at_row, column);
        }
    }
    if (top == SIZE_MAX)
        return;
    if (!dimension) {
        const std::string name = prefix + "dimension";
        const pugi::xml_node sheet_pr = child_named(sheet, "sheetPr");
        dimension = sheet_pr ? sheet.insert_child_after(name.c_str(), sheet_pr)
                             : sheet.prepend_child(name.c_str());
    }
    std::string ref = cell_reference(top, left);
    if (bottom != top || right != left)
        ref += ":" + cell_reference(bottom, right);
    pugi::xml_attribute attribute = attribute_named(dimension, "ref");
    (attribute ? attribute : dimension.append_attribute("ref")).set_value(ref.c_str());
}

// The sheet part with `rows` (from row index `first`, from 0) added and its dimension widened.
std::string with_rows(const std::string& part, const std::string& content,
                      const std::vector<WorkbookRow>& rows, std::size_t first) {
    pugi::xml_document doc = parsed(part, content);
    pugi::xml_node sheet = child_named(doc, "worksheet");
    if (!sheet)
        throw std::runtime_error("part " + part + " is no worksheet");
    // New elements take the prefix the writer gave the sheet's own ("x:row").
    const std::string prefix = name_prefix(sheet);
    pugi::xml_node data = child_named(sheet, "sheetData");
    if (!data) {
        const std::string name = prefix + "sheetData";
        const pugi::xml_node after =
            last_present(sheet, {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"});
        data = after ? sheet.insert_child_after(name.c_str(), after)
                     : sheet.prepend_child(name.c_str());
    }
    number_rows_and_cells(data);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WorkbookRow& cells = rows[i];
        if (std::none_of(cells.begin(), cells.end(), holds_value))
            continue;
        const std::size_t row_index = first + i;
        pugi::xml_node row = row_numbered(data, row_index + 1, prefix);
        // The span a writer noted for the row would no longer hold; it is only a hint.
        row.remove_attribute("spans");
        for (std::size_t column = 0; column < cells.size(); ++column) {
            if (holds_value(cells[column]))
                put_value(cell_in_column(row, row_index, column, prefix), cells[column], prefix);
        }
    }
    widen_dimension(sheet, data, prefix);
    return serialized(doc);
}

// The namespace of the document's root element.
std::string root_namespace(const pugi::xml_node& root) {
    const std::string prefix = name_prefix(root);
    const std::string declaration =
        prefix.empty() ? "xmlns" : "xmlns:" + prefix.substr(0, prefix.size() - 1);
    const char* uri = root.attribute(declaration.c_str()).value();
    return *uri != '\0' ? uri : kMainNamespace;
}

// The parts a save writes instead of the stored ones, over the package's own.
class ChangedParts {
  public:
    explicit ChangedParts(const std::map<std::string, std::string>& originals)
        : originals_(originals) {}

    const std::string& content(const std::string& name) const {
        if (const auto found = changed_.find(name); found != changed_.end())
            return found->second;
        if (const auto found = originals_.find(name); found != originals_.end())
            return found->second;
        throw std::runtime_error("missing part " + name);
    }
    void set(const std::string& name, std::string content) { changed_[name] = std::move(content); }
    std::optional<std::string> take(const std::string& name) {
        const auto found = changed_.find(name);
        if (found == changed_.end())
            return std::nullopt;
        return std::move(found->second);
    }
    bool empty() const { return changed_.empty(); }

  private:
    const std::map<std::string, std::string>& originals_;
    std::map<std::string, std::string> changed_;
};

// Registers a new worksheet part under `name` after the workbook's sheets: its entry in the
// workbook part, a relationship to it and its content type, each written as the package's
// own entries of that kind are.
void register_sheet(ChangedParts& parts, const std::string& name, const std::string& part) {
    pugi::xml_document rels = parsed(kWorkbookRelsPart, parts.content(kWorkbookRelsPart));
    pugi::xml_node relationships = child_named(rels, "Relationships");
    std::string type = kWorksheetType;
    std::vector<std::string> ids;
    pugi::xml_node model;
    for (pugi::xml_node rel : relationships.children()) {
        if (!has_local_name(rel, "Relationship"))
            continue;
        model = rel;
        ids.push_back(attribute_named(rel, "Id").value());
        // The type as this package spells it (a strict one has a namespace of its own).
        const std::string_view its_type = attribute_named(rel, "Type").value();
        if (its_type.size() > 10 && its_type.substr(its_type.size() - 10) == "/worksheet")
            type = its_type;
    }
    std::string id;
    for (std::size_t n = ids.size() + 1; id.empty(); ++n) {
        if (std::find(ids.begin(), ids.end(), "rId" + std::to_string(n)) == ids.end())
            id = "rId" + std::to_string(n);
    }
    const std::string rel_name = model ? model.name() : name_prefix(relationships) + "Relationship";
    pugi::xml_node rel = relationships.append_child(rel_name.c_str());
    rel.append_attribute("Id").set_value(id.c_str());
    rel.append_attribute("Type").set_value(type.c_str());
    rel.append_attribute("Target").set_value(part.substr(3).c_str());
    parts.set(kWorkbookRelsPart, serialized(rels));

    pugi::xml_document book = parsed(kWorkbookPart, parts.content(kWorkbookPart));
    pugi::xml_node sheets = child_named(child_named(book, "workbook"), "sheets");
    unsigned long long sheet_id = 0;
    pugi::xml_node last;
    for (pugi::xml_node sheet : sheets.children()) {
        if (!has_local_name(sheet, "sheet"))
            continue;
        last = sheet;
        sheet_id = std::max(sheet_id, attribute_named(sheet, "sheetId").as_ullong());
    }
    if (!last)
        throw std::runtime_error("workbook has no sheet");
    pugi::xml_node sheet = sheets.insert_child_after(last.name(), last);
    sheet.append_attribute("name").set_value(name.c_str());
    sheet.append_attribute("sheetId").set_value(sheet_id + 1);
    // The relationship attribute as the other sheets spell it ("r:id"), its prefix declared.
    sheet.append_attribute(attribute_named(last, "id").name()).set_value(id.c_str());
    parts.set(kWorkbookPart, serialized(book));

    pugi::xml_document types = parsed(kContentTypesPart, parts.content(kContentTypesPart));
    pugi::xml_node root = child_named(types, "Types");
    pugi::xml_node override_entry = root.append_child((name_prefix(root) + "Override").c_str());
    override_entry.append_attribute("PartName").set_value(("/" + part).c_str());
    override_entry.append_attribute("ContentType").set_value(kWorksheetContentType);
    parts.set(kContentTypesPart, serialized(types));
}

}  // namespace

WorkbookEdit::WorkbookEdit(const std::filesystem::path& path) {
    check_openable(path);
    PackageReader package(path);
    PackageWorkbook read = read_package_workbook(package);
    workbook_ = std::move(read.workbook);
    for (std::size_t i = 0; i < workbook_.sheets.size(); ++i)
        read_.push_back(
            {workbook_.sheets[i].name, read.sheet_parts[i], workbook_.sheets[i].rows.size()});
    entries_ = package.entries();
    comment_ = package.comment();
    std::vector<std::string> editable = {kWorkbookPart, kWorkbookRelsPart, kContentTypesPart};
    editable.insert(editable.end(), read.sheet_parts.begin(), read.sheet_parts.end());
    for (const std::string& part : editable) {
        if (std::optional<std::string> content = package.part(part))
            parts_[part] = std::move(*content);
    }
}

void WorkbookEdit::save(const std::filesystem::path& path) const {
    if (workbook_.sheets.size() < read_.size())
        throw std::logic_error("a sheet of the workbook was removed");
    ChangedParts parts(parts_);
    for (std::size_t i = 0; i < read_.size(); ++i) {
        const WorkbookSheet& sheet = workbook_.sheets[i];
        const ReadSheet& read = read_[i];
        if (sheet.name != read.name || sheet.rows.size() < read.rows)
            throw std::logic_error("rows of sheet " + read.name + " were changed");
        if (sheet.rows.size() == read.rows)
            continue;
        const std::vector<WorkbookRow> added(
            sheet.rows.begin() + static_cast<std::ptrdiff_t>(read.rows), sheet.rows.end());
        parts.set(read.part, with_rows(read.part, parts.content(read.part), added, read.rows));
    }
    std::vector<std::string> new_parts;
    for (std::size_t i = read_.size(); i < workbook_.sheets.size(); ++i) {
        std::string part;
        for (std::size_t n = workbook_.sheets.size(); part.empty(); ++n) {
            const std::string candidate = "xl/worksheets/sheet" + std::to_string(n) + ".xml";
            const auto taken = [&](const std::string& name) { return same_name(name, candidate); };
            if (std::none_of(entries_.begin(), entries_.end(),
                             [&](const StoredEntry& entry) { return taken(entry.name); }) &&
                std::none_of(new_parts.begin(), new_parts.end(), taken))
                part = candidate;
        }
        // A sheet as the workbook's own are: in their namespace, with nothing but its cells.
        const std::string blank =
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            "\n<worksheet xmlns=\"" +
            root_namespace(
                child_named(parsed(kWorkbookPart, parts.content(kWorkbookPart)), "workbook")) +
            "\"><sheetData/></worksheet>";
        parts.set(part, with_rows(part, blank, workbook_.sheets[i].rows, 0));
        register_sheet(parts, workbook_.sheets[i].name, part);
        new_parts.push_back(part);
    }
    if (parts.empty())
        return;
    check_writable(path);

    std::vector<PackageEntry> entries;
    for (const StoredEntry& stored : entries_)
        entries.push_back({stored, parts.take(stored.name)});
    for (const std::string& part : new_parts) {
        StoredEntry stored;
        stored.name = part;
        stored.info.compression_method = Z_DEFLATED;
        entries.push_back({std::move(stored), parts.take(part)});
    }
    write_file_durably(path, package_bytes(entries, comment_));
}
