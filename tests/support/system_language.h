#pragma once

#include <string>

namespace support {

// The system's words for an error, as wine gives them in the language of the test run: in
// Chinese where the ANSI code page is 936 (a Chinese user's Windows), else in English.
std::string windows_words(const std::string& english, const std::string& chinese);

}  // namespace support
