/*
 * Keeps operator settings as texts and turns them into typed values only when asked. The
 * constructor seeds the inputs from Config, later edits replace the text, and a read parses
 * whatever text is current, so no parsed value is cached. Numeric getters pass through
 * or_fallback, which swaps a failed parse for a fixed default. Each input has its own mutex, so
 * two reads in a row may straddle an edit.
 */
#include "scanner/settings_inputs.h"

#include <stdexcept>

#include "common/json_number.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "gateway/config.h"

std::string SettingInput::text() const {
    // The returned copy is made before the lock is released. The mutex is not recursive, so the
    // typed reads call this without holding it.
    std::lock_guard lock(mutex_);
    return text_;
}

void SettingInput::set_text(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

double SettingInput::read_decimal() const {
    // One copy serves both the parse and the message, so the error quotes the text that failed
    // even if an edit lands meanwhile.
    const std::string current = text();
    const std::optional<double> value = parse_double(current);
    if (!value)
        throw std::runtime_error("无法把 \"" + current + "\" 读成数字");
    return *value;
}

long long SettingInput::read_whole() const {
    const std::string current = text();
    // Tried first because a double would round long whole numbers: 9007199254740993 would come
    // back as 9007199254740992.
    if (const std::optional<long long> whole = parse_int(current))
        return *whole;
    const std::optional<double> value = parse_double(current);
    // A value beyond the whole-number range cannot be cut to one.
    if (const std::optional<long long> cut = value ? cut_toward_zero(*value) : std::nullopt)
        return *cut;
    // Reached both for text that is no number and for a number too large to cut.
    throw std::runtime_error("无法把 \"" + current + "\" 读成整数");
}

bool SettingInput::read_flag() const {
    // Never fails on content: an empty text or "true" simply reads as off.
    return text() == "1";
}

void SettingInput::set_flag(bool on) {
    set_text(on ? "1" : "0");
}

namespace {

std::string whole_text(long long value) {
    return std::to_string(value);
}

std::string decimal_text(double value) {
    return format_shortest(value);
}

std::string flag_text(bool on) {
    return on ? "1" : "0";
}

}  // namespace

using Kind = SettingInput::Kind;

// Member initialisers run in declaration order, so the getters are called in the inputs' order.
SettingsInputs::SettingsInputs()
    : api_key(Kind::text, Config::get_api_key()),
      api_secret(Kind::text, Config::get_api_secret()),
      market_type(Kind::text, Config::get_default_market()),
      lookback(Kind::whole, whole_text(Config::get_default_lookback())),
      stop_loss(Kind::decimal, decimal_text(Config::get_default_stop_loss())),
      trade_amount(Kind::decimal, decimal_text(Config::get_default_trade_amount())),
      check_interval(Kind::whole, whole_text(Config::get_check_interval())),
      max_positions(Kind::whole, whole_text(Config::get_max_positions())),
      risk_reward(Kind::decimal, decimal_text(Config::get_risk_reward_ratio())),
      margin_type(Kind::text, Config::get_margin_type()),
      kline_interval(Kind::text, Config::get_kline_interval()),
      account_mode(Kind::text, Config::get_account_mode() == "live" ? "真实账户" : "模拟账户"),
      direction_mode(Kind::text, Config::get_default_direction()),
      min_leverage(Kind::whole, whole_text(Config::get_min_leverage())),
      enable_trailing(Kind::flag, flag_text(Config::get_enable_trailing())),
      breakeven_trigger_pct(Kind::decimal, decimal_text(Config::get_breakeven_trigger_pct())),
      trailing_step_pct(Kind::decimal, decimal_text(Config::get_trailing_step_pct())) {}

namespace {

// Only a failed read gives the fallback. A text that parses is passed on unchanged, so "0" yields
// 0 and not the default.
template <typename Read, typename T>
T or_fallback(Read read, T fallback) {
    try {
        return read();
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

long long SettingsInputs::get_max_positions() const {
    return or_fallback([&] { return max_positions.read_whole(); }, 5LL);
}

long long SettingsInputs::get_min_leverage() const {
    return or_fallback([&] { return min_leverage.read_whole(); }, 20LL);
}

bool SettingsInputs::get_trailing_enabled() const {
    return enable_trailing.read_flag();
}

double SettingsInputs::get_breakeven_trigger_pct() const {
    // Percent becomes a fraction: "5" gives 0.05. The fallback is not divided, so 0.1 already
    // means 10 percent.
    return or_fallback([&] { return breakeven_trigger_pct.read_decimal() / 100.0; }, 0.1);
}

double SettingsInputs::get_trailing_step_pct() const {
    return or_fallback([&] { return trailing_step_pct.read_decimal() / 100.0; }, 0.1);
}

std::string SettingsInputs::get_direction_code() const {
    // Read once, so both comparisons judge the same text. A text matching neither, even an empty
    // one, means both directions.
    const std::string mode = direction_mode.text();
    if (mode == "多单")
        return "long";
    if (mode == "空单")
        return "short";
    return "both";
}

double SettingsInputs::get_risk_reward_ratio() const {
    return or_fallback([&] { return risk_reward.read_decimal(); }, 6.0);
}

long long SettingsInputs::get_check_interval() const {
    return or_fallback([&] { return check_interval.read_whole(); }, 300LL);
}

double SettingsInputs::get_trade_amount() const {
    // The same input also feeds read_trade_amount, which throws where this returns 50.
    return or_fallback([&] { return trade_amount.read_decimal(); }, 50.0);
}
