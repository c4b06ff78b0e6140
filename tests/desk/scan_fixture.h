#pragma once

// What the window's scan-control and positions tests share: a futures market on the fake
// exchange that a whole start, scan pass, table rebuild and manual close can run against, a
// paced sleep that records who slept how long, a gate that holds a request until the test
// lets it go, and a window built on all of them.

#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/number_format.h"
#include "desk/desk_fixture.h"
#include "desk/trading_app.h"
#include "scanner/symbol_monitor.h"
#include "strategy/breakout_strategy.h"
#include "support/fake_exchange.h"
#include "support/futures_account.h"
#include "support/market_rows.h"
#include "support/strategy_harness.h"

namespace desk_test {

// What `run` prints to standard error, which is sent to a temporary file meanwhile.
inline std::string standard_error_of(const std::function<void()>& run) {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(file), 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::rewind(file);
    std::string text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

// Holds whoever arrives until the test opens it; open for good from then on. A holder gives
// up after ten seconds, so a broken test fails instead of hanging.
class Gate {
  public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits (up to ten seconds) until someone is held; false if nobody came.
    bool wait_for_arrival() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ > 0; });
    }

  private:
    std::mutex mutex_;  // guards arrived_ and open_
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// The window's injected sleep: records every request with its thread and sleeps a small
// fraction of it for real, so the loops pace themselves without the test waiting seconds. A
// sleep of a held length waits at the gate first. Shared, since loop threads may outlive the
// test body.
class PacedSleep {
  public:
    struct Entry {
        std::thread::id thread;
        std::chrono::milliseconds duration;
    };

    static Sleep callback(const std::shared_ptr<PacedSleep>& self) {
        return [self](std::chrono::milliseconds duration) { self->sleep(duration); };
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // The durations one thread asked for from entry `from` on.
    std::vector<long long> of(std::thread::id thread, std::size_t from = 0) const {
        std::vector<long long> out;
        const std::vector<Entry> all = entries();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].thread == thread)
                out.push_back(all[i].duration.count());
        }
        return out;
    }
    // The next sleep of `duration` waits at the returned gate.
    std::shared_ptr<Gate> hold(std::chrono::milliseconds duration) {
        std::lock_guard lock(mutex_);
        auto gate = std::make_shared<Gate>();
        held_[duration.count()] = gate;
        return gate;
    }

    int real_millis_per_second = 20;

  private:
    void sleep(std::chrono::milliseconds duration) {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({std::this_thread::get_id(), duration});
            if (const auto it = held_.find(duration.count()); it != held_.end()) {
                gate = it->second;
                held_.erase(it);
            }
        }
        if (gate)
            gate->pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::max<long long>(1, duration.count() * real_millis_per_second / 1000)));
    }

    mutable std::mutex mutex_;  // guards entries_ and held_
    std::vector<Entry> entries_;
    std::map<long long, std::shared_ptr<Gate>> held_;
};

struct Ticker {
    std::string symbol;
    double price;
    double base_volume = 30000;
};

// A USDT-M futures market on the fake exchange: its catalogue, leverage tiers, one-way mode,
// 24-hour figures and candles of `book`, last prices and an account with positions and
// conditional orders.
class FuturesMarket {
  public:
    explicit FuturesMarket(const std::vector<std::string>& symbols) : account(exchange) {
        Json entries = Json::array();
        Json brackets = Json::array();
        for (const std::string& symbol : symbols) {
            Json entry = fake::symbol_entry(symbol, "0.01000000", "0.00100000");
            entry["contractType"] = "PERPETUAL";
            entries.push_back(entry);
            brackets.push_back(Json{{"symbol", symbol},
                                    {"brackets", Json::array({Json{{"initialLeverage", 125}}})}});
        }
        exchange.on("GET", "/fapi/v1/exchangeInfo", fake::Reply::json(Json{{"symbols", entries}}));
        exchange.on("GET", "/fapi/v1/leverageBracket", fake::Reply::json(brackets));
        exchange.on("GET", "/fapi/v1/positionSide/dual",
                    fake::Reply::json(Json{{"dualSidePosition", false}}));
        exchange.on("GET", "/fapi/v1/ticker/24hr", [this](const fake::RecordedRequest&) {
            if (std::shared_ptr<Gate> gate = take_ticker_gate())
                gate->pass();
            return book.tickers_reply();
        });
        exchange.on("GET", "/fapi/v1/klines", [this](const fake::RecordedRequest& request) {
            return book.candles_reply(request);
        });
        exchange.on("GET", "/fapi/v2/ticker/price",
                    [this](const fake::RecordedRequest&) { return last_prices(); });
        exchange.on("GET", "/fapi/v2/account",
                    fake::Reply::json(Json{{"totalMarginBalance", "1000.00"},
                                           {"totalWalletBalance", "1000.00"},
                                           {"totalUnrealizedProfit", "0.00"},
                                           {"multiAssetsMargin", false},
                                           {"assets", Json::array()}}));
    }

    void set_tickers(const std::vector<Ticker>& tickers) {
        std::vector<fake::TickerFigures> figures;
        for (const Ticker& t : tickers) {
            figures.push_back({t.symbol, t.price, t.base_volume});
            account.set_mark_price(t.symbol, t.price);
        }
        book.set_tickers(std::move(figures));
    }
    void set_ceiling(const std::string& symbol, double high) { book.set_ceiling(symbol, high); }
    // The last price that the price query (not the 24-hour figures) gives a symbol.
    void set_last_price(const std::string& symbol, double price) {
        std::lock_guard lock(mutex_);
        last_prices_[symbol] = price;
    }
    // The next 24-hour query, the first step of a scan pass, waits at the returned gate.
    std::shared_ptr<Gate> hold_next_pass() {
        std::lock_guard lock(mutex_);
        ticker_gate_ = std::make_shared<Gate>();
        return ticker_gate_;
    }
    // Every position query waits at the returned gate until it opens; the account answers
    // nothing else meanwhile.
    std::shared_ptr<Gate> hold_position_queries() {
        auto gate = std::make_shared<Gate>();
        account.interrupt("GET", "/fapi/v3/positionRisk", fake::Reply::empty(), 1,
                          [gate](const fake::RecordedRequest&) {
                              gate->pass();
                              return false;  // then the account's own answer
                          });
        return gate;
    }

    fake::TickerBook book;
    fake::FakeExchange exchange;
    fake::FuturesAccount account;

  private:
    std::shared_ptr<Gate> take_ticker_gate() {
        std::lock_guard lock(mutex_);
        return std::exchange(ticker_gate_, nullptr);
    }

    fake::Reply last_prices() const {
        const std::vector<fake::TickerFigures> tickers = book.tickers();
        std::lock_guard lock(mutex_);
        Json rows = Json::array();
        for (const fake::TickerFigures& t : tickers) {
            const auto it = last_prices_.find(t.symbol);
            const double price = it == last_prices_.end() ? t.price : it->second;
            rows.push_back(Json{{"symbol", t.symbol}, {"price", format_positional(price)}});
        }
        return fake::Reply::json(rows);
    }

    mutable std::mutex mutex_;  // guards every member below
    std::map<std::string, double> last_prices_;
    std::shared_ptr<Gate> ticker_gate_;
};

// The settings of a futures demo session against `market`: the operator's defaults, the
// exchange's key, a scan interval long enough that a test sees one pass unless it asks for
// more.
inline void futures_demo_settings(DeskEnvironment& env, const fake::FakeExchange& exchange) {
    env.point_all_bases_at(exchange.base_url());
    env.set("BINANCE_API_KEY", exchange.api_key());
    env.set("BINANCE_API_SECRET", exchange.api_secret());
    env.set("DEFAULT_MARKET", "future");
    env.set("KLINE_INTERVAL", "1h");
    env.set("CHECK_INTERVAL", "100000");
}

// A window on `market`, with recorders, its logs in a temporary folder, the clock standing at
// 2025-03-07 09:15:02 local time and the paced sleep. At the end the loops are stopped and
// waited for, so no test leaves a thread behind for the next.
// What the window of a scan test is built on, in place before the window is made.
struct ScanSettings {
    explicit ScanSettings(FuturesMarket& market_in) : market(market_in) {
        futures_demo_settings(env, market.exchange);
    }
    FuturesMarket& market;
    DeskEnvironment env;
    const std::chrono::system_clock::time_point now = local_time(2025, 3, 7, 9, 15, 2);
    std::shared_ptr<PacedSleep> sleeps = std::make_shared<PacedSleep>();
    // How far the window's clock stands past `now`; the test moves it.
    std::shared_ptr<std::atomic<std::chrono::seconds>> clock_shift =
        std::make_shared<std::atomic<std::chrono::seconds>>(std::chrono::seconds(0));
};

struct ScanDesk : ScanSettings, Desk {
    explicit ScanDesk(FuturesMarket& market_in,
                      std::chrono::milliseconds work_grace = DeskServices().work_grace)
        : ScanSettings(market_in),
          Desk([start = now, shift = clock_shift] { return start + shift->load(); },
               PacedSleep::callback(sleeps), work_grace) {
        // The connect of the construction shows its two lines once the event loop runs.
        connected = QTest::qWaitFor([this] { return view_size() >= 2; });
    }
    ~ScanDesk() {
        if (!app)
            return;  // a test that let the window go leaves its loops to end on their own
        app->is_running = false;
        if (app->monitor)
            app->monitor->is_running = false;
        for (std::thread* loop : {&app->monitor_thread, &app->ui_thread}) {
            if (loop->joinable())
                loop->join();
        }
    }

    // The lines of the day's log file, without their time stamps.
    std::vector<std::string> file_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(logs.path / "logs" / "trading_log_2025-03-07.txt"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t text = line.find("] ");
            lines.push_back(text == std::string::npos ? line : line.substr(text + 2));
        }
        return lines;
    }
    bool file_has(const std::string& line) const {
        for (const std::string& seen : file_lines()) {
            if (seen == line)
                return true;
        }
        return false;
    }
    // The view's lines from `from` on, the account diagnostic left out: whether it shows
    // depends on the account sampler alone.
    std::vector<ViewLine> view_from(std::size_t from) const {
        std::vector<ViewLine> out;
        const std::vector<ViewLine> lines = view_lines(app->log_text);
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].text.find("🔍 账户诊断") == std::string::npos)
                out.push_back(lines[i]);
        }
        return out;
    }
    std::size_t view_size() const { return view_lines(app->log_text).size(); }

    // The table's rows: seven texts and the row tag each.
    std::vector<std::vector<std::string>> table() const {
        std::vector<std::vector<std::string>> rows;
        QTreeWidget* tree = app->positions_tree;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            std::vector<std::string> row;
            const QTreeWidgetItem* item = tree->topLevelItem(i);
            for (int column = 0; column < tree->columnCount(); ++column)
                row.push_back(item->text(column).toStdString());
            row.push_back(item->data(0, Qt::UserRole).toString().toStdString());
            rows.push_back(row);
        }
        return rows;
    }

    std::vector<Json> trades() const {
        std::lock_guard lock(app->monitor->guard);
        return app->monitor->trade_history;
    }

    bool connected = false;
};

}  // namespace desk_test
