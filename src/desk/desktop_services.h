#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

#include "common/user_dialogs.h"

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
