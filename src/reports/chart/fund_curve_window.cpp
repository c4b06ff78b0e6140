#include "reports/chart/fund_curve_window.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QFont>
#include <QLegendMarker>
#include <QLineSeries>
#include <QStackedBarSeries>
#include <QVBoxLayout>
#include <QValueAxis>
#include <cmath>
#include <map>

#include "common/console.h"

namespace {

const char* const kFontFamily = "Microsoft YaHei";

// The chart font is "Microsoft YaHei" as on the operator's Windows desktop; where it is not
// installed, Qt falls back to these CJK fonts, so the Chinese titles never show as boxes.
void apply_chart_settings() {
    QFont::insertSubstitutions(kFontFamily, {"SimHei", "WenQuanYi Zen Hei", "Noto Sans CJK SC"});
}

QFont chart_font(int point_size, bool bold = false) {
    QFont font(kFontFamily, point_size);
    font.setBold(bold);
    return font;
}

QColor with_opacity(const char* name, double opacity) {
    QColor colour(name);
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

QChart* new_chart(const QString& title) {
    auto* chart = new QChart();
    chart->setTitle(title);
    chart->setTitleFont(chart_font(11, true));
    chart->setFont(chart_font(9));
    // Tick labels come from printf-style formats: the minus sign is the ASCII hyphen-minus.
    chart->setLocalizeNumbers(false);
    chart->setMargins(QMargins(4, 4, 4, 4));
    return chart;
}

// Dates as categories, evenly spaced in file order so a missing day leaves no gap; labels
// rotated by 45 degrees, rising to the right. The axis takes each text once and no empty one,
// so a repeated date (a clock set back writes one) or a blank one would drop a place and move
// every later point and bar under the wrong date: each label gets as many zero-width spaces
// as labels of its text came before it, which shows the date and keeps every row its place.
QBarCategoryAxis* date_axis(const FundCurveData& data) {
    auto* axis = new QBarCategoryAxis();
    std::map<std::string, int> seen;
    for (const std::string& date : data.dates) {
        const int before = seen[date]++;
        QString label = QString::fromStdString(date);
        label += QString(before + (date.empty() ? 1 : 0), QChar(0x200B));
        axis->append(label);
    }
    axis->setLabelsAngle(-45);
    axis->setLabelsFont(chart_font(8));
    return axis;
}

QValueAxis* usdt_axis() {
    auto* axis = new QValueAxis();
    axis->setTitleText("USDT");
    axis->setTitleFont(chart_font(9));
    axis->setLabelFormat("%.2f");
    axis->setLabelsFont(chart_font(8));
    return axis;
}

QLineSeries* line_of(const std::vector<double>& values, const char* colour) {
    auto* line = new QLineSeries();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isnan(values[i]))
            line->append(static_cast<double>(i), values[i]);
    }
    QPen pen{QColor(colour)};
    pen.setWidthF(2);
    line->setPen(pen);
    line->setPointsVisible(true);  // a circle at every day
    line->setMarkerSize(7);
    return line;
}

// The value range of the axis: the lowest to the highest value, with room around them.
void fit(QValueAxis* axis, const std::vector<std::vector<double>>& series) {
    double low = 0;
    double high = 0;
    bool any = false;
    for (const auto& values : series) {
        for (double v : values) {
            if (std::isnan(v))
                continue;
            low = any ? std::min(low, v) : v;
            high = any ? std::max(high, v) : v;
            any = true;
        }
    }
    const double pad = high > low ? (high - low) * 0.08 : std::max(1.0, std::abs(high) * 0.05);
    axis->setRange(low - pad, high + pad);
    axis->applyNiceNumbers();
}

}  // namespace

FundCurveWindow::FundCurveWindow(QWidget* parent, const FundCurveData& data)
    : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("账户资金 / 盈亏曲线");
    resize(900, 650);

    upper_ = new_chart("资金曲线（每日零时保证金余额）");
    margin_line_ = line_of(data.margin, "#0066cc");
    upper_->addSeries(margin_line_);
    QBarCategoryAxis* upper_x = date_axis(data);
    QValueAxis* upper_y = usdt_axis();
    upper_->addAxis(upper_x, Qt::AlignBottom);
    upper_->addAxis(upper_y, Qt::AlignLeft);
    margin_line_->attachAxis(upper_x);
    margin_line_->attachAxis(upper_y);
    fit(upper_y, {data.margin});
    upper_->legend()->hide();

    lower_ = new_chart("盈亏曲线（每日保证金余额变化，含浮盈/已实现盈亏/手动平仓等全部来源）");
    cumulative_line_ = line_of(data.cumulative, "#00aa00");
    cumulative_line_->setName("累计资金变化（相对第一天）");
    rising_ = new QBarSet("当日资金变化");
    falling_ = new QBarSet("当日资金变化");
    for (auto [set, colour] : {std::pair{rising_, "#00aa00"}, std::pair{falling_, "#cc0000"}}) {
        set->setColor(with_opacity(colour, 0.4));
        set->setBorderColor(with_opacity(colour, 0.4));
    }
    for (double change : data.daily_change) {
        rising_->append(change >= 0 ? change : 0.0);
        falling_->append(change < 0 ? change : 0.0);
    }
    bars_ = new QStackedBarSeries();
    bars_->append(rising_);
    bars_->append(falling_);
    bars_->setBarWidth(0.6);
    lower_->addSeries(bars_);
    lower_->addSeries(cumulative_line_);
    QBarCategoryAxis* lower_x = date_axis(data);
    QValueAxis* lower_y = usdt_axis();
    lower_->addAxis(lower_x, Qt::AlignBottom);
    lower_->addAxis(lower_y, Qt::AlignLeft);
    for (QAbstractSeries* series :
         {static_cast<QAbstractSeries*>(bars_), static_cast<QAbstractSeries*>(cumulative_line_)}) {
        series->attachAxis(lower_x);
        series->attachAxis(lower_y);
    }
    fit(lower_y, {data.cumulative, data.daily_change});
    // One legend entry for the bars: the red set is the same series in its falling colour.
    lower_->legend()->markers(bars_).at(1)->setVisible(false);
    lower_->legend()->setAlignment(Qt::AlignTop);
    lower_->legend()->setFont(chart_font(8));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(2);
    for (QChart* chart : {upper_, lower_}) {
        auto* view = new QChartView(chart, this);
        view->setRenderHint(QPainter::Antialiasing);
        view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(view, 1);
    }
}

FundCurveWindow* show_fund_curve_window(QWidget* parent, const std::filesystem::path& path,
                                        MessageBoxes& boxes) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        boxes.notice("提示", "暂无历史资金数据（要跨过至少一次零时才会生成第一条记录）");
        return nullptr;
    }
    WorkbookTable table;
    try {
        table = read_first_sheet_table(path);
    } catch (const std::exception& e) {
        boxes.error("读取失败", std::string("读取资金统计Excel失败: ") + e.what());
        return nullptr;
    }
    if (table.rows.empty()) {
        boxes.notice("提示", "资金统计文件里还没有数据");
        return nullptr;
    }
    apply_chart_settings();
    FundCurveData data;
    try {
        data = derive_fund_curve(table);
    } catch (const std::exception& e) {
        console_error(std::string("资金曲线: ") + e.what());
        return nullptr;
    }
    auto* window = new FundCurveWindow(parent, data);
    window->show();
    return window;
}
