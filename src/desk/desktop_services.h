#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>

#include "common/user_dialogs.h"

class QCoreApplication;
class QTranslator;

// The folder of the toolkit's own translations.
QString toolkit_translations_folder();

// The toolkit's own texts (the standard buttons of the boxes) in simplified Chinese, whatever
// the system's language: every other text of the window is Chinese. Installs "qtbase_zh_CN"
// from `folder` into the application and returns it; when the file is missing nothing is
// installed, the boxes keep the toolkit's texts and the result is nullptr.
QTranslator* install_chinese_toolkit_texts(QCoreApplication& application,
                                           const QString& folder = toolkit_translations_folder());

// The toolkit's modal boxes, over the given window.
class QtMessageBoxes : public MessageBoxes {
  public:
    explicit QtMessageBoxes(QWidget* parent = nullptr) : parent_(parent) {}

    void notice(const std::string& title, const std::string& text) override;
    void error(const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;

  private:
    QPointer<QWidget> parent_;
};

// The desktop's default web browser; whether a page opened is not reported.
class DesktopBrowser : public Browser {
  public:
    void open(const std::string& url) override;
};
