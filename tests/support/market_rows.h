#pragma once

// Market figures as the fake exchange answers them to a scan: the 24-hour figures of a list of
// pairs and the candles of one pair. Header-only; include from test programs.

#include <string>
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

}  // namespace fake
