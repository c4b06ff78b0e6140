#pragma once

#include <string>

#include "common/user_dialogs.h"

class QDialog;
class QWidget;

// The help dialog over `parent`: modal for the application, fixed size, showing the account
// mode as it was when built, with four buttons that open the exchange's pages and one that
// closes it. Destroyed when closed.
QDialog* build_login_dialog(QWidget* parent, const std::string& account_mode, Browser& browser);
