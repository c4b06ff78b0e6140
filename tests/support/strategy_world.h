#pragma once

// Header-only helpers for strategy tests: a strategy built on the fake exchange's catalogue
// with a fixed clock and a sleep that only records what it was asked to wait. Include only
// from test programs that link the strategy.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/request_text.h"
#include "support/strategy_harness.h"

namespace fake {

// The (ok, exit_price) pair of a manual close that a test expects; the result's other members
// are tested where they matter.
struct CloseOutcome {
    bool ok = false;
    std::optional<double> exit_price;
};

// Records the pauses a strategy asks for, from any thread, without waiting.
using SleepLog = SleepRecorder;

// 2024-06-01 12:00:00 UTC; tests compare local times formatted from it.
inline std::chrono::system_clock::time_point fixed_time() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1717243200));
}

// A strategy whose catalogue is `symbols`; the requests of its construction are cleared, so
// the exchange's record starts with the test's own calls. `sleeps` must outlive the strategy.
// Its clock stands at fixed_time() unless another is given.
inline std::unique_ptr<BreakoutStrategy> strategy_for(FakeExchange& exchange,
                                                      const std::string& market_type,
                                                      const std::vector<Json>& symbols,
                                                      SleepLog& sleeps, Clock clock = {}) {
    exchange.on("GET", market_type == "future" ? "/fapi/v1/exchangeInfo" : "/api/v3/exchangeInfo",
                Reply::json(catalogue(symbols)));
    if (!clock)
        clock = [] { return fixed_time(); };
    auto strategy =
        std::make_unique<BreakoutStrategy>(gateway_for(exchange), market_type, 20, 0.01, 6.0, 50,
                                           "ISOLATED", "1h", std::move(clock), sleeps.callback());
    exchange.clear_requests();
    return strategy;
}

}  // namespace fake
