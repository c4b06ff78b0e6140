/*
 * Checks, against a scripted exchange, how a strategy turns a risk budget into an order quantity
 * and how it sets margin type and leverage once per symbol. The fixture serves the symbol
 * catalogue while a strategy is constructed and then empties the request list, so what is counted
 * later comes from the tested calls. The sizing tests compare return values and expect no traffic.
 * The margin tests script both POST answers first, then compare log text, requests and remembered
 * symbols, also after repeated calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/strategy_harness.h"

namespace {

// Compared character for character with the logged line, so rewording the strategy's message means
// rewording this text too. Unlike the CROSSED variant it names 逐仓 as the configured mode and adds
// the clause about the conflict with the account.
const std::string kIsolatedWarning =
    "⚠️ 账户当前处于【联合保证金模式(Multi-Assets "
    "Mode)】，该模式下全账户强制只能使用全仓(CROSSED)"
    "，无法对单个品种单独设置逐仓。面板当前配置的保证金模式是【逐仓】，与账户设置冲突，所有品种都会"
    "用交易所的全仓模式实际开仓。如需使用逐仓，请先在币安APP/"
    "网页的\"偏好设置-"
    "联合保证金模式\"里关闭该模式；如果本来就想用全仓，把面板的保证金模式改成CROSSED即可，无需关注"
    "这条提示。";
const std::string kCrossedWarning =
    "⚠️ 账户当前处于【联合保证金模式(Multi-Assets "
    "Mode)】，该模式下全账户强制只能使用全仓(CROSSED)"
    "，无法对单个品种单独设置逐仓。面板当前配置的保证金模式是【全仓】。如需使用逐仓，请先在币安APP/"
    "网页的\"偏好设置-"
    "联合保证金模式\"里关闭该模式；如果本来就想用全仓，把面板的保证金模式改成CROSSED即可，无需关注"
    "这条提示。";

// GoogleTest builds a new fixture for each test, so replies, requests and log lines do not carry
// over between tests. They do persist between the cases of a table inside one test. The aliases
// below give this one fixture two suite names.
class StrategyOnFake : public testing::Test {
  protected:
    std::unique_ptr<BreakoutStrategy> make(const std::string& market_type) {
        const char* path =
            market_type == "future" ? "/fapi/v1/exchangeInfo" : "/api/v3/exchangeInfo";
        // The 0.001 after the tick is the quantity step, followed by an optional minimum and
        // maximum quantity. LIMBOTH has a minimum of 1 above its maximum of 0.2. A maximum of "0"
        // sets no cap, as the expected 0.001 for MINQ shows.
        exchange.on("GET", path,
                    fake::Reply::json(fake::catalogue({
                        fake::symbol_entry("BTCUSDT", "0.10", "0.001"),
                        fake::symbol_entry("ETHUSDT", "0.01", "0.001"),
                        fake::symbol_entry("LIMMAX", "0.01", "0.001", "0", "0.2"),
                        fake::symbol_entry("LIMBOTH", "0.01", "0.001", "1", "0.2"),
                        fake::symbol_entry("MINQ", "0.01", "0.001", "0.001", "0"),
                    })));
        auto strategy = std::make_unique<BreakoutStrategy>(fake::gateway_for(exchange), market_type,
                                                           20, 0.01, 6.0, 50, "ISOLATED", "1h",
                                                           fake::fixed_clock(), sleeps.callback());
        exchange.clear_requests();
        return strategy;
    }

    std::size_t margin_calls() const { return exchange.count("POST", "/fapi/v1/marginType"); }
    std::size_t leverage_calls() const { return exchange.count("POST", "/fapi/v1/leverage"); }

    fake::FakeExchange exchange;
    fake::SleepRecorder sleeps;
    fake::LogSink log;
};

using OrderSize = StrategyOnFake;

// The amount at risk is trade_amount times stop_loss, and the size is that amount over the
// distance from price to stop. For "two percent" this is 50 * 0.02 = 1.0 over 2.5 - 2.45 = 0.05,
// giving 20. Without a usable stop price the size is half of trade_amount over price: 50 / 100 *
// 0.5 = 0.25.
TEST_F(OrderSize, QuantityPutsTheStopDistanceAtTheRiskAmount) {
    struct Case {
        std::string name;
        std::string symbol;
        double trade_amount;
        double stop_loss;
        double price;
        std::optional<double> stop_loss_price;
        double expected;
    };
    // A NaN stop is present in the optional yet fails every ordering comparison. The expected 0.25
    // puts it on the same path as no stop price.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rounding goes to the nearest step: 0.5 / 300 is about 0.00167 and becomes 0.002. At 125000
    // the raw 0.5 / 1250 = 0.0004 rounds to zero and is lifted to the symbol's minimum, or to
    // 0.000001 when none is known. An unlisted symbol gets three decimals, so 0.5 / 0.03 becomes
    // 16.667. A stop equal to the price, or a fraction of zero or less, still yields the size of a
    // one percent stop.
    const Case cases[] = {
        {"one percent", "BTCUSDT", 50, 0.01, 100, 99, 0.5},
        {"two percent", "BTCUSDT", 50, 0.02, 2.5, 2.45, 20.0},
        {"stop at the price", "BTCUSDT", 50, 0.01, 100, 100, 0.5},
        {"stop fraction zero", "BTCUSDT", 50, 0.0, 100, 99, 0.5},
        {"stop fraction negative", "BTCUSDT", 50, -0.5, 100, 100, 0.5},
        {"rounds to nothing", "BTCUSDT", 50, 0.01, 125000, 123750, 0.000001},
        {"rounds to nothing, minimum known", "MINQ", 50, 0.01, 125000, 123750, 0.001},
        {"rounded to the step", "BTCUSDT", 50, 0.01, 30000, 29700, 0.002},
        {"no stop price", "BTCUSDT", 50, 0.01, 100, std::nullopt, 0.25},
        {"no stop price, not rounded", "BTCUSDT", 50, 0.01, 300, std::nullopt, 50.0 / 300 * 0.5},
        {"stop price no number", "BTCUSDT", 50, 0.01, 100, nan, 0.25},
        {"above the maximum", "LIMMAX", 50, 0.01, 100, 99, 0.2},
        {"minimum above the maximum wins", "LIMBOTH", 50, 0.01, 100, 99, 1.0},
        {"symbol without an entry", "NEWUSDT", 50, 0.01, 3, 2.97, 16.667},
    };
    const auto strategy = make("future");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same expected size at three leverages shows that leverage has no part in the
        // quantity.
        for (const int leverage : {5, 20, 50}) {
            strategy->update_settings([&](StrategySettings& s) {
                s.trade_amount = c.trade_amount;
                s.stop_loss = c.stop_loss;
                s.target_leverage = leverage;
            });
            // The doubles are compared exactly, without tolerance, which is why one unrounded
            // expectation is written as the expression 50.0 / 300 * 0.5 instead of a shortened
            // decimal.
            EXPECT_EQ(strategy->calculate_order_size(c.symbol, c.price, c.stop_loss_price),
                      c.expected)
                << "leverage " << leverage;
        }
    }
    // The limits were read at construction, so sizing an order costs no request.
    EXPECT_TRUE(exchange.requests().empty());
}

// Floating-point division by zero gives infinity or NaN, not an exception, so the refusal has to
// be explicit. The second call has a stop, but its distance to the price is zero and no percentage
// of a zero price can replace it.
TEST_F(OrderSize, FallbackWithoutAPriceFails) {
    const auto strategy = make("future");
    EXPECT_THROW(strategy->calculate_order_size("BTCUSDT", 0, std::nullopt), std::exception);
    EXPECT_THROW(strategy->calculate_order_size("BTCUSDT", 0, 0), std::exception);
}

using MarginSetup = StrategyOnFake;

TEST_F(MarginSetup, LogsEachOutcomeOnceAndNeverRepeats) {
    struct Case {
        std::string name;
        std::string margin_type;
        int leverage;
        fake::Reply margin_reply;
        fake::Reply leverage_reply;
        std::vector<std::string> lines;
    };
    const fake::Reply ok = fake::Reply::json(Json{{"code", 200}, {"msg", "success"}});
    const fake::Reply leverage_ok =
        fake::Reply::json(Json{{"leverage", 20}, {"maxNotionalValue", "1000000"}});
    // Code -4046 means the type is already as wanted and logs like a success, while -4047 logs a
    // warning and the leverage step still runs. A leverage of zero or less sends no leverage
    // request. The logged number is the configured one: the second case prints 10X although the
    // reply says 20.
    const Case cases[] = {
        {"both set",
         "ISOLATED",
         20,
         ok,
         leverage_ok,
         {"⚙️ BTCUSDT 已设置为逐仓模式", "⚙️ BTCUSDT 已设置杠杆为 20X"}},
        {"margin type already set",
         "CROSSED",
         10,
         fake::Reply::error(400, -4046, "No need to change margin type."),
         leverage_ok,
         {"⚙️ BTCUSDT 已设置为全仓模式", "⚙️ BTCUSDT 已设置杠杆为 10X"}},
        {"margin type refused",
         "ISOLATED",
         20,
         fake::Reply::error(400, -4047,
                            "Margin type cannot be changed if there exists open orders."),
         leverage_ok,
         {"⚠️ BTCUSDT "
          "设置保证金模式失败（可能已有持仓，将维持原有模式开仓）: "
          "设置保证金模式失败: APIError(code=-4047): Margin type cannot be changed if there "
          "exists open orders.",
          "⚙️ BTCUSDT 已设置杠杆为 20X"}},
        {"leverage refused",
         "ISOLATED",
         125,
         ok,
         fake::Reply::error(400, -4028, "Leverage 125 is not valid"),
         {"⚙️ BTCUSDT 已设置为逐仓模式",
          "⚠️ BTCUSDT "
          "设置杠杆为125X失败（将使用该品种账户上原有杠杆开仓）: "
          "设置杠杆失败: APIError(code=-4028): Leverage 125 is not valid"}},
        {"leverage zero",
         "ISOLATED",
         0,
         ok,
         leverage_ok,
         {"⚙️ BTCUSDT 已设置为逐仓模式"}},
        {"leverage negative",
         "CROSSED",
         -3,
         ok,
         leverage_ok,
         {"⚙️ BTCUSDT 已设置为全仓模式"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new strategy, because the remembered BTCUSDT would silence every case
        // after the first.
        const auto strategy = make("future");
        exchange.on("POST", "/fapi/v1/marginType", c.margin_reply);
        exchange.on("POST", "/fapi/v1/leverage", c.leverage_reply);
        strategy->update_settings([&](StrategySettings& s) {
            s.margin_type = c.margin_type;
            s.target_leverage = c.leverage;
        });
        log.clear();

        strategy->ensure_margin_type("BTCUSDT", log.callback());

        EXPECT_EQ(log.lines(), c.lines);
        const auto margin = exchange.requests("POST", "/fapi/v1/marginType");
        ASSERT_EQ(margin.size(), 1u);
        EXPECT_EQ(margin[0].param("symbol"), "BTCUSDT");
        EXPECT_EQ(margin[0].param("marginType"), c.margin_type);
        const auto leverage = exchange.requests("POST", "/fapi/v1/leverage");
        ASSERT_EQ(leverage.size(), c.leverage > 0 ? 1u : 0u);
        if (c.leverage > 0) {
            EXPECT_EQ(leverage[0].param("leverage"), std::to_string(c.leverage));
        }
        // The symbol is remembered even when a step was refused, so a refusal is not retried by
        // the same strategy.
        EXPECT_EQ(strategy->margin_configured_symbols(), std::set<std::string>{"BTCUSDT"});
        EXPECT_FALSE(strategy->multi_assets_mode_warned());

        // Later openings of the symbol leave the exchange alone, whatever the settings say now.
        strategy->update_settings([](StrategySettings& s) {
            s.margin_type = "CROSSED";
            // No case uses 7, so a second round of requests could not pass for the first.
            s.target_leverage = 7;
        });
        strategy->ensure_margin_type("BTCUSDT", log.callback());
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(margin_calls(), 1u);
        EXPECT_EQ(leverage_calls(), c.leverage > 0 ? 1u : 0u);
        exchange.clear_requests();
    }
}

// The -4168 refusal concerns the whole account, so its warning is given once per strategy. The
// second symbol still gets its own margin request, and its leverage is still set.
TEST_F(MarginSetup, MultiAssetsModeWarnsOncePerStrategy) {
    const auto strategy = make("future");
    exchange.on("POST", "/fapi/v1/marginType",
                fake::Reply::error(400, -4168,
                                   "Unable to adjust to isolated-margin mode under the "
                                   "Multi-Assets mode."));
    exchange.on("POST", "/fapi/v1/leverage", fake::Reply::json(Json{{"leverage", 20}}));

    strategy->ensure_margin_type("BTCUSDT", log.callback());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kIsolatedWarning,
                                                     "⚙️ BTCUSDT 已设置杠杆为 20X"}));
    EXPECT_TRUE(strategy->multi_assets_mode_warned());

    strategy->ensure_margin_type("ETHUSDT", log.callback());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{kIsolatedWarning, "⚙️ BTCUSDT 已设置杠杆为 20X",
                                        "⚙️ ETHUSDT 已设置杠杆为 20X"}));
    EXPECT_EQ(margin_calls(), 2u);
    const auto leverage = exchange.requests("POST", "/fapi/v1/leverage");
    ASSERT_EQ(leverage.size(), 2u);
    EXPECT_EQ(leverage[0].param("symbol"), "BTCUSDT");
    EXPECT_EQ(leverage[1].param("symbol"), "ETHUSDT");
    EXPECT_EQ(strategy->margin_configured_symbols(), (std::set<std::string>{"BTCUSDT", "ETHUSDT"}));
}

TEST_F(MarginSetup, CrossedMultiAssetsWarningHasNoConflictClause) {
    const auto strategy = make("future");
    strategy->update_settings([](StrategySettings& s) { s.margin_type = "CROSSED"; });
    exchange.on("POST", "/fapi/v1/marginType",
                fake::Reply::error(400, -4168, "Multi-Assets mode."));
    exchange.on("POST", "/fapi/v1/leverage", fake::Reply::json(Json{{"leverage", 20}}));

    strategy->ensure_margin_type("BTCUSDT", log.callback());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{kCrossedWarning, "⚙️ BTCUSDT 已设置杠杆为 20X"}));
}

TEST_F(MarginSetup, WithoutLogTheSameCallsAndStateChanges) {
    const auto strategy = make("future");
    exchange.on("POST", "/fapi/v1/marginType",
                fake::Reply::error(400, -4168, "Multi-Assets mode."));
    exchange.on("POST", "/fapi/v1/leverage", fake::Reply::error(400, -4028, "bad leverage"));

    strategy->ensure_margin_type("BTCUSDT");
    strategy->ensure_margin_type("ETHUSDT");
    // BTCUSDT is already remembered, so three calls make only two requests of each kind.
    strategy->ensure_margin_type("BTCUSDT");

    EXPECT_EQ(margin_calls(), 2u);
    EXPECT_EQ(leverage_calls(), 2u);
    EXPECT_TRUE(strategy->multi_assets_mode_warned());
    EXPECT_EQ(strategy->margin_configured_symbols(), (std::set<std::string>{"BTCUSDT", "ETHUSDT"}));
}

// The symbol is marked before the log function runs. An exception from the log therefore reaches
// the caller and skips the leverage step, and the next call for the symbol sends nothing.
TEST_F(MarginSetup, AFailingLogStillMarksTheSymbol) {
    const auto strategy = make("future");
    exchange.on("POST", "/fapi/v1/marginType", fake::Reply::json(Json::object()));
    exchange.on("POST", "/fapi/v1/leverage", fake::Reply::json(Json{{"leverage", 20}}));
    const LogCallback failing = [](const std::string&) {
        throw std::runtime_error("window closed");
    };

    EXPECT_THROW(strategy->ensure_margin_type("BTCUSDT", failing), std::runtime_error);
    EXPECT_EQ(strategy->margin_configured_symbols(), std::set<std::string>{"BTCUSDT"});
    EXPECT_EQ(leverage_calls(), 0u);  // the error left before the leverage step

    strategy->ensure_margin_type("BTCUSDT", log.callback());
    EXPECT_EQ(margin_calls(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

// In spot mode the symbol is not even remembered, because nothing was configured for it.
TEST_F(MarginSetup, SpotMarketSendsNothing) {
    const auto strategy = make("spot");
    strategy->ensure_margin_type("BTCUSDT", log.callback());
    EXPECT_TRUE(exchange.requests().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(strategy->margin_configured_symbols().empty());
}

}  // namespace
