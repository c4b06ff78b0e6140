#pragma once

// The series of the fund curve window, derived from the fund statistics workbook's first
// sheet: the margin balance at each day's close, its change against the first day and each
// day's change.

#include <string>
#include <vector>

#include "reports/workbook.h"

struct FundCurveData {
    std::vector<std::string> dates;    // "日期", as text, in file order
    std::vector<double> margin;        // "保证金余额(USDT)"; NaN for an empty cell
    std::vector<double> daily_change;  // against the previous row; 0 for the first or a gap
    std::vector<double> cumulative;    // against the first row; NaN where a margin is missing
};

// Throws std::runtime_error when a column is missing or a margin value is no number.
FundCurveData derive_fund_curve(const WorkbookTable& table);
