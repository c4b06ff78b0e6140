/*
 * Looks up two columns by header title, turns each row's margin cell into a number, then takes the
 * differences in a second pass. All four vectors get one entry per row, so an index means the same
 * row in each.
 */
#include "reports/fund_curve_data.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/number_parse.h"

namespace {

// The first match wins when a title occurs twice.
std::size_t column_of(const WorkbookTable& table, const std::string& title) {
    for (std::size_t i = 0; i < table.header.size(); ++i) {
        if (table.header[i] == title)
            return i;
    }
    throw std::runtime_error("资金统计文件缺少列: " + title);
}

double margin_value(const CellValue& stored) {
    // A formula counts with the value it was last computed to.
    const CellValue cell = shown_value(stored);
    if (const auto* number = std::get_if<double>(&cell))
        return *number;
    if (const auto* text = std::get_if<std::string>(&cell)) {
        if (const std::optional<double> parsed = parse_double(*text))
            return *parsed;
        throw std::runtime_error("could not convert string to float: '" + *text + "'");
    }
    if (const auto* flag = std::get_if<bool>(&cell))
        return *flag ? 1.0 : 0.0;
    // A cell that is neither number, text nor flag becomes a gap instead of ending the read.
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

FundCurveData derive_fund_curve(const WorkbookTable& table) {
    const std::size_t date_column = column_of(table, "日期");
    const std::size_t margin_column = column_of(table, "保证金余额(USDT)");
    FundCurveData data;
    for (const WorkbookRow& row : table.rows) {
        data.dates.push_back(cell_text(row.at(date_column)));
        data.margin.push_back(margin_value(row.at(margin_column)));
    }
    for (std::size_t i = 0; i < data.margin.size(); ++i) {
        const double change = i == 0 ? 0.0 : data.margin[i] - data.margin[i - 1];
        // A gap on either side makes the difference NaN: margins 100, NaN, 130 give changes 0, 0,
        // 0, and the 30 shows only in `cumulative`.
        data.daily_change.push_back(std::isnan(change) ? 0.0 : change);
        // If the first margin is NaN, every entry here is NaN.
        data.cumulative.push_back(data.margin[i] - data.margin.front());
    }
    return data;
}
