#pragma once

#include <string>

// The desktop's modal boxes as the window and its child windows use them. The real program
// passes the toolkit's boxes; tests pass recorders, so nothing offscreen ever blocks on one.
class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    virtual void notice(const std::string& title, const std::string& text) = 0;
    virtual void error(const std::string& title, const std::string& text) = 0;
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
};

// Opens an address in the system's default web browser.
class Browser {
  public:
    virtual ~Browser() = default;
    virtual void open(const std::string& url) = 0;
};
