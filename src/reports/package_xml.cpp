/*
 * Finds spreadsheet XML nodes by local name and converts between cell references, zero-based
 * indexes and number text. No state is kept; a failed lookup returns an empty pugixml handle,
 * which tests false.
 */
#include "reports/package_xml.h"

#include <charconv>
#include <system_error>

namespace {

std::string_view local_part(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

bool has_local_name(const pugi::xml_node& node, std::string_view local) {
    return node.type() == pugi::node_element && local_part(node.name()) == local;
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_node c : node.children()) {
        if (has_local_name(c, local))
            return c;
    }
    return {};
}

pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_attribute a : node.attributes()) {
        const std::string_view name = a.name();
        // Without this skip the local part of "xmlns:r" would match a search for "r".
        if (name == "xmlns" || name.substr(0, 6) == "xmlns:")
            continue;
        if (local_part(name) == local)
            return a;
    }
    return {};
}

std::string name_prefix(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

bool parse_reference(std::string_view ref, std::size_t& row, std::size_t& column) {
    std::size_t i = 0;
    std::size_t col = 0;
    // Letters count as digits 1 to 26 with no zero: "BC" gives 2 * 26 + 3 = 55, so column 54. A
    // fourth letter is left to the number parse, which rejects it.
    while (i < ref.size() && i < 3 && ref[i] >= 'A' && ref[i] <= 'Z')
        col = col * 26 + static_cast<std::size_t>(ref[i++] - 'A' + 1);
    if (col == 0 || i == ref.size())
        return false;
    std::size_t r = 0;
    const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    // Row 0 is refused because r - 1 would wrap; on failure the outputs stay untouched.
    if (ec != std::errc() || end != ref.data() + ref.size() || r == 0)
        return false;
    row = r - 1;
    column = col - 1;
    return true;
}

std::string column_letters(std::size_t column) {
    std::string letters;
    // Column 54 starts at n = 55: 54 % 26 = 2 gives C, then n = 2 gives B in front.
    for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    return letters;
}

std::string cell_reference(std::size_t row, std::size_t column) {
    return column_letters(column) + std::to_string(row + 1);
}

std::string number_text(double value) {
    char buffer[64];
    // to_chars writes no terminating null, so the text is cut at end.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}
