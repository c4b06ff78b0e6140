#pragma once

#include <string>

// The operator's settings as the scanner reads them, at the moment of each call and from any
// thread. The accessors convert and never fail (they give their fallback instead); the direct
// reads fail with std::runtime_error when the input's text is no number.
class SettingsProvider {
  public:
    virtual ~SettingsProvider() = default;

    virtual long long get_max_positions() const = 0;       // fallback 5
    virtual long long get_min_leverage() const = 0;        // fallback 20
    virtual bool get_trailing_enabled() const = 0;         // fallback off
    virtual double get_breakeven_trigger_pct() const = 0;  // a fraction; fallback 0.1
    virtual double get_trailing_step_pct() const = 0;      // a fraction; fallback 0.1
    virtual std::string get_direction_code() const = 0;    // "long", "short", "both"
    virtual double get_risk_reward_ratio() const = 0;      // fallback 6.0
    virtual long long get_check_interval() const = 0;      // fallback 300
    virtual double get_trade_amount() const = 0;           // fallback 50

    virtual double read_stop_loss() const = 0;  // in percent, as the operator typed it
    virtual double read_risk_reward() const = 0;
    virtual double read_trade_amount() const = 0;
    virtual long long read_lookback() const = 0;
    virtual std::string read_kline_interval() const = 0;
    virtual std::string read_margin_type() const = 0;
};
