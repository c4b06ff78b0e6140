#pragma once

// The window's two small conversions: the program's UTF-8 texts into the toolkit's strings,
// and a widget's text colour.

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <string_view>

inline QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline void set_text_colour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}
