// Concurrent market-data calls through one gateway against a loopback exchange that answers
// after a fixed delay. With every thread on a kept-alive connection of its own, a round of
// 10 threads x 5 calls takes little more than 5 delays, and the server sees at most 10
// connections however many rounds run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway/secure_binance_client.h"
#include "support/fake_exchange.h"

namespace {

// Each thread may keep one connection busy, so this count is also the connection limit checked at
// the end. It has no part in the ideal time, because the threads wait side by side.
constexpr int kThreads = 10;
constexpr int kCallsPerThread = 5;

struct Options {
    long delay_ms = 20;
    int rounds = 5;
};

// A flag takes the argument after it, so a flag in last place fails like an unknown one. The test
// of `*end` rejects trailing characters, as in "20ms"; zero is refused because the delay later
// becomes a divisor.
bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if ((flag == "--delay-ms" || flag == "--rounds") && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 1)
                return false;
            if (flag == "--delay-ms") {
                options.delay_ms = value;
            } else {
                options.rounds = static_cast<int>(value);
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--delay-ms N] [--rounds N]\n", argv[0]);
        return 2;
    }
    const auto delay = std::chrono::milliseconds(options.delay_ms);

    fake::FakeExchange exchange;
    const Json candle = Json::array(
        {1700000000000LL, "37000.1", "37010.0", "36990.5", "37005.2", "12.345", 1700000059999LL});
    exchange.on("GET", "/fapi/v1/klines", fake::Reply::json(Json::array({candle})).after(delay));
    SecureBinanceClient gateway(exchange.api_key(), exchange.api_secret(), false, true,
                                BaseAddresses::all(exchange.base_url()));
    if (!gateway.client) {
        std::fprintf(stderr, "the gateway could not connect to the loopback exchange\n");
        return 1;
    }

    // One thread's calls follow each other while the threads overlap: 5 calls x 20 ms give 100 ms,
    // whatever the thread count.
    const double ideal_ms = static_cast<double>(kCallsPerThread * options.delay_ms);
    std::printf("%d threads x %d futures_klines calls per round, reply delay %ld ms\n", kThreads,
                kCallsPerThread, options.delay_ms);
    double worst_ratio = 0.0;
    int failures = 0;
    for (int round = 1; round <= options.rounds; ++round) {
        // One slot per thread lets the workers count without a lock; the slots are summed only
        // after the joins.
        std::vector<int> failed(kThreads, 0);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `t` is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&gateway, &failed, t] {
                for (int i = 0; i < kCallsPerThread; ++i) {
                    // An exception leaving a thread function would end the whole process, so a
                    // failed call is counted and the thread goes on.
                    try {
                        gateway.futures_klines("BTCUSDT", "1m", 1);
                    } catch (const std::exception&) {
                        ++failed[t];
                    }
                }
            });
        }
        // The clock is read after the last join, so the slowest thread sets the round's time.
        for (auto& thread : threads)
            thread.join();
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        int round_failures = 0;
        for (int f : failed)
            round_failures += f;
        failures += round_failures;
        // A round of 108 ms against an ideal of 100 ms gives 1.080. The worst round is kept, not
        // the mean, so a single slow one can miss the target.
        const double ratio = wall_ms / ideal_ms;
        if (ratio > worst_ratio)
            worst_ratio = ratio;
        std::printf("round %d: %.1f ms, %.3f x (%d x %ld ms), failed calls %d\n", round, wall_ms,
                    ratio, kCallsPerThread, options.delay_ms, round_failures);
    }
    const int connections = exchange.connections_accepted();
    std::printf("connections accepted in all: %d\n", connections);
    // Failures are part of the verdict because calls that fail early could make a round look fast.
    const bool met = worst_ratio <= 1.15 && connections <= kThreads && failures == 0;
    std::printf("worst ratio %.3f (target <= 1.15), connections %d (target <= %d): %s\n",
                worst_ratio, connections, kThreads, met ? "met" : "missed");
    return 0;
}
