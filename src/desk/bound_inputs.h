#pragma once

// Widgets bound to the operator's settings inputs: every edit is written to the input at
// once, so other threads read the current value without ever touching a widget.

#include <QAbstractSpinBox>
#include <QStringList>

#include "scanner/settings_inputs.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

// A spin box that keeps whatever the operator types, also text outside its bounds or no
// number at all: the readers of the input decide what such text means. The arrows step by
// one within the bounds.
class TextSpinBox : public QAbstractSpinBox {
    Q_OBJECT
  public:
    TextSpinBox(long long minimum, long long maximum, QWidget* parent = nullptr);

    long long minimum() const { return minimum_; }
    long long maximum() const { return maximum_; }
    QString text_value() const;
    void set_text_value(const QString& text);

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

  protected:
    StepEnabled stepEnabled() const override;

  private:
    long long minimum_;
    long long maximum_;
};

// Each shows the input's value now and writes every edit back; the widget gets the input's
// name as its object name.
void bind_entry(QLineEdit* entry, SettingInput& input, const char* name);
void bind_spin_box(TextSpinBox* spin_box, SettingInput& input, const char* name);
void bind_check_box(QCheckBox* check_box, SettingInput& input, const char* name);
// An editable combo box takes typed text as typed. A read-only one offers only its choices,
// but shows a value it does not list until the operator picks a choice.
void bind_combo_box(QComboBox* combo, const QStringList& choices, bool editable,
                    SettingInput& input, const char* name);
