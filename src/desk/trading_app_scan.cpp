// Start and stop of the automatic scan, the manual scan and the two background loops.

#include "desk/trading_app.h"

void TradingApp::start_strategy() {}

void TradingApp::stop_strategy() {}

void TradingApp::manual_scan() {}

void TradingApp::monitor_loop() {}

void TradingApp::ui_update_loop() {}
