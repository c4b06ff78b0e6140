// Start and stop of the automatic scan, the manual scan and the two background loops.

#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/folder_lock.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "desk/trading_app.h"
#include "desk/window_link.h"
#include "gateway/secure_binance_client.h"
#include "scanner/symbol_manager.h"
#include "scanner/symbol_monitor.h"
#include "strategy/breakout_strategy.h"

namespace {

constexpr std::chrono::seconds kOneSecond{1};
constexpr int kDisplayPauseSeconds = 5;
constexpr int kFailurePauseSeconds = 5;

// A percent input as the trailing line prints it: the operator's number, or the accessor's
// fallback (a fraction) in percent when the input holds no number.
double percent_or_fallback(const SettingInput& input, double fallback_fraction) {
    try {
        return input.read_decimal();
    } catch (const std::exception&) {
        return fallback_fraction * 100.0;
    }
}

}  // namespace

struct TradingApp::LoopContext {
    std::shared_ptr<WindowLink> link;
    std::shared_ptr<SecureBinanceClient> client;
    std::shared_ptr<BreakoutStrategy> strategy;
    std::shared_ptr<SymbolMonitor> monitor;
    std::shared_ptr<SettingsInputs> inputs;
    Clock clock;
    Sleep sleep;

    // Up to `seconds` one-second sleeps, the window's flag tested before each, so that a stop
    // takes effect within about a second.
    void pause_while_running(long long seconds) const {
        for (long long done = 0; done < seconds && link->running(); ++done)
            sleep(kOneSecond);
    }
};

std::shared_ptr<TradingApp::LoopContext> TradingApp::loop_context() {
    return std::make_shared<LoopContext>(
        LoopContext{link_, client, strategy, monitor, inputs, clock_, sleep_});
}

void TradingApp::start_strategy() {
    if (is_running || start_waiting_)
        return;

    // At no time do two scan loops or two display loops run. And a manual close records its
    // trade in the monitor it began with; the new monitor reads the state file only once that
    // trade is in it, or its saves would drop it. Both may wait for the exchange, so the wait
    // runs on a thread of its own and the window keeps answering.
    if (link_->loop_alive() || link_->task_in_flight()) {
        if (link_->task_in_flight())
            log("⏳ 手动平仓进行中，等它完成并记录交易后再启动扫描", LogTag::blue);
        start_waiting_ = true;
        std::thread([link = link_, id = start_id_] {
            link->wait_until_idle();
            link->post([id](TradingApp& app) {
                if (app.start_waiting_ && app.start_id_ == id)
                    app.start_when_idle();
            });
        }).detach();
        return;
    }
    // Both have ended by now: the joins return at once.
    if (monitor_thread.joinable())
        monitor_thread.join();
    if (ui_thread.joinable())
        ui_thread.join();

    if (!hold_logs_folder() || !previous_run_saved())
        return;

    if (inputs->account_mode.text() == "真实账户" &&
        !boxes().ask_yes_no("真实账户交易确认",
                            "当前是【真实账户】，启动后将使用真实资金自动交易！\n\n确定继续吗？"))
        return;

    if (!connect_binance())
        return;

    const LogCallback engine_log = log_callback();
    double risk_reward = 0;
    try {
        const bool futures = inputs->market_type.text() == "future";
        if (futures) {
            log("🔄 正在确保合约账户为单向持仓模式...", LogTag::blue);
            client->futures_ensure_one_way_mode();
            log("✅ 已确认单向持仓模式", LogTag::green);
        }

        symbol_manager = std::make_shared<SymbolManager>(client, inputs->market_type.text());

        std::optional<long long> min_leverage;
        if (futures)
            min_leverage = inputs->get_min_leverage();
        if (min_leverage && *min_leverage != 0) {
            log("🔄 正在按最低杠杆" + std::to_string(*min_leverage) + "X过滤可交易品种...",
                LogTag::blue);
        }
        const std::vector<std::string> symbols =
            symbol_manager->load_symbols(min_leverage, engine_log);
        log("✅ 加载 " + std::to_string(symbols.size()) + " 个交易品种", LogTag::green);

        const std::string market_type = inputs->market_type.text();
        const int lookback = narrow_to_int(inputs->read_lookback());
        const double stop_loss = inputs->read_stop_loss() / 100.0;
        risk_reward = inputs->read_risk_reward();
        const double trade_amount = inputs->read_trade_amount();
        strategy = std::make_shared<BreakoutStrategy>(
            client, market_type, lookback, stop_loss, risk_reward, trade_amount,
            inputs->read_margin_type(), inputs->read_kline_interval(), clock_, sleep_);

        const std::string direction = inputs->get_direction_code();
        const int leverage = narrow_to_int(inputs->get_min_leverage());
        strategy->update_settings([&](StrategySettings& settings) {
            settings.trade_direction = direction;
            settings.target_leverage = leverage;
        });

        monitor = std::make_shared<SymbolMonitor>(client, strategy, symbol_manager, inputs,
                                                  logs_dir_, clock_);
        monitor->set_log_callback(
            [link = link_](const std::string& line, LogTag tag) { link->log(line, tag); });
        if (!monitor->state_load_error.empty())
            log(monitor->state_load_error, LogTag::red);
        if (!monitor->open_positions_load_error.empty())
            log(monitor->open_positions_load_error, LogTag::red);

        if (!futures && strategy->positions.size() > 0) {
            // Spot has no position to read: each record the last run left comes back while its
            // coins are held, and its OCO list tells how it ended otherwise.
            log("🔄 核对上次保存的现货持仓...", LogTag::blue);
            strategy->sync_spot_oco_orders(engine_log);
            log("✅ 现货持仓核对完成：" + std::to_string(strategy->positions.size()) + " 个",
                LogTag::green);
        }
        if (futures) {
            log("🔄 启动前同步 Binance 服务器真实持仓...", LogTag::blue);
            // A failed sync may have missed positions the exchange holds: the first pass
            // syncs again before it opens anything, or it would take a held symbol for a
            // flat one.
            if (strategy->sync_server_positions(engine_log)) {
                log("✅ 服务器持仓同步完成：" + std::to_string(strategy->positions.size()) + " 个",
                    LogTag::green);
                monitor->_skip_next_position_sync = true;
            } else {
                log("⚠️ "
                    "启动前持仓同步未完成，第一轮扫描会先重新同步持仓",
                    LogTag::red);
            }
        }
    } catch (const FolderLockError& error) {
        refuse_start(error);
        return;
    } catch (const std::exception& error) {
        log(std::string("❌ 初始化失败: ") + error.what(), LogTag::red);
        return;
    }

    is_running = true;
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    update_status("🟢 全品种扫描运行中");
    log("🚀 全品种扫描已启动", LogTag::green);
    log("📊 市场: " + inputs->market_type.text() + ", K线周期: " + inputs->kline_interval.text() +
            ", 盈亏比: 1:" + format_shortest(risk_reward) +
            ", 方向: " + inputs->direction_mode.text(),
        LogTag::blue);
    if (inputs->get_trailing_enabled()) {
        // Once the start shows "running" it goes on to its loops: an input that holds no
        // number shows the value the scan will use instead.
        const double trigger =
            percent_or_fallback(inputs->breakeven_trigger_pct, inputs->get_breakeven_trigger_pct());
        const double step =
            percent_or_fallback(inputs->trailing_step_pct, inputs->get_trailing_step_pct());
        log("🛡️ 保本/移动止损已启用：浮盈" + format_fixed(trigger, 1) +
                "%保本，之后每+" + format_fixed(step, 1) + "%移动一档",
            LogTag::blue);
    }

    // The sampler reports its own failures; nothing it raises may keep the loops from starting
    // once the window shows "running".
    try {
        update_account_stats();
    } catch (const std::exception& error) {
        log(std::string(
                "⚠️ 刷新账户统计失败（界面可能停留在旧数据上）: ") +
                error.what(),
            LogTag::red);
    }

    // Set here rather than on the loop's thread, so that a stop pressed before the thread
    // runs cannot be undone by it.
    monitor->is_running = true;
    const std::shared_ptr<LoopContext> context = loop_context();
    // Counted from here, before the threads run, so that a start right after a stop sees them.
    monitor_thread = std::thread(
        [context, alive = std::make_shared<WindowLink::Loop>(link_)] { monitor_loop(*context); });
    ui_thread = std::thread(
        [context, alive = std::make_shared<WindowLink::Loop>(link_)] { ui_update_loop(*context); });
}

bool TradingApp::hold_logs_folder() {
    try {
        hold_folder_lock(logs_dir_);
        return true;
    } catch (const FolderLockError& error) {
        refuse_start(error);
        return false;
    }
}

void TradingApp::refuse_start(const FolderLockError& error) {
    // The folder is not this program's to write: the line goes to the view and the console,
    // never into the folder's day log.
    const std::string line = std::string("❌ 初始化失败: ") + error.what();
    show_log_line(clock_(), line, LogTag::red);
    console_error(line);
    if (dynamic_cast<const FolderLockedError*>(&error) == nullptr)
        return;
    // Another program keeps this folder's records: running on would trade the account twice
    // and overwrite its history.
    boxes().error("启动失败", error.what());
    on_close();
}

bool TradingApp::previous_run_saved() {
    if (!monitor || !monitor->last_save_failure())
        return true;
    monitor->save_state();
    const std::optional<std::string> failure = monitor->last_save_failure();
    if (!failure)
        return true;
    // A new monitor would read the file without them, and its saves would drop them for good.
    const std::string reason =
        "上一次运行的交易记录仍未保存到 " + monitor->_state_filepath().string() + "（" + *failure +
        "），它们还在内存中；请先让日志文件夹 " + logs_dir_.string() + " 可以写入，再启动扫描";
    log("❌ 初始化失败: " + reason, LogTag::red);
    boxes().error("启动失败", reason);
    return false;
}

void TradingApp::start_when_idle() {
    start_waiting_ = false;
    start_strategy();
}

void TradingApp::stop_strategy() {
    start_waiting_ = false;
    ++start_id_;
    is_running = false;
    // The pass in progress then leaves its position and order loops early.
    if (monitor)
        monitor->is_running = false;
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    update_status("⏸ 已停止");
    log("⏹ 全品种扫描已停止", LogTag::orange);
}

void TradingApp::manual_scan() {
    const std::shared_ptr<SymbolMonitor> current = monitor;
    if (!current) {
        boxes().notice("提示", "请先启动策略");
        return;
    }
    log("🔄 手动触发扫描...", LogTag::blue);
    {
        // Waits for a pass of the scan loop in progress: passes never overlap.
        std::lock_guard pass(link_->scan_pass_guard);
        current->scan_all_symbols(log_callback());
    }
    log("✅ 手动扫描完成", LogTag::green);
}

void TradingApp::monitor_loop(const LoopContext& context) {
    WindowLink& link = *context.link;
    SymbolMonitor& monitor = *context.monitor;
    while (link.running()) {
        try {
            {
                std::lock_guard pass(link.scan_pass_guard);
                monitor.scan_all_symbols(link.log_callback());
            }
            long long signal_count = 0;
            {
                std::lock_guard lock(monitor.guard);
                if (monitor.scan_results)
                    signal_count = monitor.scan_results->signals_found;
            }
            const auto held = static_cast<long long>(context.strategy->positions.size());
            const long long max_positions = context.inputs->max_positions.read_whole();
            const std::string scan_time = format_local_time(context.clock(), "%H:%M:%S");
            // Read before anything is posted: a cycle that cannot read its inputs shows none
            // of its three values.
            const long long interval = context.inputs->check_interval.read_whole();

            link.post([signal_count](TradingApp& app) { app.update_signals(signal_count); });
            link.post([held, max_positions](TradingApp& app) {
                app.update_positions(held, max_positions);
            });
            link.post([scan_time](TradingApp& app) { app.update_scan_info(scan_time); });

            context.pause_while_running(std::max(1LL, interval));
        } catch (const std::exception& error) {
            link.log(std::string("⚠️ 监控错误: ") + error.what(), LogTag::red);
            context.pause_while_running(kFailurePauseSeconds);
        } catch (...) {
            link.log("⚠️ 监控错误: 未知错误", LogTag::red);
            context.pause_while_running(kFailurePauseSeconds);
        }
    }
}

void TradingApp::ui_update_loop(const LoopContext& context) {
    WindowLink& link = *context.link;
    while (link.running()) {
        try {
            // The price query waits for the exchange here, never on the event thread.
            PositionRows rows = build_position_rows(context.strategy, context.client,
                                                    context.inputs->market_type.text());
            link.post([rows = std::move(rows)](TradingApp& app) { app.show_position_rows(rows); });
            // The sample waits for the exchange without holding the window, so closing the
            // window never waits for it.
            std::shared_ptr<AccountSampler> sampler;
            std::shared_ptr<SecureBinanceClient> client;
            std::shared_ptr<SymbolMonitor> monitor;
            std::shared_ptr<AccountDiagnosticMarker> diagnostic;
            std::string market_type;
            const bool present = link.with_window([&](TradingApp& app) {
                sampler = app.ensure_account_sampler();
                client = app.client;
                monitor = app.monitor;
                diagnostic = app.account_diag_;
                market_type = app.inputs->market_type.text();
            });
            if (present)
                sampler->update_account_stats(client, market_type, monitor, *diagnostic);
        } catch (...) {
            // Dropped without a message; the next cycle tries again.
        }
        context.pause_while_running(kDisplayPauseSeconds);
    }
}

void TradingApp::finish_work_in_flight() {
    const auto deadline = std::chrono::steady_clock::now() + work_grace_;
    std::vector<UnfinishedChange> unfinished;
    if (strategy && !strategy->hold_changes(work_grace_))
        unfinished = strategy->changes_in_flight();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!link_->wait_for_tasks(std::max(left, std::chrono::milliseconds(0)))) {
        for (const std::string& symbol : link_->tasks_in_flight()) {
            unfinished.push_back({symbol, "手动平仓", "仓位可能已平仓而这笔交易未记入交易记录"});
        }
    }
    // What is still under way ends with the process: the operator learns on the exchange what
    // to look at, also when the window is gone at once.
    for (const UnfinishedChange& change : unfinished) {
        const std::string line = "⚠️ 程序结束时 " + change.symbol + " 的" + change.change +
                                 "仍未完成，" + change.missing;
        log(line, LogTag::red);
        console_error(line);
    }
}
