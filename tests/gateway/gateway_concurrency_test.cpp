/*
 * Drives one gateway from several threads against a scripted fake exchange and checks that no
 * answer is lost, mixed up or sent for twice. Workers rotate through three calls and compare each
 * answer with the scripted JSON, while a further thread repeats the clock measurement until the
 * workers have been joined. Atomics carry the counts and the stop flag, and a mutex guards the
 * failure texts. The totals are compared once the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/secure_binance_client.h"
#include "support/fake_exchange.h"

namespace {

// Ten signal-check workers share one gateway while another thread keeps measuring the clock
// offset, as the scan loop and the -1021 repetition do in the running program.
TEST(GatewayConcurrency, CallsFromManyThreadsSucceedWhileTheOffsetIsMeasuredAgain) {
    fake::FakeExchange exchange;
    const Json klines = Json::array({Json::array({1700000000000LL, "1.0", "1.2", "0.9", "1.1"})});
    const Json tickers = Json::array({Json{{"symbol", "BTCUSDT"}, {"price", "64000.10"}}});
    const Json account = {{"totalWalletBalance", "100.0"}};
    exchange.on("GET", "/fapi/v1/klines", fake::Reply::json(klines));
    exchange.on("GET", "/api/v3/ticker/price", fake::Reply::json(tickers));
    exchange.on("GET", "/fapi/v2/account", fake::Reply::json(account));
    SecureBinanceClient gateway(exchange.api_key(), exchange.api_secret(), false, true,
                                BaseAddresses::all(exchange.base_url()), real_clock());
    // Checked before a thread starts, because an early return past a joinable std::thread would
    // end the process.
    ASSERT_NE(gateway.client, nullptr);

    constexpr int workers = 10;
    constexpr int rounds = 15;
    std::atomic<int> succeeded{0};
    std::atomic<bool> done{false};
    std::mutex failures_mutex;  // guards failures
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(what);
    };

    std::atomic<int> resyncs{0};
    // The do-while measures at least once, even if the workers finish before this thread gets
    // going.
    std::thread resyncer([&] {
        do {
            if (gateway.resync_server_time(fail))
                ++resyncs;
        } while (!done.load());
    });
    std::vector<std::thread> threads;
    for (int worker = 0; worker < workers; ++worker) {
        threads.emplace_back([&, worker] {
            for (int round = 0; round < rounds; ++round) {
                try {
                    bool same = false;
                    // Fifteen rounds give each worker five calls of each kind, so each endpoint
                    // sees 50 of the 150 requests; neighbouring workers start on different kinds.
                    switch ((worker + round) % 3) {
                        case 0:
                            same = gateway.futures_klines("BTCUSDT", "15m", 50) == klines;
                            break;
                        case 1:
                            same = gateway.get_all_tickers() == tickers;
                            break;
                        default:
                            same = gateway.futures_get_account() == account;
                            break;
                    }
                    if (same) {
                        ++succeeded;
                    } else {
                        fail("answer changed on the way");
                    }
                } catch (const std::exception& e) {
                    // An exception leaving a thread function would call std::terminate, so it
                    // becomes a recorded failure.
                    fail(e.what());
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Set only after the workers are joined, so measuring overlaps their whole run.
    done = true;
    resyncer.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(succeeded.load(), workers * rounds);
    EXPECT_GT(resyncs.load(), 0);
    // An exact match also rules out repeated sends: one retry would make 151.
    EXPECT_EQ(exchange.count("GET", "/fapi/v2/account") +
                  exchange.count("GET", "/api/v3/ticker/price") +
                  exchange.count("GET", "/fapi/v1/klines"),
              static_cast<std::size_t>(workers * rounds));
}

}  // namespace
