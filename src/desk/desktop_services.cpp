#include "desk/desktop_services.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QString>
#include <QUrl>

#include "desk/qt_text.h"

void QtMessageBoxes::notice(const std::string& title, const std::string& text) {
    QMessageBox::information(parent_.data(), qt(title), qt(text));
}

void QtMessageBoxes::error(const std::string& title, const std::string& text) {
    QMessageBox::critical(parent_.data(), qt(title), qt(text));
}

bool QtMessageBoxes::ask_yes_no(const std::string& title, const std::string& text) {
    return QMessageBox::question(parent_.data(), qt(title), qt(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void DesktopBrowser::open(const std::string& url) {
    QDesktopServices::openUrl(QUrl(qt(url)));
}
