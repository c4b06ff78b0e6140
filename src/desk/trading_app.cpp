#include "desk/trading_app.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <atomic>
#include <exception>
#include <memory>

#include "common/console.h"
#include "desk/desktop_services.h"
#include "desk/qt_text.h"
#include "gateway/config.h"
#include "gateway/secure_binance_client.h"
#include "scanner/symbol_monitor.h"
#include "strategy/breakout_strategy.h"

namespace {

// The first `count` characters of UTF-8 text (the whole text when it is shorter).
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (seen == count)
                return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace

void RootWindow::closeEvent(QCloseEvent* event) {
    if (!on_close_request) {
        QWidget::closeEvent(event);
        return;
    }
    // The window goes only through on_close, which destroys it once it has stopped the loops.
    event->ignore();
    on_close_request();
}

TradingApp::TradingApp(RootWindow* root_window, DeskServices services)
    : boxes_(std::move(services.boxes)),
      browser_(std::move(services.browser)),
      logs_dir_(std::move(services.logs_dir)),
      clock_(std::move(services.clock)),
      sleep_(std::move(services.sleep)),
      work_grace_(services.work_grace),
      daily_log_(logs_dir_),
      ui_context_(std::make_unique<QObject>()) {
    if (!boxes_)
        boxes_ = std::make_shared<QtMessageBoxes>(root_window);
    if (!browser_)
        browser_ = std::make_shared<DesktopBrowser>();

    root = root_window;
    root->setWindowTitle(QStringLiteral("Dravik量化全品种AI交易系统 v4.15"));
    root->resize(1100, 900);
    // The seed getters run here, in the inputs' order; a failing one ends the construction.
    inputs = std::make_shared<SettingsInputs>();
    setup_ui();
    root->on_close_request = [this] { on_close(); };
    check_env_status();
    connect_binance();
}

TradingApp::~TradingApp() {
    // First: the background threads outlive this object and must find it gone.
    link_->window_gone();
    _closing = true;
    is_running = false;
    // The loops were told to stop; the process does not wait for them.
    if (monitor_thread.joinable())
        monitor_thread.detach();
    if (ui_thread.joinable())
        ui_thread.detach();
    if (root) {
        root->on_close_request = nullptr;
        delete root.data();
    }
}

void TradingApp::log(const std::string& message, LogTag tag) {
    const auto ts = clock_();
    show_log_line(ts, message, tag);
    _append_daily_log_file(ts, message);
}

void TradingApp::show_log_line(std::chrono::system_clock::time_point ts, const std::string& message,
                               LogTag tag) {
    std::string line = "[" + format_local_time(ts, "%H:%M:%S") + "] " + message;
    _safe_ui_after([this, line = std::move(line), tag] { append_log_line(line, tag); });
}

LogCallback TradingApp::log_callback() {
    return [this](const std::string& message) { log(message); };
}

void TradingApp::_append_daily_log_file(std::chrono::system_clock::time_point ts,
                                        const std::string& message) {
    daily_log_.append(ts, message);
}

void TradingApp::_safe_ui_after(std::function<void()> func) {
    // Qt's event queue hands the callable and what it carries to the event thread under Qt's
    // own guard, which ThreadSanitizer cannot see (Qt is not built with it). The flag makes
    // the hand-off visible: all that was written before its store is seen after its load.
    struct PostedCall {
        std::function<void()> func;
        std::atomic<bool> handed{false};
    };
    auto call = std::make_shared<PostedCall>();
    call->func = std::move(func);
    call->handed.store(true, std::memory_order_release);
    // The closing test is made when the callable runs: a network call may return long after
    // the operator closed the window.
    auto run = [this, call] {
        if (!call->handed.load(std::memory_order_acquire) || _closing || !root)
            return;
        try {
            call->func();
        } catch (const std::exception& error) {
            console_error(std::string("界面回调出错: ") + error.what());
        } catch (...) {
            console_error("界面回调出错: 未知错误");
        }
    };
    QMetaObject::invokeMethod(ui_context_.get(), std::move(run), Qt::QueuedConnection);
}

void TradingApp::append_log_line(const std::string& line, LogTag tag) {
    if (!log_text)
        return;
    QTextCursor cursor(log_text->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    if (const char* colour = log_tag_colour(tag))
        format.setForeground(QColor(colour));
    cursor.insertText(qt(line) + QLatin1Char('\n'), format);
    // Every new line shows, also when the operator had scrolled back.
    QScrollBar* bar = log_text->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TradingApp::update_status(const std::string& text) {
    status_label->setText(qt(text));
}

void TradingApp::update_positions(long long current, long long max_pos) {
    positions_label->setText(
        qt("持仓: " + std::to_string(current) + " / " + std::to_string(max_pos)));
}

void TradingApp::update_scan_info(const std::string& text) {
    scan_label->setText(qt("上次扫描: " + text));
}

void TradingApp::update_signals(long long count) {
    signals_label->setText(qt("发现信号: " + std::to_string(count)));
}

void TradingApp::update_balance(const std::string& text) {
    balance_label->setText(qt("账户余额: " + text));
}

void TradingApp::check_env_status() {
    const std::string key = Config::get_api_key();
    const std::string secret = Config::get_api_secret();
    if (key.empty() || secret.empty()) {
        env_status_label->setText(
            QStringLiteral("⚠️ 环境变量未配置，请手动输入API密钥"));
        set_text_colour(env_status_label, QColor("orange"));
        return;
    }
    // Only the key's beginning is shown; the secret never reaches the screen.
    env_status_label->setText(
        qt("✅ 环境变量已配置 - API Key: " + first_characters(key, 8) + "..."));
    set_text_colour(env_status_label, QColor("green"));
    inputs->api_key.set_text(key);
    inputs->api_secret.set_text(secret);
    auto show = [this](const char* name, const std::string& text) {
        if (auto* entry = root->findChild<QLineEdit*>(QLatin1String(name)))
            entry->setText(qt(text));
    };
    show("api_key", key);
    show("api_secret", secret);
}

void TradingApp::on_close() {
    _closing = true;
    is_running = false;
    // The pass in progress sees the end as it sees a stop and leaves its position and order
    // loops; what it has begun on the exchange is let finish.
    if (monitor)
        monitor->is_running = false;
    finish_work_in_flight();
    if (monitor) {
        try {
            monitor->save_state();
            // The trades since the last save that landed are in memory only: the operator
            // hears of it also when the window is gone at once.
            if (const std::optional<std::string> failure = monitor->last_save_failure()) {
                const std::string line = "⚠️ 程序结束时状态文件仍未保存成功，" +
                                         monitor->_state_filepath().string() +
                                         " 缺少最近的记录: " + *failure;
                log(line, LogTag::red);
                console_error(line);
            }
            // Tried again by that save: a change of the positions not yet on the disk is not
            // known to the next start.
            if (monitor->open_positions) {
                if (const std::optional<std::string> failure =
                        monitor->open_positions->last_save_failure()) {
                    const std::string line =
                        "⚠️ 程序结束时持仓记录文件仍未保存成功，" +
                        monitor->open_positions->path().string() +
                        " 缺少最近的持仓变化: " + *failure;
                    log(line, LogTag::red);
                    console_error(line);
                }
            }
        } catch (...) {
            // Closing goes on whatever the state file says.
        }
    }
    if (root) {
        root->on_close_request = nullptr;
        root->hide();
        root->deleteLater();
    }
    QCoreApplication::quit();
}
