#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/number_parse.h"
#include "strategy/breakout_strategy.h"
#include "strategy/strategy_support.h"

namespace {

// A candle value the exchange writes as a decimal text (a number is taken as it is).
double candle_number(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        if (const std::optional<double> parsed = parse_double(value.get_ref<const std::string&>()))
            return *parsed;
    }
    throw std::runtime_error("K线数值无法转换为数字: " + value.dump());
}

CandleRow candle_row(const Json& kline) {
    if (!kline.is_array() || kline.size() != 12)
        throw std::runtime_error("K线数据格式错误: " + kline.dump());
    CandleRow row;
    row.timestamp = kline[0];
    row.open = kline[1];
    row.high = candle_number(kline[2]);
    row.low = candle_number(kline[3]);
    row.close = candle_number(kline[4]);
    row.volume = candle_number(kline[5]);
    row.close_time = kline[6];
    row.quote_volume = kline[7];
    row.trades = kline[8];
    row.taker_buy_volume = kline[9];
    row.taker_buy_quote_volume = kline[10];
    row.ignore = kline[11];
    return row;
}

}  // namespace

CandleTable BreakoutStrategy::get_klines(const std::string& symbol, const std::string& interval,
                                         int limit) const {
    const std::string used_interval = interval.empty() ? settings().kline_interval : interval;
    try {
        SecureBinanceClient& exchange = strategy_support::gateway(client);
        const Json klines = market_type == "future"
                                ? exchange.futures_klines(symbol, used_interval, limit)
                                : exchange.get_klines(symbol, used_interval, limit);
        if (!klines.is_array())
            throw std::runtime_error("K线数据格式错误: " + klines.dump());
        CandleTable table;
        table.reserve(klines.size());
        for (const Json& kline : klines)
            table.push_back(candle_row(kline));
        return table;
    } catch (const std::exception& e) {
        throw std::runtime_error("获取K线数据失败 " + symbol + ": " + e.what());
    }
}

BreakoutSignal BreakoutStrategy::check_signal(const std::string& symbol,
                                              std::optional<double> current_price) const {
    try {
        // Up to ten workers run this while a scan pass may copy new settings in: one snapshot
        // keeps the window, the stop and the filter of a check consistent.
        const StrategySettings s = settings();
        const CandleTable candles = get_klines(symbol, s.kline_interval, s.lookback + 5);
        const long long n = static_cast<long long>(candles.size());
        if (n < static_cast<long long>(s.lookback) + 1 || s.lookback <= 0)
            return {};

        // The newest row is the candle still forming; the window is the closed ones before it.
        double high = candles[n - s.lookback - 1].high;
        double low = candles[n - s.lookback - 1].low;
        for (long long i = n - s.lookback; i <= n - 2; ++i) {
            high = std::max(high, candles[i].high);
            low = std::min(low, candles[i].low);
        }
        const double entry = current_price ? *current_price : candles[n - 1].close;
        const double previous_close = candles[n - 2].close;

        if (entry > high && previous_close <= high) {
            if (s.trade_direction != "long" && s.trade_direction != "both")
                return {};
            const double stop = entry * (1 - s.stop_loss);
            const double target = entry + (entry - stop) * s.risk_reward_ratio;
            if (_valid_price(std::optional<double>(stop)) &&
                _valid_price(std::optional<double>(target)))
                return {"BUY", entry, stop, target};
            return {};
        }

        if (market_type == "future" && entry < low && previous_close >= low) {
            if (s.trade_direction != "short" && s.trade_direction != "both")
                return {};
            // Daily candles are fetched only here, for a short breakout that may be traded.
            if (!_is_high_range_consolidation(symbol, s))
                return {};
            const double stop = entry * (1 + s.stop_loss);
            // At stop_loss × risk_reward_ratio of 1 or more the target would be at or below
            // zero: dropped here rather than refused later when the orders are placed.
            const double target = entry - (stop - entry) * s.risk_reward_ratio;
            if (_valid_price(std::optional<double>(stop)) &&
                _valid_price(std::optional<double>(target)))
                return {"SELL", entry, stop, target};
            return {};
        }
        return {};
    } catch (...) {
        return {};
    }
}

bool BreakoutStrategy::is_high_range_consolidation(const std::string& symbol) const {
    return _is_high_range_consolidation(symbol, settings());
}

bool BreakoutStrategy::_is_high_range_consolidation(const std::string& symbol,
                                                    const StrategySettings& s) const {
    try {
        // Always daily candles, whatever interval the signal itself uses.
        const int days = std::max(s.short_consolidation_days, 5);
        const CandleTable candles = get_klines(symbol, "1d", days + 5);
        const auto count = static_cast<long long>(candles.size());
        if (count < days)
            return false;
        // The period ends with today's candle, still forming.
        double period_high = candles[count - days].high;
        double period_low = candles[count - days].low;
        for (long long i = count - days + 1; i < count; ++i) {
            period_high = std::max(period_high, candles[i].high);
            period_low = std::min(period_low, candles[i].low);
        }
        const double current_close = candles[count - 1].close;
        if (period_low <= 0 || period_high <= 0)
            return false;
        const bool near_high = current_close >= period_high * s.short_near_high_ratio;
        const bool narrow_range = (period_high - period_low) / period_low <= s.short_max_range_pct;
        return near_high && narrow_range;
    } catch (...) {
        return false;
    }
}
