#include "common/number_parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// from_chars takes a leading '-' but never a '+'; the sign is handled here for both.
bool split_sign(std::string_view& text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    return negative;
}

bool valid_decimal(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    std::size_t integer_digits = 0;
    while (i < n && is_digit(text[i])) {
        ++i;
        ++integer_digits;
    }
    std::size_t fraction_digits = 0;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) {
            ++i;
            ++fraction_digits;
        }
    }
    if (integer_digits + fraction_digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < n && is_digit(text[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0)
            return false;
    }
    return i == n;
}

// Whether a valid decimal text with at least one non-zero digit is below 1 in magnitude: the
// position of its first non-zero digit, shifted by the exponent, decides.
bool below_one(std::string_view text) {
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::size_t i = e + 1;
        bool negative = false;
        if (text[i] == '+' || text[i] == '-')
            negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            // Saturate: any exponent this large decides the answer on its own.
            if (exponent < 1000000000LL)
                exponent = exponent * 10 + (text[i] - '0');
        }
        if (negative)
            exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const long long integer_digits =
        static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
    long long position = 0;  // digits before the point counted from the first significant one
    long long index = 0;
    for (char c : mantissa) {
        if (c == '.')
            continue;
        if (c != '0') {
            position = integer_digits - index;
            break;
        }
        ++index;
    }
    return position + exponent <= 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

int narrow_to_int(long long value) {
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw std::runtime_error("数值超出范围: " + std::to_string(value));
    return static_cast<int>(value);
}

std::optional<long long> parse_int(std::string_view text) {
    text = trim(text);
    const bool negative = split_sign(text);
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
    }
    // Parsed as unsigned so that the most negative long long, whose magnitude has no
    // positive counterpart, still reads.
    unsigned long long magnitude = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    constexpr unsigned long long max_positive = 9223372036854775807ULL;
    if (negative) {
        if (magnitude > max_positive + 1)
            return std::nullopt;
        if (magnitude == max_positive + 1)
            return -static_cast<long long>(max_positive) - 1;
        return -static_cast<long long>(magnitude);
    }
    if (magnitude > max_positive)
        return std::nullopt;
    return static_cast<long long>(magnitude);
}

std::optional<double> parse_double(std::string_view text) {
    text = trim(text);
    const bool negative = split_sign(text);
    if (!valid_decimal(text))
        return std::nullopt;
    double value = 0.0;
    const auto result =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ptr != text.data() + text.size())
        return std::nullopt;
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched when out of range, for overflow and for an
        // underflow past the smallest denormal alike; a tiny value reads as zero, as it would
        // anywhere else, and only a value too large for a double is refused.
        if (!below_one(text))
            return std::nullopt;
        value = 0.0;
    } else if (result.ec != std::errc()) {
        return std::nullopt;
    }
    if (std::isinf(value))
        return std::nullopt;
    return negative ? -value : value;
}
