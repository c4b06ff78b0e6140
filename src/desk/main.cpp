#include "desk/startup.h"
#include "gateway/config.h"

namespace {

// Until the window exists, the application reads the settings the window seeds its inputs
// from, in the window's order, so that a setting that is not a number stops the start-up
// exactly as the window's constructor will.
void app_main() {
    Config::get_api_key();
    Config::get_api_secret();
    Config::get_default_market();
    Config::get_default_lookback();
    Config::get_default_stop_loss();
    Config::get_default_trade_amount();
    Config::get_check_interval();
    Config::get_max_positions();
    Config::get_risk_reward_ratio();
    Config::get_margin_type();
    Config::get_kline_interval();
    Config::get_account_mode();
    Config::get_default_direction();
    Config::get_min_leverage();
    Config::get_enable_trailing();
    Config::get_breakeven_trigger_pct();
    Config::get_trailing_step_pct();
}

}  // namespace

int main() {
    return run_program(app_main);
}
