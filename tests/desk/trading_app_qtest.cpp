// The window's construction, layout, log, posting, status line, close and help dialog.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include "desk/bound_inputs.h"
#include "desk/desk_fixture.h"
#include "desk/scan_fixture.h"
#include "gateway/config.h"

using namespace desk_test;

namespace {

// Expected texts hold Chinese characters and emoji, so the literal's bytes are decoded explicitly
// as UTF-8. A Latin-1 conversion would turn one such character into several, and the comparison
// with a widget's text would fail.
QString qt(const char* text) {
    return QString::fromUtf8(text);
}

std::string text_of(const QLabel* label) {
    return label->text().toStdString();
}

// QColor::name() writes "#rrggbb" in lower case without alpha, so expected colours must be written
// that way: a label coloured with the named colour gray compares as "#808080".
std::string colour_of(const QLabel* label) {
    return label->palette().color(QPalette::WindowText).name().toStdString();
}

// The widget of a grid cell: a widget placed with outer margins stands in a plain holder.
QWidget* cell_widget(QWidget* placed) {
    // The meta-object is compared for exact identity because a qobject_cast to QWidget would
    // succeed for labels and combos as well and take them for holders. Where a test in the chain
    // fails, the placed widget itself comes back; grid_cells relies on that, since a pointer that
    // differs tells it to read the holder's margins.
    if (placed->metaObject() == &QWidget::staticMetaObject && placed->layout() &&
        placed->layout()->count() > 0 && placed->layout()->itemAt(0)->widget())
        return placed->layout()->itemAt(0)->widget();
    return placed;
}

// "h/v" as the layout tables write a margin; a pair where the two sides differ.
QString margin_text(int before, int after, int above, int below) {
    // Equal sides shrink to one number and unequal ones become a pair: margins of 15 left, 0
    // right, 0 above and 0 below give "(15, 0)/0", while 5, 5, 5, 0 give "5/(5, 0)".
    auto side = [](int first, int second) {
        return first == second ? QString::number(first)
                               : QStringLiteral("(%1, %2)").arg(first).arg(second);
    };
    return side(before, after) + QLatin1Char('/') + side(above, below);
}

// Turns a widget into one line of text, so that a whole panel can be compared as a list and a
// mismatch reads plainly. Inputs are told apart by their object names, labels by their text. A
// widget of a type not handled here yields its class name, which then shows up in the comparison
// instead of being passed over.
QString describe(QWidget* widget) {
    const QString name = widget->objectName();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // A note differs from an ordinary label by its palette's text colour alone, so a note that
        // lost its gray would be described as "label" and fail the comparison.
        const bool gray = label->palette().color(QPalette::WindowText) == QColor("gray");
        QString text =
            (gray ? QStringLiteral("gray note ") : QStringLiteral("label ")) + label->text();
        if (label->wordWrap()) {
            text += QStringLiteral(" | wrapped at %1").arg(label->maximumWidth());
            if (label->alignment() & Qt::AlignLeft)
                text += QStringLiteral(", lines left");
        }
        return text;
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        // Choices are joined in index order, which makes their order part of what is checked.
        // Other tests here pick a choice by its index and depend on it.
        QStringList choices;
        for (int i = 0; i < combo->count(); ++i)
            choices << combo->itemText(i);
        return (combo->isEditable() ? QStringLiteral("editable combo ")
                                    : QStringLiteral("read-only combo ")) +
               name + QStringLiteral(" [") + choices.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    // These are the limits for stepping. They do not restrict typed text: the edit test types 999
    // into a box described here as 1 to 50, and the text stays.
    if (auto* spin = qobject_cast<TextSpinBox*>(widget))
        return QStringLiteral("spin %1 %2 to %3")
            .arg(name)
            .arg(spin->minimum())
            .arg(spin->maximum());
    if (auto* check = qobject_cast<QCheckBox*>(widget))
        return QStringLiteral("check ") + name + QLatin1Char(' ') + check->text();
    if (qobject_cast<QLineEdit*>(widget))
        return QStringLiteral("entry ") + name;
    return QString::fromLatin1(widget->metaObject()->className());
}

// Every cell of a panel's grid, row by row: cell, span, widget, placement and margin.
QStringList grid_cells(const QGroupBox* panel) {
    // The cast gives null for a panel with no layout or with another kind of layout. The marker
    // line then fails the comparison, where going on would dereference null.
    auto* grid = qobject_cast<QGridLayout*>(panel->layout());
    if (!grid)
        return {QStringLiteral("no grid")};
    // A grid hands out its items in the order they were added, not by position. Row and column
    // lead the tuple so that sorting it gives reading order, and as integers they sort by value:
    // row 10 would follow row 9, which sorting the text would not give.
    std::vector<std::tuple<int, int, QString>> cells;
    for (int i = 0; i < grid->count(); ++i) {
        int row = 0;
        int column = 0;
        int rows = 0;
        int columns = 0;
        grid->getItemPosition(i, &row, &column, &rows, &columns);
        QLayoutItem* item = grid->itemAt(i);
        // Spacers and nested layouts have no widget, so they leave no line in the result.
        if (!item->widget())
            continue;
        QWidget* widget = cell_widget(item->widget());
        QString text = QStringLiteral("(%1, %2)").arg(row).arg(column);
        // A span is written by its last column: an item at column 0 that covers 4 columns gives 0
        // + 4 - 1, so "(6, 0) to 3".
        if (columns > 1)
            text += QStringLiteral(" to %1").arg(column + columns - 1);
        text += QLatin1Char(' ') + describe(widget);
        // This is the item's alignment within its cell, which is separate from the text alignment
        // that describe reads from a wrapped label.
        if (item->alignment() & Qt::AlignLeft)
            text += QStringLiteral(" | west");
        QMargins margins;
        // Default QMargins are all zero, so a widget placed directly in the grid reads "margin
        // 0/0". Where cell_widget stepped into a holder, the margins are those of the holder's
        // layout.
        if (widget != item->widget())
            margins = item->widget()->layout()->contentsMargins();
        text += QStringLiteral(" | margin ") +
                margin_text(margins.left(), margins.right(), margins.top(), margins.bottom());
        cells.emplace_back(row, column, text);
    }
    std::sort(cells.begin(), cells.end());
    QStringList lines;
    for (const auto& cell : cells)
        lines << std::get<2>(cell);
    return lines;
}

// The width that a frame's style gives its title.
int title_room(const QGroupBox* frame) {
    // initFrom copies the general widget state such as rectangle, font metrics and palette, but
    // knows nothing of a group box. The title, its alignment and the visible parts are therefore
    // set by hand before the style is asked for the label's rectangle.
    QStyleOptionGroupBox option;
    option.initFrom(frame);
    option.text = frame->title();
    option.textAlignment = frame->alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    return frame->style()
        ->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, frame)
        .width();
}

// The root must be an ancestor of the widget, as mapTo requires. Mapping both to the same root
// makes widgets with different parents comparable.
QPoint place_in(const QWidget* widget, const QWidget* root) {
    return widget->mapTo(root, QPoint(0, 0));
}

// The window's frames as they stand on screen: left to right, each column top to bottom.
QList<QGroupBox*> frames_on_screen(const QWidget* root) {
    QList<QGroupBox*> frames = root->findChildren<QGroupBox*>();
    // findChildren follows the object tree, which need not match the screen, hence the sort by x
    // and then y. Positions mean something only after layout, so callers show the window first.
    // Frames of one column must share the same x exactly, or the column would not stay together in
    // the result.
    std::sort(frames.begin(), frames.end(), [root](const QGroupBox* a, const QGroupBox* b) {
        const QPoint pa = place_in(a, root);
        const QPoint pb = place_in(b, root);
        return std::pair(pa.x(), pa.y()) < std::pair(pb.x(), pb.y());
    });
    return frames;
}

}  // namespace

// Qt Test runs the private slots as test functions, one after another on a single object. The
// class keeps no members, so nothing passes from one test to the next: the tests build their own
// environment and desk, and a new one should do the same.
class TradingAppTest : public QObject {
    Q_OBJECT

  private slots:
    void builds_the_window_in_its_initial_state();
    void the_parameter_grids_cell_by_cell();
    void a_larger_window_gives_its_extra_space_as_laid_out();
    void every_input_shows_its_seed_and_writes_every_edit();
    void an_edit_is_read_from_another_thread_while_the_event_thread_is_busy();
    void the_status_line_tells_where_the_keys_came_from();
    void log_posts_the_coloured_view_line_and_writes_the_file_line_at_once();
    void log_from_a_worker_thread_and_after_close();
    void a_callable_posted_before_close_never_runs();
    void closing_destroys_the_window_and_the_label_setters_write_their_texts();
    void closing_saves_the_state_file_only_of_a_started_scan();
    void the_help_dialog_opens_the_configured_pages();
    void a_setting_that_is_no_number_ends_the_construction();
};

void TradingAppTest::builds_the_window_in_its_initial_state() {
    // The environment comes before the desk in these tests because the window reads its settings
    // while it is constructed. Being declared first, it is also destroyed last, after the desk.
    DeskEnvironment env;
    Desk desk;
    TradingApp& app = *desk.app;
    // The connect's line is in the file already; the view shows it once the loop turns.
    QCOMPARE(desk.log_file(), std::string("[2025-03-07 09:15:02] ❌ API密钥为空\n"));
    QCOMPARE(desk.view().size(), std::size_t(0));
    QCOMPARE(app.root->windowTitle(), qt("Dravik量化全品种AI交易系统 v4.15"));
    QCOMPARE(app.root->size(), QSize(1100, 900));

    const QWidget* stored[] = {
        app.env_status_label,     app.start_btn,       app.stop_btn,
        app.status_label,         app.positions_label, app.scan_label,
        app.signals_label,        app.balance_label,   app.margin_balance_label,
        app.unrealized_pnl_label, app.roi_label,       app.positions_tree,
        app.positions_menu,       app.log_text};
    // The pointers are checked before the code below dereferences them, so a widget that was not
    // stored gives a failed check and not a crash. A failing QVERIFY returns from the test at
    // once.
    for (const QWidget* widget : stored)
        QVERIFY(widget != nullptr);

    struct LabelCase {
        const QLabel* label;
        const char* text;
    };
    const LabelCase labels[] = {
        {app.status_label, "⏸ 未启动"},
        {app.positions_label, "持仓: 0 / 0"},
        {app.scan_label, "上次扫描: --"},
        {app.signals_label, "发现信号: 0"},
        {app.balance_label, "账户余额: --"},
        {app.margin_balance_label, "保证金余额: --"},
        {app.unrealized_pnl_label, "未实现盈亏: --"},
        {app.roi_label, "盈利率: --"},
    };
    for (const LabelCase& c : labels)
        QCOMPARE(text_of(c.label), std::string(c.text));

    QCOMPARE(app.start_btn->text(), qt("🚀 启动全品种扫描"));
    QVERIFY(app.start_btn->isEnabled());
    QCOMPARE(app.stop_btn->text(), qt("⏹ 停止扫描"));
    QVERIFY(!app.stop_btn->isEnabled());
    // The list is in object tree order, which is not necessarily screen order; the geometry checks
    // further down cover the button row's place. The blank at the end of the support button's
    // caption belongs to the expected text.
    QStringList buttons;
    for (const QPushButton* button : app.root->findChildren<QPushButton*>())
        buttons << button->text();
    QCOMPARE(buttons, QStringList({qt("🔗 登录币安官网 / 获取API密钥"), qt("🌐 技术支持合作 "),
                                   qt("🚀 启动全品种扫描"), qt("⏹ 停止扫描"), qt("🔄 立即扫描"),
                                   qt("💰 查询余额"), qt("📈 资金曲线")}));
    const QTreeWidget* tree = app.positions_tree;
    QCOMPARE(tree->columnCount(), 7);
    QStringList headings;
    for (int column = 0; column < 7; ++column) {
        headings << tree->headerItem()->text(column);
        QCOMPARE(tree->columnWidth(column), 75);
    }
    QCOMPARE(headings, QStringList({qt("品种"), qt("方向"), qt("入场价"), qt("止损"), qt("止盈"),
                                    qt("当前价"), qt("盈亏%")}));
    QVERIFY(!tree->rootIsDecorated());
    QCOMPARE(tree->topLevelItemCount(), 0);
    QCOMPARE(app.positions_menu->actions().size(), 1);
    QCOMPARE(app.positions_menu->actions().front()->text(), qt("平仓"));
    QVERIFY(!app.positions_menu->isTearOffEnabled());

    struct TagCase {
        const char* tag;
        const char* colour;
    };
    for (const TagCase& c : {TagCase{"profit", "#00aa00"}, TagCase{"loss", "#cc0000"}}) {
        // The item belongs to no tree, which is enough here because apply_row_tag works on the
        // item alone. Foregrounds are stored per column, so all seven are checked: a tag applied
        // to the first column only would fail.
        QTreeWidgetItem item(QStringList({"BTCUSDT", "LONG", "1", "2", "3", "4", "5"}));
        TradingApp::apply_row_tag(&item, c.tag);
        for (int column = 0; column < 7; ++column)
            QCOMPARE(item.foreground(column).color().name().toStdString(), std::string(c.colour));
    }

    // The divider lands once, at 620 pixels, a little after the window is shown.
    app.root->show();
    auto* paned = app.root->findChild<QSplitter*>(QStringLiteral("paned"));
    QVERIFY(paned != nullptr);
    // QTRY_COMPARE keeps the event loop turning until the value matches or its time runs out. A
    // plain QCOMPARE would look before the divider has been moved.
    QTRY_COMPARE(paned->sizes().front(), 620);
    // Shown, the window keeps its size: the positions table gives way.
    QCOMPARE(app.root->size(), QSize(1100, 900));

    // On screen the left pane's six frames stand top to bottom, the button row between the
    // fourth and the fifth, and the log's frame right of them; every title shows whole.
    const QList<QGroupBox*> frame_widgets = frames_on_screen(app.root);
    QStringList frames;
    for (const QGroupBox* frame : frame_widgets)
        frames << frame->title();
    QCOMPARE(frames,
             QStringList({qt("🔐 环境变量状态"), qt("API设置"), qt("策略参数"),
                          qt("保本 / 移动止损"), qt("交易状态"), qt("当前持仓"), qt("交易日志")}));
    // Frames 1 to 5 are compared with the one before them in the left pane; frame 6 is the log in
    // the other column and is checked separately below. Touching edges pass, an overlap fails, and
    // the equal x confirms that all six share one column.
    for (int i = 1; i < 6; ++i) {
        const QWidget* above = frame_widgets[i - 1];
        QVERIFY2(place_in(frame_widgets[i], app.root).y() >=
                     place_in(above, app.root).y() + above->height(),
                 qPrintable(frames[i]));
        QCOMPARE(place_in(frame_widgets[i], app.root).x(), place_in(above, app.root).x());
    }
    const int buttons_y = place_in(app.start_btn, app.root).y();
    QVERIFY(buttons_y >= place_in(frame_widgets[3], app.root).y() + frame_widgets[3]->height());
    QVERIFY(buttons_y + app.start_btn->height() <= place_in(frame_widgets[4], app.root).y());
    QVERIFY(place_in(frame_widgets[6], app.root).x() >=
            place_in(frame_widgets[0], app.root).x() + frame_widgets[0]->width());
    // The room the style grants is held against the title's width in the frame's own font. If a
    // frame were too narrow, the style would grant less than the text needs and the title would be
    // cut.
    for (const QGroupBox* frame : frame_widgets)
        QVERIFY2(title_room(frame) >= frame->fontMetrics().horizontalAdvance(frame->title()),
                 qPrintable(frame->title()));

    // No key: the window says so and the connect makes no exchange call.
    QCOMPARE(text_of(app.env_status_label),
             std::string("⚠️ 环境变量未配置，请手动输入API密钥"));
    QVERIFY(app.client == nullptr);
    QTRY_COMPARE(desk.view(), (std::vector<ViewLine>{{"[09:15:02] ❌ API密钥为空", "#cc0000"}}));
}

void TradingAppTest::the_parameter_grids_cell_by_cell() {
    DeskEnvironment env;
    Desk desk;
    // An entry is a panel's title followed by one line from grid_cells. Neighbouring literals
    // without a comma between them form a single entry, so a comma lost or added while editing
    // changes the number of entries and not just one text.
    const QStringList expected = {
        "策略参数 (0, 0) label 市场类型: | west | margin 0/0",
        "策略参数 (0, 1) editable combo market_type [spot, future] | margin 5/0",
        "策略参数 (0, 2) label 保证金模式: | west | margin (15, 0)/0",
        "策略参数 (0, 3) read-only combo margin_type [ISOLATED, CROSSED] | margin 5/0",
        "策略参数 (1, 0) label 账户模式: | west | margin 0/0",
        "策略参数 (1, 1) read-only combo account_mode [模拟账户, 真实账户] | margin 5/0",
        "策略参数 (1, 2) label 开仓方向: | west | margin (15, 0)/0",
        "策略参数 (1, 3) read-only combo direction_mode [多单, 空单, 双向] | margin 5/0",
        "策略参数 (2, 0) label 回顾周期: | west | margin 0/0",
        "策略参数 (2, 1) spin lookback 5 to 100 | margin 5/0",
        "策略参数 (2, 2) label K线周期: | west | margin (15, 0)/0",
        "策略参数 (2, 3) read-only combo kline_interval [1m, 5m, 15m, 30m, 1h, 2h, 4h, 6h, 12h, "
        "1d] | margin 5/0",
        "策略参数 (3, 0) label 止损 (%): | west | margin 0/0",
        "策略参数 (3, 1) entry stop_loss | margin 5/0",
        "策略参数 (3, 2) label 盈亏比: | west | margin (15, 0)/0",
        "策略参数 (3, 3) entry risk_reward | margin 5/0",
        "策略参数 (4, 0) label 单笔金额(USDT): | west | margin 0/0",
        "策略参数 (4, 1) entry trade_amount | margin 5/0",
        "策略参数 (4, 2) label 杠杆倍数: | west | margin (15, 0)/0",
        "策略参数 (4, 3) spin min_leverage 1 to 125 | margin 5/0",
        "策略参数 (5, 0) label 最大持仓数: | west | margin 0/0",
        "策略参数 (5, 1) spin max_positions 1 to 50 | margin 5/0",
        "策略参数 (5, 2) label 扫描间隔(秒): | west | margin (15, 0)/0",
        "策略参数 (5, 3) spin check_interval 30 to 600 | margin 5/0",
        "策略参数 (6, 0) to 3 gray note 杠杆倍数：过滤可交易品种，并作为实际开仓杠杆 | west | "
        "margin 0/(4, 0)",
        "保本 / 移动止损 (0, 0) to 3 check enable_trailing "
        "启用保本+移动止损（防止极端行情浮盈变亏损） | west | margin 0/0",
        "保本 / 移动止损 (1, 0) label 保本触发盈利(%): | west | margin 0/(5, 0)",
        "保本 / 移动止损 (1, 1) entry breakeven_trigger_pct | margin 5/(5, 0)",
        "保本 / 移动止损 (1, 2) label 每增加(%)移动一档: | west | margin (15, 0)/(5, 0)",
        "保本 / 移动止损 (1, 3) entry trailing_step_pct | margin 5/(5, 0)",
        "保本 / 移动止损 (2, 0) to 3 gray note "
        "例：保本触发=10，步长=10 → 浮盈10%止损移到保本；浮盈20%止损锁定10%利润，以此类推。 | "
        "wrapped at 560, lines left | west | margin 0/(5, 0)",
    };
    QStringList cells;
    // The outer loop runs over titles, which fixes the order of the panels whatever order
    // findChildren gives. A panel that is missing or renamed adds no lines, and the comparison
    // below then fails.
    for (const char* title : {"策略参数", "保本 / 移动止损"}) {
        for (const QGroupBox* frame : desk.app->root->findChildren<QGroupBox*>()) {
            if (frame->title() == qt(title)) {
                for (const QString& cell : grid_cells(frame))
                    cells << qt(title) + QLatin1Char(' ') + cell;
            }
        }
    }
    QCOMPARE(cells, expected);
}

void TradingAppTest::a_larger_window_gives_its_extra_space_as_laid_out() {
    DeskEnvironment env;
    Desk desk;
    QWidget* root = desk.app->root;
    root->show();
    auto* paned = root->findChild<QSplitter*>(QStringLiteral("paned"));
    QTRY_COMPARE(paned->sizes().front(), 620);
    // The sizes are taken after the divider has reached 620. Taken earlier, they would be changed
    // by the divider's own move, and the gain from resizing could not be measured.
    const QList<int> panes = paned->sizes();

    // Wider: the two panes gain the same number of pixels.
    root->resize(1300, 900);
    // The window grows from 1100 to 1300, so 200 extra pixels are shared evenly: the left pane
    // goes from 620 to 720 and the right one gains the same 100.
    QTRY_COMPARE(paned->sizes(), QList<int>({panes[0] + 100, panes[1] + 100}));

    // Taller: only the positions panel and the log grow.
    const QList<QGroupBox*> frames = frames_on_screen(root);
    // Heights are recorded at the new width, since a wrapped label's height can depend on its
    // width. The next step then changes the window's height alone, from 900 to 1100, and the 200
    // pixels must reappear in frame 5 of the left pane and frame 6 of the right one.
    QList<int> heights;
    for (const QGroupBox* frame : frames)
        heights << frame->height();
    root->resize(1300, 1100);
    QTRY_COMPARE(frames[5]->height(), heights[5] + 200);
    QCOMPARE(frames[6]->height(), heights[6] + 200);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(frames[i]->height(), heights[i]);
}

void TradingAppTest::every_input_shows_its_seed_and_writes_every_edit() {
    DeskEnvironment env;
    // The seeds mix accepted values, a value outside the choices and variables not set here, such
    // as the risk-reward ratio, whose default must show. The account mode is given as "live" but
    // shown by its display text.
    env.set("DEFAULT_MARKET", "future");
    env.set("KLINE_INTERVAL", "3m");  // not among the choices
    env.set("DEFAULT_DIRECTION", "long");
    env.set("MAX_POSITIONS", "7");
    env.set("DEFAULT_STOP_LOSS", "2.5");
    env.set("ENABLE_TRAILING", "true");
    env.set("ACCOUNT_MODE", "live");
    env.set("BINANCE_API_KEY", "visible-key");
    Desk desk;
    QWidget* root = desk.app->root;
    // findChild returns null when the name belongs to a widget of another type. The loop below
    // uses this to find out whether a name stands for an entry, a spin box or a combo box.
    auto line = [&](const char* name) { return root->findChild<QLineEdit*>(QLatin1String(name)); };
    auto combo = [&](const char* name) { return root->findChild<QComboBox*>(QLatin1String(name)); };
    auto spin = [&](const char* name) {
        return root->findChild<TextSpinBox*>(QLatin1String(name));
    };

    struct Shown {
        const char* name;
        QString text;
    };
    const Shown shown[] = {
        {"api_key", "visible-key"},
        {"api_secret", ""},
        {"market_type", "future"},
        {"lookback", "20"},
        {"stop_loss", "2.5"},
        {"trade_amount", "50.0"},
        {"check_interval", "300"},
        {"max_positions", "7"},
        {"risk_reward", "6.0"},
        {"margin_type", "ISOLATED"},
        {"kline_interval", "3m"},
        {"account_mode", qt("真实账户")},
        {"direction_mode", "long"},
        {"min_leverage", "20"},
        {"breakeven_trigger_pct", "10.0"},
        {"trailing_step_pct", "10.0"},
    };
    for (const Shown& c : shown) {
        QString text;
        if (QLineEdit* entry = line(c.name); entry && !spin(c.name)) {
            text = entry->text();
        } else if (TextSpinBox* box = spin(c.name)) {
            text = box->text_value();
        } else if (QComboBox* box = combo(c.name)) {
            // A seed that matches no choice leaves the index at -1 and stands in the placeholder,
            // as "3m" does. Reading currentText alone would give an empty string for a read-only
            // combo and hide the value in force.
            text = box->currentIndex() < 0 ? box->placeholderText() : box->currentText();
        } else {
            // Reaching this branch means no input carries the name, so a renamed widget fails with
            // its name instead of being skipped.
            QFAIL(c.name);
        }
        QCOMPARE(text, c.text);
    }
    QVERIFY(root->findChild<QCheckBox*>(QStringLiteral("enable_trailing"))->isChecked());
    QCOMPARE(line("api_key")->echoMode(), QLineEdit::Password);
    QCOMPARE(line("api_secret")->echoMode(), QLineEdit::Password);
    // The key "visible-key" has 11 characters, so 11 mask characters are expected. text() in the
    // loop above still returned the real value: the echo mode affects the display alone.
    QCOMPARE(line("api_key")->displayText(), QString(11, QLatin1Char('*')));
    QCOMPARE(combo("kline_interval")->currentIndex(), -1);
    // The model keeps the seed although the combo has no selection, so showing an unknown value
    // does not replace it.
    QCOMPARE(desk.app->inputs->kline_interval.text(), std::string("3m"));

    // Edits reach the model at once: typed text (also text no reader can use), picks, switches.
    SettingsInputs& inputs = *desk.app->inputs;
    spin("max_positions")->findChild<QLineEdit*>()->clear();
    // An empty box has no usable number, and the getter answers with its fallback of 5, not with
    // the seed 7. The same happens below for "abc", while the model's text keeps exactly what was
    // typed.
    QCOMPARE(inputs.get_max_positions(), 5LL);
    QTest::keyClicks(spin("max_positions"), "abc");
    QCOMPARE(spin("max_positions")->text_value(), QStringLiteral("abc"));
    QCOMPARE(inputs.max_positions.text(), std::string("abc"));
    QCOMPARE(inputs.get_max_positions(), 5LL);
    // Selecting the old text first makes the typing replace "abc"; without it the digits would be
    // added to the letters.
    spin("max_positions")->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(spin("max_positions"), "999");  // beyond the bounds, kept as typed
    QCOMPARE(inputs.max_positions.text(), std::string("999"));
    spin("lookback")->stepBy(1);
    QCOMPARE(inputs.lookback.text(), std::string("21"));
    // Stepping is clamped where typing is not: 21 - 100 would be -79, and the box stops at its
    // minimum of 5.
    spin("lookback")->stepBy(-100);
    QCOMPARE(inputs.lookback.text(), std::string("5"));
    // Index 2 is the third choice after 1m and 5m, so the pick replaces the unlisted "3m" with
    // "15m".
    combo("kline_interval")->setCurrentIndex(2);
    QCOMPARE(inputs.kline_interval.text(), std::string("15m"));
    combo("market_type")->setEditText(QStringLiteral("Future"));
    QCOMPARE(inputs.market_type.text(), std::string("Future"));
    // The second choice reads 空单, and the getter translates that display text to the code "short".
    // Reordering the choices would break this line.
    combo("direction_mode")->setCurrentIndex(1);
    QCOMPARE(inputs.get_direction_code(), std::string("short"));
    root->findChild<QCheckBox*>(QStringLiteral("enable_trailing"))->setChecked(false);
    QCOMPARE(inputs.get_trailing_enabled(), false);
    // The entry holds a percentage and the getter returns a fraction: "5" becomes 5 / 100 = 0.05.
    // QCOMPARE allows doubles a small relative tolerance, so rounding in the division does no
    // harm.
    line("breakeven_trigger_pct")->setText(QStringLiteral("5"));
    QCOMPARE(inputs.get_breakeven_trigger_pct(), 0.05);
}

void TradingAppTest::an_edit_is_read_from_another_thread_while_the_event_thread_is_busy() {
    DeskEnvironment env;
    Desk desk;
    auto* box = desk.app->root->findChild<TextSpinBox*>(QStringLiteral("max_positions"));
    box->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(box, "3.5");

    // The event thread now waits for the reader, as it waits for a scan pass: the reader must
    // not need the event thread.
    std::shared_ptr<const SettingsProvider> provider = desk.app->inputs;
    std::promise<long long> read;
    std::future<long long> result = read.get_future();
    // The promise is fulfilled before the log call, so the value arrives independently of logging.
    // If either call waited for the event thread it would hang, because that thread is blocked in
    // wait_for and then in join and turns no loop.
    std::thread reader([&] {
        read.set_value(provider->get_max_positions());
        desk.app->log("来自扫描线程");
    });
    QCOMPARE(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The typed "3.5" is read as 3, its fraction dropped. The getter is more lenient than the
    // start, where the last test shows a setting of "7.0" being refused.
    QCOMPARE(result.get(), 3LL);
    reader.join();
    QVERIFY(desk.log_file().find("] 来自扫描线程\n") != std::string::npos);
}

void TradingAppTest::the_status_line_tells_where_the_keys_came_from() {
    struct Case {
        const char* name;
        // An empty optional means the variable is not set. The status line needs both key and
        // secret to report a configuration, but a key on its own still reaches its input, as the
        // third case checks.
        std::optional<std::string> key;
        std::optional<std::string> secret;
        std::string text;
        std::string colour;
        std::string key_input;
        std::string secret_input;
    };
    const Case cases[] = {
        {"a long key shows its first 8 characters", "ABCDEFGHIJKLMNOP", "s3cr3t-value",
         "✅ 环境变量已配置 - API Key: ABCDEFGH...", "#008000", "ABCDEFGHIJKLMNOP", "s3cr3t-value"},
        {"a 5-character key shows all of it", "abcde", "s3cr3t-value",
         "✅ 环境变量已配置 - API Key: abcde...", "#008000", "abcde", "s3cr3t-value"},
        {"only the key set", "abcde", std::nullopt,
         "⚠️ 环境变量未配置，请手动输入API密钥", "#ffa500", "abcde", ""},
        {"nothing set", std::nullopt, std::nullopt,
         "⚠️ 环境变量未配置，请手动输入API密钥", "#ffa500", "", ""},
    };
    for (const Case& c : cases) {
        // Environment and desk live inside the loop body, so a case sees a newly built window and
        // none of the previous case's variables.
        DeskEnvironment env;
        env.set("BINANCE_API_KEY", c.key);
        env.set("BINANCE_API_SECRET", c.secret);
        Desk desk;
        QCOMPARE(text_of(desk.app->env_status_label), c.text);
        QCOMPARE(colour_of(desk.app->env_status_label), c.colour);
        QCOMPARE(desk.app->inputs->api_key.text(), c.key_input);
        QCOMPARE(desk.app->inputs->api_secret.text(), c.secret_input);
        // The status line may show the start of the key but must not contain the secret. The check
        // is skipped where no secret is set, as there is nothing to search for.
        if (c.secret)
            QVERIFY(text_of(desk.app->env_status_label).find(*c.secret) == std::string::npos);
    }
}

void TradingAppTest::log_posts_the_coloured_view_line_and_writes_the_file_line_at_once() {
    DeskEnvironment env;
    Desk desk(local_time(2025, 3, 7, 23, 59, 59));
    // Waiting for the first line empties the queue of posted lines. Otherwise it could arrive
    // later and upset both the starting list and the count checked after the loop.
    QTRY_COMPARE(desk.view().size(), std::size_t(1));  // the connect's line
    struct Case {
        LogTag tag;
        std::string colour;
    };
    const Case cases[] = {{LogTag::green, "#00aa00"},  {LogTag::red, "#cc0000"},
                          {LogTag::blue, "#0066cc"},   {LogTag::orange, "#cc6600"},
                          {LogTag::purple, "#9900cc"}, {LogTag::none, ""}};
    // Both expectations begin with what is already there, so the comparisons cover the whole view
    // and the whole file. A line that is doubled, lost or out of order fails, not just one with a
    // wrong text.
    std::vector<ViewLine> expected = desk.view();
    std::string file = desk.log_file();
    for (const Case& c : cases) {
        const std::string message = std::string("标记 ") + log_tag_name(c.tag);
        desk.app->log(message, c.tag);
        // Posted even from the event thread: the line shows at the next turn of the loop,
        // while its file line is there at once, stamped with the day of its time stamp.
        file += "[2025-03-07 23:59:59] " + message + "\n";
        QCOMPARE(desk.log_file(), file);
        expected.push_back({"[23:59:59] " + message, c.colour});
    }
    // Nothing since the first wait has turned the event loop, so the six new lines are still
    // queued and the view holds one. The wait that follows lets them through and checks order and
    // colours together.
    QCOMPARE(desk.view().size(), std::size_t(1));
    QTRY_COMPARE(desk.view(), expected);
}

void TradingAppTest::log_from_a_worker_thread_and_after_close() {
    DeskEnvironment env;
    Desk desk;
    QTRY_COMPARE(desk.view().size(), std::size_t(1));
    std::thread worker([&] {
        desk.app->log("📊 扫描完成: 未发现新信号");
        desk.app->log("⚠️ 监控错误: 超时", LogTag::red);
    });
    worker.join();
    // The file lines are there when the worker's calls return; the view lines follow.
    QVERIFY(
        desk.log_file().ends_with("[2025-03-07 09:15:02] 📊 扫描完成: 未发现新信号\n"
                                  "[2025-03-07 09:15:02] ⚠️ 监控错误: 超时\n"));
    // Three lines are expected: the connect's own and the two from the worker, in the order of its
    // calls. Index 0 is the connect's line, so the checks start at 1.
    QTRY_COMPARE(desk.view().size(), std::size_t(3));
    QCOMPARE(desk.view()[1], (ViewLine{"[09:15:02] 📊 扫描完成: 未发现新信号", ""}));
    QCOMPARE(desk.view()[2], (ViewLine{"[09:15:02] ⚠️ 监控错误: 超时", "#cc0000"}));

    desk.app->on_close();
    desk.app->log("关闭之后", LogTag::blue);
    QVERIFY(desk.log_file().ends_with("[2025-03-07 09:15:02] 关闭之后\n"));
    // Closing does not destroy the window on the spot; root becomes null once the loop has done
    // so. The log call before this wait covers the time in between, and the one after it covers an
    // application object that has outlived its window.
    QTRY_VERIFY(desk.app->root.isNull());
    std::thread late([&] { desk.app->log("窗口已经没有了"); });
    late.join();
    QVERIFY(desk.log_file().ends_with("[2025-03-07 09:15:02] 窗口已经没有了\n"));
}

void TradingAppTest::a_callable_posted_before_close_never_runs() {
    DeskEnvironment env;
    Desk desk;
    std::atomic<int> runs{0};
    desk.app->_safe_ui_after([&] { ++runs; });
    // The first callable shows that posting works at all. Without it, a count that stays unchanged
    // after the close would prove nothing.
    QTRY_COMPARE(runs.load(), 1);
    std::thread poster([&] { desk.app->_safe_ui_after([&] { ++runs; }); });
    // Joining guarantees that the second callable was posted before on_close runs. The loop does
    // not turn between the two, so it is still waiting when the close begins.
    poster.join();
    desk.app->on_close();
    bool marker = false;
    // The timer is set after the close and fires only when the loop turns. Once the marker is set,
    // a callable still in the queue has had its chance to run, and processEvents handles whatever
    // remains before the count is read.
    QTimer::singleShot(0, [&] { marker = true; });
    QTRY_VERIFY(marker);
    QCoreApplication::processEvents();
    QCOMPARE(runs.load(), 1);
}

void TradingAppTest::closing_destroys_the_window_and_the_label_setters_write_their_texts() {
    DeskEnvironment env;
    Desk desk;
    TradingApp& app = *desk.app;
    app.update_positions(3, 5);
    app.update_signals(0);
    app.update_status("🟢 全品种扫描运行中");
    app.update_scan_info("10:30:00");
    // The setter adds its prefix and keeps the text as given, so the leading blank here leads to
    // two blanks after the colon in the expected label.
    app.update_balance(" 12.50 USDT");
    QCOMPARE(text_of(app.positions_label), std::string("持仓: 3 / 5"));
    QCOMPARE(text_of(app.signals_label), std::string("发现信号: 0"));
    QCOMPARE(text_of(app.status_label), std::string("🟢 全品种扫描运行中"));
    QCOMPARE(text_of(app.scan_label), std::string("上次扫描: 10:30:00"));
    QCOMPARE(text_of(app.balance_label), std::string("账户余额:  12.50 USDT"));

    // The flag is set by hand and no scan threads are started, so what is tested is that closing
    // resets it.
    app.is_running = true;
    app.root->show();
    // close() returns false when the close event is refused. The window is therefore not closed by
    // Qt directly but destroyed afterwards, which is why root is awaited below.
    QVERIFY(app.root->close() == false);  // the close request goes through on_close
    QVERIFY(app._closing);
    QVERIFY(!app.is_running);
    QTRY_VERIFY(app.root.isNull());
    // Closing before any start writes no state file.
    QVERIFY(!fs::exists(desk.logs.path / "logs" / "monitor_state.json"));
}

void TradingAppTest::closing_saves_the_state_file_only_of_a_started_scan() {
    struct Case {
        const char* name;
        bool started;
        bool saved;
    };
    for (const Case& c : {Case{"closing before any start, connected", false, false},
                          Case{"closing after a start and its stop", true, true}}) {
        FuturesMarket market({"BTCUSDT"});
        market.set_tickers({{"BTCUSDT", 100.0}});
        ScanDesk desk(market);
        TradingApp& app = *desk.app;
        QVERIFY2(desk.connected && app.client != nullptr, c.name);
        const fs::path state = desk.logs.path / "logs" / "monitor_state.json";
        if (c.started) {
            app.start_strategy();
            QVERIFY2(app.is_running, c.name);
            app.stop_strategy();
            // Both threads must have ended before the state file is removed: one still running
            // could write it again, and the file found at the end would no longer show what the
            // close did.
            app.monitor_thread.join();
            app.ui_thread.join();
            // The start's own account sample wrote it: only the close may write it now.
            fs::remove(state);
        }
        app.on_close();
        QTRY_VERIFY2(app.root.isNull(), c.name);
        // The file is looked for after the window has gone, when closing is complete. Looking
        // earlier could miss a late write in the case that expects none.
        QVERIFY2(fs::exists(state) == c.saved, c.name);
    }
}

void TradingAppTest::the_help_dialog_opens_the_configured_pages() {
    struct Case {
        const char* mode;
        const char* label;
    };
    for (const Case& c :
         {Case{"live", "当前账户模式：真实账户"}, Case{"demo", "当前账户模式：模拟账户"}}) {
        DeskEnvironment env;
        env.set("ACCOUNT_MODE", c.mode);
        // One page address is overridden and another explicitly unset, so the list of opened pages
        // checks both the configured value and the built-in default.
        env.set("LOGIN_PAGE_URL", "https://example.test/login");
        env.set("FUTURES_DEMO_PAGE_URL", std::nullopt);
        Desk desk;
        // The click is handled before mouseClick returns, so the dialog can be looked up at once.
        // This also needs a dialog that is shown without a nested event loop: one run with exec()
        // would hold the test here until it was closed.
        QTest::mouseClick(desk.app->root->findChild<QPushButton*>(QStringLiteral("login_btn")),
                          Qt::LeftButton);
        auto* dialog = desk.app->root->findChild<QDialog*>(QStringLiteral("login_dialog"));
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->windowTitle(), qt("账户登录"));
        QCOMPARE(dialog->size(), QSize(440, 300));
        // Equal minimum and maximum sizes mean that the dialog cannot be resized.
        QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("account_mode_label"))->text(),
                 qt(c.label));
        // The hint, wrapped at 390 pixels in gray, stands centred under the link buttons.
        const QLabel* hint = dialog->findChild<QLabel*>(QStringLiteral("hint_label"));
        QCOMPARE(hint->text(), qt("提示：请使用与当前账户模式对应的API密钥。"));
        QCOMPARE(colour_of(hint), std::string("#808080"));
        QVERIFY(hint->wordWrap());
        QCOMPARE(hint->width(), 390);
        QVERIFY(hint->alignment() & Qt::AlignHCenter);
        // One pixel of tolerance covers integer rounding. A hint 390 wide that starts at 25 ends
        // at pixel 414, so its centre is (25 + 414) / 2 = 219, while half of the dialog's 440 is
        // 220.
        QVERIFY(std::abs(hint->geometry().center().x() - dialog->width() / 2) <= 1);

        QStringList captions;
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            captions << button->text();
            // The close button is left out of the clicks because pressing it would end the dialog
            // while the loop still goes through its buttons.
            if (button->text() != qt("关闭")) {
                QTest::mouseClick(button, Qt::LeftButton);
                QTest::mouseClick(button, Qt::LeftButton);  // each press opens the page again
            }
        }
        QCOMPARE(captions,
                 QStringList({qt("🌐 注册币安账户"), qt("🌐 打开币安登录页"), qt("🔑 打开API管理页面"),
                              qt("🧪 打开合约模拟交易(Demo)入口"), qt("关闭")}));
        const std::vector<std::string> pages = {
            "https://www.binance.com/zh-CN/register",
            "https://www.binance.com/zh-CN/register",
            "https://example.test/login",
            "https://example.test/login",
            "https://www.binance.com/zh-CN/my/settings/api-management",
            "https://www.binance.com/zh-CN/my/settings/api-management",
            "https://demo.binance.com/zh-CN/futures/BTCUSDT",
            "https://demo.binance.com/zh-CN/futures/BTCUSDT",
        };
        QCOMPARE(desk.browser->opened(), pages);
        QVERIFY(dialog->isVisible());

        // The guarded pointer becomes null when the dialog is deleted, so the wait below proves
        // that closing destroys it and does not merely hide it. The last button is the close
        // button, as the captions above have confirmed.
        QPointer<QDialog> watched = dialog;
        QTest::mouseClick(dialog->findChildren<QPushButton*>().back(), Qt::LeftButton);
        QTRY_VERIFY(watched.isNull());

        QTest::mouseClick(desk.app->root->findChild<QPushButton*>(QStringLiteral("support_btn")),
                          Qt::LeftButton);
        QCOMPARE(desk.browser->opened().back(), Config::get_support_page_url());
    }
}

void TradingAppTest::a_setting_that_is_no_number_ends_the_construction() {
    DeskEnvironment env;
    env.set("MAX_POSITIONS", "7.0");
    // The flag catches a construction that succeeds: without it the catch block would be skipped
    // and the test would pass having checked nothing.
    bool failed = false;
    try {
        Desk desk;
    } catch (const ConfigError& error) {
        failed = true;
        // The error carries the variable's name, so the message can tell the user which setting to
        // correct. "7.0" is a number but not written as an integer, and that is enough to refuse
        // it.
        QCOMPARE(error.variable, std::string("MAX_POSITIONS"));
    }
    QVERIFY(failed);
}

// The macro supplies main, creates the application object that widgets need and runs the test
// slots. The class is declared in a .cpp file with Q_OBJECT, so the generated moc code has to be
// included after it.
QTEST_MAIN(TradingAppTest)
#include "trading_app_qtest.moc"
