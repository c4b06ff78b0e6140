#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log_callback.h"
#include "common/log_tag.h"
#include "reports/daily_log_file.h"

class TradingApp;

// What the window's background threads reach of the window. Each thread keeps its own copy,
// so the link outlives the window: once the window is gone, every call through it does
// nothing, except that a log line still reaches the day's file. The window's destructor waits
// for a call in progress, so nothing run through the link may wait for the event thread.
class WindowLink {
  public:
    WindowLink(TradingApp& app, DailyLogFile log_file, Clock clock);
    WindowLink(const WindowLink&) = delete;
    WindowLink& operator=(const WindowLink&) = delete;

    // Runs `use` with the window while it exists; false once it is gone.
    bool with_window(const std::function<void(TradingApp&)>& use);

    // The window's running flag; false once the window is gone.
    bool running();

    // The window's log, from any thread and also after the window is gone.
    void log(const std::string& message, LogTag tag = LogTag::none);
    LogCallback log_callback();

    // Posts `change` to the event thread through the window's `_safe_ui_after`.
    void post(std::function<void(TradingApp&)> change);

    // Work that the program's end lets finish, a manual close in flight of `symbol`: registered
    // on the event thread before its thread starts, ended when the thread lets go of it.
    class Task {
      public:
        Task(std::shared_ptr<WindowLink> link, std::string symbol);
        ~Task();
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;

      private:
        const std::shared_ptr<WindowLink> link_;
        const std::string symbol_;
    };
    // Waits up to `timeout` until no task is in flight; true when none is.
    bool wait_for_tasks(std::chrono::milliseconds timeout);
    bool task_in_flight();
    // The symbols of the tasks in flight.
    std::vector<std::string> tasks_in_flight();

    // The scan and display loops of the window's runs, counted from their start on the event
    // thread to the end of their thread, so that a start can wait for them off that thread.
    class Loop {
      public:
        explicit Loop(std::shared_ptr<WindowLink> link);
        ~Loop();
        Loop(const Loop&) = delete;
        Loop& operator=(const Loop&) = delete;

      private:
        const std::shared_ptr<WindowLink> link_;
    };
    bool loop_alive();
    // Waits, however long it takes, until no loop runs and no task is in flight. For a thread
    // of its own, never the event thread: a task waits for the exchange.
    void wait_until_idle();

    // Called by the window's destructor: from here on the link reaches no window.
    void window_gone();

    // The scan-pass guard: held by the scan loop and the manual scan for the whole of each
    // scan pass, so that two passes never overlap.
    std::mutex scan_pass_guard;

  private:
    // Adds `change` to the count of loops alive; waiters learn of every end.
    void count_loops(int change);

    std::shared_mutex mutex_;  // guards app_
    TradingApp* app_;
    std::mutex tasks_mutex_;  // guards tasks_ and loops_
    std::condition_variable tasks_done_;
    std::multiset<std::string> tasks_;  // the symbol of each task in flight
    int loops_ = 0;
    const DailyLogFile log_file_;
    const Clock clock_;
};
