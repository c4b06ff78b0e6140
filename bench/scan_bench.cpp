// Whole scan passes over 80 eligible futures pairs against a loopback exchange that answers
// every request after a fixed delay D. A pass is bound by its network waits: the calls it
// makes one after another, plus ceil(checks / 10) rounds of candle calls on its ten signal
// workers. The bench prints each pass's wall time against that ideal, first for a pass that
// finds no signal, then for one that opens positions, and then the pass's own cost at D = 0.
//
// The strategy's deliberate pause after a market order (it lets the exchange register the
// position before the protective orders) is skipped here: it is not network time.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/number_format.h"
#include "scanner/settings_inputs.h"
#include "scanner/symbol_manager.h"
#include "scanner/symbol_monitor.h"
#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/market_rows.h"
#include "support/strategy_harness.h"

namespace {

constexpr int kPairs = 80;
constexpr int kBreakouts = 5;
// Used only to work out the ideal time; it does not configure the monitor, so it has to match the
// number of workers the monitor really runs.
constexpr int kWorkers = 10;
constexpr int kQuietPasses = 20;

struct Options {
    long delay_ms = 20;
};

// Zero is a valid delay here: the ratio is then neither printed nor judged, and only the pass's
// own cost counts.
bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--delay-ms" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0)
                return false;
            options.delay_ms = value;
        } else {
            return false;
        }
    }
    return true;
}

// The number always has three digits, P100USDT to P179USDT for 80 pairs, because index_of reads
// exactly three characters back.
std::string symbol_name(int i) {
    return "P" + std::to_string(100 + i) + "USDT";
}

// The market the passes see: 80 pairs, the first kBreakouts of them breaking out once
// `breakouts` is set; orders fill at the pair's price and protective orders are accepted.
class BenchMarket {
  public:
    explicit BenchMarket(fake::FakeExchange& exchange) : exchange_(exchange) {
        route("GET", "/fapi/v1/exchangeInfo", [](const fake::RecordedRequest&) {
            Json entries = Json::array();
            for (int i = 0; i < kPairs; ++i) {
                Json entry = fake::symbol_entry(symbol_name(i), "0.01000000", "0.00100000");
                entry["contractType"] = "PERPETUAL";
                entries.push_back(entry);
            }
            return fake::Reply::json(fake::catalogue(entries));
        });
        route("GET", "/fapi/v1/ticker/24hr", [](const fake::RecordedRequest&) {
            std::vector<fake::TickerFigures> tickers;
            // Volumes fall from 100000 for pair 0 to 92100 for pair 79, all different, so the
            // ranking is fixed and the pairs that break out stand at its top.
            for (int i = 0; i < kPairs; ++i)
                tickers.push_back({symbol_name(i), price_of(i), 100000.0 - i * 100});
            return fake::ticker_reply(tickers);
        });
        route("GET", "/fapi/v1/klines", [this](const fake::RecordedRequest& request) {
            // With every price at 100, a pair that breaks out gets candles built from 99 and the
            // others from 200. The flag is read at each request, so main can switch the market
            // between passes without new routes.
            const int i = index_of(request.param("symbol").value_or(""));
            // Below the price for a breakout, else twice the price: no signal either way.
            return fake::candle_reply(breakouts && i < kBreakouts ? price_of(i) - 1
                                                                  : 2 * price_of(i));
        });
        // This exchange keeps no books: positions and open algo orders read as empty even after
        // orders have filled, so what a pass opened shows only in the strategy's own positions.
        route("GET", "/fapi/v3/positionRisk",
              [](const fake::RecordedRequest&) { return fake::Reply::json(Json::array()); });
        route("GET", "/fapi/v1/openAlgoOrders",
              [](const fake::RecordedRequest&) { return fake::Reply::json(Json::array()); });
        route("POST", "/fapi/v1/marginType", [](const fake::RecordedRequest&) {
            return fake::Reply::json(Json{{"code", 200}, {"msg", "success"}});
        });
        route("POST", "/fapi/v1/leverage", [](const fake::RecordedRequest&) {
            return fake::Reply::json(Json{{"leverage", 20}});
        });
        // The order is filled at once and in full: the reply echoes the requested quantity and
        // gives the pair's price as the average. The id follows the pair, 9003 for P103USDT, so a
        // second order for the same pair would repeat it.
        route("POST", "/fapi/v1/order", [](const fake::RecordedRequest& request) {
            const int i = index_of(request.param("symbol").value_or(""));
            return fake::Reply::json(Json{{"orderId", 9000 + i},
                                          {"status", "FILLED"},
                                          {"avgPrice", format_positional(price_of(i))},
                                          {"executedQty", request.param("quantity").value_or("")}});
        });
        // The atomic counter gives each accepted protective order its own id, starting at 1, even
        // when requests overlap.
        route("POST", "/fapi/v1/algoOrder", [this](const fake::RecordedRequest& request) {
            return fake::Reply::json(Json{{"algoId", ++algo_ids_},
                                          {"symbol", request.param("symbol").value_or("")},
                                          {"algoStatus", "NEW"}});
        });
    }

    // Both switches are set by main between passes and read inside the request handlers, hence
    // atomic.
    std::atomic<long> delay_ms{0};
    std::atomic<bool> breakouts{false};

  private:
    // One price for all, so that the base volumes rank the pairs.
    static double price_of(int) { return 100.0; }
    // Reverses symbol_name: "P103USDT" gives "103", and so index 3.
    static int index_of(const std::string& symbol) {
        return std::atoi(symbol.substr(1, 3).c_str()) - 100;
    }

    // Wraps a handler so that its reply waits for the delay in force when the request arrives; one
    // store to `delay_ms` therefore changes every route. The handler is captured by value, since
    // the parameter is gone once route returns.
    void route(const char* method, const char* path, fake::Handler handler) {
        exchange_.on(method, path, [this, handler](const fake::RecordedRequest& request) {
            return handler(request).after(std::chrono::milliseconds(delay_ms.load()));
        });
    }

    fake::FakeExchange& exchange_;
    std::atomic<long long> algo_ids_{0};
};

struct PassTime {
    double wall_ms = 0;
    std::size_t sequential_calls = 0;
    std::size_t candle_calls = 0;
    double ideal_ms = 0;
};

// Runs one pass and derives its ideal time from the requests the exchange recorded. The record is
// cleared first, so the counts belong to this pass alone and passes must not overlap.
PassTime timed_pass(SymbolMonitor& monitor, fake::FakeExchange& exchange, long delay_ms) {
    exchange.clear_requests();
    std::atomic<int> lines{0};
    const auto start = std::chrono::steady_clock::now();
    monitor.scan_all_symbols([&lines](const std::string&) { ++lines; });
    const auto end = std::chrono::steady_clock::now();

    PassTime t;
    t.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
    t.candle_calls = exchange.count("GET", "/fapi/v1/klines");
    // Whatever is not a candle call is taken to be made one after another, each costing a full
    // delay.
    t.sequential_calls = exchange.requests().size() - t.candle_calls;
    // A partly filled round still waits a whole delay, hence the ceiling: 80 candle calls on 10
    // workers make 8 rounds, 81 would make 9.
    const auto rounds = static_cast<std::size_t>(
        std::ceil(static_cast<double>(t.candle_calls) / static_cast<double>(kWorkers)));
    // With 5 sequential calls, 8 rounds and a 20 ms delay the ideal is (5 + 8) x 20 = 260 ms.
    t.ideal_ms = static_cast<double>((t.sequential_calls + rounds) * delay_ms);
    return t;
}

void print_pass(const char* name, const PassTime& t) {
    std::printf("%-26s %8.2f ms   ideal %6.0f ms (%zu sequential calls + %zu candle calls)", name,
                t.wall_ms, t.ideal_ms, t.sequential_calls, t.candle_calls);
    // At zero delay the ideal is zero and a ratio would have no meaning.
    if (t.ideal_ms > 0)
        std::printf("   ratio %.3f", t.wall_ms / t.ideal_ms);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--delay-ms N]\n", argv[0]);
        return 2;
    }

    fake::FakeExchange exchange;
    // The routes are registered before the gateway is created, and the delay is still 0, so
    // connecting and loading the symbols cost no artificial wait.
    BenchMarket market(exchange);
    auto client = fake::gateway_for(exchange);
    if (!client->client) {
        std::fprintf(stderr, "the gateway could not connect to the loopback exchange\n");
        return 1;
    }
    auto strategy =
        std::make_shared<BreakoutStrategy>(client, "future", 20, 0.01, 6.0, 50, "ISOLATED", "1h",
                                           real_clock(), [](std::chrono::milliseconds) {});
    auto manager = std::make_shared<SymbolManager>(client, "future");
    manager->load_symbols();
    auto settings = std::make_shared<SettingsInputs>();
    // The limit equals the number of pairs that break out, so each of them has room to open and
    // the count checked below can be exact.
    settings->max_positions.set_text(std::to_string(kBreakouts));
    settings->stop_loss.set_text("1");
    settings->risk_reward.set_text("6");
    settings->lookback.set_text("20");
    settings->kline_interval.set_text("1h");
    settings->enable_trailing.set_flag(false);

    // The process id keeps benches running at the same time out of each other's folder.
    const std::filesystem::path logs =
        std::filesystem::temp_directory_path() / ("scan_bench_" + std::to_string(::getpid()));
    int status = 0;
    {
        // The monitor lives in an inner block so that it is destroyed before its log folder is
        // removed.
        SymbolMonitor monitor(client, strategy, manager, settings, logs);
        monitor.is_running = true;

        std::printf("scan pass over %d eligible futures pairs, reply delay %ld ms\n", kPairs,
                    options.delay_ms);
        market.delay_ms = options.delay_ms;
        const PassTime cold = timed_pass(monitor, exchange, options.delay_ms);
        print_pass("no signal, first pass", cold);
        const PassTime warm = timed_pass(monitor, exchange, options.delay_ms);
        print_pass("no signal, next pass", warm);
        // Switched on only after both quiet passes, because opened positions stay in the strategy
        // and would change what a later pass does.
        market.breakouts = true;
        const PassTime opening = timed_pass(monitor, exchange, options.delay_ms);
        print_pass("opening 5 positions", opening);
        // A pass that opened too few positions made fewer calls, and its ratio would say nothing
        // about opening. The run goes on to the other figures but ends with status 1.
        if (strategy->positions.size() != static_cast<std::size_t>(kBreakouts)) {
            std::fprintf(stderr, "expected %d positions, got %zu\n", kBreakouts,
                         strategy->positions.size());
            status = 1;
        }

        // The same pass with an exchange that answers at once: the pass's own cost.
        for (const std::string& symbol : strategy->positions.symbols())
            strategy->positions.erase(symbol);
        // With the positions erased above and the breakouts off, the quiet passes start with
        // nothing open.
        market.breakouts = false;
        market.delay_ms = 0;
        std::vector<double> quiet;
        for (int i = 0; i < kQuietPasses; ++i)
            quiet.push_back(timed_pass(monitor, exchange, 0).wall_ms);
        // Sorting puts the worst pass last and the median in the middle; of 20 values, index 10 is
        // the upper of the two middle ones.
        std::sort(quiet.begin(), quiet.end());
        std::printf("no signal at D = 0, %d passes: median %.2f ms, worst %.2f ms\n", kQuietPasses,
                    quiet[quiet.size() / 2], quiet.back());

        const double worst_ratio =
            std::max({cold.wall_ms / cold.ideal_ms, warm.wall_ms / warm.ideal_ms,
                      opening.wall_ms / opening.ideal_ms});
        // The delay is tested first because at zero the ratios above were divided by zero and must
        // not decide the result.
        const bool ratio_ok = options.delay_ms == 0 || worst_ratio <= 1.10;
        // The median is judged and the worst only printed, so one pass disturbed by the machine
        // does not fail the run.
        const bool quiet_ok = quiet[quiet.size() / 2] <= 20.0;
        std::printf("targets: ratio <= 1.10 %s, <= 20 ms at D = 0 %s\n",
                    ratio_ok ? "met" : "MISSED", quiet_ok ? "met" : "MISSED");
        if (!ratio_ok || !quiet_ok)
            status = 1;
    }
    std::filesystem::remove_all(logs);
    return status;
}
