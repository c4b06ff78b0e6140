/*
 * Runs the symbol manager against a fake exchange to check which symbols it loads, which pairs it
 * offers for a scan and how its failures read. A load fetches the catalogue of the chosen market,
 * keeps tradable USDT symbols and, for futures with a leverage minimum, narrows the list by the
 * leverage tiers. The pair query then matches 24-hour tickers against that loaded list, so it
 * finds nothing until a load has run. Tests register replies by path, call the manager, and
 * compare results, log lines and request counts. A refused tier query is only logged, while
 * catalogue and ticker errors throw with a fixed prefix.
 */
#include "scanner/symbol_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_exchange.h"
#include "support/strategy_harness.h"

// googletest finds this through argument-dependent lookup, so it stands outside the unnamed
// namespace. Without it a failed comparison of pairs would be hard to read.
void PrintTo(const ScanPair& pair, std::ostream* out) {
    *out << "{" << pair.symbol << ", " << pair.price << ", " << pair.volume << ", " << pair.change
         << "}";
}

namespace {

using fake::Reply;
using Names = std::vector<std::string>;

// The paths serve twice, to register replies and to count requests, so a manager that asked the
// wrong market would show up in the counts.
const char* const kFuturesCatalogue = "/fapi/v1/exchangeInfo";
const char* const kSpotCatalogue = "/api/v3/exchangeInfo";
const char* const kBrackets = "/fapi/v1/leverageBracket";
const char* const kFuturesTickers = "/fapi/v1/ticker/24hr";
const char* const kSpotTickers = "/api/v3/ticker/24hr";

// The defaults describe an entry that is accepted, so a test changes just the one field it wants
// to see rejected.
Json perpetual(const std::string& symbol, const std::string& status = "TRADING",
               const std::string& contract = "PERPETUAL") {
    return Json{{"symbol", symbol}, {"status", status}, {"contractType", contract}};
}

// Passing null leaves the flag out altogether, which lets a test tell an absent flag from a false
// one.
Json spot_entry(const std::string& symbol, Json spot_allowed = true) {
    Json entry{{"symbol", symbol}, {"status", "TRADING"}};
    if (!spot_allowed.is_null())
        entry["isSpotTradingAllowed"] = spot_allowed;
    return entry;
}

// Leverages are JSON values and not integers, so a tier can also hold text, a fraction or
// something unreadable. Tiers are numbered from 1 in the order given, whatever their leverage.
Json brackets_of(const std::string& symbol, const std::vector<Json>& leverages) {
    Json tiers = Json::array();
    for (const Json& leverage : leverages)
        tiers.push_back(Json{{"bracket", tiers.size() + 1}, {"initialLeverage", leverage}});
    return Json{{"symbol", symbol}, {"brackets", tiers}};
}

// The managers made here talk to this object's exchange, so it has to be declared before them and
// outlive them.
struct Universe {
    fake::FakeExchange exchange;
    fake::LogSink log;

    std::unique_ptr<SymbolManager> manager(const std::string& market) {
        return std::make_unique<SymbolManager>(fake::gateway_for(exchange), market);
    }
};

TEST(SymbolManager, CatalogueEntriesPassTheMarketsTests) {
    Universe u;
    // Each rejected entry fails for one reason: a dated contract, a quote other than USDT, a
    // status other than TRADING, no contract type, or a lower-case name. The two that remain keep
    // the order of the catalogue.
    u.exchange.on(
        "GET", kFuturesCatalogue,
        Reply::json(Json{{"symbols",
                          {perpetual("BTCUSDT"), perpetual("ETHUSDT", "TRADING", "CURRENT_QUARTER"),
                           perpetual("BTCUSDC"), perpetual("XRPUSDT", "BREAK"),
                           Json{{"symbol", "NOCTUSDT"}, {"status", "TRADING"}},
                           perpetual("ADAUSDT"), perpetual("solusdt")}}}));
    // Spot entries carry no contract type and are judged by their trading flag instead. An absent
    // flag counts as not allowed, the same as false.
    u.exchange.on("GET", kSpotCatalogue,
                  Reply::json(Json{{"symbols",
                                    {spot_entry("BNBUSDT"), spot_entry("DOGEUSDT", nullptr),
                                     spot_entry("LTCUSDT", false), spot_entry("ETHBTC"),
                                     spot_entry("DOTUSDT")}}}));
    struct Case {
        std::string market;
        Names expected;
        const char* catalogue;
    };
    // Only the exact text "future" selects futures. Near misses such as "futures" or "Future", and
    // empty text, all lead to the spot catalogue.
    const Case cases[] = {
        {"future", {"BTCUSDT", "ADAUSDT"}, kFuturesCatalogue},
        {"spot", {"BNBUSDT", "DOTUSDT"}, kSpotCatalogue},
        {"futures", {"BNBUSDT", "DOTUSDT"}, kSpotCatalogue},
        {"Future", {"BNBUSDT", "DOTUSDT"}, kSpotCatalogue},
        {"", {"BNBUSDT", "DOTUSDT"}, kSpotCatalogue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.market);
        // The rows share one exchange, so the earlier requests have to be forgotten before this
        // row's are counted.
        u.exchange.clear_requests();
        auto manager = u.manager(c.market);
        // A minimum of 25 is passed but no tier reply is registered, so the futures row expects
        // its list unfiltered.
        EXPECT_EQ(manager->load_symbols(25, u.log.callback()), c.expected);
        EXPECT_EQ(manager->symbols, c.expected);
        EXPECT_EQ(u.exchange.count("GET", c.catalogue), 1u);
        // Only futures with a leverage minimum ask for the tiers.
        EXPECT_EQ(u.exchange.count("GET", kBrackets), c.market == "future" ? 1u : 0u);
    }
}

TEST(SymbolManager, ALoadFailsWithItsCauseBehindOnePrefix) {
    struct Case {
        std::string name;
        Reply catalogue;
        std::string expected;
    };
    // The load's prefix comes first and the inner cause follows unchanged, including the
    // exchange's own code. An entry that has a symbol is named in the message; one without can
    // only be described.
    const Case cases[] = {
        {"refused", Reply::error(500, -1000, "boom"),
         "加载品种失败: 获取合约交易所信息失败: APIError(code=-1000): boom"},
        {"entry without symbol", Reply::json(Json{{"symbols", {Json{{"status", "TRADING"}}}}}),
         "加载品种失败: 交易所信息中的品种条目缺少 symbol"},
        {"usdt entry without status", Reply::json(Json{{"symbols", {Json{{"symbol", "BTCUSDT"}}}}}),
         "加载品种失败: 交易所信息中的品种 BTCUSDT 缺少 status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Universe u;
        u.exchange.on("GET", kFuturesCatalogue, c.catalogue);
        auto manager = u.manager("future");
        try {
            // Without arguments there is neither a leverage minimum nor a log function, so the
            // catalogue is the only thing that can fail.
            manager->load_symbols();
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
    // A non-USDT entry need not carry a status.
    Universe u;
    // The quote currency is tested before the status is looked up. In the other order BTCUSDC
    // would fail the whole load, as BTCUSDT without a status does in the last row above.
    u.exchange.on(
        "GET", kFuturesCatalogue,
        Reply::json(Json{{"symbols", {Json{{"symbol", "BTCUSDC"}}, perpetual("BTCUSDT")}}}));
    EXPECT_EQ(u.manager("future")->load_symbols(), Names{"BTCUSDT"});
}

TEST(SymbolManager, AGatewayWithoutConnectionFailsTheLoad) {
    // The base address is no URL, yet building the client does not throw. The error appears only
    // when the load needs the connection.
    SymbolManager manager(std::make_shared<SecureBinanceClient>("k", "s", false, true,
                                                                BaseAddresses::all("not a url")),
                          "future");
    try {
        manager.load_symbols();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::string("加载品种失败: 客户端未初始化"));
    }
}

TEST(SymbolManager, ACatalogueWithoutSymbolsGivesAnEmptyUniverse) {
    Universe u;
    // A reply with no "symbols" key counts as an empty catalogue, unlike a list with a malformed
    // entry, which fails the load.
    u.exchange.on("GET", kSpotCatalogue, Reply::json(Json{{"timezone", "UTC"}}));
    auto manager = u.manager("spot");
    EXPECT_EQ(manager->load_symbols(), Names{});
    // This ticker's price of 1 and traded value of 100,000,000 are far above both limits, so the
    // result is empty only because the universe is.
    u.exchange.on("GET", kSpotTickers,
                  Reply::json(Json::array(
                      {Json{{"symbol", "BTCUSDT"}, {"volume", "100000000"}, {"lastPrice", "1"}}})));
    EXPECT_EQ(manager->get_usdt_pairs(), std::vector<ScanPair>{});
}

TEST(SymbolManager, TheLeverageFilterKeepsSymbolsWhoseHighestTierReaches) {
    const std::vector<Json> catalogue = {perpetual("AUSDT"), perpetual("BUSDT"), perpetual("CUSDT"),
                                         perpetual("DUSDT")};
    // The highest readable tier decides, wherever it stands: AUSDT reaches 20 although 10 comes
    // last, and DUSDT reaches 75 through 75.9 next to a tier given as text. CUSDT has no readable
    // tier. The last entry has no symbol, so its 500 counts for nobody.
    const Json answer = Json::array(
        {brackets_of("AUSDT", {5, 20, 10}), brackets_of("BUSDT", {50}),
         brackets_of("CUSDT", {"abc"}), brackets_of("DUSDT", {"25", 75.9}),
         brackets_of("OUTUSDT", {125}), Json{{"symbol", "EMPTYUSDT"}, {"brackets", Json::array()}},
         Json{{"brackets", {Json{{"initialLeverage", 500}}}}}});
    struct Case {
        long long minimum;
        Json answer;
        Names expected;
    };
    // The minimum is inclusive: 20 keeps AUSDT and 21 drops it. At 76 OUTUSDT qualifies, so the
    // filter applies and empties the list. At 200 no named symbol qualifies, and the answer is
    // treated as unusable instead of as a reason to drop everything.
    const Case cases[] = {
        {20, answer, {"AUSDT", "BUSDT", "DUSDT"}},
        {21, answer, {"BUSDT", "DUSDT"}},
        {75, answer, {"DUSDT"}},
        {76, answer, {}},                                           // only OUTUSDT reaches it
        {200, answer, {"AUSDT", "BUSDT", "CUSDT", "DUSDT"}},        // nobody: unfiltered
        {20, Json::array(), {"AUSDT", "BUSDT", "CUSDT", "DUSDT"}},  // empty answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimum);
        Universe u;
        u.exchange.on("GET", kFuturesCatalogue, Reply::json(fake::catalogue(catalogue)));
        u.exchange.on("GET", kBrackets, Reply::json(c.answer));
        auto manager = u.manager("future");
        EXPECT_EQ(manager->load_symbols(c.minimum, u.log.callback()), c.expected);
        // The line appears even when nothing was removed, as "4 -> 4" for a minimum of 200, and it
        // reports an emptied list as "4 -> 0".
        EXPECT_EQ(u.log.lines(),
                  Names{"⚙️ 按杠杆过滤：4 -> " + std::to_string(c.expected.size()) +
                        " 个品种（仅保留支持" + std::to_string(c.minimum) + "X及以上杠杆的品种）"});
        EXPECT_EQ(u.exchange.count("GET", kBrackets), 1u);
    }
}

TEST(SymbolManager, AFailedTierQueryLeavesTheListUnfiltered) {
    Universe u;
    u.exchange.on("GET", kFuturesCatalogue,
                  Reply::json(fake::catalogue({perpetual("AUSDT"), perpetual("BUSDT")})));
    u.exchange.on("GET", kBrackets, Reply::error(400, -2015, "Invalid API-key"));
    auto manager = u.manager("future");
    EXPECT_EQ(manager->load_symbols(20, u.log.callback()), (Names{"AUSDT", "BUSDT"}));
    const Names lines = u.log.lines();
    // Stops the test here if a line is absent, since the checks below index into the list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "⚠️ 获取杠杆分层信息失败，跳过杠杆过滤: "
              "获取杠杆分层信息失败: APIError(code=-2015): Invalid API-key");
    // The usual summary still follows the warning, with equal counts because nothing was filtered.
    EXPECT_EQ(lines[1],
              "⚙️ 按杠杆过滤：2 -> 2 "
              "个品种（仅保留支持20X及以上杠杆的品种）");
}

TEST(SymbolManager, NoTierQueryWithoutALeverageMinimum) {
    // An unset minimum and a minimum of 0 both switch the filter off, so neither should cost a
    // request.
    for (const std::optional<long long> minimum :
         {std::optional<long long>(), std::optional(0LL)}) {
        // The -1 only labels the unset case in failure output, apart from the 0 of the other case.
        SCOPED_TRACE(minimum.value_or(-1));
        Universe u;
        u.exchange.on("GET", kFuturesCatalogue, Reply::json(fake::catalogue({perpetual("AUSDT")})));
        EXPECT_EQ(u.manager("future")->load_symbols(minimum, u.log.callback()), Names{"AUSDT"});
        EXPECT_EQ(u.exchange.count("GET", kBrackets), 0u);
        EXPECT_EQ(u.log.lines(), Names{});
    }
}

TEST(SymbolManager, ATierAnswerEntryThatIsNoRecordFailsTheLoad) {
    Universe u;
    u.exchange.on("GET", kFuturesCatalogue, Reply::json(fake::catalogue({perpetual("AUSDT")})));
    // The request succeeds but holds text where a record belongs. This is not forgiven like a
    // refused query: the load throws.
    u.exchange.on("GET", kBrackets, Reply::json(Json::array({"AUSDT"})));
    EXPECT_THROW(u.manager("future")->load_symbols(20), std::runtime_error);
}

// A null argument leaves its field out. The others are stored as given, so a row can carry numbers
// either as text or as JSON numbers.
Json ticker(const std::string& symbol, Json volume, Json price, Json change = "1.5") {
    Json row{{"symbol", symbol}};
    if (!volume.is_null())
        row["volume"] = volume;
    if (!price.is_null())
        row["lastPrice"] = price;
    if (!change.is_null())
        row["priceChangePercent"] = change;
    return row;
}

TEST(SymbolManager, EligiblePairsMeetBothLimitsInclusively) {
    Universe u;
    std::vector<Json> catalogue;
    for (const char* name :
         {"AUSDT", "BUSDT", "CUSDT", "DUSDT", "EUSDT", "FUSDT", "GUSDT", "HUSDT", "IUSDT", "JUSDT"})
        catalogue.push_back(perpetual(name));
    u.exchange.on("GET", kFuturesCatalogue, Reply::json(fake::catalogue(catalogue)));
    // The traded value is volume times last price and must reach 1,000,000, with a price of at
    // least 0.01. DUSDT trades 9,900,000, so its price alone excludes it. An absent change counts
    // as 0, whereas an unreadable one drops the row.
    u.exchange.on("GET", kFuturesTickers,
                  Reply::json(Json::array({
                      ticker("AUSDT", "1000000", "1"),             // exactly the traded value
                      ticker("BUSDT", "500000000", "0.01", "-2"),  // exactly the price
                      ticker("CUSDT", "99999999", "0.01"),         // 999,999.99: too little
                      ticker("DUSDT", "1000000000", "0.0099"),     // price too low
                      ticker("EUSDT", "3000000", "1", nullptr),    // no change: 0
                      ticker("FUSDT", "3000000", "1", "abc"),      // change unreadable: dropped
                      ticker("GUSDT", "", "5"),                    // volume unreadable
                      ticker("HUSDT", 2000000, 1.0, 3.25),         // numbers as numbers
                      ticker("IUSDT", nullptr, "5"),               // volume missing: 0
                      ticker("OUTUSDT", "999999999", "100"),       // not in the universe
                      ticker("JUSDT", "1000000", "1", "7"),        // ties AUSDT: after it
                  })));
    auto manager = u.manager("future");
    manager->load_symbols();
    // Ordered by traded value, largest first: 5, 3 and 2 million, then the two ties. BUSDT's value
    // is written as the same product the manager forms, so both sides round alike.
    const std::vector<ScanPair> expected = {
        {"BUSDT", 0.01, 500000000.0 * 0.01, -2},
        {"EUSDT", 1, 3000000, 0},
        {"HUSDT", 1, 2000000, 3.25},
        {"AUSDT", 1, 1000000, 1.5},
        {"JUSDT", 1, 1000000, 7},
    };
    EXPECT_EQ(manager->get_usdt_pairs(), expected);
    // One request brings the tickers of the whole market; there is no query per symbol.
    EXPECT_EQ(u.exchange.count("GET", kFuturesTickers), 1u);
}

TEST(SymbolManager, PairsBeforeTheLoadAreNoneAndFailuresCarryOnePrefix) {
    Universe u;
    u.exchange.on("GET", kSpotTickers,
                  Reply::json(Json::array({ticker("AUSDT", "100000000", "1")})));
    auto manager = u.manager("spot");
    // The tickers are requested even though no symbol is loaded, and the good row finds no match
    // in the empty universe.
    EXPECT_EQ(manager->get_usdt_pairs(), std::vector<ScanPair>{});
    EXPECT_EQ(u.exchange.count("GET", kSpotTickers), 1u);

    struct Case {
        std::string name;
        Reply reply;
        std::string expected;
    };
    // The shape of the reply is checked although the universe is still empty, so a malformed
    // answer is reported and not mistaken for a market without pairs.
    const Case cases[] = {
        {"refused", Reply::error(500, -1000, "boom"),
         "获取USDT交易对失败: 获取24h数据失败: APIError(code=-1000): boom"},
        {"not a list", Reply::json(Json{{"symbol", "AUSDT"}}),
         "获取USDT交易对失败: 24h数据不是列表"},
        {"rows not records", Reply::json(Json::array({1, 2})),
         "获取USDT交易对失败: 24h数据中的条目不是对象"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the reply registered before for this path. The manager is reused, which shows
        // that one failed query does not spoil the next.
        u.exchange.on("GET", kSpotTickers, c.reply);
        try {
            manager->get_usdt_pairs();
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
}

}  // namespace
