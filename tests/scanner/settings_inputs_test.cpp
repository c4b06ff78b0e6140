/*
 * Checks that a settings object takes its starting values from environment variables and that its
 * accessors turn edited text back into usable numbers and codes. The fixture first unsets the
 * variables, a test then sets the few it needs, and only after that is the settings object built,
 * because seeding happens during construction. Later tests skip the environment and type text
 * straight into the inputs, as a widget would. Two ways of reading are compared: strict reads that
 * throw on text that is no number, and accessors that fall back to a default. The last test reads
 * one input while another thread writes it.
 */
#include "scanner/settings_inputs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "support/scoped_env.h"

namespace {

// A variable left off this list would keep the test machine's own value, and the rows that expect
// a default would then depend on where the tests run.
const char* const kVariables[] = {
    "BINANCE_API_KEY",   "BINANCE_API_SECRET",   "DEFAULT_MARKET",  "DEFAULT_LOOKBACK",
    "DEFAULT_STOP_LOSS", "DEFAULT_TRADE_AMOUNT", "CHECK_INTERVAL",  "MAX_POSITIONS",
    "RISK_REWARD_RATIO", "MARGIN_TYPE",          "KLINE_INTERVAL",  "ACCOUNT_MODE",
    "DEFAULT_DIRECTION", "MIN_LEVERAGE",         "ENABLE_TRAILING", "BREAKEVEN_TRIGGER_PCT",
    "TRAILING_STEP_PCT"};

// Every seed variable unset for the test, then put back.
class SettingsInputsTest : public ::testing::Test {
  protected:
    // Runs before the test body, so a ScopedEnv declared in a test overrides the unset state and
    // is destroyed before these guards put the earlier values back.
    SettingsInputsTest() {
        for (const char* name : kVariables)
            cleared_.push_back(std::make_unique<support::ScopedEnv>(name, std::nullopt));
    }

  private:
    // Held through pointers, so growth of the vector moves pointers and leaves each guard where it
    // was built.
    std::vector<std::unique_ptr<support::ScopedEnv>> cleared_;
};

TEST_F(SettingsInputsTest, SeedsEveryInputFromItsGetter) {
    support::ScopedEnv key("BINANCE_API_KEY", "k-1");
    support::ScopedEnv lookback("DEFAULT_LOOKBACK", "30");
    support::ScopedEnv stop("DEFAULT_STOP_LOSS", "2");
    support::ScopedEnv margin("MARGIN_TYPE", "CROSSED");
    support::ScopedEnv trailing("ENABLE_TRAILING", "false");
    support::ScopedEnv direction("DEFAULT_DIRECTION", "long");
    // Has to come after the guards above: a variable set once this object exists would not reach
    // its inputs.
    const SettingsInputs inputs;

    struct Case {
        // Refers to the input inside `inputs`, which is declared earlier and so outlives the
        // table.
        const SettingInput& input;
        SettingInput::Kind kind;
        std::string text;
    };
    using Kind = SettingInput::Kind;
    // Rows without a guard above show the defaults, such as "spot" for the market. Seeds are
    // stored in the form of their kind: "2" becomes "2.0" for a decimal, and "false" becomes "0"
    // for a flag.
    const Case cases[] = {
        {inputs.api_key, Kind::text, "k-1"},
        {inputs.api_secret, Kind::text, ""},
        {inputs.market_type, Kind::text, "spot"},
        {inputs.lookback, Kind::whole, "30"},
        {inputs.stop_loss, Kind::decimal, "2.0"},
        {inputs.trade_amount, Kind::decimal, "50.0"},
        {inputs.check_interval, Kind::whole, "300"},
        {inputs.max_positions, Kind::whole, "5"},
        {inputs.risk_reward, Kind::decimal, "6.0"},
        {inputs.margin_type, Kind::text, "CROSSED"},
        {inputs.kline_interval, Kind::text, "4h"},
        {inputs.account_mode, Kind::text, "模拟账户"},
        {inputs.direction_mode, Kind::text, "long"},
        {inputs.min_leverage, Kind::whole, "20"},
        {inputs.enable_trailing, Kind::flag, "0"},
        {inputs.breakeven_trigger_pct, Kind::decimal, "10.0"},
        {inputs.trailing_step_pct, Kind::decimal, "10.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.input.kind(), c.kind);
        EXPECT_EQ(c.input.text(), c.text);
    }
    // The seed is kept as given; only the accessor maps the widget's choices.
    EXPECT_EQ(inputs.get_direction_code(), "both");
}

TEST_F(SettingsInputsTest, AccountModeIsRealOnlyForExactlyLive) {
    struct Case {
        // An empty optional leaves ACCOUNT_MODE unset, which is a different case from any text.
        std::optional<std::string> variable;
        std::string seeded;
    };
    const Case cases[] = {{"live", "真实账户"}, {"Live", "模拟账户"},  {"LIVE", "模拟账户"},
                          {"demo", "模拟账户"}, {" live", "模拟账户"}, {std::nullopt, "模拟账户"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable.value_or("<unset>"));
        // Lives for one row, so the settings object built on the next line sees this value and the
        // following row starts from an unset variable again.
        support::ScopedEnv mode("ACCOUNT_MODE", c.variable);
        EXPECT_EQ(SettingsInputs().account_mode.text(), c.seeded);
    }
}

TEST_F(SettingsInputsTest, AFailingSeedGetterEndsTheConstruction) {
    support::ScopedEnv positions("MAX_POSITIONS", "many");
    try {
        SettingsInputs inputs;
        // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "constructed despite an unreadable MAX_POSITIONS";
    } catch (const ConfigError& e) {
        // The message has to name the variable, or the user could not tell which of the settings
        // stopped the start.
        EXPECT_NE(std::string(e.what()).find("MAX_POSITIONS"), std::string::npos) << e.what();
    }
}

TEST(SettingInput, TypedReadsCutWholeNumbersAndFailOnNoNumber) {
    using Kind = SettingInput::Kind;
    struct Case {
        std::string text;
        std::optional<long long> whole;  // empty: the read fails
        std::optional<double> decimal;
    };
    // "-3.9" gives -3, so whole reads cut toward zero and do not round down to -4. "1e30" fits a
    // double but no long long, so only the whole read fails. Exponents and surrounding blanks are
    // accepted.
    const Case cases[] = {
        {"3.5", 3, 3.5}, {"-3.9", -3, -3.9}, {"7", 7, 7.0},      {" 12 ", 12, 12.0},
        {"abc", {}, {}}, {"", {}, {}},       {"1e30", {}, 1e30}, {"2e3", 2000, 2000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // The same text goes into an input of each kind, so one row shows where the two reads
        // differ.
        SettingInput whole(Kind::whole, c.text);
        SettingInput decimal(Kind::decimal, c.text);
        if (c.whole) {
            EXPECT_EQ(whole.read_whole(), *c.whole);
        } else {
            EXPECT_THROW(whole.read_whole(), std::runtime_error);
        }
        if (c.decimal) {
            EXPECT_DOUBLE_EQ(decimal.read_decimal(), *c.decimal);
        } else {
            EXPECT_THROW(decimal.read_decimal(), std::runtime_error);
        }
    }
}

TEST_F(SettingsInputsTest, AccessorsFallBackWhenTheirInputIsNoNumber) {
    SettingsInputs inputs;
    struct Case {
        // The rows share one settings object. Each sets its own text before reading, so nothing
        // carries over from the row before.
        SettingInput& input;
        std::string text;
        // Whole-number accessors are widened to double so that they fit one table with the decimal
        // ones.
        std::function<double()> accessor;
        double expected;
    };
    // The percentage accessors return fractions: "5" is read as 0.05, and unreadable text falls
    // back to 0.1, which is the seeded 10.0 percent. The other fallbacks equal the seeded defaults
    // too, such as 5 positions.
    const Case cases[] = {
        {inputs.max_positions, "3.5", [&] { return double(inputs.get_max_positions()); }, 3},
        {inputs.max_positions, "", [&] { return double(inputs.get_max_positions()); }, 5},
        {inputs.max_positions, "abc", [&] { return double(inputs.get_max_positions()); }, 5},
        {inputs.min_leverage, "50", [&] { return double(inputs.get_min_leverage()); }, 50},
        {inputs.min_leverage, "x", [&] { return double(inputs.get_min_leverage()); }, 20},
        {inputs.breakeven_trigger_pct, "5", [&] { return inputs.get_breakeven_trigger_pct(); },
         0.05},
        {inputs.breakeven_trigger_pct, "abc", [&] { return inputs.get_breakeven_trigger_pct(); },
         0.1},
        {inputs.trailing_step_pct, "2.5", [&] { return inputs.get_trailing_step_pct(); }, 0.025},
        {inputs.trailing_step_pct, "", [&] { return inputs.get_trailing_step_pct(); }, 0.1},
        {inputs.risk_reward, "3", [&] { return inputs.get_risk_reward_ratio(); }, 3.0},
        {inputs.risk_reward, "-", [&] { return inputs.get_risk_reward_ratio(); }, 6.0},
        {inputs.check_interval, "60.9", [&] { return double(inputs.get_check_interval()); }, 60},
        {inputs.check_interval, "soon", [&] { return double(inputs.get_check_interval()); }, 300},
        {inputs.trade_amount, "75.5", [&] { return inputs.get_trade_amount(); }, 75.5},
        {inputs.trade_amount, "", [&] { return inputs.get_trade_amount(); }, 50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        c.input.set_text(c.text);
        EXPECT_DOUBLE_EQ(c.accessor(), c.expected);
    }

    // The same text gave 5 through get_max_positions above. The strict read throws, so a caller
    // that uses it must handle bad input itself.
    inputs.max_positions.set_text("abc");
    EXPECT_THROW(inputs.max_positions.read_whole(), std::runtime_error);
    inputs.stop_loss.set_text("");
    EXPECT_THROW(inputs.read_stop_loss(), std::runtime_error);
    // A strict read still accepts a fraction and cuts it, here from 25.7 to 25; only text without
    // a usable number fails.
    inputs.lookback.set_text("25.7");
    EXPECT_EQ(inputs.read_lookback(), 25);
}

TEST_F(SettingsInputsTest, DirectionAndTrailingAccessorsMapTheWidgetChoices) {
    SettingsInputs inputs;
    struct Case {
        std::string mode;
        std::string code;
    };
    // The accessor knows the widget's labels, not the codes it returns. "long" is therefore no
    // match and ends as "both", just like empty text.
    const Case cases[] = {
        {"多单", "long"}, {"空单", "short"}, {"双向", "both"}, {"long", "both"}, {"", "both"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        inputs.direction_mode.set_text(c.mode);
        EXPECT_EQ(inputs.get_direction_code(), c.code);
    }
    inputs.enable_trailing.set_flag(true);
    EXPECT_TRUE(inputs.get_trailing_enabled());
    // A flag is kept as text, "1" here, in the same form as the "0" seeded from a false variable.
    EXPECT_EQ(inputs.enable_trailing.text(), "1");
    inputs.enable_trailing.set_flag(false);
    EXPECT_FALSE(inputs.get_trailing_enabled());
}

TEST(SettingInput, AReadDuringWritesGetsOneWholeValue) {
    // The two values differ in length, 4096 against 4005, and in every character, so a copy taken
    // halfway through a write would match neither.
    const std::string first(4096, 'a');
    const std::string second = std::string(4000, 'b') + "12345";
    SettingInput input(SettingInput::Kind::text, first);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Even rounds write `second`, so the very first write already changes the value.
        for (int i = 0; i < 2000; ++i)
            input.set_text(i % 2 ? first : second);
        // Set after the last write; it is what ends the reading loop below.
        done = true;
    });
    int mixtures = 0;
    while (!done) {
        const std::string seen = input.text();
        if (seen != first && seen != second)
            ++mixtures;
    }
    // The thread uses `input` and `done` by reference, so it must end before they do. Destroying a
    // thread that is still joinable would also terminate the program.
    writer.join();
    EXPECT_EQ(mixtures, 0);
}

}  // namespace
