/*
 * Builds the window's widgets: a splitter with the settings, buttons, status and positions on the
 * left and the log on the right. setup_ui creates the left column first, then each builder makes
 * one panel, ties its inputs to `inputs` or its buttons to the window's operations, and appends it
 * with stack, so the order of the calls is the order on screen. The builders also fill the widget
 * pointers that the rest of the class writes to, so setup_ui must run after `inputs` exists and
 * before a label is set.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProxyStyle>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QStyleOptionGroupBox>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "desk/bound_inputs.h"
#include "desk/qt_text.h"
#include "desk/trading_app.h"
#include "gateway/config.h"

namespace {

// The width of `count` characters of the widget's font, plus its frame.
int char_width(const QWidget* widget, int count) {
    // The digit 0 stands for an average character: at 8 pixels a digit, 10 characters give 10 * 8
    // + 12 = 92 pixels.
    return QFontMetrics(widget->font()).horizontalAdvance(QLatin1Char('0')) * count + 12;
}

// The style measures a frame's title by its bounding box, which falls short of the text's
// advance when a glyph comes from another font (the emoji of "🔐 环境变量状态"), so its last
// character would be cut off. The title gets the room that its text advances over.
class WholeTitleStyle : public QProxyStyle {
  public:
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                         SubControl sub_control, const QWidget* widget) const override {
        QRect rect = QProxyStyle::subControlRect(control, option, sub_control, widget);
        const auto* frame = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        // Only the title of a group box is widened; the frame, its contents and other controls
        // keep the base style's rectangle.
        if (control != CC_GroupBox || sub_control != SC_GroupBoxLabel || !frame)
            return rect;
        const int needed = option->fontMetrics.horizontalAdvance(frame->text) + 2;
        // The left edge stays and the width grows, but not past the frame. A title needing 122
        // pixels that starts at 10 in a frame whose right edge is 99 gets 99 - 10 + 1 = 90.
        if (rect.width() < needed)
            rect.setWidth(std::min(needed, option->rect.right() - rect.left() + 1));
        return rect;
    }
};

QGroupBox* labelled_frame(const char* caption) {
    auto* frame = new QGroupBox(qt(caption));
    auto* style = new WholeTitleStyle;
    // setStyle does not take ownership, so the frame is made the style's parent and the style is
    // destroyed with it.
    style->setParent(frame);
    frame->setStyle(style);
    return frame;
}

// Eight rows high by preference, not by force: the window keeps its size and the table gives
// way when the window is smaller.
class EightRowTable : public QTreeWidget {
  public:
    QSize sizeHint() const override {
        QSize size = QTreeWidget::sizeHint();
        const int row_height = QFontMetrics(font()).height() + 4;
        // Header, eight rows and the frame's upper and lower edge. A font 16 pixels high makes
        // rows of 20, so the rows ask for 160.
        size.setHeight(header()->sizeHint().height() + 8 * row_height + 2 * frameWidth());
        return size;
    }
};

// A wider window gives both panes the same number of pixels; the toolkit's own splitter
// shares them in proportion to the panes' widths.
class EvenSplitter : public QSplitter {
  public:
    explicit EvenSplitter(Qt::Orientation orientation) : QSplitter(orientation) {}

  protected:
    void resizeEvent(QResizeEvent* event) override {
        // Taken before the base class lays the panes out again; afterwards the old split could no
        // longer be read.
        const QList<int> before = sizes();
        QSplitter::resizeEvent(event);
        const QList<int> after = sizes();
        if (before.size() != 2 || before[0] <= 0 || before[1] <= 0)
            return;  // the first layout: nothing to share yet
        // With panes of 600 and 400 and a new total of 1100, 100 pixels are gained and the split
        // becomes 650 and 450. A narrower window makes the gain negative and takes from both panes
        // in the same way.
        const int gained = after[0] + after[1] - before[0] - before[1];
        const int first = before[0] + gained / 2;
        // The second pane gets the remainder, so an odd pixel is not lost: a gain of 101 adds 50
        // to the first and 51 to the second.
        setSizes({first, after[0] + after[1] - first});
    }
};

// The new grid becomes the frame's own layout. Spacing is zero because place gives each widget its
// own outer margins.
QGridLayout* grid_in(QWidget* frame, int inner_margin) {
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(inner_margin, inner_margin, inner_margin, inner_margin);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    return grid;
}

// Columns keep their natural widths; the space a wider pane gains stays right of them.
QGridLayout* natural_grid_in(QWidget* frame, int inner_margin, int columns) {
    QGridLayout* grid = grid_in(frame, inner_margin);
    // `columns` is the index just past the last used column: with 4, the widgets sit in columns 0
    // to 3 and the empty column 4 takes the spare width.
    grid->setColumnStretch(columns, 1);
    return grid;
}

// A widget in a grid cell with Tk-style outer margins: (left, right) and (top, bottom).
void place(QGridLayout* grid, QWidget* widget, int row, int column, int left, int right, int top,
           int bottom, bool west = true, int column_span = 1) {
    // A grid layout has one spacing for all its cells, so the widget goes into a holder whose own
    // layout carries this cell's margins.
    auto* holder = new QWidget;
    auto* box = new QHBoxLayout(holder);
    // setContentsMargins takes left, top, right, bottom, while this function's parameters run
    // left, right, top, bottom.
    box->setContentsMargins(left, top, right, bottom);
    box->addWidget(widget);
    if (west)
        box->addStretch(0);
    grid->addWidget(holder, row, column, 1, column_span,
                    west ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
}

QLabel* gray_note(const char* text) {
    auto* note = new QLabel(qt(text));
    set_text_colour(note, QColor("gray"));
    return note;
}

// Adds a panel to the left pane's column with vertical margin `v` above and below.
void stack(QWidget* pane, QWidget* panel, int v, int stretch = 0) {
    // The cast is unchecked: the pane must already have a QVBoxLayout, which setup_ui gives the
    // left pane before it calls the builders. Margins of neighbours add up, so two panels with 5
    // stand 10 pixels apart, and the button row with 10 stands 15 from each neighbour.
    auto* column = static_cast<QVBoxLayout*>(pane->layout());
    column->addSpacing(v);
    column->addWidget(panel, stretch);
    column->addSpacing(v);
}

// The key entries show one "*" per character, whatever the platform's own mask character.
class StarMaskStyle : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

struct TagColour {
    const char* tag;
    const char* colour;
};

// The positions table's row tags.
constexpr TagColour row_tags[] = {{"profit", "#00aa00"}, {"loss", "#cc0000"}};

}  // namespace

// append_log_line sets no foreground when this returns nullptr, so an untagged line keeps the
// view's default text colour.
const char* log_tag_colour(LogTag tag) {
    switch (tag) {
        case LogTag::green:
            return "#00aa00";
        case LogTag::red:
            return "#cc0000";
        case LogTag::blue:
            return "#0066cc";
        case LogTag::orange:
            return "#cc6600";
        case LogTag::purple:
            return "#9900cc";
        case LogTag::none:
            break;
    }
    return nullptr;
}

void TradingApp::apply_row_tag(QTreeWidgetItem* item, const std::string& tag) {
    // The tag is kept on the item itself, also when the table below has no colour for it. In that
    // case the colours the item already has are left as they are.
    item->setData(0, Qt::UserRole, qt(tag));
    for (const TagColour& row_tag : row_tags) {
        if (tag == row_tag.tag) {
            for (int column = 0; column < item->columnCount(); ++column)
                item->setForeground(column, QColor(row_tag.colour));
        }
    }
}

void TradingApp::open_url(const std::string& url) {
    browser().open(url);
}

// The constructor calls this once, after creating `inputs` and before check_env_status, which
// writes to the label and the key entries made here.
void TradingApp::setup_ui() {
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(10, 10, 10, 10);
    auto* paned = new EvenSplitter(Qt::Horizontal);
    paned->setObjectName(QStringLiteral("paned"));
    // Dragging the divider stops at a pane's minimum width instead of hiding the pane.
    paned->setChildrenCollapsible(false);
    outer->addWidget(paned);

    auto* left = new QWidget;
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    build_environment_panel(left);
    build_api_panel(left);
    build_parameter_panel(left);
    build_trailing_panel(left);
    build_button_row(left);
    build_status_panel(left);
    build_positions_panel(left);
    QWidget* right = build_log_pane();

    paned->addWidget(left);
    paned->addWidget(right);
    // Equal factors, in line with the even sharing that EvenSplitter does on a resize.
    paned->setStretchFactor(0, 1);
    paned->setStretchFactor(1, 1);

    // Once, after the first layout: a later resize or drag keeps wherever the divider is.
    QPointer<QSplitter> divider_owner = paned;
    // `paned` is also the timer's context object, so the call is dropped if the splitter is
    // destroyed within the 100 milliseconds.
    QTimer::singleShot(100, paned, [divider_owner] {
        if (!divider_owner)
            return;
        // The handle's pixels belong to neither pane. A splitter 1080 wide with a handle of 5
        // leaves 1075, split into 620 and 455; below 620 the second size is held at 0 rather than
        // going negative.
        const int total = divider_owner->width() - divider_owner->handleWidth();
        divider_owner->setSizes({620, std::max(0, total - 620)});
    });
}

void TradingApp::build_environment_panel(QWidget* pane) {
    QGroupBox* panel = labelled_frame("🔐 环境变量状态");
    auto* grid = grid_in(panel, 10);
    // A placeholder: check_env_status replaces it later in the same construction.
    env_status_label = new QLabel(qt("检查中..."));
    env_status_label->setObjectName(QStringLiteral("env_status_label"));
    grid->addWidget(env_status_label, 0, 0, Qt::AlignLeft);
    stack(pane, panel, 5);
}

void TradingApp::build_api_panel(QWidget* pane) {
    QGroupBox* panel = labelled_frame("API设置");
    auto* grid = natural_grid_in(panel, 10, 4);
    // One style serves both key entries. It belongs to the panel because setStyle on an entry does
    // not take ownership.
    auto* mask_style = new StarMaskStyle;
    mask_style->setParent(panel);
    // Captures by reference are enough here, since the rows are built before the function returns;
    // the click handlers below outlive it and capture only `this`.
    auto key_row = [&](int row, const char* caption, SettingInput& input, const char* name) {
        place(grid, new QLabel(qt(caption)), row, 0, 0, 0, 2, 2);
        auto* entry = new QLineEdit;
        entry->setEchoMode(QLineEdit::Password);
        entry->setStyle(mask_style);
        entry->setFixedWidth(char_width(entry, 45));
        bind_entry(entry, input, name);
        place(grid, entry, row, 1, 5, 5, 2, 2, false);
    };
    // check_env_status finds the two entries by the names "api_key" and "api_secret" to show the
    // keys from the environment, so a name changed here must change there too.
    key_row(0, "API Key:", inputs->api_key, "api_key");
    key_row(1, "Secret Key:", inputs->api_secret, "api_secret");

    auto* login = new QPushButton(qt("🔗 登录币安官网 / 获取API密钥"));
    login->setObjectName(QStringLiteral("login_btn"));
    QObject::connect(login, &QPushButton::clicked, [this] { open_login_dialog(); });
    // Each button spans two columns, so the pair covers the same four columns and a long caption
    // does not widen the caption column alone.
    place(grid, login, 2, 0, 0, 0, 6, 6, true, 2);
    auto* support = new QPushButton(qt("🌐 技术支持合作 "));
    support->setObjectName(QStringLiteral("support_btn"));
    // The address is read from the settings at each click, not when the panel is built.
    QObject::connect(support, &QPushButton::clicked,
                     [this] { open_url(Config::get_support_page_url()); });
    place(grid, support, 2, 2, 0, 0, 6, 6, true, 2);
    stack(pane, panel, 5);
}

void TradingApp::build_parameter_panel(QWidget* pane) {
    QGroupBox* panel = labelled_frame("策略参数");
    auto* grid = natural_grid_in(panel, 10, 4);
    // Each row holds two pairs, captions in columns 0 and 2 and inputs in 1 and 3. The 15 pixels
    // on the left set the second pair apart from the first.
    auto caption = [&](int row, int column, const char* text) {
        place(grid, new QLabel(qt(text)), row, column, column == 0 ? 0 : 15, 0, 0, 0);
    };
    auto input_cell = [&](int row, int column, QWidget* input) {
        // One fixed width for combo boxes, spin boxes and entries keeps both input columns
        // straight whatever the content.
        input->setFixedWidth(char_width(input, 10));
        place(grid, input, row, column, 5, 5, 0, 0, false);
    };
    auto combo = [&](const QStringList& choices, bool editable, SettingInput& input,
                     const char* name) {
        auto* box = new QComboBox;
        bind_combo_box(box, choices, editable, input, name);
        return box;
    };
    auto spin = [&](long long minimum, long long maximum, SettingInput& input, const char* name) {
        auto* box = new TextSpinBox(minimum, maximum);
        bind_spin_box(box, input, name);
        return box;
    };
    auto entry = [&](SettingInput& input, const char* name) {
        auto* line = new QLineEdit;
        bind_entry(line, input, name);
        return line;
    };

    caption(0, 0, "市场类型:");
    // The one editable choice: the operator may type another text, and check_balance treats every
    // text but "future" as spot.
    input_cell(0, 1, combo({"spot", "future"}, true, inputs->market_type, "market_type"));
    caption(0, 2, "保证金模式:");
    input_cell(0, 3, combo({"ISOLATED", "CROSSED"}, false, inputs->margin_type, "margin_type"));
    caption(1, 0, "账户模式:");
    // connect_binance compares the chosen text with "真实账户" to tell the live account from the demo
    // one. A new wording here alone would make every connection a demo one.
    input_cell(
        1, 1, combo({qt("模拟账户"), qt("真实账户")}, false, inputs->account_mode, "account_mode"));
    caption(1, 2, "开仓方向:");
    input_cell(1, 3,
               combo({qt("多单"), qt("空单"), qt("双向")}, false, inputs->direction_mode,
                     "direction_mode"));
    caption(2, 0, "回顾周期:");
    input_cell(2, 1, spin(5, 100, inputs->lookback, "lookback"));
    caption(2, 2, "K线周期:");
    input_cell(2, 3,
               combo({"1m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "12h", "1d"}, false,
                     inputs->kline_interval, "kline_interval"));
    // The percentages, the ratio and the amount are free text fields so that fractions can be
    // typed; unlike the spin boxes, they are given no range here.
    caption(3, 0, "止损 (%):");
    input_cell(3, 1, entry(inputs->stop_loss, "stop_loss"));
    caption(3, 2, "盈亏比:");
    input_cell(3, 3, entry(inputs->risk_reward, "risk_reward"));
    caption(4, 0, "单笔金额(USDT):");
    input_cell(4, 1, entry(inputs->trade_amount, "trade_amount"));
    caption(4, 2, "杠杆倍数:");
    input_cell(4, 3, spin(1, 125, inputs->min_leverage, "min_leverage"));
    caption(5, 0, "最大持仓数:");
    input_cell(5, 1, spin(1, 50, inputs->max_positions, "max_positions"));
    caption(5, 2, "扫描间隔(秒):");
    input_cell(5, 3, spin(30, 600, inputs->check_interval, "check_interval"));
    // Spans all four columns, so the long note does not stretch the first caption column.
    place(grid, gray_note("杠杆倍数：过滤可交易品种，并作为实际开仓杠杆"), 6, 0, 0, 0, 4, 0, true,
          4);
    stack(pane, panel, 5);
}

void TradingApp::build_trailing_panel(QWidget* pane) {
    QGroupBox* panel = labelled_frame("保本 / 移动止损");
    auto* grid = natural_grid_in(panel, 10, 4);
    auto* enable = new QCheckBox(qt("启用保本+移动止损（防止极端行情浮盈变亏损）"));
    bind_check_box(enable, inputs->enable_trailing, "enable_trailing");
    place(grid, enable, 0, 0, 0, 0, 0, 0, true, 4);
    // Sets the width itself, as the entries here are passed straight to place and not through a
    // helper like the parameter panel's input_cell.
    auto entry = [&](SettingInput& input, const char* name) {
        auto* line = new QLineEdit;
        line->setFixedWidth(char_width(line, 10));
        bind_entry(line, input, name);
        return line;
    };
    place(grid, new QLabel(qt("保本触发盈利(%):")), 1, 0, 0, 0, 5, 0);
    place(grid, entry(inputs->breakeven_trigger_pct, "breakeven_trigger_pct"), 1, 1, 5, 5, 5, 0,
          false);
    place(grid, new QLabel(qt("每增加(%)移动一档:")), 1, 2, 15, 0, 5, 0);
    place(grid, entry(inputs->trailing_step_pct, "trailing_step_pct"), 1, 3, 5, 5, 5, 0, false);
    QLabel* example = gray_note(
        "例：保本触发=10，步长=10 → 浮盈10%止损移到保本；浮盈20%止损锁定10%利润，以此类推。");
    example->setWordWrap(true);
    // A wrapped label needs a known width to work out its height. 560 fits the 620 pixels that the
    // left pane starts with, less the panel's margins of 10 on each side.
    example->setFixedWidth(560);
    example->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(grid, example, 2, 0, 0, 0, 5, 0, true, 4);
    stack(pane, panel, 5);
}

void TradingApp::build_button_row(QWidget* pane) {
    auto* row = new QWidget;
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    // Takes the operation as a member pointer, so that one helper can wire every button, and
    // returns the button for the callers that keep it.
    auto button = [&](const char* caption, const char* name, void (TradingApp::*operation)()) {
        auto* b = new QPushButton(qt(caption));
        b->setObjectName(QLatin1String(name));
        // `operation` is captured by value because the click comes long after this helper has
        // returned. The lambda also drops the checked flag that the signal carries, which the
        // operations do not take.
        QObject::connect(b, &QPushButton::clicked, [this, operation] { (this->*operation)(); });
        buttons->addSpacing(5);
        buttons->addWidget(b);
        buttons->addSpacing(5);
        return b;
    };
    start_btn = button("🚀 启动全品种扫描", "start_btn", &TradingApp::start_strategy);
    stop_btn = button("⏹ 停止扫描", "stop_btn", &TradingApp::stop_strategy);
    // No scan runs while the window is being built, so there is nothing to stop yet.
    stop_btn->setEnabled(false);
    button("🔄 立即扫描", "scan_btn", &TradingApp::manual_scan);
    button("💰 查询余额", "balance_btn", &TradingApp::check_balance);
    button("📈 资金曲线", "fund_curve_btn", &TradingApp::show_fund_curve_window);
    // Takes the spare width at the end of the row, so the buttons stay together on the left.
    buttons->addStretch(1);
    stack(pane, row, 10);
}

void TradingApp::build_status_panel(QWidget* pane) {
    QGroupBox* panel = labelled_frame("交易状态");
    auto* grid = grid_in(panel, 8);
    // Both columns share spare width equally.
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    auto label = [&](int row, int column, const char* text, const char* name) {
        auto* l = new QLabel(qt(text));
        l->setObjectName(QLatin1String(name));
        l->setContentsMargins(3, 1, 3, 1);
        grid->addWidget(l, row, column, Qt::AlignLeft);
        return l;
    };
    // The starting texts repeat the captions that update_positions, update_scan_info,
    // update_signals and update_balance write. Those setters replace the whole text, so a caption
    // changed here must be changed there as well.
    status_label = label(0, 0, "⏸ 未启动", "status_label");
    positions_label = label(0, 1, "持仓: 0 / 0", "positions_label");
    scan_label = label(1, 0, "上次扫描: --", "scan_label");
    signals_label = label(1, 1, "发现信号: 0", "signals_label");
    balance_label = label(2, 0, "账户余额: --", "balance_label");
    margin_balance_label = label(2, 1, "保证金余额: --", "margin_balance_label");
    unrealized_pnl_label = label(3, 0, "未实现盈亏: --", "unrealized_pnl_label");
    roi_label = label(3, 1, "盈利率: --", "roi_label");
    stack(pane, panel, 5);
}

void TradingApp::build_positions_panel(QWidget* pane) {
    QGroupBox* panel = labelled_frame("当前持仓");
    auto* grid = grid_in(panel, 10);
    positions_tree = new EightRowTable;
    positions_tree->setObjectName(QStringLiteral("positions_tree"));
    // The positions are a flat list: no branch marks are drawn and no row can be expanded.
    positions_tree->setRootIsDecorated(false);
    positions_tree->setItemsExpandable(false);
    // Lets the view take one row's height for all of them instead of measuring each; it holds only
    // while every row has the same height.
    positions_tree->setUniformRowHeights(true);
    positions_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    // The order is that of PositionRow::values; a column added or moved here needs the same change
    // where the rows are built.
    const QStringList headings = {qt("品种"), qt("方向"),   qt("入场价"), qt("止损"),
                                  qt("止盈"), qt("当前价"), qt("盈亏%")};
    positions_tree->setColumnCount(static_cast<int>(headings.size()));
    positions_tree->setHeaderLabels(headings);
    // Without this the last column would fill the spare width. With it the seven columns stay at
    // 75 pixels each, 525 in all.
    positions_tree->header()->setStretchLastSection(false);
    positions_tree->header()->setSectionResizeMode(QHeaderView::Fixed);
    for (int column = 0; column < headings.size(); ++column)
        positions_tree->setColumnWidth(column, 75);
    // The table's own bar, always shown, stays in step with the visible rows.
    positions_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    grid->addWidget(positions_tree, 0, 0);

    // The table is the menu's parent and destroys it, so `positions_menu` is valid only as long as
    // the table.
    positions_menu = new QMenu(positions_tree);
    positions_menu->setObjectName(QStringLiteral("positions_menu"));
    positions_menu->setTearOffEnabled(false);
    QAction* close_action = positions_menu->addAction(qt("平仓"));
    QObject::connect(close_action, &QAction::triggered, [this] { close_selected_position(); });
    // With this policy a right click shows no menu by itself; the table emits the signal connected
    // below, with the position in the viewport's coordinates.
    positions_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(positions_tree, &QWidget::customContextMenuRequested,
                     [this](const QPoint& pos) { show_positions_menu(pos); });
    // The only panel stacked with a stretch factor, so extra height in the left pane goes to the
    // table while the panels above keep theirs.
    stack(pane, panel, 5, 1);
}

QWidget* TradingApp::build_log_pane() {
    QGroupBox* frame = labelled_frame("交易日志");
    auto* grid = grid_in(frame, 5);
    log_text = new QTextEdit;
    log_text->setObjectName(QStringLiteral("log_text"));
    // The operator can still select and copy lines; append_log_line writes through a cursor on the
    // document, which the read-only mode does not block.
    log_text->setReadOnly(true);
    log_text->setAcceptRichText(false);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // About twenty digits wide at the least, so that the divider cannot squeeze the log to
    // nothing.
    log_text->setMinimumWidth(char_width(log_text, 20));
    grid->addWidget(log_text, 0, 0);
    return frame;
}
