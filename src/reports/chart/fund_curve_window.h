#pragma once

// The fund curve window: the margin balance at each day's close as a line, and below it the
// change against the first day as a line with each day's change as bars, drawn from the fund
// statistics workbook as it is at the moment of opening.

#include <QWidget>
#include <filesystem>

#include "common/user_dialogs.h"
#include "reports/fund_curve_data.h"

class QChart;
class QLineSeries;
class QBarSet;
class QStackedBarSeries;

class FundCurveWindow : public QWidget {
    Q_OBJECT

  public:
    FundCurveWindow(QWidget* parent, const FundCurveData& data);

    QChart* upper_chart() const { return upper_; }
    QChart* lower_chart() const { return lower_; }
    QLineSeries* margin_line() const { return margin_line_; }
    QLineSeries* cumulative_line() const { return cumulative_line_; }
    QStackedBarSeries* bars() const { return bars_; }
    // The day's change as a bar: in `rising` (green) when 0 or more, in `falling` (red) below.
    QBarSet* rising() const { return rising_; }
    QBarSet* falling() const { return falling_; }

  private:
    QChart* upper_ = nullptr;
    QChart* lower_ = nullptr;
    QLineSeries* margin_line_ = nullptr;
    QLineSeries* cumulative_line_ = nullptr;
    QStackedBarSeries* bars_ = nullptr;
    QBarSet* rising_ = nullptr;
    QBarSet* falling_ = nullptr;
};

// The command of the button "📈 资金曲线": reads `path` and opens a non-modal child window of
// `parent`, or shows the box that says why not and returns null. A table without the two
// columns, or with a margin that is no number, opens nothing and is reported on the console.
FundCurveWindow* show_fund_curve_window(QWidget* parent, const std::filesystem::path& path,
                                        MessageBoxes& boxes);
