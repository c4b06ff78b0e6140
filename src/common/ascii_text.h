#pragma once

#include <string>

// Only the ASCII letters are folded, whatever locale the window has set: exchange names and
// switch texts are ASCII, and a locale must not make some other byte equal to one of them.
std::string ascii_lower(std::string text);
