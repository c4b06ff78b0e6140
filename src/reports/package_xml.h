#pragma once

// The XML of a package's parts as any spreadsheet program may write it: elements found by
// their local name whatever namespace prefix the writer chose ("x:row" or "row"), cell
// references ("BC12") and numbers as cells hold them.

#include <cstddef>
#include <pugixml.hpp>
#include <string>
#include <string_view>

bool has_local_name(const pugi::xml_node& node, std::string_view local);
// The first child element of that local name, or an empty node.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view local);
// An attribute by local name ("r:id" and "id" in the relationship namespace alike); namespace
// declarations are not attributes here.
pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view local);
// The prefix of the node's name with its colon ("x:"), empty for none.
std::string name_prefix(const pugi::xml_node& node);

// "BC12" -> row 11, column 54 (both from 0); false for anything else.
bool parse_reference(std::string_view ref, std::size_t& row, std::size_t& column);
// Column 54 (from 0) -> "BC".
std::string column_letters(std::size_t column);
// Row 11, column 54 (from 0) -> "BC12".
std::string cell_reference(std::size_t row, std::size_t column);

// A number as a cell stores it: the shortest text that reads back as the same double (at most
// 17 significant digits, where libxlsxwriter's 16 may land on a neighbouring value).
std::string number_text(double value);
