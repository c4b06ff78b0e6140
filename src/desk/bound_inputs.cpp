/*
 * Ties Qt input widgets to settings inputs. Each bind function first shows the input's current
 * value and only then connects the change signal, so filling the widget does not write back to the
 * input. The handlers hold the input by reference, so it must outlive the widget. The spin box
 * works on plain text and reads a number from it only when it is stepped.
 */
#include "desk/bound_inputs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <algorithm>
#include <cmath>
#include <optional>

#include "common/number_parse.h"
#include "desk/qt_text.h"

namespace {

std::optional<long long> whole_of(const QString& text) {
    const std::optional<double> value = parse_double(text.toStdString());
    // The bound lies just under the long long limit of about 9.22e18, so the cast is defined and a
    // step has room to add without overflow. Fractions are cut toward zero: "12.7" gives 12.
    if (!value || !(std::fabs(*value) < 9.0e18))
        return std::nullopt;
    return static_cast<long long>(std::trunc(*value));
}

}  // namespace

TextSpinBox::TextSpinBox(long long minimum, long long maximum, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum) {
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
}

QString TextSpinBox::text_value() const {
    return lineEdit()->text();
}

void TextSpinBox::set_text_value(const QString& text) {
    // Goes through the line edit, so a bound input hears of this change as it does of typing.
    lineEdit()->setText(text);
}

void TextSpinBox::stepBy(int steps) {
    // Text that is no number steps from the lower bound, as a fresh spin box would.
    const long long current = whole_of(text_value()).value_or(minimum_ - (steps > 0 ? 1 : -1));
    // With a minimum of 1, unreadable text counts as 0 for a step up and as 2 for a step down, so
    // a single step lands on 1 either way. The clamp also pulls typed text back into the bounds:
    // "500" with a maximum of 100 becomes 100.
    const long long next = std::clamp(current + steps, minimum_, maximum_);
    set_text_value(QString::number(next));
}

QValidator::State TextSpinBox::validate(QString&, int&) const {
    // Accepting every text keeps the base class from refusing keystrokes.
    return QValidator::Acceptable;
}

// Does nothing, so the base class has no corrected text to put in place of what was typed.
void TextSpinBox::fixup(QString&) const {}

QAbstractSpinBox::StepEnabled TextSpinBox::stepEnabled() const {
    // Both arrows stay enabled even at a bound, since the text may lie outside it; stepBy does the
    // limiting.
    return StepUpEnabled | StepDownEnabled;
}

void bind_entry(QLineEdit* entry, SettingInput& input, const char* name) {
    entry->setObjectName(QLatin1String(name));
    entry->setText(qt(input.text()));
    QObject::connect(entry, &QLineEdit::textChanged,
                     [&input](const QString& text) { input.set_text(text.toStdString()); });
}

void bind_spin_box(TextSpinBox* spin_box, SettingInput& input, const char* name) {
    spin_box->setObjectName(QLatin1String(name));
    spin_box->set_text_value(qt(input.text()));
    // The base spin box has no signal for text changes, so its inner line edit is watched instead.
    QObject::connect(spin_box->findChild<QLineEdit*>(), &QLineEdit::textChanged,
                     [&input](const QString& text) { input.set_text(text.toStdString()); });
}

void bind_check_box(QCheckBox* check_box, SettingInput& input, const char* name) {
    check_box->setObjectName(QLatin1String(name));
    check_box->setChecked(input.read_flag());
    QObject::connect(check_box, &QCheckBox::toggled, [&input](bool on) { input.set_flag(on); });
}

void bind_combo_box(QComboBox* combo, const QStringList& choices, bool editable,
                    SettingInput& input, const char* name) {
    combo->setObjectName(QLatin1String(name));
    combo->addItems(choices);
    combo->setEditable(editable);
    const QString seed = qt(input.text());
    if (editable) {
        // On an editable box this sets the text even when the choices do not list it.
        combo->setCurrentText(seed);
        QObject::connect(combo, &QComboBox::currentTextChanged,
                         [&input](const QString& text) { input.set_text(text.toStdString()); });
        return;
    }
    // addItems has already selected the first choice, so the index must be set in both cases or
    // the box would show a value the input does not hold.
    const int index = choices.indexOf(seed);
    if (index < 0) {
        // No index shows the placeholder: the seeded value stays visible until a pick.
        combo->setPlaceholderText(seed);
        combo->setCurrentIndex(-1);
        // Shown as a value, not greyed out like a hint.
        QPalette palette = combo->palette();
        palette.setColor(QPalette::PlaceholderText, palette.color(QPalette::ButtonText));
        combo->setPalette(palette);
    } else {
        combo->setCurrentIndex(index);
    }
    QObject::connect(combo, &QComboBox::currentIndexChanged, [combo, &input](int picked) {
        // An index of -1 means no choice is selected, and the input then keeps its value.
        if (picked >= 0)
            input.set_text(combo->itemText(picked).toStdString());
    });
}
