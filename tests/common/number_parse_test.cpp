/*
 * Pins what text counts as a number for parse_int and parse_double. Both drop blanks around the
 * number, accept one leading sign and give nullopt when anything else is left over, so 12abc is
 * refused and not read as 12.
 */
#include "common/number_parse.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>

namespace {

TEST(ParseInt, AcceptsOnlyWholeDecimalNumbers) {
    struct Case {
        std::string text;
        std::optional<long long> expected;
    };
    // The range ends differ by sign: 9223372036854775808 is one too many, yet 9223372036854775808
    // with a minus is LLONG_MIN, so the digits cannot be read as a positive long long and negated
    // afterwards. Leading zeros do not mean octal: 007 is 7.
    const Case cases[] = {
        {"7", 7},
        {" 7 ", 7},
        {"\t-12\n", -12},
        {"+3", 3},
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"7.0", std::nullopt},
        {"1_000", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"- 1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"12abc", std::nullopt},
        {"\xef\xbc\x97", std::nullopt},  // a full-width seven
    };
    for (const Case& c : cases) {
        // The quotes make blank and empty texts visible in a failure message.
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(parse_int(c.text), c.expected);
    }
}

TEST(ParseDouble, AcceptsDecimalsWithFractionAndExponent) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    // Too large and too small are treated differently: 1e400 has no result, while 1e-400 becomes
    // 0.0. The words inf and nan are refused although a double could hold those values.
    const Case cases[] = {
        {"2", 2.0},
        {"2.5", 2.5},
        {" -2.5 ", -2.5},
        {"+0.1", 0.1},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e-05", 1e-05},
        {"1E5", 1e5},
        {"1.5e+3", 1500.0},
        {"123456.789", 123456.789},
        {"0.30000000000000004", 0.1 + 0.2},
        {"5e-324", 5e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1e-400", 0.0},  // below the smallest denormal: zero, as everywhere else
        {"1e400", std::nullopt},
        {"1.8e308", std::nullopt},
        {"2%", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1.2.3", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"nan", std::nullopt},
        {"infinity", std::nullopt},
        {"0x1p3", std::nullopt},
        {"1,5", std::nullopt},
        {"1_000.0", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(parse_double(c.text), c.expected);
    }
}

TEST(ParseDouble, KeepsTheSignOfZero) {
    const std::optional<double> value = parse_double("-0.0");
    ASSERT_TRUE(value.has_value());
    // -0.0 == 0.0 holds, so this check alone would pass with the sign lost; signbit tells the two
    // apart.
    EXPECT_EQ(*value, 0.0);
    EXPECT_TRUE(std::signbit(*value));
}

}  // namespace
