/*
 * Pins the exact text of four double formatters and the result of decimal rounding. The tables
 * pair a value with its expected outcome and compare whole strings or exact doubles, with no
 * tolerance. The formatters share many inputs, so the tables show where they differ: 1e16 is 1e+16
 * in the shortest form, 10000000000000000.0 in the positional one and 10000000000000000 on the
 * wire.
 */
#include "common/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::nan("");

TEST(FormatShortest, MatchesTheLogForm) {
    struct Case {
        double value;
        std::string expected;
    };
    // The exponent form starts at 1e16 and below 0.0001: 9999999999999998.0 and 0.0001 are still
    // written out, 1e16 and 1e-05 are not. A whole value keeps its .0 when written out, but 1e+22
    // has none.
    const Case cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {123456.789, "123456.789"},
        {1e22, "1e+22"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {5e-324, "5e-324"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e-05, "1e-05"},
        {-1e-05, "-1e-05"},
        {1.5e-07, "1.5e-07"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {25.0, "25.0"},
        {100.0, "100.0"},
        {-3.5, "-3.5"},
        {1e-100, "1e-100"},
        {1.23e302, "1.23e+302"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan_value, "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_shortest(c.value), c.expected);
    }
}

TEST(FormatPositional, KeepsShortestDigitsWithoutExponent) {
    struct Case {
        double value;
        std::string expected;
    };
    const Case cases[] = {
        {1e-05, "0.00001"},
        {3.0, "3.0"},
        {1e16, "10000000000000000.0"},
        {1e22, "10000000000000000000000.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.5e-07, "0.00000015"},
        {123456.789, "123456.789"},
        {-0.0, "-0.0"},
        {-0.00042, "-0.00042"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan_value, "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_positional(c.value), c.expected);
    }
}

TEST(FormatWire, WritesAWholeValueAsItsDigitsAlone) {
    struct Case {
        double value;
        std::string expected;
    };
    // Unlike in the two forms above, a whole value drops its .0 and negative zero loses its sign,
    // so -0.0 gives 0 while -2.0 still gives -2.
    const Case cases[] = {
        {405.0, "405"},
        {3.0, "3"},
        {0.0, "0"},
        {-0.0, "0"},
        {-2.0, "-2"},
        {10.5, "10.5"},
        {0.5, "0.5"},
        {1e-05, "0.00001"},
        {1e16, "10000000000000000"},
        {1.5e-07, "0.00000015"},
        {123456.789, "123456.789"},
        {-0.00042, "-0.00042"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_wire(c.value), c.expected);
    }
}

TEST(FormatFixed, RoundsTheExactBinaryValue) {
    struct Case {
        double value;
        int decimals;
        std::string expected;
    };
    // Only a tie in the stored binary value goes to the even digit: 0.125 and 0.375 are exact and
    // give 0.12 and 0.38. The sign survives rounding to zero, as -0.001 at two decimals shows.
    const Case cases[] = {
        {2.675, 2, "2.67"},  // really 2.67499999...
        {0.125, 2, "0.12"},  // an exact tie goes to the even digit
        {0.375, 2, "0.38"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {1234.5678, 3, "1234.568"},
        {-0.001, 2, "-0.00"},
        {0.1, 20, "0.10000000000000000555"},
        {1e22, 1, "10000000000000000000000.0"},
        {42.0, 4, "42.0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected);
    }
}

TEST(RoundHalfEven, RoundsOnTheExactBinaryValue) {
    struct Case {
        double value;
        int decimals;
        double expected;
    };
    // 1.005 is stored slightly below its decimal text and rounds down to 1.0; 0.0005 is stored
    // slightly above and rounds up to 0.001, where a true tie would have gone to 0.
    const Case cases[] = {
        {0.125, 2, 0.12},    {0.375, 2, 0.38},
        {2.675, 2, 2.67},    {1.005, 2, 1.0},
        {0.0005, 3, 0.001},  {2.5, 0, 2.0},
        {3.5, 0, 4.0},       {-0.125, 2, -0.12},
        {123.456, 1, 123.5}, {0.30000000000000004, 2, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format_shortest(c.value) + " at " + std::to_string(c.decimals));
        EXPECT_EQ(round_half_even(c.value, c.decimals), c.expected);
    }
}

TEST(RoundHalfEven, PassesNonFiniteValuesThrough) {
    EXPECT_EQ(round_half_even(inf, 2), inf);
    EXPECT_EQ(round_half_even(-inf, 2), -inf);
    // NaN is unequal to itself, so EXPECT_EQ could not pass here.
    EXPECT_TRUE(std::isnan(round_half_even(nan_value, 2)));
}

}  // namespace
