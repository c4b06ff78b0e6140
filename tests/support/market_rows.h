#pragma once

// Market figures as the fake exchange answers them to a scan: the 24-hour figures of a list of
// pairs and the candles of one pair. Header-only; include from test programs.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/number_format.h"
#include "support/fake_exchange.h"
#include "support/strategy_harness.h"

namespace fake {

// One pair's 24-hour figures: last price and base-asset volume.
struct TickerFigures {
    std::string symbol;
    double price;
    double base_volume;
};

inline Reply ticker_reply(const std::vector<TickerFigures>& tickers) {
    Json rows = Json::array();
    for (const TickerFigures& t : tickers) {
        rows.push_back(Json{{"symbol", t.symbol},
                            {"volume", format_positional(t.base_volume)},
                            {"lastPrice", format_positional(t.price)},
                            {"priceChangePercent", "1.5"}});
    }
    return Reply::json(rows);
}

// 25 hourly candles whose highs all reach `high` and whose closes stay just below it: a last
// price above `high` breaks out, one below does not.
inline Reply candle_reply(double high) {
    Json rows = Json::array();
    for (int i = 0; i < 25; ++i) {
        rows.push_back(kline_row(1717000000000LL + i * 3600000LL, format_positional(high - 1),
                                 format_positional(high), format_positional(high / 2),
                                 format_positional(high - 1)));
    }
    return Reply::json(rows);
}

// A scan test's market as the fake exchange answers it, from any thread: the pairs' 24-hour
// figures and their candles. Candles top out at twice the pair's price unless a ceiling is
// set, so only pairs given a ceiling below their price break out.
class TickerBook {
  public:
    void set_tickers(std::vector<TickerFigures> tickers) {
        std::lock_guard lock(mutex_);
        tickers_ = std::move(tickers);
    }
    void set_ceiling(const std::string& symbol, double high) {
        std::lock_guard lock(mutex_);
        ceilings_[symbol] = high;
    }
    std::vector<TickerFigures> tickers() const {
        std::lock_guard lock(mutex_);
        return tickers_;
    }
    Reply tickers_reply() const { return ticker_reply(tickers()); }
    Reply candles_reply(const RecordedRequest& request) const {
        const std::string symbol = request.param("symbol").value_or("");
        std::lock_guard lock(mutex_);
        double high = 0;
        for (const TickerFigures& t : tickers_) {
            if (t.symbol == symbol)
                high = 2 * t.price;
        }
        if (const auto it = ceilings_.find(symbol); it != ceilings_.end())
            high = it->second;
        return candle_reply(high);
    }

  private:
    mutable std::mutex mutex_;  // guards tickers_ and ceilings_
    std::vector<TickerFigures> tickers_;
    std::map<std::string, double> ceilings_;
};

}  // namespace fake
