#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "scanner/settings_provider.h"

// One operator input: the current content of its widget. Written on the event thread by the
// operator's edits, read from any thread; a read takes the value before or after a write,
// never a mixture, and never waits for the event thread.
class SettingInput {
  public:
    enum class Kind { text, whole, decimal, flag };

    SettingInput(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    SettingInput(const SettingInput&) = delete;
    SettingInput& operator=(const SettingInput&) = delete;

    Kind kind() const { return kind_; }

    // The content as the widget holds it; a switch reads "1" or "0".
    std::string text() const;
    void set_text(std::string text);

    // Typed reads: a whole number is read as a decimal and cut toward zero ("3.5" is 3); both
    // fail with std::runtime_error when the text is no number, the empty text included.
    long long read_whole() const;
    double read_decimal() const;
    bool read_flag() const;  // a switch's state; any other kind: whether its text is "1"
    void set_flag(bool on);

  private:
    const Kind kind_;
    mutable std::mutex mutex_;  // guards text_
    std::string text_;
};

// The seventeen operator settings, seeded once from the environment's getters in this order
// (a getter that fails ends the construction with its ConfigError), and the scanner's view of
// them through SettingsProvider. Free of any widget: the window binds its widgets to these.
class SettingsInputs : public SettingsProvider {
  public:
    SettingsInputs();

    SettingInput api_key;
    SettingInput api_secret;
    SettingInput market_type;
    SettingInput lookback;
    SettingInput stop_loss;  // percent
    SettingInput trade_amount;
    SettingInput check_interval;
    SettingInput max_positions;
    SettingInput risk_reward;
    SettingInput margin_type;
    SettingInput kline_interval;
    SettingInput account_mode;  // "真实账户" or "模拟账户"
    SettingInput direction_mode;
    SettingInput min_leverage;
    SettingInput enable_trailing;
    SettingInput breakeven_trigger_pct;  // percent
    SettingInput trailing_step_pct;      // percent

    long long get_max_positions() const override;
    long long get_min_leverage() const override;
    bool get_trailing_enabled() const override;
    double get_breakeven_trigger_pct() const override;
    double get_trailing_step_pct() const override;
    std::string get_direction_code() const override;
    double get_risk_reward_ratio() const override;
    long long get_check_interval() const override;
    double get_trade_amount() const override;

    double read_stop_loss() const override { return stop_loss.read_decimal(); }
    double read_risk_reward() const override { return risk_reward.read_decimal(); }
    double read_trade_amount() const override { return trade_amount.read_decimal(); }
    long long read_lookback() const override { return lookback.read_whole(); }
    std::string read_kline_interval() const override { return kline_interval.text(); }
    std::string read_margin_type() const override { return margin_type.text(); }
};
