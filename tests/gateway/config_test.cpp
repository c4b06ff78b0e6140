/*
 * Checks how the Config getters turn environment variables into settings. The fixture first takes
 * the known setting names out of the process environment, so a getter sees either nothing, and
 * answers with its default, or what the test put there through a ScopedEnv guard. Most tests walk
 * a table of cases: a guard sets one variable, the getter stored in the case or picked by name
 * reads it, and the guard ends with the loop round, so no case sees the value of another. Text
 * comes back untouched, switches and numbers are parsed, and a number that can't be parsed gives a
 * ConfigError. The last two tests hold the getters to reading without side effects and without a
 * cache.
 */
#include "gateway/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.h"
#include "support/scoped_env.h"

namespace {

using support::ScopedEnv;

// A setting that gets a new getter has to be listed here as well. A name left out keeps the value
// of the shell, and the defaults test would then pass or fail depending on the machine.
const char* const setting_names[] = {
    "BINANCE_API_KEY",      "BINANCE_API_SECRET",      "DEFAULT_MARKET",
    "DEFAULT_LOOKBACK",     "DEFAULT_STOP_LOSS",       "DEFAULT_TRADE_AMOUNT",
    "CHECK_INTERVAL",       "MAX_POSITIONS",           "RISK_REWARD_RATIO",
    "MARGIN_TYPE",          "KLINE_INTERVAL",          "ACCOUNT_MODE",
    "USE_TESTNET",          "DEFAULT_DIRECTION",       "MIN_LEVERAGE",
    "ENABLE_TRAILING",      "BREAKEVEN_TRIGGER_PCT",   "TRAILING_STEP_PCT",
    "PRODUCTION_SPOT_BASE", "PRODUCTION_FUTURES_BASE", "TESTNET_SPOT_BASE",
    "TESTNET_FUTURES_BASE", "DEMO_SPOT_BASE",          "DEMO_FUTURES_BASE",
};

// Every test starts from an environment without any of the settings, whatever the shell that
// runs the tests holds, and gets the shell's values back afterwards.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : setting_names) {
            // A guard made with nullopt keeps the variable absent for as long as it lives, so the
            // guards are stored in the fixture and not in a local of this loop.
            cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
    }
    void TearDown() override {
        // Guards are undone newest first. If a name were ever guarded twice, the oldest saved
        // value would be the one put back last; destroying the vector as a whole promises no such
        // order.
        while (!cleared.empty())
            cleared.pop_back();
    }

    std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

// Pairs each name in setting_names with the value its getter gives when the variable is absent.
// Changing a default in Config means changing it here too.
TEST_F(ConfigTest, AbsentVariablesGiveTheDefaults) {
    EXPECT_EQ(Config::get_api_key(), "");
    EXPECT_EQ(Config::get_api_secret(), "");
    EXPECT_EQ(Config::get_default_market(), "spot");
    EXPECT_EQ(Config::get_default_lookback(), 20);
    // The decimal defaults are whole numbers that a double holds exactly, so plain equality is
    // enough here.
    EXPECT_EQ(Config::get_default_stop_loss(), 1.0);
    EXPECT_EQ(Config::get_default_trade_amount(), 50.0);
    EXPECT_EQ(Config::get_check_interval(), 300);
    EXPECT_EQ(Config::get_max_positions(), 5);
    EXPECT_EQ(Config::get_risk_reward_ratio(), 6.0);
    EXPECT_EQ(Config::get_margin_type(), "ISOLATED");
    EXPECT_EQ(Config::get_kline_interval(), "4h");
    EXPECT_EQ(Config::get_account_mode(), "demo");
    // Account mode and the testnet switch are separate settings: with nothing set, the mode is
    // "demo" while the switch is off.
    EXPECT_FALSE(Config::is_testnet());
    EXPECT_EQ(Config::get_default_direction(), "双向");
    EXPECT_EQ(Config::get_min_leverage(), 20);
    EXPECT_TRUE(Config::get_enable_trailing());
    EXPECT_EQ(Config::get_breakeven_trigger_pct(), 10.0);
    EXPECT_EQ(Config::get_trailing_step_pct(), 10.0);
    EXPECT_EQ(Config::get_production_spot_base(), "https://api.binance.com");
    EXPECT_EQ(Config::get_production_futures_base(), "https://fapi.binance.com");
    EXPECT_EQ(Config::get_testnet_spot_base(), "https://testnet.binance.vision");
    EXPECT_EQ(Config::get_testnet_futures_base(), "https://testnet.binancefuture.com");
    EXPECT_EQ(Config::get_demo_spot_base(), "https://demo-api.binance.com");
    EXPECT_EQ(Config::get_demo_futures_base(), "https://demo-fapi.binance.com");
}

TEST_F(ConfigTest, TextSettingsAreReturnedUnchanged) {
    struct Case {
        const char* variable;
        std::string value;
        std::function<std::string()> getter;
    };
    // Text getters neither trim, fold case nor check against known values: " future" keeps its
    // leading blank, "Live" and "LIVE" stay different, and "sideways" passes as a direction. Code
    // that uses these settings has to do its own checking.
    const Case cases[] = {
        {"BINANCE_API_KEY", "", Config::get_api_key},  // present but empty is not absent
        {"BINANCE_API_SECRET", " s3cret ", Config::get_api_secret},
        {"DEFAULT_MARKET", " future", Config::get_default_market},
        {"DEFAULT_MARKET", "", Config::get_default_market},
        {"MARGIN_TYPE", "whatever", Config::get_margin_type},
        {"KLINE_INTERVAL", "15m", Config::get_kline_interval},
        {"ACCOUNT_MODE", "Live", Config::get_account_mode},
        {"ACCOUNT_MODE", "LIVE", Config::get_account_mode},
        {"DEFAULT_DIRECTION", "多单", Config::get_default_direction},
        {"DEFAULT_DIRECTION", "sideways", Config::get_default_direction},
        {"DEMO_FUTURES_BASE", "http://127.0.0.1:8080", Config::get_demo_futures_base},
        {"PRODUCTION_SPOT_BASE", "", Config::get_production_spot_base},
    };
    for (const Case& c : cases) {
        // The trace puts the variable and its value into a failure message, as the assertion line
        // is the same for each case. The quotes make leading and trailing blanks visible.
        SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
        const ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(c.getter(), c.value);
    }
}

TEST_F(ConfigTest, SwitchIsOnOnlyForTrueInAnyCase) {
    struct Case {
        const char* variable;
        std::string value;
        bool expected;
    };
    // Letter case is ignored but blanks are not: "tRuE" is on, while " true" and "true " are off.
    // Numbers are treated differently, as their surrounding blanks are dropped. Other common
    // spellings such as "1", "yes" and "on" are off without an error.
    const Case cases[] = {
        {"USE_TESTNET", "true", true},       {"USE_TESTNET", "TRUE", true},
        {"USE_TESTNET", "True", true},       {"USE_TESTNET", "1", false},
        {"USE_TESTNET", "yes", false},       {"USE_TESTNET", "on", false},
        {"USE_TESTNET", " true", false},     {"USE_TESTNET", "true ", false},
        {"USE_TESTNET", "", false},          {"ENABLE_TRAILING", "", false},
        {"ENABLE_TRAILING", "false", false}, {"ENABLE_TRAILING", "tRuE", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
        const ScopedEnv env(c.variable, c.value);
        // The name is made a std::string because == on two char pointers would compare addresses.
        // Any name other than USE_TESTNET goes to the trailing switch, so cases for a third switch
        // need a branch of their own.
        const bool on = std::string(c.variable) == "USE_TESTNET" ? Config::is_testnet()
                                                                 : Config::get_enable_trailing();
        EXPECT_EQ(on, c.expected);
    }
}

TEST_F(ConfigTest, WholeNumbersAcceptOnlyIntegers) {
    struct Case {
        const char* variable;
        std::string value;
        std::optional<long long> expected;  // none: conversion error
        std::function<long long()> getter;
    };
    // The text decides, not the numeric value: "7.0" and "1e2" are refused although both equal
    // whole numbers, while " 7 " and "+3" are read as 7 and 3. "-1" comes through as -1, so this
    // getter sets no lower bound and its callers can meet a negative count.
    const Case cases[] = {
        {"MAX_POSITIONS", " 7 ", 7, Config::get_max_positions},
        {"MAX_POSITIONS", "-1", -1, Config::get_max_positions},
        {"MAX_POSITIONS", "+3", 3, Config::get_max_positions},
        {"MAX_POSITIONS", "7.0", std::nullopt, Config::get_max_positions},
        {"MAX_POSITIONS", "seven", std::nullopt, Config::get_max_positions},
        {"CHECK_INTERVAL", "", std::nullopt, Config::get_check_interval},
        {"CHECK_INTERVAL", "60", 60, Config::get_check_interval},
        {"DEFAULT_LOOKBACK", "1e2", std::nullopt, Config::get_default_lookback},
        {"MIN_LEVERAGE", "125", 125, Config::get_min_leverage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
        const ScopedEnv env(c.variable, c.value);
        if (c.expected) {
            EXPECT_EQ(c.getter(), *c.expected);
        } else {
            // The getter has to run while the guard is alive, since it reads the variable at the
            // call. An exception of an unrelated type fails the check just as no exception does.
            EXPECT_THROW(c.getter(), ConfigError);
        }
    }
}

TEST_F(ConfigTest, DecimalsAcceptNumbersWithFractionAndExponent) {
    struct Case {
        const char* variable;
        std::string value;
        std::optional<double> expected;  // none: conversion error
        std::function<double()> getter;
    };
    // The whole text must be a number: "2%" and "1,5" are errors and are not cut down to 2 and 1.
    // "inf" is refused too, although the standard C and C++ conversions would take it. The
    // accepted values, such as 2.5 and 0.5, are exact in binary, so they can be compared with
    // plain equality.
    const Case cases[] = {
        {"DEFAULT_STOP_LOSS", "2", 2.0, Config::get_default_stop_loss},
        {"DEFAULT_STOP_LOSS", " 2.5\t", 2.5, Config::get_default_stop_loss},
        {"DEFAULT_STOP_LOSS", "2%", std::nullopt, Config::get_default_stop_loss},
        {"DEFAULT_TRADE_AMOUNT", "1e2", 100.0, Config::get_default_trade_amount},
        {"DEFAULT_TRADE_AMOUNT", "", std::nullopt, Config::get_default_trade_amount},
        {"RISK_REWARD_RATIO", "-3", -3.0, Config::get_risk_reward_ratio},
        {"RISK_REWARD_RATIO", "inf", std::nullopt, Config::get_risk_reward_ratio},
        {"BREAKEVEN_TRIGGER_PCT", ".5", 0.5, Config::get_breakeven_trigger_pct},
        {"TRAILING_STEP_PCT", "1,5", std::nullopt, Config::get_trailing_step_pct},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
        const ScopedEnv env(c.variable, c.value);
        if (c.expected) {
            EXPECT_EQ(c.getter(), *c.expected);
        } else {
            EXPECT_THROW(c.getter(), ConfigError);
        }
    }
}

TEST_F(ConfigTest, ConversionErrorNamesTheVariableAndItsText) {
    struct Case {
        const char* variable;
        std::string value;
        // Returning void lets integer and decimal getters share one table, each wrapped in a
        // lambda that drops the result.
        std::function<void()> call;
        std::string expected;
    };
    // The full message is compared, including its last word, which differs between integer getters
    // (整数) and decimal ones (数字). The value is quoted as it was written, so "7.0" appears and not
    // 7.
    const Case cases[] = {
        {"MAX_POSITIONS", "7.0", [] { Config::get_max_positions(); },
         "环境变量 MAX_POSITIONS 的值 \"7.0\" 不是有效的整数"},
        {"CHECK_INTERVAL", "", [] { Config::get_check_interval(); },
         "环境变量 CHECK_INTERVAL 的值 \"\" 不是有效的整数"},
        {"DEFAULT_STOP_LOSS", "2%", [] { Config::get_default_stop_loss(); },
         "环境变量 DEFAULT_STOP_LOSS 的值 \"2%\" 不是有效的数字"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const ScopedEnv env(c.variable, c.value);
        try {
            c.call();
            // Reached only when the getter returned normally; without this line such a case would
            // pass unnoticed.
            ADD_FAILURE() << "no conversion error";
        } catch (const ConfigError& error) {
            EXPECT_EQ(std::string(error.what()), c.expected);
            // The error carries the name and the raw text as fields too, so a handler can use them
            // without taking the message apart.
            EXPECT_EQ(error.variable, c.variable);
            EXPECT_EQ(error.text, c.value);
        }
    }
}

// Mixes two variables that are set with two that are absent, because a getter could disturb either
// kind: by changing a value it read, or by storing its default.
TEST_F(ConfigTest, RepeatedCallsAgreeAndLeaveTheEnvironmentAlone) {
    const ScopedEnv lookback("DEFAULT_LOOKBACK", "30");
    const ScopedEnv market("DEFAULT_MARKET", "future");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Config::get_default_lookback(), 30);
        EXPECT_EQ(Config::get_default_market(), "future");
        EXPECT_EQ(Config::get_max_positions(), 5);
        EXPECT_TRUE(Config::get_enable_trailing());
    }
    EXPECT_EQ(get_env("DEFAULT_LOOKBACK"), "30");
    EXPECT_EQ(get_env("DEFAULT_MARKET"), "future");
    // MAX_POSITIONS has just been answered with 5 three times and must still be absent; a default
    // is returned, not written back.
    EXPECT_EQ(get_env("MAX_POSITIONS"), std::nullopt);
    EXPECT_EQ(get_env("ENABLE_TRAILING"), std::nullopt);
}

TEST_F(ConfigTest, EveryCallReadsTheEnvironmentAnew) {
    // The reads give 5, 9 and 5. A value cached at the first call would fail the second read, and
    // one cached later would fail the third, which comes after the inner block has ended its
    // guard.
    EXPECT_EQ(Config::get_max_positions(), 5);
    {
        const ScopedEnv env("MAX_POSITIONS", "9");
        EXPECT_EQ(Config::get_max_positions(), 9);
    }
    EXPECT_EQ(Config::get_max_positions(), 5);
}

}  // namespace
