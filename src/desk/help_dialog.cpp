/*
 * Builds the login help dialog: a heading, the current account mode, one button for each page
 * link, a hint and a close button, stacked in one column. A button asks its link's function for
 * the address and hands it to the browser. The dialog deletes itself when closed, and each opening
 * builds a new one.
 */
#include "desk/help_dialog.h"

#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "desk/qt_text.h"
#include "desk/trading_app.h"
#include "gateway/config.h"

namespace {

// Holds a function rather than a finished address, so the address can be looked up at the moment
// of the click.
struct PageLink {
    const char* caption;
    std::string (*address)();
};

// The buttons appear in this order; a new entry here is enough to add one, within the dialog's
// fixed height.
const PageLink page_links[] = {
    {"🌐 注册币安账户", &Config::get_register_page_url},
    {"🌐 打开币安登录页", &Config::get_login_page_url},
    {"🔑 打开API管理页面", &Config::get_api_management_page_url},
    {"🧪 打开合约模拟交易(Demo)入口", &Config::get_futures_demo_page_url},
};

}  // namespace

// The browser is captured by reference and must outlive the dialog. The caller shows the dialog
// and must not keep the pointer past its closing.
QDialog* build_login_dialog(QWidget* parent, const std::string& account_mode, Browser& browser) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("login_dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("账户登录"));
    dialog->setFixedSize(440, 300);
    // The grab: the main window takes no input while the dialog is open.
    dialog->setWindowModality(Qt::ApplicationModal);

    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("登录币安账户 / 获取API密钥"));
    QFont font = heading->font();
    font.setPointSize(11);
    font.setBold(true);
    heading->setFont(font);
    column->addSpacing(15);
    column->addWidget(heading, 0, Qt::AlignHCenter);
    column->addSpacing(5);

    // The mode is copied into the label once, so a later change shows only in a newly opened
    // dialog.
    auto* mode = new QLabel(qt("当前账户模式：" + account_mode));
    mode->setObjectName(QStringLiteral("account_mode_label"));
    column->addWidget(mode, 0, Qt::AlignHCenter);
    column->addSpacing(15);

    auto* links = new QWidget;
    auto* link_column = new QVBoxLayout(links);
    link_column->setContentsMargins(25, 0, 25, 0);
    link_column->setSpacing(0);
    for (const PageLink& link : page_links) {
        auto* button = new QPushButton(qt(link.caption));
        // Read when pressed, so a changed setting serves at once; the result is not checked.
        QObject::connect(button, &QPushButton::clicked,
                         [&browser, address = link.address] { browser.open(address()); });
        // Four pixels above and below each button make a gap of eight between neighbours.
        link_column->addSpacing(4);
        link_column->addWidget(button);
        link_column->addSpacing(4);
    }
    column->addWidget(links);

    auto* hint = new QLabel(QStringLiteral("提示：请使用与当前账户模式对应的API密钥。"));
    hint->setWordWrap(true);
    // 390 is the dialog's width of 440 less 25 on each side, the same margins as the button
    // column.
    hint->setFixedWidth(390);
    // Its lines centred, as a label of its natural width would stand.
    hint->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    hint->setObjectName(QStringLiteral("hint_label"));
    set_text_colour(hint, QColor("gray"));
    column->addSpacing(15);
    column->addWidget(hint, 0, Qt::AlignHCenter);
    column->addSpacing(15);

    auto* close = new QPushButton(QStringLiteral("关闭"));
    // Closing also destroys the dialog with its child widgets, because of WA_DeleteOnClose.
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    column->addWidget(close, 0, Qt::AlignHCenter);
    // The stretch takes the height left over, so the rows above keep their spacing.
    column->addStretch(1);
    return dialog;
}

void TradingApp::open_login_dialog() {
    QDialog* dialog = build_login_dialog(root, inputs->account_mode.text(), browser());
    // show returns at once; the dialog's modality, not a nested event loop, holds back input to
    // the main window.
    dialog->show();
}
