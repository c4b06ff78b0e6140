#pragma once

#include <optional>
#include <string_view>

// Strict parsing of user and exchange texts: an optional sign, white space around the number
// ignored, the whole text consumed, no locale, no hexadecimal, no inf or nan.
std::optional<long long> parse_int(std::string_view text);
// Digits with an optional fraction and exponent ("2", "2.5", ".5", "5.", "1e-05").
std::optional<double> parse_double(std::string_view text);
