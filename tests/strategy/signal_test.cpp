/*
 * Checks how BreakoutStrategy turns candles into buy and sell signals, along with the daily filter
 * for shorts and the candle loading beneath both. Small Bar lists are turned into exchange style
 * rows and served by a fake exchange whose candle routes choose between signal and daily data by
 * the requested interval. Tests build the strategy with make(), then set the replies, call one
 * method and compare the result and often the recorded requests. The replies are shared with the
 * fake's own threads, so serve() and the route handlers take the same mutex.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/strategy_harness.h"

namespace {

// Just the three prices that these tests vary; rows() fills in the rest of a candle.
struct Bar {
    double high;
    double low;
    double close;
};

// The prices are written as text because the exchange sends them that way, so the strategy's
// conversion to numbers is exercised too. The close doubles as the open price, which none of the
// expected results depend on.
Json rows(const std::vector<Bar>& bars) {
    Json out = Json::array();
    long long open_time = 1700000000000;
    for (const Bar& bar : bars) {
        out.push_back(fake::kline_row(open_time, format_positional(bar.close),
                                      format_positional(bar.high), format_positional(bar.low),
                                      format_positional(bar.close)));
        // Rows are one hour apart in milliseconds, whether they are served as 15m or as 1d
        // candles. The order of the rows is what these tests rely on, not their spacing.
        open_time += 3600000;
    }
    return out;
}

// Three closed candles whose highest high is `high` and lowest low is `low`, closing in the
// middle, then the forming candle, whose own wide range must not count.
std::vector<Bar> window(double high, double low, std::optional<double> newest_close = {}) {
    // For window(99, 90) the closed highs are 98, 99, 97 and the lows 91, 92, 90, so the two
    // extremes sit in different rows and neither in the first. The forming candle spans 149 to 40;
    // if it were counted, no price used here could break out.
    const double mid = (high + low) / 2;
    return {{high - 1, low + 1, mid},
            {high, low + 2, mid},
            {high - 2, low, mid},
            {high + 50, low - 50, newest_close.value_or(mid)}};
}

// Puts a row in front of the window, where a strategy that scanned everything it received would
// pick up its extremes.
std::vector<Bar> with_older(std::vector<Bar> bars, Bar older) {
    bars.insert(bars.begin(), older);
    return bars;
}

// Leaves two closed candles and the forming one. Those three rows equal the lookback, one fewer
// than a signal needs.
std::vector<Bar> without_oldest(std::vector<Bar> bars) {
    bars.erase(bars.begin());
    return bars;
}

std::vector<Bar> daily(int count, double high, double low, double close) {
    return std::vector<Bar>(static_cast<std::size_t>(count), Bar{high, low, close});
}

// Passes the daily filter on both counts: the range is (100 - 80) / 80 = 25 percent, within the 35
// allowed, and the close of 95 is above 90 percent of the high.
const std::vector<Bar> kConsolidating = daily(35, 100, 80, 95);

// Gives each test its own exchange and builds strategies on demand. The aliases further down reuse
// it under other suite names.
class SignalOnFake : public testing::Test {
  protected:
    // Candle routes of both markets: daily requests answer `daily_rows`, others `signal_rows`.
    void SetUp() override {
        exchange.on("GET", "/fapi/v1/exchangeInfo", fake::Reply::json(fake::catalogue({})));
        exchange.on("GET", "/api/v3/exchangeInfo", fake::Reply::json(fake::catalogue({})));
        for (const char* path : {"/fapi/v1/klines", "/api/v3/klines"}) {
            // The handler reads the members when a request arrives, not when it is registered, so
            // serve() can change the data at any time afterwards. The reply is copied out while
            // the lock is still held.
            exchange.on("GET", path, [this](const fake::RecordedRequest& request) {
                std::lock_guard lock(mutex);
                return request.param("interval") == "1d" ? daily_reply : signal_reply;
            });
        }
    }

    // Both replies are replaced under one lock, so a request cannot see new signal rows next to
    // old daily ones.
    void serve(const std::vector<Bar>& signal_bars, const std::vector<Bar>& daily_bars) {
        std::lock_guard lock(mutex);
        signal_reply = fake::Reply::json(rows(signal_bars));
        daily_reply = fake::Reply::json(rows(daily_bars));
    }

    // The default lookback of 3 matches the three closed candles of window(). The stop of 0.01 and
    // the ratio of 6 are what tests that leave the settings alone get, which puts a long from 100
    // at 99 and 106.
    std::unique_ptr<BreakoutStrategy> make(const std::string& market_type, int lookback = 3) {
        auto strategy = std::make_unique<BreakoutStrategy>(
            fake::gateway_for(exchange), market_type, lookback, 0.01, 6.0, 50, "ISOLATED", "15m",
            fake::fixed_clock(), sleeps.callback());
        // Drops whatever was requested while the strategy was being built, so that the tests count
        // just their own calls.
        exchange.clear_requests();
        return strategy;
    }

    // Splits the candle traffic by interval, because signal and daily candles share one route. A
    // market other than "future" is looked up on the spot route.
    std::vector<fake::RecordedRequest> candle_requests(const std::string& market_type,
                                                       const std::string& interval) const {
        std::vector<fake::RecordedRequest> out;
        const char* path = market_type == "future" ? "/fapi/v1/klines" : "/api/v3/klines";
        for (const auto& request : exchange.requests("GET", path)) {
            if (request.param("interval") == interval)
                out.push_back(request);
        }
        return out;
    }

    // The strategies use this exchange and the sleep recorder, so both must outlive them. They do,
    // because the tests keep their strategies in local variables that are gone before the fixture
    // is.
    fake::FakeExchange exchange;
    fake::SleepRecorder sleeps;
    std::mutex mutex;  // guards the two replies, read on the fake's threads
    fake::Reply signal_reply;
    fake::Reply daily_reply;
};

// An empty side means that no signal is expected; the prices are then not looked at.
struct Expected {
    std::string side;
    double entry = 0;
    double stop_loss = 0;
    double take_profit = 0;
};

// A signal is all or nothing: without a side all three prices must be absent, and with one all
// three must be set. The ASSERT leaves just this helper, which is enough to keep the dereferences
// below it from touching an empty optional.
void expect_signal(const BreakoutSignal& signal, const Expected& expected) {
    EXPECT_EQ(signal.side, expected.side);
    if (expected.side.empty()) {
        EXPECT_FALSE(signal.entry_price || signal.stop_loss || signal.take_profit);
        return;
    }
    ASSERT_TRUE(signal.entry_price && signal.stop_loss && signal.take_profit);
    EXPECT_DOUBLE_EQ(*signal.entry_price, expected.entry);
    EXPECT_DOUBLE_EQ(*signal.stop_loss, expected.stop_loss);
    EXPECT_DOUBLE_EQ(*signal.take_profit, expected.take_profit);
}

using CheckSignal = SignalOnFake;

// Covers the way to a signal step by step: enough candles, a price strictly beyond the window, a
// permitted direction and market, for shorts the daily filter, and finally a usable stop and
// target.
TEST_F(CheckSignal, BreakoutsOfTheClosedWindow) {
    struct Case {
        std::string name;
        std::string market_type;
        std::string direction;
        double stop_loss;
        double risk_reward_ratio;
        int lookback;
        std::vector<Bar> bars;
        std::vector<Bar> daily_bars;
        // When this is not set, the newest close, that of the forming candle, is used as the
        // price. When it is set it wins, even if the close alone would have broken out.
        std::optional<double> current_price;
        Expected expected;
        // Shows how far the check got. Daily candles are fetched just for a short that the market
        // and the direction already allow, so needless traffic shows up as a wrong count.
        std::size_t daily_requests;
    };
    // Each of these fails one half of the daily filter and passes the other: the first has a range
    // of 100 percent with a close near the high, the second a range of 25 percent with a close of
    // 85, under 90 percent of the high.
    const std::vector<Bar> wide_range = daily(35, 100, 50, 95);
    const std::vector<Bar> below_high = daily(35, 100, 80, 85);
    // Worked numbers: a long at 99.5 has its stop at 99.5 * 0.99 = 98.505 and its target at 99.5 *
    // 1.06 = 105.47. Touching the edge is no breakout, so 99 against a high of 99 gives nothing. A
    // long with a stop of 100 percent would have its stop at zero, and a short with 0.05 * 20 = 1
    // its target at zero; both are refused, the short after its daily request.
    const Case cases[] = {
        {"long at the given price",
         "future",
         "both",
         0.01,
         6,
         3,
         window(99, 90),
         kConsolidating,
         100,
         {"BUY", 100, 99, 106},
         0},
        {"long at the newest close",
         "future",
         "both",
         0.01,
         6,
         3,
         window(99, 90, 99.5),
         kConsolidating,
         std::nullopt,
         {"BUY", 99.5, 98.505, 105.47},
         0},
        {"a given price wins over the close",
         "future",
         "long",
         0.01,
         6,
         3,
         window(99, 90, 99.5),
         kConsolidating,
         98,
         {},
         0},
        {"older rows are outside the window",
         "future",
         "both",
         0.01,
         6,
         3,
         with_older(window(99, 90), {150, 1, 50}),
         kConsolidating,
         100,
         {"BUY", 100, 99, 106},
         0},
        {"window of exactly lookback rows is too short",
         "future",
         "both",
         0.01,
         6,
         3,
         without_oldest(window(99, 90)),
         kConsolidating,
         100,
         {},
         0},
        {"price at the high",
         "future",
         "both",
         0.01,
         6,
         3,
         window(99, 90),
         kConsolidating,
         99,
         {},
         0},
        {"long refused by a short-only setting",
         "future",
         "short",
         0.01,
         6,
         3,
         window(99, 90),
         kConsolidating,
         100,
         {},
         0},
        {"long refused by an unknown direction",
         "future",
         "sideways",
         0.01,
         6,
         3,
         window(99, 90),
         kConsolidating,
         100,
         {},
         0},
        {"long with a stop of 100 percent",
         "future",
         "both",
         1.0,
         6,
         3,
         window(99, 90),
         kConsolidating,
         100,
         {},
         0},
        {"long with a long target",
         "future",
         "both",
         0.05,
         20,
         3,
         window(99, 90),
         kConsolidating,
         100,
         {"BUY", 100, 95, 200},
         0},
        {"long on the spot market",
         "spot",
         "both",
         0.01,
         6,
         3,
         window(99, 90),
         kConsolidating,
         100,
         {"BUY", 100, 99, 106},
         0},
        {"short through the filter",
         "future",
         "both",
         0.01,
         6,
         3,
         window(120, 101),
         kConsolidating,
         100,
         {"SELL", 100, 101, 94},
         1},
        {"short past older rows",
         "future",
         "short",
         0.01,
         6,
         3,
         with_older(window(120, 101), {300, 2, 150}),
         kConsolidating,
         100,
         {"SELL", 100, 101, 94},
         1},
        {"short refused by a wide daily range",
         "future",
         "both",
         0.01,
         6,
         3,
         window(120, 101),
         wide_range,
         100,
         {},
         1},
        {"short refused far below the daily high",
         "future",
         "both",
         0.01,
         6,
         3,
         window(120, 101),
         below_high,
         100,
         {},
         1},
        {"short refused by a long-only setting",
         "future",
         "long",
         0.01,
         6,
         3,
         window(120, 101),
         kConsolidating,
         100,
         {},
         0},
        {"no short on the spot market",
         "spot",
         "both",
         0.01,
         6,
         3,
         window(120, 101),
         kConsolidating,
         100,
         {},
         0},
        {"price at the low",
         "future",
         "both",
         0.01,
         6,
         3,
         window(120, 101),
         kConsolidating,
         101,
         {},
         0},
        {"short target at zero",
         "future",
         "both",
         0.05,
         20,
         3,
         window(120, 101),
         kConsolidating,
         100,
         {},
         1},
        {"empty window", "future", "both", 0.01, 6, 0, window(99, 90), kConsolidating, 100, {}, 0},
        {"short without daily candles",
         "future",
         "both",
         0.01,
         6,
         3,
         window(120, 101),
         {},
         100,
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto strategy = make(c.market_type, c.lookback);
        // Overrides what make() passed in, so each case runs with exactly the direction, stop and
        // ratio in its row.
        strategy->update_settings([&](StrategySettings& s) {
            s.trade_direction = c.direction;
            s.stop_loss = c.stop_loss;
            s.risk_reward_ratio = c.risk_reward_ratio;
        });
        serve(c.bars, c.daily_bars);

        expect_signal(strategy->check_signal("BTCUSDT", c.current_price), c.expected);

        const auto signal_requests = candle_requests(c.market_type, "15m");
        ASSERT_EQ(signal_requests.size(), 1u);
        EXPECT_EQ(signal_requests[0].param("symbol"), "BTCUSDT");
        // Five candles more than the lookback are requested, 8 for a lookback of 3, which leaves a
        // margin over the lookback plus one that a signal needs.
        EXPECT_EQ(signal_requests[0].param("limit"), std::to_string(c.lookback + 5));
        EXPECT_EQ(candle_requests(c.market_type, "1d").size(), c.daily_requests);
        // Counts all routes together, so nothing beyond the candle requests may have been sent.
        EXPECT_EQ(exchange.requests().size(), 1 + c.daily_requests);
    }
}

// Fixes both request sizes at a longer lookback: 20 + 5 = 25 signal candles, while the daily limit
// stays at 35 whatever the lookback is.
TEST_F(CheckSignal, DailyFilterAsksForThirtyFiveCandles) {
    const auto strategy = make("future", 20);
    std::vector<Bar> bars(20, Bar{120, 101, 110});
    // The forming candle, the 21st row, makes the list just long enough. Its low of 99 must stay
    // out of the window: the price of 100 is below the closed low of 101 but not below 99.
    bars.push_back({121, 99, 100});
    serve(bars, kConsolidating);

    expect_signal(strategy->check_signal("ETHUSDT", 100), {"SELL", 100, 101, 94});

    const auto signal_requests = candle_requests("future", "15m");
    ASSERT_EQ(signal_requests.size(), 1u);
    EXPECT_EQ(signal_requests[0].param("limit"), "25");
    const auto daily_requests = candle_requests("future", "1d");
    ASSERT_EQ(daily_requests.size(), 1u);
    EXPECT_EQ(daily_requests[0].param("symbol"), "ETHUSDT");
    EXPECT_EQ(daily_requests[0].param("limit"), "35");
}

// check_signal turns a failed candle load into an empty signal instead of letting the error out,
// so one bad symbol cannot break off the caller's work. The price of 100 would be a breakout of
// this window if the rows could be read.
TEST_F(CheckSignal, FailuresGiveNoSignal) {
    struct Case {
        std::string name;
        fake::Reply reply;
    };
    Json bad_value = rows(window(99, 90));
    // Field 3 of a row is the low, so one unreadable price in a closed candle has to spoil the
    // whole answer.
    bad_value[1][3] = "n/a";
    const Case cases[] = {
        {"refused", fake::Reply::error(400, -1121, "Invalid symbol.")},
        {"dropped", fake::Reply::dropped()},
        {"not a list", fake::Reply::json(Json{{"rows", 0}})},
        {"value that is no number", fake::Reply::json(bad_value)},
        {"short row", fake::Reply::json(Json::array({Json::array({1, "1", "2"})}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto strategy = make("future");
        // Replaces the handler from SetUp for this route, so the signal request meets the failure
        // at once.
        exchange.on("GET", "/fapi/v1/klines", c.reply);
        expect_signal(strategy->check_signal("BTCUSDT", 100), {});
    }
}

// Ten workers check at once while the scan thread copies in settings that leave the signal
// as it is; every worker must see one whole snapshot.
TEST_F(CheckSignal, ConcurrentChecksWhileSettingsChange) {
    const auto strategy = make("future");
    serve(window(99, 90), kConsolidating);
    std::atomic<bool> done{false};
    // Changes just the trade amount and the margin type, neither of which enters the signal, so
    // each worker has the same expected result however the threads interleave.
    std::thread writer([&] {
        int round = 0;
        while (!done.load()) {
            strategy->update_settings([&](StrategySettings& s) {
                s.trade_amount = 50 + round % 7;
                s.margin_type = round % 2 ? "CROSSED" : "ISOLATED";
            });
            ++round;
        }
    });
    // Sized before the threads start and never resized, so each worker can write its own element
    // without a lock.
    std::vector<BreakoutSignal> results(10);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < results.size(); ++i) {
        workers.emplace_back(
            [&, i] { results[i] = strategy->check_signal("SYM" + std::to_string(i), 100); });
    }
    // The workers are joined while the writer is still running, which keeps the settings changing
    // during all the checks. The results are read after the joins, when nobody writes to them any
    // more.
    for (auto& worker : workers)
        worker.join();
    done.store(true);
    writer.join();
    for (const BreakoutSignal& signal : results)
        expect_signal(signal, {"BUY", 100, 99, 106});
}

using Consolidation = SignalOnFake;

// Tries the limits of the daily filter: at least 30 candles, a range of at most 35 percent of the
// low, and a last close of at least 90 percent of the high. Both percentages are inclusive.
TEST_F(Consolidation, SidewaysNearTheTopOfThirtyDays) {
    struct Case {
        std::string name;
        std::vector<Bar> daily_bars;
        bool expected;
    };
    // The five older days have a huge range, 300 to 1, and would fail the filter if they were part
    // of the period.
    std::vector<Bar> wide_before_period = daily(5, 300, 1, 150);
    for (const Bar& bar : daily(30, 100, 80, 95))
        wide_before_period.push_back(bar);
    // With a high of 140 the range becomes 60 / 80 = 75 percent, while the close of 130 is still
    // above 90 percent of the high, 126. Only the range can therefore cause the refusal, which
    // shows that the newest day is counted.
    std::vector<Bar> today_wide = daily(30, 100, 80, 95);
    today_wide.back() = {140, 80, 130};
    // With a low of 100, a high of 135 is exactly 35 percent and accepted, and 136 is not; the
    // close of 130 is high enough for both. A low of zero gives no base for the percentage and has
    // to end in false.
    const Case cases[] = {
        {"29 days are too few", daily(29, 100, 80, 95), false},
        {"exactly 30 days", daily(30, 100, 80, 95), true},
        {"only the last 30 days count", wide_before_period, true},
        {"today's candle is in the period", today_wide, false},
        {"close exactly at 90 percent of the high", daily(30, 100, 80, 90), true},
        {"close below 90 percent of the high", daily(30, 100, 80, 89.99), false},
        {"range exactly 35 percent", daily(30, 135, 100, 130), true},
        {"range above 35 percent", daily(30, 136, 100, 130), false},
        {"low of zero", daily(30, 100, 0, 95), false},
        {"high of zero", daily(30, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto strategy = make("future");
        serve({}, c.daily_bars);
        EXPECT_EQ(strategy->is_high_range_consolidation("BTCUSDT"), c.expected);
        const auto daily_requests = candle_requests("future", "1d");
        ASSERT_EQ(daily_requests.size(), 1u);
        // The request asks for 35 days although 30 are judged, and it does so even when the answer
        // turns out too short.
        EXPECT_EQ(daily_requests[0].param("limit"), "35");
    }
}

// A failed load must read as "not consolidating", which blocks a short instead of letting it
// through unfiltered. The count of one shows that this refusal is not retried.
TEST_F(Consolidation, FailedDailyRequestIsFalse) {
    const auto strategy = make("spot");
    exchange.on("GET", "/api/v3/klines", fake::Reply::error(400, -1121, "Invalid symbol."));
    EXPECT_FALSE(strategy->is_high_range_consolidation("BTCUSDT"));
    EXPECT_EQ(candle_requests("spot", "1d").size(), 1u);
}

using Klines = SignalOnFake;

// High, low, close and volume come back as numbers because they are calculated with; the other
// columns stay the Json the exchange sent, text or number. The first row has a different value in
// each column, so two swapped columns would be noticed.
TEST_F(Klines, TableKeepsTheTwelveColumnsInTheExchangeOrder) {
    const auto strategy = make("future");
    exchange.on("GET", "/fapi/v1/klines",
                fake::Reply::json(Json::array(
                    {Json::array({1700000000000LL, "100.5", "101.25", "99.75", "100.75", "1234.5",
                                  1700003599999LL, "124000.0", 321, "600.25", "60300.5", "0"}),
                     fake::kline_row(1700003600000LL, "100.75", "102", "100", "101.5", "7")})));

    const CandleTable table = strategy->get_klines("BTCUSDT");

    ASSERT_EQ(table.size(), 2u);
    const CandleRow& row = table[0];
    EXPECT_EQ(row.timestamp, Json(1700000000000LL));
    EXPECT_EQ(row.open, Json("100.5"));
    EXPECT_EQ(row.high, 101.25);
    EXPECT_EQ(row.low, 99.75);
    EXPECT_EQ(row.close, 100.75);
    EXPECT_EQ(row.volume, 1234.5);
    EXPECT_EQ(row.close_time, Json(1700003599999LL));
    EXPECT_EQ(row.quote_volume, Json("124000.0"));
    EXPECT_EQ(row.trades, Json(321));
    EXPECT_EQ(row.taker_buy_volume, Json("600.25"));
    EXPECT_EQ(row.taker_buy_quote_volume, Json("60300.5"));
    EXPECT_EQ(row.ignore, Json("0"));
    EXPECT_EQ(table[1].close, 101.5);

    const auto requests = exchange.requests("GET", "/fapi/v1/klines");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].param("interval"), "15m");  // the strategy's own interval
    EXPECT_EQ(requests[0].param("limit"), "50");
}

// Just the exact word "future" selects the futures route. Anything else, even "futures", goes to
// spot, so a misspelt market type does not raise an error.
TEST_F(Klines, MarketTypeChoosesTheRoute) {
    struct Case {
        std::string market_type;
        std::string path;
    };
    const Case cases[] = {
        {"future", "/fapi/v1/klines"}, {"spot", "/api/v3/klines"}, {"futures", "/api/v3/klines"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.market_type);
        const auto strategy = make(c.market_type);
        serve(window(99, 90), {});
        // The fake ignores the limit, so the four rows of window() come back although seven were
        // asked for. The limit itself is checked in the request text.
        EXPECT_EQ(strategy->get_klines("BTCUSDT", "4h", 7).size(), 4u);
        const auto requests = exchange.requests("GET", c.path);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].param_text(), "interval=4h&limit=7&symbol=BTCUSDT");
        EXPECT_EQ(exchange.requests().size(), 1u);
    }
}

// Unlike check_signal, get_klines lets the failure out, as a runtime_error whose text names the
// symbol and then the cause. The inner part tells the futures and the spot route apart.
TEST_F(Klines, FailuresRaiseWithTheSymbol) {
    struct Case {
        std::string name;
        std::string market_type;
        fake::Reply reply;
        std::string text;
    };
    // Spoils the close of the third row here and the volume of the first row below. The expected
    // texts quote the bad value as JSON, so text keeps its quotation marks and a missing value
    // shows as null.
    Json bad_close = rows(window(99, 90));
    bad_close[2][4] = "abc";
    Json bad_volume = rows(window(99, 90));
    bad_volume[0][5] = nullptr;
    const Case cases[] = {
        {"futures refusal", "future", fake::Reply::error(400, -1121, "Invalid symbol."),
         "获取K线数据失败 BTCUSDT: 获取合约K线失败: APIError(code=-1121): Invalid symbol."},
        {"spot refusal", "spot", fake::Reply::error(400, -1121, "Invalid symbol."),
         "获取K线数据失败 BTCUSDT: 获取K线失败: APIError(code=-1121): Invalid symbol."},
        {"close that is no number", "future", fake::Reply::json(bad_close),
         "获取K线数据失败 BTCUSDT: K线数值无法转换为数字: \"abc\""},
        {"missing volume", "spot", fake::Reply::json(bad_volume),
         "获取K线数据失败 BTCUSDT: K线数值无法转换为数字: null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto strategy = make(c.market_type);
        exchange.on("GET", c.market_type == "future" ? "/fapi/v1/klines" : "/api/v3/klines",
                    c.reply);
        // GatewayError is caught ahead of the general handler so that it fails the test by its
        // type, even if its text were right. Callers are to get a plain error here, without an
        // exchange code to act on.
        try {
            strategy->get_klines("BTCUSDT");
            ADD_FAILURE() << "no error";
        } catch (const GatewayError&) {
            ADD_FAILURE() << "the exchange's code must not be carried on";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

}  // namespace
