/*
 * Checks how a strategy turns an exchange's symbol catalogue into decimals, grid steps and
 * quantity limits, and how it rounds prices and quantities with them. A fake exchange is given its
 * replies first, because constructing the strategy already requests the catalogue; the tests then
 * read the strategy's maps or call its rounding methods. Captured console output shows whether
 * loading failed, and failed or partial loads must leave rounding working on default decimals.
 * Separate tables cover the static helpers that count a step's decimals, validate a price and read
 * an error code from an exception.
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
#include "support/closed_port.h"
#include "support/fake_exchange.h"
#include "support/strategy_harness.h"

namespace {

// Anything other than "future" is served from the spot path.
const char* catalogue_path(const std::string& market_type) {
    return market_type == "future" ? "/fapi/v1/exchangeInfo" : "/api/v3/exchangeInfo";
}

// The catalogue is fetched during construction, so the exchange needs its reply registered before
// this call.
std::unique_ptr<BreakoutStrategy> strategy_for(fake::FakeExchange& exchange,
                                               const std::string& market_type,
                                               fake::SleepRecorder& sleeps) {
    return std::make_unique<BreakoutStrategy>(fake::gateway_for(exchange), market_type, 20, 0.01,
                                              6.0, 50, "ISOLATED", "1h", fake::fixed_clock(),
                                              sleeps.callback());
}

// Copies the given values next to filterType, so a case can leave out a key such as tickSize and
// test its absence.
Json filter(const std::string& type, Json values = Json::object()) {
    Json out{{"filterType", type}};
    for (auto& [key, value] : values.items())
        out[key] = value;
    return out;
}

// Unlike fake::symbol_entry, which takes a tick and a step, this passes the filter list through
// untouched, including an empty one.
Json entry(const std::string& symbol, std::vector<Json> filters) {
    return Json{{"symbol", symbol}, {"status", "TRADING"}, {"filters", Json(filters)}};
}

TEST(Precision, CatalogueFiltersGiveDecimalsAndLimits) {
    struct Case {
        Json entry;
        int price_decimals;
        int quantity_decimals;
        // Lower and upper quantity bounds. A lower bound of 0.0 and an empty upper bound mean that
        // no limit was found.
        QtyLimits limits;
    };
    const std::optional<double> none;
    // Price decimals are 2 without a PRICE_FILTER but 3 when that filter lacks a tickSize. With
    // both lot filters the tighter bounds win: BOTHLOTS has minimums 0.001 and 0.01 and maximums
    // 1000 and 120, giving 0.01 and 120, while its decimals still come from the LOT_SIZE step. A
    // maximum of zero counts as no maximum. In BADMIN the unreadable minQty discards that filter's
    // maxQty of 10 too, leaving 0.1 and 20. Of repeated filters the first is used, and one without
    // a filterType is ignored.
    const Case cases[] = {
        {fake::symbol_entry("PLAIN", "0.01000000", "0.00100000"), 2, 3, {0.0, none}},
        {entry("NOTICK", {filter("PRICE_FILTER", {{"minPrice", "0.01"}}),
                          filter("LOT_SIZE", {{"stepSize", "0.01"}})}),
         3,
         2,
         {0.0, none}},
        {entry("NOPRICE", {filter("LOT_SIZE", {{"stepSize", "1"}})}), 2, 0, {0.0, none}},
        {entry("NOFILTERS", {}), 2, 3, {0.0, none}},
        {entry(
             "BOTHLOTS",
             {filter("PRICE_FILTER", {{"tickSize", "0.10000000"}}),
              filter("LOT_SIZE", {{"stepSize", "0.001"}, {"minQty", "0.001"}, {"maxQty", "1000"}}),
              filter("MARKET_LOT_SIZE",
                     {{"stepSize", "0.1"}, {"minQty", "0.01"}, {"maxQty", "120"}})}),
         1,
         3,
         {0.01, 120.0}},
        {entry("ZEROMAX",
               {filter("LOT_SIZE", {{"stepSize", "0.001"}, {"minQty", "0.5"}, {"maxQty", "0"}}),
                filter("MARKET_LOT_SIZE", {{"minQty", "0.2"}, {"maxQty", "0.00000000"}})}),
         2,
         3,
         {0.5, none}},
        {entry("MARKETONLY", {filter("MARKET_LOT_SIZE",
                                     {{"stepSize", "0.1"}, {"minQty", "1"}, {"maxQty", "50"}})}),
         2,
         3,
         {1.0, 50.0}},
        {entry("BADMIN",
               {filter("LOT_SIZE", {{"stepSize", "0.01"}, {"minQty", "abc"}, {"maxQty", "10"}}),
                filter("MARKET_LOT_SIZE", {{"minQty", "0.1"}, {"maxQty", "20"}})}),
         2,
         2,
         {0.1, 20.0}},
        {entry("NOLIMITKEYS", {filter("LOT_SIZE", {{"stepSize", "0.1"}})}), 2, 1, {0.0, none}},
        {entry("FIRSTWINS",
               {Json{{"tickSize", "0.00001"}}, filter("PRICE_FILTER", {{"tickSize", "0.1"}}),
                filter("PRICE_FILTER", {{"tickSize", "0.001"}}),
                filter("LOT_SIZE", {{"stepSize", "0.01"}, {"maxQty", "300"}}),
                filter("LOT_SIZE", {{"stepSize", "1"}, {"maxQty", "5"}})}),
         1,
         2,
         {0.0, 300.0}},
        {entry("EXPONENT", {filter("PRICE_FILTER", {{"tickSize", "1e-05"}}),
                            filter("LOT_SIZE", {{"stepSize", 0.5}, {"maxQty", 90000}})}),
         5,
         1,
         {0.0, 90000.0}},
    };
    // The cases share one catalogue, so an odd entry must neither stop the loading nor affect the
    // entries after it.
    std::vector<Json> symbols;
    for (const Case& c : cases)
        symbols.push_back(c.entry);

    for (const std::string market_type : {"future", "spot"}) {
        SCOPED_TRACE(market_type);
        fake::FakeExchange exchange;
        exchange.on("GET", catalogue_path(market_type),
                    fake::Reply::json(fake::catalogue(symbols)));
        fake::SleepRecorder sleeps;
        // Capturing has to start before construction, since load errors are printed there. Empty
        // output means the whole catalogue was accepted.
        testing::internal::CaptureStdout();
        const auto strategy = strategy_for(exchange, market_type, sleeps);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(exchange.count("GET", catalogue_path(market_type)), 1u);

        for (const Case& c : cases) {
            const std::string symbol = c.entry["symbol"];
            SCOPED_TRACE(symbol);
            EXPECT_EQ(strategy->price_precision.at(symbol), c.price_decimals);
            EXPECT_EQ(strategy->quantity_precision.at(symbol), c.quantity_decimals);
            EXPECT_EQ(strategy->qty_limits.at(symbol), c.limits);
        }
        // The size check catches extra entries, which the lookups by symbol above would miss.
        EXPECT_EQ(strategy->price_precision.size(), std::size(cases));
        EXPECT_TRUE(sleeps.durations().empty());
    }
}

TEST(Precision, CatalogueKeepsTickStepAndBaseAsset) {
    fake::FakeExchange exchange;
    Json with_base = fake::symbol_entry("BTCUSDT", "0.10", "0.001");
    with_base["baseAsset"] = "BTC";
    exchange.on("GET", "/api/v3/exchangeInfo",
                fake::Reply::json(
                    fake::catalogue({with_base, fake::symbol_entry("ZERO", "0", "0.00000000"),
                                     entry("NOSTEP", {filter("LOT_SIZE", {{"minQty", "1"}})})})));
    fake::SleepRecorder sleeps;
    const auto strategy = strategy_for(exchange, "spot", sleeps);

    // Only positive steps are kept: ZERO has a tick and a step of zero and NOSTEP has neither, so
    // both stay out of these maps. Their decimals are still recorded, 0 for a zero tick and the
    // default 3 for a missing step.
    EXPECT_EQ(strategy->price_tick, (std::map<std::string, double>{{"BTCUSDT", 0.1}}));
    EXPECT_EQ(strategy->quantity_step, (std::map<std::string, double>{{"BTCUSDT", 0.001}}));
    EXPECT_EQ(strategy->base_asset, (std::map<std::string, std::string>{{"BTCUSDT", "BTC"}}));
    EXPECT_EQ(strategy->price_precision.at("ZERO"), 0);
    EXPECT_EQ(strategy->quantity_precision.at("NOSTEP"), 3);
}

TEST(Precision, StepPrecisionCountsDecimalsOfTheStep) {
    struct Case {
        Json step;
        int decimals;
    };
    // Trailing zeros do not count, so "0.10000000" has 1 decimal and "1.0" has none, and exponent
    // notation is understood: "1e-05" has 5. Values that give no number, such as null, "abc" or an
    // array, fall back to 3.
    const Case cases[] = {
        {"1", 0},          {"1.0", 0},        {"10", 0},         {"0", 0},
        {"0.10000000", 1}, {"0.01000000", 2}, {"0.00100000", 3}, {"1e-05", 5},
        {"0.00000001", 8}, {"0.05", 2},       {0.001, 3},        {100, 0},
        {nullptr, 3},      {"abc", 3},        {"", 3},           {Json::array(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step.dump());
        EXPECT_EQ(BreakoutStrategy::_step_precision(c.step), c.decimals);
    }
}

// Gives each rounding test a fresh strategy loaded with five symbols whose steps differ in kind:
// single units of the last decimal (TWO, FINE), coarser fractions (GRID, QUARTER) and whole tens
// (TENS). UNKNOWN, used in the tables, is deliberately not listed here, so it exercises the
// defaults.
class Rounding : public testing::Test {
  protected:
    void SetUp() override {
        exchange.on("GET", "/fapi/v1/exchangeInfo",
                    fake::Reply::json(fake::catalogue({
                        fake::symbol_entry("TWO", "0.01", "0.001"),
                        fake::symbol_entry("GRID", "0.05", "0.5"),
                        fake::symbol_entry("TENS", "10", "10"),
                        fake::symbol_entry("FINE", "0.0001", "0.0001"),
                        fake::symbol_entry("QUARTER", "0.25", "0.02"),
                    })));
        strategy = strategy_for(exchange, "future", sleeps);
    }

    // Members are destroyed in reverse order, so the strategy goes first while the exchange and
    // the sleep recorder it was built with still exist.
    fake::FakeExchange exchange;
    fake::SleepRecorder sleeps;
    std::unique_ptr<BreakoutStrategy> strategy;
};

// Half-even on the binary value at the symbol's decimals; a tick or step that is not one unit
// of the last decimal (0.05, 0.25, 10) then moves the value to its nearest multiple.
TEST_F(Rounding, PriceAndQuantityRoundToTheSymbolsDecimalsAndGrid) {
    struct Case {
        std::string symbol;
        bool price;
        double value;
        double expected;
    };
    // 0.125 is exact in binary, so the tie goes to the even 0.12, while 2.675 is stored slightly
    // below the tie and gives 2.67. On the grid, 1.225 first becomes 1.23, which is 24.6 ticks of
    // 0.05, so 25 ticks give 1.25. For TENS, 1234.5 becomes 1234 and then 1230. Ties between
    // multiples also go to the even one: with a step of 0.02, 0.03 is 1.5 steps and gives 0.04,
    // and 0.05 is 2.5 steps and gives 0.04 as well.
    const Case cases[] = {
        {"TWO", true, 0.125, 0.12},         {"TWO", true, 0.375, 0.38},
        {"TWO", true, 2.675, 2.67},         {"TWO", true, 1.005, 1.0},
        {"TWO", true, 1.234, 1.23},         {"TWO", false, 0.0005, 0.001},
        {"TWO", false, 1.2345, 1.234},      {"UNKNOWN", true, 1.23456, 1.2346},
        {"UNKNOWN", true, 0.00005, 0.0001},  // its binary value lies just above the tie
        {"UNKNOWN", false, 0.0005, 0.001},  {"UNKNOWN", false, 2.5004, 2.5},
        {"FINE", true, 0.00012345, 0.0001}, {"FINE", false, 0.00015, 0.0001},
        {"GRID", true, 1.234, 1.25},        {"GRID", true, 1.224, 1.2},
        {"GRID", true, 1.225, 1.25},        {"GRID", true, 100.03, 100.05},
        {"GRID", true, 0.02, 0.0},          {"GRID", true, 64999.98, 65000.0},
        {"GRID", false, 0.74, 0.5},         {"GRID", false, 0.76, 1.0},
        {"GRID", false, 12.3, 12.5},        {"GRID", false, 3.0, 3.0},
        {"QUARTER", true, 10.37, 10.25},    {"QUARTER", true, 10.38, 10.5},
        {"QUARTER", false, 0.03, 0.04},     {"QUARTER", false, 0.05, 0.04},
        {"QUARTER", false, 0.07, 0.08},     {"TENS", true, 1234.5, 1230.0},
        {"TENS", true, 1235.5, 1240.0},     {"TENS", false, 7.5, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol + (c.price ? " price " : " quantity ") + std::to_string(c.value));
        const double rounded = c.price ? strategy->round_price(c.symbol, c.value)
                                       : strategy->round_quantity(c.symbol, c.value);
        // The comparison is exact, so a result carrying leftover floating-point error from
        // multiplying by the step would fail.
        EXPECT_EQ(rounded, c.expected);
    }
}

TEST_F(Rounding, FloorQuantityNeverExceedsTheQuantity) {
    struct Case {
        std::string symbol;
        double quantity;
        double expected;
    };
    // With a step of 0.001, 0.0099 is 9.9 steps and drops to 0.009, where ordinary rounding would
    // give 0.01. With GRID's 0.5, 1.74 is 3.48 steps and gives 1.5, and anything below one step
    // becomes 0. Exact multiples must not lose a step: 2.0 stays 2.0, and 0.1 + 0.2, stored just
    // above 0.3, gives 0.3. UNKNOWN is cut at three decimals.
    const Case cases[] = {
        {"TWO", 0.0099, 0.009},    {"FINE", 0.0099, 0.0099},
        {"FINE", 0.00989, 0.0098}, {"TWO", 1.9999, 1.999},
        {"TWO", 2.0, 2.0},         {"TWO", 0.1 + 0.2, 0.3},
        {"GRID", 1.74, 1.5},       {"GRID", 2.0, 2.0},
        {"GRID", 0.49, 0.0},       {"QUARTER", 0.079, 0.06},
        {"TENS", 1999.0, 1990.0},  {"UNKNOWN", 0.0099, 0.009},
        {"UNKNOWN", 1.0, 1.0},     {"UNKNOWN", 123.4567, 123.456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol + " " + std::to_string(c.quantity));
        EXPECT_EQ(strategy->floor_quantity(c.symbol, c.quantity), c.expected);
    }
}

TEST(Precision, ValidPriceIsAPresentPositiveNumber) {
    struct Case {
        Json value;
        bool valid;
    };
    // Text must be a number from start to end, so "12abc" fails although it begins with digits. A
    // JSON true is not taken as 1.
    const Case cases[] = {
        {nullptr, false},
        {"0", false},
        {"-2", false},
        {"x", false},
        {"", false},
        {"0.0001", true},
        {"0.5", true},
        {3, true},
        {0, false},
        {-1.5, false},
        {2.5, true},
        {true, false},
        {Json::object(), false},
        {"1e-05", true},
        {"12abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(BreakoutStrategy::_valid_price(c.value), c.valid);
    }
    // The same check also takes an optional double. NaN needs its own row because it compares
    // false with everything, so a test for "zero or less" alone would let it through.
    struct NumberCase {
        std::optional<double> value;
        bool valid;
    };
    const NumberCase number_cases[] = {
        {std::nullopt, false}, {std::numeric_limits<double>::quiet_NaN(), false},
        {0.0, false},          {-0.0001, false},
        {0.0001, true},
    };
    for (const NumberCase& c : number_cases) {
        SCOPED_TRACE(c.value ? std::to_string(*c.value) : "none");
        EXPECT_EQ(BreakoutStrategy::_valid_price(c.value), c.valid);
    }
}

// The error each call raises, caught as what the strategy's callers see.
template <class Fn>
std::optional<long long> code_of(Fn&& call) {
    // Catching by reference keeps the exception's real type, which the extraction may need to find
    // the code; a copy into std::exception would lose it.
    try {
        call();
    } catch (const std::exception& e) {
        return BreakoutStrategy::_extract_error_code(e);
    }
    // Without this, a call that succeeds would look the same as an error without a code, which
    // several cases expect.
    ADD_FAILURE() << "the call did not fail";
    return std::nullopt;
}

TEST(Precision, ExtractErrorCodeReadsTheCodeTheErrorCarries) {
    fake::FakeExchange exchange;
    exchange.on("POST", "/fapi/v1/marginType",
                fake::Reply::error(400, -4168, "Unable to adjust to isolated-margin mode."));
    exchange.on("POST", "/fapi/v1/algoOrder",
                fake::Reply::raw(400, R"({"code":"-4509","msg":"TIF GTE can only be used"})",
                                 "application/json"));
    exchange.on("POST", "/fapi/v1/leverage", fake::Reply::error(400, -4028, "Leverage invalid"));
    exchange.on("GET", "/fapi/v1/openAlgoOrders",
                fake::Reply::raw(400, R"({"code":"abc","msg":"odd"})", "application/json"));
    const auto gateway = fake::gateway_for(exchange);
    // One case calls through gateway->client directly, so the test has to stop here if there is no
    // client.
    ASSERT_TRUE(gateway->client);

    struct Case {
        std::string name;
        std::function<void()> call;
        std::optional<long long> code;
    };
    // The code must come from the error object, not its wording: a plain runtime_error reading
    // "-4168" yields nothing. A code sent as the text "-4509" is converted to a number, but "abc"
    // is not. What survives also depends on the gateway method: the margin-type and algo-order
    // calls pass the code on, while the leverage call loses the -4028 that the exchange sent.
    const Case cases[] = {
        {"gateway keeps -4168", [&] { gateway->futures_change_margin_type("BTCUSDT", "ISOLATED"); },
         -4168},
        {"exchange sent the code as text",
         [&] {
             // Calls the client itself, so the error arrives without the gateway's own handling;
             // the next case sends the same request through the gateway for comparison.
             gateway->client->futures_request("POST", "algoOrder", 1, true,
                                              Params{{"symbol", "BTCUSDT"}});
         },
         -4509},
        {"gateway keeps the text code",
         [&] {
             gateway->futures_create_algo_order(Params{{"symbol", "BTCUSDT"}});
         },
         -4509},
        {"gateway drops the code", [&] { gateway->futures_change_leverage("BTCUSDT", 20); },
         std::nullopt},
        {"code text is no whole number", [&] { gateway->futures_get_open_algo_orders(); },
         std::nullopt},
        {"plain error", [] { throw std::runtime_error("-4168"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(c.call), c.code);
    }
}

TEST(Precision, EntryWithoutSymbolStopsTheLoadingWhereItIs) {
    fake::FakeExchange exchange;
    // This entry sits between two good ones, so the test can tell "stops here" from both "skips
    // it" and "discards everything".
    Json nameless = fake::symbol_entry("ignored", "0.1", "0.1");
    nameless.erase("symbol");
    exchange.on("GET", "/fapi/v1/exchangeInfo",
                fake::Reply::json(fake::catalogue(
                    {fake::symbol_entry("BTCUSDT", "0.10", "0.001", "0.001", "100"), nameless,
                     fake::symbol_entry("ETHUSDT", "0.01", "0.0001", "0.01", "500")})));
    fake::SleepRecorder sleeps;
    testing::internal::CaptureStdout();
    const auto strategy = strategy_for(exchange, "future", sleeps);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "初始化精度失败: 交易对信息缺少 symbol\n");

    // What was loaded before the faulty entry is kept, with its limits; nothing is rolled back.
    EXPECT_EQ(strategy->price_precision, (std::map<std::string, int>{{"BTCUSDT", 1}}));
    EXPECT_EQ(strategy->quantity_precision, (std::map<std::string, int>{{"BTCUSDT", 3}}));
    EXPECT_EQ(strategy->qty_limits.at("BTCUSDT"), (QtyLimits{0.001, 100.0}));
    EXPECT_EQ(strategy->qty_limits.count("ETHUSDT"), 0u);
    // ETHUSDT comes after the faulty entry, so it gets the defaults of 4 price and 3 quantity
    // decimals. Its own filters would have given 1.23 and 1.2346 instead.
    EXPECT_EQ(strategy->round_price("ETHUSDT", 1.23456), 1.2346);
    EXPECT_EQ(strategy->round_quantity("ETHUSDT", 1.23456), 1.235);
}

TEST(Precision, CatalogueShapesWithoutUsableSymbols) {
    struct Case {
        std::string name;
        Json catalogue;
        std::string console;
        double price;  // 1.23456 rounded: 4 decimals without an entry, 2 without a price filter
    };
    // A listed symbol without filters differs from an unlisted one: its price gets 2 decimals
    // rather than 4. A missing symbol list passes silently, while one of the wrong type prints an
    // error.
    const Case cases[] = {
        {"no symbol list: nothing listed", Json{{"timezone", "UTC"}}, "", 1.2346},
        {"entry without filters: the defaults", Json{{"symbols", {{{"symbol", "BTCUSDT"}}}}}, "",
         1.23},
        {"symbol list of another kind", Json{{"symbols", "BTCUSDT"}},
         "初始化精度失败: 交易对列表格式错误: \"BTCUSDT\"\n", 1.2346},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange exchange;
        exchange.on("GET", "/api/v3/exchangeInfo", fake::Reply::json(c.catalogue));
        fake::SleepRecorder sleeps;
        testing::internal::CaptureStdout();
        const auto strategy = strategy_for(exchange, "spot", sleeps);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        EXPECT_EQ(strategy->round_price("BTCUSDT", 1.23456), c.price);
        // Quantities default to 3 decimals whether or not the symbol is listed, so one expected
        // value fits each case.
        EXPECT_EQ(strategy->round_quantity("BTCUSDT", 1.23456), 1.235);
    }
}

TEST(Precision, UnreachableCatalogueLeavesTheDefaults) {
    struct Case {
        std::string name;
        fake::Reply reply;
        // Only the start is compared, since the dropped and non-JSON cases leave the rest of the
        // message open.
        std::string console_prefix;
    };
    const Case cases[] = {
        {"dropped", fake::Reply::dropped(), "初始化精度失败: 获取合约交易所信息失败: "},
        {"refused", fake::Reply::error(503, -1001, "Internal error"),
         "初始化精度失败: 获取合约交易所信息失败: APIError(code=-1001): Internal error\n"},
        {"not json", fake::Reply::raw(200, "<html>busy</html>"),
         "初始化精度失败: 获取合约交易所信息失败: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeExchange exchange;
        exchange.on("GET", "/fapi/v1/exchangeInfo", c.reply);
        fake::SleepRecorder sleeps;
        testing::internal::CaptureStdout();
        const auto strategy = strategy_for(exchange, "future", sleeps);
        const std::string console = testing::internal::GetCapturedStdout();
        // rfind with position 0 can only match at the very start, so this is a "starts with" test
        // that prints the console text on failure.
        EXPECT_EQ(console.rfind(c.console_prefix, 0), 0u) << console;
        // Exactly one line break means the failure is reported once, even when the message carries
        // details from the reply.
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1);

        EXPECT_TRUE(strategy->price_precision.empty());
        EXPECT_TRUE(strategy->qty_limits.empty());
        EXPECT_EQ(strategy->round_price("BTCUSDT", 1.23456), 1.2346);
        EXPECT_EQ(strategy->round_quantity("BTCUSDT", 1.23456), 1.235);
        // Order sizing must still give a usable quantity when no limits or steps were loaded.
        EXPECT_EQ(strategy->calculate_order_size("BTCUSDT", 100, 99), 0.5);
    }
}

TEST(Precision, GatewayWithoutConnectionLeavesTheDefaults) {
    BaseAddresses nowhere =
        BaseAddresses::all("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
    testing::internal::CaptureStdout();
    auto gateway =
        std::make_shared<SecureBinanceClient>("test-key", "test-secret", false, true, nowhere);
    BreakoutStrategy strategy(gateway, "spot", 20, 0.01, 6.0, 50, "ISOLATED", "1h",
                              fake::fixed_clock(), [](std::chrono::milliseconds) {});
    // A null gateway must not break construction; it has to end in the same state as a client that
    // could not connect.
    BreakoutStrategy without_gateway(nullptr, "future");
    const std::string console = testing::internal::GetCapturedStdout();
    // The text is searched for rather than compared whole, because the capture also spans the
    // building of the gateway.
    EXPECT_NE(console.find("初始化精度失败: 客户端未初始化\n"), std::string::npos) << console;

    for (const BreakoutStrategy* s : {&strategy, &without_gateway}) {
        EXPECT_TRUE(s->price_precision.empty());
        EXPECT_EQ(s->round_price("ETHUSDT", 0.123456), 0.1235);
        // 0.0005 lies slightly above the tie in binary, so at three decimals it rounds up to 0.001
        // instead of to the even 0.
        EXPECT_EQ(s->round_quantity("ETHUSDT", 0.0005), 0.001);
        EXPECT_EQ(s->qty_limits.count("ETHUSDT"), 0u);
    }
}

}  // namespace
