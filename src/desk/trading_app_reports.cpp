// The account statistics shown in the status panel and the fund curve window.

#include <QLabel>

#include "desk/qt_text.h"
#include "desk/trading_app.h"
#include "desk/window_link.h"
#include "reports/chart/fund_curve_window.h"

// Creates the account sampler on first use and carries its results to the window's labels. Each
// label text it produces is posted through the link and ends in show_account_label. The direct
// refresh and the display loop's thread share this one sampler.
std::shared_ptr<AccountSampler> TradingApp::ensure_account_sampler() {
    if (!account_sampler) {
        // The callbacks capture the link, not this object, so a sampler running on the display
        // thread reaches the window only through posted work.
        const std::shared_ptr<WindowLink> link = link_;
        account_sampler = std::make_shared<AccountSampler>(
            logs_dir(), [link](const std::string& message, LogTag tag) { link->log(message, tag); },
            [link](AccountLabel label, const std::string& text, const std::string& colour) {
                link->post([label, text, colour](TradingApp& app) {
                    app.show_account_label(label, text, colour);
                });
            },
            clock());
    }
    return account_sampler;
}

void TradingApp::show_account_label(AccountLabel label, const std::string& text,
                                    const std::string& colour) {
    // Any value other than the three tested here lands on roi_label.
    QLabel* target = label == AccountLabel::balance          ? balance_label
                     : label == AccountLabel::margin_balance ? margin_balance_label
                     : label == AccountLabel::unrealized_pnl ? unrealized_pnl_label
                                                             : roi_label;
    if (target == nullptr)
        return;
    target->setText(qt(text));
    // An empty colour replaces the text only; the label keeps the colour set earlier.
    if (!colour.empty()) {
        set_text_colour(target, QColor(colour.c_str()));
    }
}

void TradingApp::update_account_stats() {
    // The market input is read outside the sampler's failure handling: its error is the
    // caller's.
    const std::string market_type = inputs->market_type.text();
    ensure_account_sampler()->update_account_stats(client, market_type, monitor, *account_diag_);
}

// The leading :: is needed because the plain name would find this member, which takes no
// arguments.
void TradingApp::show_fund_curve_window() {
    ::show_fund_curve_window(root, logs_dir() / "fund_stats.xlsx", boxes());
}
