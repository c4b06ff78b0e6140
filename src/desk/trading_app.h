#pragma once

// The operator's one window: settings, connection, scan control, positions, balance and the
// trading log. One class split by job into files:
//   trading_app.cpp            construction, log, posting, label setters, env status, close
//   trading_app_layout.cpp     the widgets, one function per panel
//   trading_app_connect.cpp    connect_binance, check_balance
//   trading_app_scan.cpp       start/stop, manual scan, the scan and display loops
//   trading_app_positions.cpp  the positions table and the manual close
//   trading_app_reports.cpp    account statistics, fund curve window
//   help_dialog.cpp            open_login_dialog

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log_callback.h"
#include "common/log_tag.h"
#include "common/user_dialogs.h"
#include "desk/window_link.h"
#include "reports/account_sampler.h"
#include "reports/daily_log_file.h"
#include "scanner/settings_inputs.h"

class QLabel;
class QMenu;
class QPoint;
class QPushButton;
class QSplitter;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;
class BreakoutStrategy;
class SecureBinanceClient;
class SymbolManager;
class SymbolMonitor;
class FolderLockError;

// The foreground colour of a log tag as the log view shows it; nullptr for none.
const char* log_tag_colour(LogTag tag);

// The root window: the toolkit's top-level widget. Its close button asks the window's
// `on_close` instead of closing by itself, so closing always goes the same way.
class RootWindow : public QWidget {
    Q_OBJECT
  public:
    explicit RootWindow(QWidget* parent = nullptr) : QWidget(parent) {}
    std::function<void()> on_close_request;

  protected:
    void closeEvent(QCloseEvent* event) override;
};

// What the window is given from outside; each default is the real one, tests pass recorders.
struct DeskServices {
    std::shared_ptr<MessageBoxes> boxes;  // default: the toolkit's boxes
    std::shared_ptr<Browser> browser;     // default: the desktop's web browser
    std::filesystem::path logs_dir = DailyLogFile::default_folder();
    Clock clock = real_clock();
    Sleep sleep = real_sleep();
    // How long the program's end waits for the changes of positions in flight (an opening
    // placing its protective orders, a trailing replacement its new stop, a hit's or a manual
    // close its trade record) before it names those still unfinished.
    std::chrono::milliseconds work_grace = std::chrono::seconds(10);
};

class TradingApp {
  public:
    // `root` becomes the window's; `on_close` destroys it. Nothing is caught: a setting that
    // is no number leaves the constructor with its ConfigError.
    explicit TradingApp(RootWindow* root, DeskServices services = {});
    ~TradingApp();
    TradingApp(const TradingApp&) = delete;
    TradingApp& operator=(const TradingApp&) = delete;

    QPointer<RootWindow> root;

    // The seventeen operator inputs; the monitor reads them as its SettingsProvider.
    std::shared_ptr<SettingsInputs> inputs;

    // Written on the event thread, read by the background loops.
    std::atomic<bool> is_running{false};
    std::atomic<bool> _closing{false};

    // The engine of the last connect and the last start. Background threads keep their own
    // copies, so replacing one here never pulls an object from under a running thread.
    std::shared_ptr<SecureBinanceClient> client;
    std::shared_ptr<BreakoutStrategy> strategy;
    std::shared_ptr<SymbolManager> symbol_manager;
    std::shared_ptr<SymbolMonitor> monitor;
    std::thread monitor_thread;
    std::thread ui_thread;
    // (wallet_balance, margin_balance) of the last account diagnostic; empty re-arms it. Shared
    // with the display loop, whose samples run without holding the window.
    std::shared_ptr<AccountDiagnosticMarker> account_diag_ =
        std::make_shared<AccountDiagnosticMarker>();
    AccountDiagnosticMarker& _last_account_diag = *account_diag_;
    // The account sampler and its two report workbooks, made at the first sample; it keeps a
    // closed day or week whose workbook could not be written until it lands.
    std::shared_ptr<AccountSampler> account_sampler;
    // The sampler, made at the first call; it reaches the window only through the link, so a
    // sample may run on the display loop without holding the window.
    std::shared_ptr<AccountSampler> ensure_account_sampler();
    void show_account_label(AccountLabel label, const std::string& text, const std::string& colour);

    // The fourteen widgets that other operations change (event thread only).
    QLabel* env_status_label = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QLabel* status_label = nullptr;
    QLabel* positions_label = nullptr;
    QLabel* scan_label = nullptr;
    QLabel* signals_label = nullptr;
    QLabel* balance_label = nullptr;
    QLabel* margin_balance_label = nullptr;
    QLabel* unrealized_pnl_label = nullptr;
    QLabel* roi_label = nullptr;
    QTreeWidget* positions_tree = nullptr;
    QMenu* positions_menu = nullptr;
    QTextEdit* log_text = nullptr;

    // The trading log: the view line is posted, the file line written on the calling thread.
    // Any thread, also after the window is gone; never fails.
    void log(const std::string& message, LogTag tag = LogTag::none);
    LogCallback log_callback();  // `log` without a tag, as the engine takes it

    // Runs `func` on the event thread at its next turn, in the order of posting; never waits.
    // Dropped once the window is closing or gone.
    void _safe_ui_after(std::function<void()> func);

    // Label setters, event thread only.
    void update_status(const std::string& text);
    void update_positions(long long current, long long max_pos);
    void update_scan_info(const std::string& text);
    void update_signals(long long count);
    void update_balance(const std::string& text);

    void check_env_status();
    void on_close();

    // Layout (trading_app_layout.cpp).
    void setup_ui();
    void open_url(const std::string& url);

    // Help dialog (help_dialog.cpp).
    void open_login_dialog();

    // Connection and balance (trading_app_connect.cpp).
    bool connect_binance();
    void check_balance();

    // Scan control and loops (trading_app_scan.cpp).
    void start_strategy();
    void stop_strategy();
    void manual_scan();

    // Positions table and manual close (trading_app_positions.cpp).
    void update_positions_tree();
    void show_positions_menu(const QPoint& pos);
    void close_selected_position();

    // One rebuild's rows of the positions table: built on any thread, since the price query
    // waits for the exchange, and shown on the event thread.
    struct PositionRow {
        std::vector<std::string> values;  // the seven columns, in their order
        std::string tag;                  // "profit" or "loss"
    };
    struct PositionRows {
        std::vector<PositionRow> rows;
        std::string error;  // why the rebuild ended before the last record; empty if it did not
    };
    static PositionRows build_position_rows(const std::shared_ptr<BreakoutStrategy>& strategy,
                                            const std::shared_ptr<SecureBinanceClient>& client,
                                            const std::string& market_type);
    void show_position_rows(const PositionRows& rows);

    // Account statistics and the fund curve (trading_app_reports.cpp).
    void update_account_stats();
    void show_fund_curve_window();

    void _append_daily_log_file(std::chrono::system_clock::time_point ts,
                                const std::string& message);

    // The positions table's row tags and their colours ("profit", "loss").
    static void apply_row_tag(QTreeWidgetItem* item, const std::string& tag);

    MessageBoxes& boxes() { return *boxes_; }
    Browser& browser() { return *browser_; }
    const std::filesystem::path& logs_dir() const { return logs_dir_; }
    const Clock& clock() const { return clock_; }
    const Sleep& sleep() const { return sleep_; }

  private:
    // What the two loops of one run use: their own copies, never the window's fields.
    struct LoopContext;
    std::shared_ptr<LoopContext> loop_context();
    // The scan loop and the display loop, each on its own thread until the window stops.
    static void monitor_loop(const LoopContext& context);
    static void ui_update_loop(const LoopContext& context);
    // Lets every change of a position in flight finish before the program ends: an opening
    // placing its protective orders, a trailing replacement placing its new stop, a hit's or a
    // manual close recording its trade. Names in the log and on the console each one still
    // unfinished when the grace runs out.
    void finish_work_in_flight();
    // A start waits for the previous run's loops and the manual closes in flight on a thread
    // of its own, then goes on here; a stop or a later start forgets it.
    void start_when_idle();
    // The start's first steps, before it asks, connects or builds anything. The folder's lock:
    // false when it cannot be held (said by refuse_start).
    bool hold_logs_folder();
    // A start that cannot hold the folder writes nothing into it; one that another program
    // holds ends the program.
    void refuse_start(const FolderLockError& error);
    // The previous monitor's trades whose save failed are saved again; false, said in red and
    // in a box, while that still fails: the trades stay in that monitor.
    bool previous_run_saved();
    bool start_waiting_ = false;       // event thread only
    unsigned long long start_id_ = 0;  // event thread only; a stop makes a waiting start stale

    // The view's half of `log`: the line is posted, no file is written.
    void show_log_line(std::chrono::system_clock::time_point ts, const std::string& message,
                       LogTag tag);
    void append_log_line(const std::string& line, LogTag tag);
    void build_environment_panel(QWidget* pane);
    void build_api_panel(QWidget* pane);
    void build_parameter_panel(QWidget* pane);
    void build_trailing_panel(QWidget* pane);
    void build_button_row(QWidget* pane);
    void build_status_panel(QWidget* pane);
    void build_positions_panel(QWidget* pane);
    QWidget* build_log_pane();

    std::shared_ptr<MessageBoxes> boxes_;
    std::shared_ptr<Browser> browser_;
    std::filesystem::path logs_dir_;
    Clock clock_;
    Sleep sleep_;
    std::chrono::milliseconds work_grace_;
    DailyLogFile daily_log_;
    // The target of posted callables: lives as long as the window object, so a post from
    // another thread always has a live receiver; what it runs checks `root` first.
    std::unique_ptr<QObject> ui_context_;
    // Shared with every background thread, which keeps it alive; cut by the destructor.
    std::shared_ptr<WindowLink> link_ = std::make_shared<WindowLink>(*this, daily_log_, clock_);
};
