#pragma once

// Header-only helpers for tests that drive the gateway and the strategy against the fake
// exchange. Include only from test programs that link the gateway.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log_callback.h"
#include "gateway/secure_binance_client.h"
#include "support/fake_exchange.h"

namespace fake {

// One catalogue entry with a price filter and a lot-size filter, values as the exchange
// writes them (decimal texts).
inline Json symbol_entry(const std::string& symbol, const std::string& tick_size,
                         const std::string& step_size, const std::string& min_qty = "0.00000000",
                         const std::string& max_qty = "0.00000000") {
    return Json{
        {"symbol", symbol},
        {"status", "TRADING"},
        {"filters", Json::array({Json{{"filterType", "PRICE_FILTER"}, {"tickSize", tick_size}},
                                 Json{{"filterType", "LOT_SIZE"},
                                      {"stepSize", step_size},
                                      {"minQty", min_qty},
                                      {"maxQty", max_qty}}})}};
}

inline Json catalogue(const std::vector<Json>& symbols) {
    return Json{{"symbols", Json(symbols)}};
}

// A gateway whose six base addresses all point at the fake exchange.
inline std::shared_ptr<SecureBinanceClient> gateway_for(const FakeExchange& exchange) {
    return std::make_shared<SecureBinanceClient>(exchange.api_key(), exchange.api_secret(), false,
                                                 true, BaseAddresses::all(exchange.base_url()));
}

// Collects log lines from any thread.
class LogSink {
  public:
    LogCallback callback() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One candle as the exchange sends it: twelve values, the prices and volumes as decimal texts,
// the times and the trade count as whole numbers.
inline Json kline_row(long long open_time, const std::string& open, const std::string& high,
                      const std::string& low, const std::string& close,
                      const std::string& volume = "100.0") {
    return Json::array({open_time, open, high, low, close, volume, open_time + 3599999, "1000.0",
                        42, "50.0", "500.0", "0"});
}

// A clock that stands still at a given moment, and a sleep that only records what it was asked.
inline Clock fixed_clock(
    std::chrono::system_clock::time_point at =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))) {
    return [at] { return at; };
}

class SleepRecorder {
  public:
    Sleep callback() {
        return [this](std::chrono::milliseconds duration) {
            std::function<void(std::chrono::milliseconds)> hook;
            {
                std::lock_guard lock(mutex_);
                durations_.push_back(duration);
                hook = hook_;
            }
            if (hook)
                hook(duration);
        };
    }
    std::vector<std::chrono::milliseconds> durations() const {
        std::lock_guard lock(mutex_);
        return durations_;
    }
    // Runs `hook` on the pausing thread at every later pause, after it is recorded.
    void on_pause(std::function<void(std::chrono::milliseconds)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> durations_;
    std::function<void(std::chrono::milliseconds)> hook_;
};

}  // namespace fake
