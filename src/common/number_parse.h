#pragma once

#include <optional>
#include <string_view>

// The text without the white space (space, tab, newline, return, form feed, vertical tab) at
// either end.
std::string_view trim(std::string_view text);

// Strict parsing of user and exchange texts: an optional sign, white space around the number
// ignored, the whole text consumed, no locale, no hexadecimal, no inf or nan.
std::optional<long long> parse_int(std::string_view text);
// Digits with an optional fraction and exponent ("2", "2.5", ".5", "5.", "1e-05").
std::optional<double> parse_double(std::string_view text);

// A whole number kept as int where the callers' figures are int (candle counts, leverage): a
// value beyond int is refused with "数值超出范围: <value>", never wrapped into another number.
int narrow_to_int(long long value);
