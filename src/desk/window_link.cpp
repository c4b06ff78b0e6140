/*
 * Lets background threads reach the window without outliving it, and counts the work they still
 * have running. Calls to the window go through with_window, which holds mutex_ shared while
 * window_gone takes it exclusively to clear app_. Separately, Task and Loop objects register under
 * tasks_mutex_ for as long as they live, and their destructors wake the waits on tasks_done_.
 */
#include "desk/window_link.h"

#include <string>
#include <utility>
#include <vector>

#include "desk/trading_app.h"

WindowLink::WindowLink(TradingApp& app, DailyLogFile log_file, Clock clock)
    : app_(&app), log_file_(std::move(log_file)), clock_(std::move(clock)) {}

bool WindowLink::with_window(const std::function<void(TradingApp&)>& use) {
    // Held for the whole of `use`, so the window cannot be detached halfway through; a long `use`
    // delays window_gone by as much.
    std::shared_lock lock(mutex_);
    if (!app_)
        return false;
    use(*app_);
    return true;
}

bool WindowLink::running() {
    // Stays false once the window is gone, which also ends the loops that test it.
    bool on = false;
    with_window([&](TradingApp& app) { on = app.is_running; });
    return on;
}

void WindowLink::log(const std::string& message, LogTag tag) {
    const bool shown = with_window([&](TradingApp& app) { app.log(message, tag); });
    // With the window gone, the line still reaches the log file.
    if (!shown)
        log_file_.append(clock_(), message);
}

LogCallback WindowLink::log_callback() {
    // The engine keeps the function for the length of a call only; the link stays alive with
    // the thread that holds it.
    return [this](const std::string& message) { log(message); };
}

void WindowLink::post(std::function<void(TradingApp&)> change) {
    with_window([&](TradingApp& app) {
        // The posted call runs on the event thread while the window still exists: the
        // window's posting drops it once the window is closing or gone.
        app._safe_ui_after([&app, change = std::move(change)] { change(app); });
    });
}

void WindowLink::count_loops(int change) {
    {
        std::lock_guard lock(tasks_mutex_);
        loops_ += change;
    }
    if (change < 0)
        tasks_done_.notify_all();
}

WindowLink::Task::Task(std::shared_ptr<WindowLink> link, std::string symbol)
    : link_(std::move(link)), symbol_(std::move(symbol)) {
    std::lock_guard lock(link_->tasks_mutex_);
    link_->tasks_.insert(symbol_);
}

WindowLink::Task::~Task() {
    {
        std::lock_guard lock(link_->tasks_mutex_);
        // Erasing by iterator takes out a single entry, not every one equal to the symbol.
        link_->tasks_.erase(link_->tasks_.find(symbol_));
    }
    link_->tasks_done_.notify_all();
}

bool WindowLink::wait_for_tasks(std::chrono::milliseconds timeout) {
    std::unique_lock lock(tasks_mutex_);
    // Loops are not waited for here; a zero timeout just tests the current state.
    return tasks_done_.wait_for(lock, timeout, [&] { return tasks_.empty(); });
}

bool WindowLink::task_in_flight() {
    std::lock_guard lock(tasks_mutex_);
    return !tasks_.empty();
}

std::vector<std::string> WindowLink::tasks_in_flight() {
    std::lock_guard lock(tasks_mutex_);
    return std::vector<std::string>(tasks_.begin(), tasks_.end());
}

WindowLink::Loop::Loop(std::shared_ptr<WindowLink> link) : link_(std::move(link)) {
    link_->count_loops(1);
}

WindowLink::Loop::~Loop() {
    link_->count_loops(-1);
}

bool WindowLink::loop_alive() {
    std::lock_guard lock(tasks_mutex_);
    return loops_ > 0;
}

void WindowLink::wait_until_idle() {
    std::unique_lock lock(tasks_mutex_);
    tasks_done_.wait(lock, [&] { return tasks_.empty() && loops_ == 0; });
}

void WindowLink::window_gone() {
    // Waits for each with_window call in progress, so calling this from inside one would deadlock.
    std::unique_lock lock(mutex_);
    app_ = nullptr;
}
