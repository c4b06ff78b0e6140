// The account statistics shown in the status panel and the fund curve window.

#include <QLabel>
#include <QPalette>

#include "desk/trading_app.h"
#include "reports/chart/fund_curve_window.h"

void TradingApp::update_account_stats() {
    // Made on the event thread by the first start's sample, before any display loop runs.
    if (!account_sampler) {
        account_sampler = std::make_shared<AccountSampler>(
            logs_dir(), tagged_log(),
            [this](AccountLabel label, const std::string& text, const std::string& colour) {
                _safe_ui_after([this, label, text, colour] {
                    QLabel* target = label == AccountLabel::balance          ? balance_label
                                     : label == AccountLabel::margin_balance ? margin_balance_label
                                     : label == AccountLabel::unrealized_pnl ? unrealized_pnl_label
                                                                             : roi_label;
                    if (target == nullptr)
                        return;
                    target->setText(QString::fromStdString(text));
                    if (!colour.empty()) {
                        QPalette palette = target->palette();
                        palette.setColor(QPalette::WindowText, QColor(colour.c_str()));
                        target->setPalette(palette);
                    }
                });
            },
            clock());
    }
    // The market input is read outside the sampler's failure handling: its error is the
    // caller's.
    const std::string market_type = inputs->market_type.text();
    account_sampler->update_account_stats(client, market_type, monitor, _last_account_diag);
}

void TradingApp::show_fund_curve_window() {
    ::show_fund_curve_window(root, logs_dir() / "fund_stats.xlsx", boxes());
}
