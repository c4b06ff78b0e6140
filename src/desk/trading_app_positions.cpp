// The positions table, its context menu and the manual close.

#include <QPoint>

#include "desk/trading_app.h"

void TradingApp::update_positions_tree() {}

void TradingApp::show_positions_menu(const QPoint&) {}

void TradingApp::close_selected_position() {}
