/*
 * Checks which JSON values whole_number turns into a long long and which give nullopt, by running
 * one table of named cases through it.
 */
#include "common/json_number.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "common/json.h"

namespace {

TEST(WholeNumber, ReadsIntegersDecimalsAndTextsThatHoldOne) {
    struct Case {
        const char* name;
        Json value;
        std::optional<long long> expected;
    };
    // Numbers lose their fraction, so -2.7 gives -2 and not -3, while the text "2.5" is refused
    // instead of cut. 1e19 is above the long long maximum of about 9.22e18, so it has no result
    // either.
    const Case cases[] = {
        {"integer", Json(-1021), -1021},
        {"unsigned", Json(125u), 125},
        {"decimal cut toward zero", Json(75.9), 75},
        {"negative decimal cut toward zero", Json(-2.7), -2},
        {"decimal beyond the range", Json(1e19), std::nullopt},
        {"not a number", Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {"infinity", Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {"whole text", Json("25"), 25},
        {"decimal text", Json("2.5"), std::nullopt},
        {"empty text", Json(""), std::nullopt},
        {"flag", Json(true), std::nullopt},
        {"null", Json(), std::nullopt},
        {"list", Json::array({1}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole_number(c.value), c.expected);
    }
}

}  // namespace
