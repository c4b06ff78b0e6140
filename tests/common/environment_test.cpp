#include "common/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// What the program writes into its environment (the .env file's values) is what every
// setting reads back, Chinese texts and empty values included, on each platform.
TEST(Environment, WhatIsSetIsReadBackAsItWas) {
    const std::string name = "BREAKOUT_ENVIRONMENT_TEST";
    unset_env(name);
    EXPECT_EQ(get_env(name), std::nullopt);

    for (const std::string value : {"plain", "止盈 ⚠️", ""}) {
        SCOPED_TRACE(value);
        set_env(name, value);
        EXPECT_EQ(get_env(name), std::optional<std::string>(value));
    }

    unset_env(name);
    EXPECT_EQ(get_env(name), std::nullopt);
}

}  // namespace
