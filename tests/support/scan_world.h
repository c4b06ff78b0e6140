#pragma once

// A whole scanner on the fake exchange, for tests that drive scan passes: the strategy, the
// symbol universe, the operator's settings and the monitor over a logs folder of its own,
// the futures account's model behind the exchange, and a clock the test moves by hand.
// Header-only; include only from test programs that link the scanner.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "scanner/settings_inputs.h"
#include "scanner/symbol_manager.h"
#include "scanner/symbol_monitor.h"
#include "support/fake_exchange.h"
#include "support/futures_account.h"
#include "support/market_rows.h"
#include "support/strategy_harness.h"
#include "support/strategy_world.h"
#include "support/temp_folder.h"

namespace fake {

// A clock the test moves by hand; the pass reads it from its own thread only.
class HandClock {
  public:
    Clock callback() {
        return [this] { return fixed_time() + std::chrono::seconds(offset_.load()); };
    }
    void set(std::chrono::seconds since_start) { offset_ = since_start.count(); }
    TimePoint now() const { return fixed_time() + std::chrono::seconds(offset_.load()); }

  private:
    std::atomic<long long> offset_{0};
};

struct Ticker {
    std::string symbol;
    double price;
    double base_volume = 20000;
};

// A whole scanner on the fake exchange: the strategy, the symbol universe, the operator's
// settings and the monitor, as one start of the window builds them, on the market of `book`.
class ScanWorld {
  public:
    ScanWorld(const std::string& market, const std::vector<std::string>& symbols)
        : market_(market), futures_(market == "future") {
        if (futures_) {
            account.emplace(ex);
            // Fills and orders are stamped, and the trade list's week counted, on the pass's
            // clock.
            account->set_clock(clock.callback());
        }
        for (const std::string& symbol : symbols) {
            Json entry = symbol_entry(symbol, "0.01000000", "0.00100000");
            if (futures_)
                entry["contractType"] = "PERPETUAL";
            else
                entry["isSpotTradingAllowed"] = true;
            entries_.push_back(entry);
        }
        strategy = strategy_for(ex, market, entries_, sleeps, clock.callback());
        manager = std::make_shared<SymbolManager>(strategy->client, market);
        manager->load_symbols();

        settings = std::make_shared<SettingsInputs>();
        const std::pair<SettingInput*, const char*> seeds[] = {
            {&settings->lookback, "20"},       {&settings->stop_loss, "1"},
            {&settings->trade_amount, "50"},   {&settings->max_positions, "5"},
            {&settings->risk_reward, "6"},     {&settings->margin_type, "ISOLATED"},
            {&settings->kline_interval, "1h"}, {&settings->direction_mode, "双向"},
            {&settings->min_leverage, "20"}};
        for (const auto& [input, text] : seeds)
            input->set_text(text);
        settings->enable_trailing.set_flag(false);

        ex.on("GET", futures_ ? "/fapi/v1/ticker/24hr" : "/api/v3/ticker/24hr",
              [this](const RecordedRequest&) { return book.tickers_reply(); });
        ex.on("GET", futures_ ? "/fapi/v1/klines" : "/api/v3/klines",
              [this](const RecordedRequest& request) { return book.candles_reply(request); });

        logs_dir = std::filesystem::path(testing::TempDir()) /
                   ("scan_pass_" + std::to_string(::getpid()) + "_" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        support::remove_temp_folder(logs_dir);
        monitor = std::make_unique<SymbolMonitor>(strategy->client, strategy, manager, settings,
                                                  logs_dir, clock.callback());
        monitor->is_running = true;
        ex.clear_requests();
    }
    ~ScanWorld() {
        monitor.reset();
        support::remove_temp_folder(logs_dir);
    }

    // The program ends, its records with it, and starts again on the same folder: a new
    // strategy, symbol universe and monitor, then the start's own check of the positions, as
    // the window's start makes it; the lines of that check.
    std::vector<std::string> restart() {
        monitor.reset();
        strategy.reset();
        strategy = strategy_for(ex, market_, entries_, sleeps, clock.callback());
        manager = std::make_shared<SymbolManager>(strategy->client, market_);
        manager->load_symbols();
        monitor = std::make_unique<SymbolMonitor>(strategy->client, strategy, manager, settings,
                                                  logs_dir, clock.callback());
        log.clear();
        if (futures_) {
            if (strategy->sync_server_positions(log.callback()))
                monitor->_skip_next_position_sync = true;
        } else if (strategy->positions.size() > 0) {
            strategy->sync_spot_oco_orders(log.callback());
        }
        monitor->is_running = true;
        ex.clear_requests();
        return log.lines();
    }
    // What `open_positions.json` holds in this run's section.
    Json saved_section() const {
        std::ifstream in(logs_dir / "open_positions.json");
        const Json file = Json::parse(in, nullptr, false);
        return file.is_object() ? file.value(monitor->open_positions->section(), Json()) : Json();
    }

    void set_tickers(const std::vector<Ticker>& tickers) {
        std::vector<TickerFigures> figures;
        for (const Ticker& t : tickers) {
            figures.push_back({t.symbol, t.price, t.base_volume});
            if (account)
                account->set_mark_price(t.symbol, t.price);
        }
        book.set_tickers(std::move(figures));
    }
    void set_ceiling(const std::string& symbol, double high) { book.set_ceiling(symbol, high); }

    // One pass with a log; the lines it wrote.
    std::vector<std::string> pass() {
        log.clear();
        monitor->scan_all_symbols(log.callback());
        return log.lines();
    }

    std::size_t count(const char* method, const char* path) const { return ex.count(method, path); }

    TickerBook book;
    FakeExchange ex;
    std::optional<FuturesAccount> account;
    SleepLog sleeps;
    std::shared_ptr<BreakoutStrategy> strategy;
    std::shared_ptr<SymbolManager> manager;
    std::shared_ptr<SettingsInputs> settings;
    HandClock clock;
    std::filesystem::path logs_dir;
    std::unique_ptr<SymbolMonitor> monitor;
    LogSink log;

  private:
    const std::string market_;
    const bool futures_;
    std::vector<Json> entries_;
};

}  // namespace fake
