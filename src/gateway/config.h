#pragma once

#include <stdexcept>
#include <string>

// A numeric setting whose variable holds text that is not a number of its kind.
class ConfigError : public std::runtime_error {
  public:
    ConfigError(std::string variable, std::string text, const std::string& kind);
    const std::string variable;
    const std::string text;
};

// The operator's settings, read from the environment at every call: nothing is cached and
// nothing is validated beyond the conversion. An absent variable gives the default; a present
// one is taken as it is, also when empty.
class Config {
  public:
    Config() = delete;

    static std::string get_api_key();
    static std::string get_api_secret();
    static std::string get_default_market();
    static long long get_default_lookback();
    static double get_default_stop_loss();
    static double get_default_trade_amount();
    static long long get_check_interval();
    static long long get_max_positions();
    static double get_risk_reward_ratio();
    static std::string get_margin_type();
    static std::string get_kline_interval();
    static std::string get_account_mode();
    static bool is_testnet();
    static std::string get_default_direction();
    static long long get_min_leverage();
    static bool get_enable_trailing();
    static double get_breakeven_trigger_pct();
    static double get_trailing_step_pct();

    // The exchange's base addresses, one spot and one futures base per environment.
    static std::string get_production_spot_base();
    static std::string get_production_futures_base();
    static std::string get_testnet_spot_base();
    static std::string get_testnet_futures_base();
    static std::string get_demo_spot_base();
    static std::string get_demo_futures_base();

    // The web pages that the window's help dialog and support button open.
    static std::string get_register_page_url();
    static std::string get_login_page_url();
    static std::string get_api_management_page_url();
    static std::string get_futures_demo_page_url();
    static std::string get_support_page_url();
};
