/*
 * Runs the fund curve window against real workbook files in a temporary folder and checks what a
 * user would see. A test writes rows to the file, calls show_fund_curve_window with a recorder in
 * place of message boxes, then reads points, bars, axis labels and texts back from the returned
 * window, or expects a null result. The slots share one folder and one file path, so a file
 * written by one slot is still there for the next. The parent widget is new for each run and takes
 * its windows with it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGraphicsTextItem>
#include <QLegendMarker>
#include <QLineSeries>
#include <QStackedBarSeries>
#include <QValueAxis>
#include <QtTest>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "reports/chart/fund_curve_window.h"
#include "reports/fund_stats_workbook.h"
#include "reports/workbook.h"

namespace {

// Sends standard error to a file until text() reads it back.
class StderrCapture {
  public:
    // Flushes first so text buffered earlier still goes to the real standard error, then keeps a
    // duplicate of descriptor 2 to put back later. Working on the descriptor catches C and C++
    // output alike.
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        // O_TRUNC empties the file, so a second capture on the same path doesn't see the first
        // one's text.
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
    }
    // QCOMPARE and QVERIFY return from the test function on failure, so the destructor has to put
    // standard error back when text() was not reached.
    ~StderrCapture() { restore(); }
    // A copy would hold the same saved descriptor and close it a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture before reading: restore() flushes what is still buffered into the file.
    // Output written after this call goes to the real standard error and is not in the result.
    std::string text() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    // Does its work once; the -1 left in saved_ makes the later call from the destructor return at
    // once.
    void restore() {
        if (saved_ < 0)
            return;
        // Must come before dup2, while descriptor 2 still leads to the file; otherwise buffered
        // text would land on the real standard error.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Stands in for the message boxes and notes each call as "kind title text", so a test can compare
// the exact boxes and their order without anything waiting for a click.
class RecordedBoxes : public MessageBoxes {
  public:
    void notice(const std::string& title, const std::string& text) override {
        shown.push_back("notice " + title + " " + text);
    }
    void error(const std::string& title, const std::string& text) override {
        shown.push_back("error " + title + " " + text);
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        shown.push_back("ask " + title + " " + text);
        return false;
    }
    std::vector<std::string> shown;
};

struct Day {
    const char* date;
    // A CellValue rather than a double, so that a day can also have an empty balance.
    CellValue margin;
};

// A fund statistics workbook as the program writes it, with these days' dates and balances.
void write_fund_stats(const std::filesystem::path& path, const std::vector<Day>& days) {
    // Rows fill just the first three columns under the full header, with 0.0 in the third. An
    // empty list of days gives a workbook with the header alone, which the "header only" case
    // uses.
    Workbook book;
    WorkbookSheet& sheet = book.add_sheet(FundStatsWorkbook::sheet_name);
    const auto& header = FundStatsWorkbook::header();
    sheet.append_row(WorkbookRow(header.begin(), header.end()));
    for (const Day& day : days)
        sheet.append_row({std::string(day.date), day.margin, 0.0});
    write_workbook(path, book);
}

std::vector<QPointF> points(QLineSeries* line) {
    const QList<QPointF> list = line->points();
    return std::vector<QPointF>(list.begin(), list.end());
}

// The index in the result is the place on the category axis, so a day without a bar shows up as 0
// and does not shift the days after it.
std::vector<double> values(QBarSet* set) {
    std::vector<double> out;
    for (int i = 0; i < set->count(); ++i)
        out.push_back(set->at(i));
    return out;
}

QStringList categories(QChart* chart) {
    const auto axes = chart->axes(Qt::Horizontal);
    // Relies on the first horizontal axis being a QBarCategoryAxis; the cast gives null for any
    // other type.
    return qobject_cast<QBarCategoryAxis*>(axes.at(0))->categories();
}

// The texts of the tick labels that a chart view draws.
QStringList drawn_texts(QWidget* window) {
    QStringList texts;
    for (QChartView* view : window->findChildren<QChartView*>()) {
        for (QGraphicsItem* item : view->scene()->items()) {
            // QGraphicsItem is not a QObject, so the text items are picked out with dynamic_cast
            // and not qobject_cast.
            if (auto* text = dynamic_cast<QGraphicsTextItem*>(item))
                texts << text->toPlainText();
        }
    }
    return texts;
}

}  // namespace

// Qt Test calls the slots in the order of declaration, with init() before and cleanup() after each
// function and each data row.
class FundCurveTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        QVERIFY(folder_.isValid());
        path_ = std::filesystem::path(folder_.path().toStdString()) / "fund_stats.xlsx";
        parent_ = std::make_unique<QWidget>();
    }
    // Deleting the parent deletes the windows opened under it, so findChildren in the next run
    // starts from none.
    void cleanup() { parent_.reset(); }

    // The number in "kind" tells boxes() which file to prepare: 0 none, 1 bytes that are no
    // workbook, 2 a header without rows.
    void boxes_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("box");
        QTest::newRow("no file") << 0
                                 << "notice 提示 "
                                    "暂无历史资金数据（要跨过至少一次零时才会生成第一条记录）";
        QTest::newRow("damaged") << 1
                                 << "error 读取失败 读取资金统计Excel失败: File is not a zip file";
        QTest::newRow("header only") << 2 << "notice 提示 资金统计文件里还没有数据";
    }
    void boxes() {
        QFETCH(int, kind);
        QFETCH(QString, box);
        // Kind 0 writes nothing and needs the path to be still unused, so this function has to run
        // before the slots that write a workbook there.
        if (kind == 1)
            std::ofstream(path_) << "not a workbook";
        if (kind == 2)
            write_fund_stats(path_, {});
        RecordedBoxes boxes;
        QCOMPARE(show_fund_curve_window(parent_.get(), path_, boxes), nullptr);
        // Comparing the whole list also fails on a second box, not just on a wrong text.
        QCOMPARE(boxes.shown, std::vector<std::string>{box.toStdString()});
        QVERIFY(parent_->findChildren<FundCurveWindow*>().isEmpty());
    }

    // A single day: one point on each line, a cumulative 0 and one green bar of height 0.
    void single_day() {
        write_fund_stats(path_, {{"2025-03-07", 1000.0}});
        RecordedBoxes boxes;
        FundCurveWindow* window = show_fund_curve_window(parent_.get(), path_, boxes);
        QVERIFY(window != nullptr);
        QVERIFY(boxes.shown.empty());
        QCOMPARE(points(window->margin_line()), std::vector<QPointF>{QPointF(0, 1000)});
        QCOMPARE(points(window->cumulative_line()), std::vector<QPointF>{QPointF(0, 0)});
        QCOMPARE(values(window->rising()), std::vector<double>{0.0});
        QCOMPARE(values(window->falling()), std::vector<double>{0.0});
        QCOMPARE(categories(window->upper_chart()), QStringList{"2025-03-07"});
    }

    // A falling day gives a red bar, an unchanged day a green bar of height 0; missing days
    // leave no gap, the dates stand at equal distances; an empty balance breaks neither series.
    void series_from_the_file() {
        write_fund_stats(path_, {{"2025-03-01", 1000.0},
                                 {"2025-03-02", 1100.0},
                                 {"2025-03-05", 1050.0},
                                 {"2025-03-06", 1050.0},
                                 {"2025-03-09", CellValue{}},
                                 {"2025-03-10", 990.5}});
        RecordedBoxes boxes;
        FundCurveWindow* window = show_fund_curve_window(parent_.get(), path_, boxes);
        QVERIFY(window != nullptr);
        const QStringList dates = {"2025-03-01", "2025-03-02", "2025-03-05",
                                   "2025-03-06", "2025-03-09", "2025-03-10"};
        QCOMPARE(categories(window->upper_chart()), dates);
        QCOMPARE(categories(window->lower_chart()), dates);
        // The empty balance at place 4 has no point, and the next one stays at x = 5 instead of
        // moving up.
        QCOMPARE(points(window->margin_line()),
                 (std::vector<QPointF>{{0, 1000}, {1, 1100}, {2, 1050}, {3, 1050}, {5, 990.5}}));
        // Each value is the balance minus the first one: 1050 - 1000 = 50, and 990.5 - 1000 = -9.5
        // after the gap.
        QCOMPARE(points(window->cumulative_line()),
                 (std::vector<QPointF>{{0, 0}, {1, 100}, {2, 50}, {3, 50}, {5, -9.5}}));
        QCOMPARE(values(window->rising()), (std::vector<double>{0, 100, 0, 0, 0, 0}));
        // The day after the empty balance gets a bar of 0, not 990.5 - 1050 = -59.5, because the
        // row just before it has no balance to compare with.
        QCOMPARE(values(window->falling()), (std::vector<double>{0, 0, -50, 0, 0, 0}));
    }

    // A repeated date (a clock set back writes one) and a blank one keep their rows: every row
    // has its own place on the axis, labelled with its date, with its point and its bar.
    void every_row_keeps_its_place_on_the_axis() {
        write_fund_stats(path_, {{"2025-03-06", 1000.0},
                                 {"2025-03-07", 1010.0},
                                 {"2025-03-07", 1005.0},
                                 {"", 1020.0},
                                 {"", 1030.0},
                                 {"2025-03-08", 1000.0}});
        RecordedBoxes boxes;
        FundCurveWindow* window = show_fund_curve_window(parent_.get(), path_, boxes);
        QVERIFY(window != nullptr);
        // QBarCategoryAxis drops a category it already holds, so repeated labels are told apart by
        // invisible zero-width spaces: the second "2025-03-07" carries one, the two blank dates
        // one and two.
        const QString zero_width(QChar(0x200B));
        const QStringList places = {"2025-03-06", "2025-03-07",           "2025-03-07" + zero_width,
                                    zero_width,   zero_width.repeated(2), "2025-03-08"};
        QCOMPARE(categories(window->upper_chart()), places);
        QCOMPARE(categories(window->lower_chart()), places);
        QCOMPARE(points(window->margin_line()),
                 (std::vector<QPointF>{
                     {0, 1000}, {1, 1010}, {2, 1005}, {3, 1020}, {4, 1030}, {5, 1000}}));
        // Each bar is the change from the row before, whatever its date: 1005 - 1010 = -5, then
        // 1020 - 1005 = 15 and 1000 - 1030 = -30 at the end.
        QCOMPARE(values(window->rising()), (std::vector<double>{0, 10, 0, 15, 10, 0}));
        QCOMPARE(values(window->falling()), (std::vector<double>{0, 0, -5, 0, 0, -30}));
        QStringList shown;
        // Taken by value because remove() changes the string in place.
        for (QString label : categories(window->lower_chart()))
            shown << label.remove(zero_width);
        QCOMPARE(shown,
                 (QStringList{"2025-03-06", "2025-03-07", "2025-03-07", "", "", "2025-03-08"}));
    }

    // The window and the figure: a non-modal child window, the texts, colours, opacity,
    // rotation and legend, and tick labels with the ASCII minus.
    void window_and_figure() {
        // The drop from 1000 to 900 takes the lower chart below zero, which the check of the minus
        // signs needs.
        write_fund_stats(path_, {{"2025-03-01", 1000.0}, {"2025-03-02", 900.0}});
        RecordedBoxes boxes;
        FundCurveWindow* window = show_fund_curve_window(parent_.get(), path_, boxes);
        QVERIFY(window != nullptr);
        QVERIFY(window->isWindow());
        QCOMPARE(window->parentWidget(), parent_.get());
        QCOMPARE(window->windowModality(), Qt::NonModal);
        QCOMPARE(window->windowTitle(), QString("账户资金 / 盈亏曲线"));
        QCOMPARE(window->size(), QSize(900, 650));
        QVERIFY(QTest::qWaitForWindowExposed(window));

        QCOMPARE(window->upper_chart()->title(), QString("资金曲线（每日零时保证金余额）"));
        QCOMPARE(window->lower_chart()->title(),
                 QString("盈亏曲线（每日保证金余额变化，含浮盈/已实现盈亏/手动平仓等全部来源）"));
        QCOMPARE(window->margin_line()->color(), QColor("#0066cc"));
        QCOMPARE(window->cumulative_line()->color(), QColor("#00aa00"));
        QVERIFY(window->margin_line()->pointsVisible());
        QVERIFY(window->cumulative_line()->pointsVisible());
        QColor green("#00aa00"), red("#cc0000");
        green.setAlphaF(0.4f);
        red.setAlphaF(0.4f);
        QCOMPARE(window->rising()->color(), green);
        QCOMPARE(window->falling()->color(), red);
        // An opacity of 0.4 is 0.4 * 255 = 102 in the 8-bit alpha.
        QCOMPARE(window->rising()->color().alpha(), 102);
        for (QChart* chart : {window->upper_chart(), window->lower_chart()}) {
            QCOMPARE(chart->axes(Qt::Horizontal).at(0)->labelsAngle(), -45);
            QCOMPARE(chart->axes(Qt::Vertical).at(0)->titleText(), QString("USDT"));
            QCOMPARE(chart->titleFont().family(), QString("Microsoft YaHei"));
        }
        QVERIFY(!window->upper_chart()->legend()->isVisible());
        QStringList legend;
        for (QLegendMarker* marker : window->lower_chart()->legend()->markers()) {
            // Hidden markers are skipped; the bars must appear under a single label, followed by
            // the cumulative line.
            if (marker->isVisible())
                legend << marker->label();
        }
        QCOMPARE(legend, (QStringList{"当日资金变化", "累计资金变化（相对第一天）"}));

        const QStringList texts = drawn_texts(window);
        // Makes sure at least one negative label was drawn; without one, the loop below would pass
        // without testing anything.
        QVERIFY2(std::any_of(texts.begin(), texts.end(),
                             [](const QString& t) { return t.startsWith("-"); }),
                 qPrintable(texts.join(" | ")));
        for (const QString& text : texts)
            QVERIFY2(!text.contains(QChar(0x2212)), qPrintable(text));
    }

    // Each press opens its own window with the file as it was then.
    void two_presses_two_windows() {
        write_fund_stats(path_, {{"2025-03-01", 1000.0}});
        RecordedBoxes boxes;
        FundCurveWindow* first = show_fund_curve_window(parent_.get(), path_, boxes);
        write_fund_stats(path_, {{"2025-03-01", 1000.0}, {"2025-03-02", 1010.0}});
        FundCurveWindow* second = show_fund_curve_window(parent_.get(), path_, boxes);
        QVERIFY(first != nullptr && second != nullptr && first != second);
        // The file has two rows by now, yet the first window still shows one point: it doesn't
        // follow later changes of the file.
        QCOMPARE(first->margin_line()->count(), 1);
        QCOMPARE(second->margin_line()->count(), 2);
        QCOMPARE(parent_->findChildren<FundCurveWindow*>().size(), 2);
    }

    // A table without the balance column, or with a balance that is no number, opens nothing
    // and shows no box.
    void unusable_table() {
        // The value also selects the case: text stands for a balance that is no number, while 1.0
        // is a valid balance put under a wrong column name.
        for (const CellValue& margin : {CellValue{std::string("abc")}, CellValue{1.0}}) {
            Workbook book;
            WorkbookSheet& sheet = book.add_sheet("s");
            const bool missing_column = std::holds_alternative<double>(margin);
            sheet.append_row(
                {std::string("日期"), std::string(missing_column ? "余额" : "保证金余额(USDT)")});
            sheet.append_row({std::string("2025-03-01"), margin});
            write_workbook(path_, book);
            RecordedBoxes boxes;
            // Created anew in each pass, so the expected text is the output of this one call.
            StderrCapture console(folder_.filePath("stderr.txt").toStdString());
            QCOMPARE(show_fund_curve_window(parent_.get(), path_, boxes), nullptr);
            QCOMPARE(console.text(),
                     std::string(missing_column
                                     ? "资金曲线: 资金统计文件缺少列: 保证金余额(USDT)\n"
                                     : "资金曲线: could not convert string to float: 'abc'\n"));
            QVERIFY(boxes.shown.empty());
        }
        QVERIFY(parent_->findChildren<FundCurveWindow*>().isEmpty());
    }

  private:
    QTemporaryDir folder_;
    std::filesystem::path path_;
    // Owns the windows through Qt's parent relation; the tests hold plain pointers that are valid
    // until cleanup().
    std::unique_ptr<QWidget> parent_;
};

// Supplies a main() that creates the QApplication the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(FundCurveTest)
#include "fund_curve_qtest.moc"
