/*
 * Answers each request for a setting by reading one environment variable and converting its text.
 * Every getter is only a pairing of a variable name with its default, and hands both to one of
 * four readers: text, whole number, decimal or switch. The two numeric readers are the ones that
 * can refuse a value, and they do so with a ConfigError. Nothing is kept between calls, so two
 * calls may differ if the environment changes in between.
 */
#include "gateway/config.h"

#include <optional>
#include <utility>

#include "common/ascii_text.h"
#include "common/environment.h"
#include "common/number_parse.h"

// The base class is initialised before the members, so the message is built while both parameters
// still hold their text; only then are they moved. Inside the parentheses the names mean the
// parameters, not the members of the same name.
ConfigError::ConfigError(std::string variable, std::string text, const std::string& kind)
    : std::runtime_error("环境变量 " + variable + " 的值 \"" + text + "\" 不是有效的" + kind),
      variable(std::move(variable)),
      text(std::move(text)) {}

namespace {

std::string text_setting(const char* name, const char* fallback) {
    return get_env(name).value_or(fallback);
}

long long whole_setting(const char* name, long long fallback) {
    const std::optional<std::string> text = get_env(name);
    if (!text)
        return fallback;
    const std::optional<long long> value = parse_int(*text);
    // Set but not convertible is an error, not a reason to use the default: a mistyped number must
    // not silently become another value.
    if (!value)
        throw ConfigError(name, *text, "整数");
    return *value;
}

// Same steps as whole_setting, with parse_double deciding what counts as a number.
double decimal_setting(const char* name, double fallback) {
    const std::optional<std::string> text = get_env(name);
    if (!text)
        return fallback;
    const std::optional<double> value = parse_double(*text);
    if (!value)
        throw ConfigError(name, *text, "数字");
    return *value;
}

// "true" in any mix of cases is on; every other text, blanks around it included, is off.
bool switch_setting(const char* name, const char* fallback) {
    // "TRUE" is on, while "1", "yes" and "on" are off. They therefore turn a switch off even where
    // its default is "true".
    return ascii_lower(get_env(name).value_or(fallback)) == "true";
}

}  // namespace

std::string Config::get_api_key() {
    return text_setting("BINANCE_API_KEY", "");
}
std::string Config::get_api_secret() {
    return text_setting("BINANCE_API_SECRET", "");
}
std::string Config::get_default_market() {
    return text_setting("DEFAULT_MARKET", "spot");
}
long long Config::get_default_lookback() {
    return whole_setting("DEFAULT_LOOKBACK", 20);
}
double Config::get_default_stop_loss() {
    return decimal_setting("DEFAULT_STOP_LOSS", 1.0);
}
double Config::get_default_trade_amount() {
    return decimal_setting("DEFAULT_TRADE_AMOUNT", 50.0);
}
long long Config::get_check_interval() {
    return whole_setting("CHECK_INTERVAL", 300);
}
long long Config::get_max_positions() {
    return whole_setting("MAX_POSITIONS", 5);
}
double Config::get_risk_reward_ratio() {
    return decimal_setting("RISK_REWARD_RATIO", 6.0);
}
std::string Config::get_margin_type() {
    return text_setting("MARGIN_TYPE", "ISOLATED");
}
std::string Config::get_kline_interval() {
    return text_setting("KLINE_INTERVAL", "4h");
}
// Read independently of USE_TESTNET: neither getter looks at the other, so the caller has to
// settle which one counts when both are set.
std::string Config::get_account_mode() {
    return text_setting("ACCOUNT_MODE", "demo");
}
bool Config::is_testnet() {
    return switch_setting("USE_TESTNET", "false");
}
// The default is Chinese text, and a value from the environment is not translated. Code that
// compares the result has to use the same characters.
std::string Config::get_default_direction() {
    return text_setting("DEFAULT_DIRECTION", "双向");
}
long long Config::get_min_leverage() {
    return whole_setting("MIN_LEVERAGE", 20);
}
bool Config::get_enable_trailing() {
    return switch_setting("ENABLE_TRAILING", "true");
}
double Config::get_breakeven_trigger_pct() {
    return decimal_setting("BREAKEVEN_TRIGGER_PCT", 10.0);
}
double Config::get_trailing_step_pct() {
    return decimal_setting("TRAILING_STEP_PCT", 10.0);
}

// The six base addresses are returned unchecked. BaseAddresses::from_settings collects them, and
// the form of an address is tested only when an ExchangeConnection is built on it.
std::string Config::get_production_spot_base() {
    return text_setting("PRODUCTION_SPOT_BASE", "https://api.binance.com");
}
std::string Config::get_production_futures_base() {
    return text_setting("PRODUCTION_FUTURES_BASE", "https://fapi.binance.com");
}
std::string Config::get_testnet_spot_base() {
    return text_setting("TESTNET_SPOT_BASE", "https://testnet.binance.vision");
}
std::string Config::get_testnet_futures_base() {
    return text_setting("TESTNET_FUTURES_BASE", "https://testnet.binancefuture.com");
}
std::string Config::get_demo_spot_base() {
    return text_setting("DEMO_SPOT_BASE", "https://demo-api.binance.com");
}
std::string Config::get_demo_futures_base() {
    return text_setting("DEMO_FUTURES_BASE", "https://demo-fapi.binance.com");
}

// A variable replaces the whole page address, its path and language part included.
std::string Config::get_register_page_url() {
    return text_setting("REGISTER_PAGE_URL", "https://www.binance.com/zh-CN/register");
}
std::string Config::get_login_page_url() {
    return text_setting("LOGIN_PAGE_URL", "https://www.binance.com/zh-CN/login");
}
std::string Config::get_api_management_page_url() {
    return text_setting("API_MANAGEMENT_PAGE_URL",
                        "https://www.binance.com/zh-CN/my/settings/api-management");
}
std::string Config::get_futures_demo_page_url() {
    return text_setting("FUTURES_DEMO_PAGE_URL", "https://demo.binance.com/zh-CN/futures/BTCUSDT");
}
std::string Config::get_support_page_url() {
    return text_setting("SUPPORT_PAGE_URL", "https://www.binance.com/zh-CN/support");
}
