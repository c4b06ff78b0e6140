/*
 * Carries out the program's dialog and browser interfaces with Qt, and loads Qt's own Chinese
 * texts. The boxes block their caller until they are answered.
 */
#include "desk/desktop_services.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QString>
#include <QTranslator>
#include <QUrl>

#include "desk/qt_text.h"

QString toolkit_translations_folder() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

QTranslator* install_chinese_toolkit_texts(QCoreApplication& application, const QString& folder) {
    auto* translator = new QTranslator(&application);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
        delete translator;
        return nullptr;
    }
    // The application owns the translator as its parent, so the returned pointer is not for the
    // caller to delete.
    QCoreApplication::installTranslator(translator);
    return translator;
}

void QtMessageBoxes::notice(const std::string& title, const std::string& text) {
    // The guarded pointer turns null once the window is destroyed, and the box then opens without
    // a parent.
    QMessageBox::information(parent_.data(), qt(title), qt(text));
}

void QtMessageBoxes::error(const std::string& title, const std::string& text) {
    QMessageBox::critical(parent_.data(), qt(title), qt(text));
}

bool QtMessageBoxes::ask_yes_no(const std::string& title, const std::string& text) {
    // Any answer other than Yes counts as no.
    return QMessageBox::question(parent_.data(), qt(title), qt(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void DesktopBrowser::open(const std::string& url) {
    QDesktopServices::openUrl(QUrl(qt(url)));
}
