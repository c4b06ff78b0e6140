// The account statistics shown in the status panel and the fund curve window.

#include "desk/trading_app.h"

void TradingApp::update_account_stats() {}

void TradingApp::show_fund_curve_window() {}
