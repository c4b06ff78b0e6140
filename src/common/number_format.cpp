#include "common/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/number_parse.h"

namespace {

// The shortest digits that read back as `value`, without sign or point, and the decimal
// exponent of the first digit (value = 0.d1d2d3... * 10^(exponent + 1)).
struct ShortestDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    ShortestDigits out;
    std::size_t pos = 0;
    if (text[pos] == '-') {
        out.negative = true;
        ++pos;
    }
    const std::size_t e = text.find('e', pos);
    for (std::size_t i = pos; i < e; ++i) {
        if (text[i] != '.')
            out.digits += text[i];
    }
    out.exponent = std::atoi(text.c_str() + e + 1);
    return out;
}

std::string non_finite(double value) {
    if (std::isnan(value))
        return "nan";
    return value < 0 ? "-inf" : "inf";
}

std::string positional(const ShortestDigits& d) {
    std::string out = d.negative ? "-" : "";
    const int decpt = d.exponent + 1;  // digits before the point
    const int count = static_cast<int>(d.digits.size());
    if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += d.digits;
    } else if (decpt >= count) {
        out += d.digits;
        out.append(static_cast<std::size_t>(decpt - count), '0');
        out += ".0";
    } else {
        out += d.digits.substr(0, static_cast<std::size_t>(decpt));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
}

}  // namespace

std::string format_shortest(double value) {
    if (!std::isfinite(value))
        return non_finite(value);
    const ShortestDigits d = shortest_digits(value);
    const int decpt = d.exponent + 1;
    if (decpt > -4 && decpt <= 16)
        return positional(d);
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    out += d.exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(d.exponent);
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string format_positional(double value) {
    if (!std::isfinite(value))
        return non_finite(value);
    return positional(shortest_digits(value));
}

std::string format_wire(double value) {
    std::string text = format_positional(value);
    // The positional form of a whole value, and only of one, ends in ".0".
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    return text == "-0" ? "0" : text;
}

std::string format_fixed(double value, int decimals) {
    if (!std::isfinite(value))
        return non_finite(value);
    if (decimals < 0)
        decimals = 0;
    // 1e308 with a few hundred decimals needs room for every digit of the exact value.
    std::string buffer(static_cast<std::size_t>(decimals) + 330, '\0');
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    buffer.resize(static_cast<std::size_t>(result.ptr - buffer.data()));
    return buffer;
}

double round_half_even(double value, int decimals) {
    if (!std::isfinite(value))
        return value;
    // The fixed text is rounded from the exact binary value, so 2.675 (really 2.67499...)
    // goes down and only a true binary tie such as 0.125 goes to the even digit.
    const std::optional<double> parsed = parse_double(format_fixed(value, decimals));
    if (!parsed)
        return value;
    return std::signbit(value) && *parsed == 0.0 ? -0.0 : *parsed;
}
