// Whole scan passes under random faults, each run from a fixed seed so that a failure replays:
// the market moves, breakouts open positions, the exchange fires their stops and take profits
// on the mark price, the pass finds hits at its last price, a person closes positions on the
// site, the program restarts from its files, and single calls fail as the exchange and the
// network make them fail. After a few clean passes, the records must agree with the account:
// every position that our own orders ended is one trade at its fills' price, none that another
// close ended is, and whatever is held is recorded and protected by orders that exist.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "support/futures_account.h"
#include "support/scan_world.h"

namespace {

using fake::Reply;
using fake::ScanWorld;

// The pairs of the soak and where their prices start.
const std::map<std::string, double> kStartPrices = {
    {"BTCUSDT", 100.0}, {"ETHUSDT", 200.0}, {"SOLUSDT", 50.0}, {"XRPUSDT", 20.0}};

double to_tick(double price) {
    return std::round(price * 100) / 100;
}

// One way a single call goes wrong. `executed`: the exchange carried the call out and only
// its answer was lost; otherwise the call changed nothing.
struct Fault {
    std::string name;
    std::string method;
    std::string path;
    bool executed = false;
    Reply reply;
};

// Every fault the soak may inject: the failures of the network and of the exchange's own
// front, on each call the strategy makes of the account.
std::vector<Fault> fault_kinds() {
    const std::pair<const char*, Reply> lost[] = {
        {"dropped", Reply::dropped()},
        {"503", Reply::error(503, -1001, "Internal error; unable to process your request.")},
        {"502 page", Reply::raw(502, "<html><body>502 Bad Gateway</body></html>")},
        {"-1006", Reply::error(503, -1006,
                               "An unexpected response was received from the message bus. "
                               "Execution status unknown.")},
        {"-1007", Reply::error(503, -1007,
                               "Timeout waiting for response from backend server. Send status "
                               "unknown; execution status is unknown.")},
        {"malformed", Reply::raw(200, "{\"orderId\":", "application/json")},
    };
    const std::pair<const char*, const char*> reads[] = {{"GET", "/fapi/v1/order"},
                                                         {"GET", "/fapi/v3/positionRisk"},
                                                         {"GET", "/fapi/v1/openAlgoOrders"},
                                                         {"GET", "/fapi/v1/algoOrder"},
                                                         {"GET", "/fapi/v1/userTrades"}};
    const std::pair<const char*, const char*> writes[] = {{"POST", "/fapi/v1/order"},
                                                          {"POST", "/fapi/v1/algoOrder"},
                                                          {"DELETE", "/fapi/v1/algoOrder"}};
    std::vector<Fault> out;
    for (const auto& [what, reply] : lost) {
        for (const auto& [method, path] : reads)
            out.push_back(
                {std::string(what) + " " + method + " " + path, method, path, false, reply});
        for (const auto& [method, path] : writes) {
            out.push_back({std::string(what) + " " + method + " " + path + " (not executed)",
                           method, path, false, reply});
            out.push_back({std::string(what) + " " + method + " " + path + " (executed)", method,
                           path, true, reply});
        }
    }
    // The exchange answers "no such order" for an order it holds, as a read that lags does.
    for (const char* path : {"/fapi/v1/order", "/fapi/v1/algoOrder"})
        out.push_back({std::string("-2013 GET ") + path, "GET", path, false,
                       Reply::error(400, -2013, "Order does not exist.")});
    return out;
}

// One closed position of the account, as its fills tell it.
struct Episode {
    std::string symbol;
    bool ours = true;  // ended by our orders, not by a close made elsewhere
    double quantity = 0;
    double price = 0;  // quantity-weighted, of the fills that closed it
};

// The positions that opened and closed again, from the account's fills, oldest first.
std::vector<Episode> closed_episodes(const std::vector<Json>& fills,
                                     const std::set<long long>& elsewhere) {
    struct Open {
        double amount = 0;
        Episode episode;
        double notional = 0;
    };
    std::map<std::string, Open> open;
    std::vector<Episode> out;
    for (const Json& fill : fills) {
        const std::string symbol = fill["symbol"].get<std::string>();
        const double qty = parse_double(fill["qty"].get<std::string>()).value_or(0);
        const double price = parse_double(fill["price"].get<std::string>()).value_or(0);
        const double signed_qty = fill["side"] == "BUY" ? qty : -qty;
        Open& o = open[symbol];
        if (qty == 0)
            continue;
        if (std::fabs(o.amount) < 1e-9) {
            o = Open{};
            o.episode.symbol = symbol;
        } else if (o.amount * signed_qty < 0) {
            o.episode.quantity += std::min(qty, std::fabs(o.amount));
            o.notional += price * std::min(qty, std::fabs(o.amount));
            if (elsewhere.contains(fill["orderId"].get<long long>()))
                o.episode.ours = false;
        }
        o.amount += signed_qty;
        if (std::fabs(o.amount) < 1e-9 && o.episode.quantity > 0) {
            o.episode.price = o.notional / o.episode.quantity;
            out.push_back(o.episode);
            o = Open{};
        }
    }
    return out;
}

class Soak {
  public:
    explicit Soak(unsigned seed) : random_(seed), world_("future", symbols()) {
        world_.settings->max_positions.set_text("3");
        for (const auto& [symbol, price] : kStartPrices)
            prices_[symbol] = price;
        publish({});
    }

    static std::vector<std::string> symbols() {
        std::vector<std::string> out;
        for (const auto& [symbol, price] : kStartPrices)
            out.push_back(symbol);
        return out;
    }

    // `passes` passes with faults, then `clean` without.
    void run(int passes, int clean) {
        const std::vector<Fault> faults = fault_kinds();
        for (int i = 0; i < passes + clean; ++i) {
            const bool faulty = i < passes;
            note("-- pass " + std::to_string(i) + (faulty ? "" : " (clean)"));
            world_.clock.set(std::chrono::hours(i));
            if (faulty)
                move_market();
            else
                publish({});
            if (faulty && chance(0.04)) {
                note("restart");
                for (const std::string& line : world_.restart())
                    note("  " + line);
            }
            if (faulty && chance(0.3))
                inject(faults[pick(faults.size())]);
            if (faulty && chance(0.05))
                close_outcome();
            for (const std::string& line : world_.pass())
                note("  " + line);
            // A market order answered NEW fills moments later, before the next look.
            world_.account->fill_resting_orders();
        }
    }

    const std::vector<std::string>& journal() const { return journal_; }
    ScanWorld& world() { return world_; }
    const std::set<long long>& elsewhere() const { return elsewhere_; }

  private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    void note(const std::string& line) { journal_.push_back(line); }

    // The open conditional orders of `symbol` on the exchange.
    std::vector<Json> orders_of(const std::string& symbol) const {
        std::vector<Json> out;
        for (const Json& order : world_.account->algo_orders()) {
            if (order.value("symbol", "") == symbol)
                out.push_back(order);
        }
        return out;
    }

    // The market moves; the exchange fires what the mark price reaches; a person may close a
    // position on the site.
    void move_market() {
        std::map<std::string, double> marks;
        for (auto& [symbol, price] : prices_) {
            const std::optional<double> held = world_.account->position_amount(symbol);
            const double r = std::uniform_real_distribution<double>(0, 1)(random_);
            if (held && *held != 0) {
                // Near the protective orders: past the stop, past the target, or a drift.
                const std::vector<Json> orders = orders_of(symbol);
                double stop = 0, target = 0;
                for (const Json& order : orders) {
                    const double trigger =
                        parse_double(order.value("triggerPrice", "")).value_or(0);
                    (order.value("orderType", "") == "STOP_MARKET" ? stop : target) = trigger;
                }
                if (stop == 0)
                    stop = price * 0.99;
                if (target == 0)
                    target = price * 1.06;
                if (r < 0.15) {
                    price = to_tick(stop * (1 - 0.004 * pick(3)));
                } else if (r < 0.22) {
                    price = to_tick(target * (1 + 0.002 * pick(3)));
                } else {
                    price = to_tick(price * (1 + 0.002 * (static_cast<double>(pick(5)) - 2)));
                }
                // The pass's last price may run ahead of the mark, which then stays short of
                // the order's trigger: the pass finds the hit itself.
                if (r < 0.22 && chance(0.4))
                    marks[symbol] = r < 0.15 ? to_tick(stop * 1.002) : to_tick(target * 0.998);
                world_.set_ceiling(symbol, 2 * price);
            } else if (r < 0.35) {
                price = to_tick(price * 1.003);
                world_.set_ceiling(symbol, to_tick(price * 0.999));
            } else {
                price = to_tick(price * (1 + 0.002 * (static_cast<double>(pick(5)) - 2)));
                world_.set_ceiling(symbol, 2 * price);
            }
        }
        publish(marks);
        fire_reached_orders();
        for (const auto& [symbol, price] : prices_) {
            const std::optional<double> held = world_.account->position_amount(symbol);
            if (held && *held != 0 && chance(0.02)) {
                note("closed by hand on the site: " + symbol + " @ " + format_shortest(price));
                elsewhere_.insert(world_.account->close_position_elsewhere(symbol, price));
            }
        }
    }

    // The prices to the book and the marks to the account, a mark given in `marks` in place of
    // its last price.
    void publish(const std::map<std::string, double>& marks) {
        std::vector<fake::Ticker> tickers;
        for (const auto& [symbol, price] : prices_)
            tickers.push_back({symbol, price, 30000});
        world_.set_tickers(tickers);
        for (const auto& [symbol, mark] : marks)
            world_.account->set_mark_price(symbol, mark);
        marks_ = marks;
    }

    double mark_of(const std::string& symbol) const {
        const auto it = marks_.find(symbol);
        return it == marks_.end() ? prices_.at(symbol) : it->second;
    }

    // The exchange fires a conditional order that closes the position once the mark reaches its
    // trigger, and fills it at the mark.
    void fire_reached_orders() {
        for (const auto& [symbol, price] : prices_) {
            const std::optional<double> held = world_.account->position_amount(symbol);
            if (!held || *held == 0)
                continue;
            const double mark = mark_of(symbol);
            for (const Json& order : orders_of(symbol)) {
                const std::string side = order.value("side", "");
                if ((side == "SELL") != (*held > 0))
                    continue;
                const double trigger = parse_double(order.value("triggerPrice", "")).value_or(0);
                const bool stop = order.value("orderType", "") == "STOP_MARKET";
                const bool reached = (*held > 0) == stop ? mark <= trigger : mark >= trigger;
                if (!reached)
                    continue;
                note("exchange fires " + order.value("orderType", "") + " #" +
                     order["algoId"].dump() + " of " + symbol + " @ " + format_shortest(mark));
                world_.account->trigger_algo_order(order["algoId"], mark);
                break;
            }
        }
    }

    void inject(const Fault& fault) {
        note("fault: " + fault.name);
        if (fault.executed)
            world_.account->lose_answer(fault.method, fault.path, fault.reply);
        else
            world_.account->interrupt(fault.method, fault.path, fault.reply);
    }

    // The next market order ends otherwise than FILLED, as one does in a fast market.
    void close_outcome() {
        switch (pick(3)) {
            case 0:
                note("next market order: EXPIRED unfilled");
                world_.account->expire_next_market_order(0);
                break;
            case 1:
                note("next market order: EXPIRED, 0.1 filled");
                world_.account->expire_next_market_order(0.1);
                break;
            default:
                note("next market order: NEW, filled after the pass");
                world_.account->rest_next_market_order();
                break;
        }
    }

    std::mt19937 random_;
    ScanWorld world_;
    std::map<std::string, double> prices_;
    std::map<std::string, double> marks_;  // marks that differ from the last price
    std::set<long long> elsewhere_;        // ids of the closes made on the site
    std::vector<std::string> journal_;
};

std::string tail_of(const std::vector<std::string>& journal, std::size_t lines) {
    std::string out;
    for (std::size_t i = journal.size() > lines ? journal.size() - lines : 0; i < journal.size();
         ++i)
        out += journal[i] + "\n";
    return out;
}

// Each seed replays one run; a failing seed is shrunk into a focused test of its own.
TEST(ScanSoak, RecordsAgreeWithTheAccountAfterRandomFaults) {
    const unsigned seeds[] = {1, 2, 3, 4};
    for (const unsigned seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Soak soak(seed);
        soak.run(200, 4);
        ScanWorld& world = soak.world();
        const bool failures_before = testing::Test::HasFailure();

        // Every position that our own orders ended is one trade, at its fills' price; none
        // that a close on the site ended is.
        std::map<std::string, std::vector<Json>> trades;
        {
            std::lock_guard lock(world.monitor->guard);
            for (const Json& trade : world.monitor->trade_history)
                trades[trade["symbol"].get<std::string>()].push_back(trade);
        }
        std::map<std::string, std::vector<Episode>> ours;
        long long ended = 0;
        for (const Episode& e : closed_episodes(world.account->trades(), soak.elsewhere())) {
            if (e.ours)
                ours[e.symbol].push_back(e);
            ++ended;
        }
        for (const auto& symbol : Soak::symbols()) {
            SCOPED_TRACE(symbol);
            const std::vector<Episode>& expected = ours[symbol];
            const std::vector<Json>& recorded = trades[symbol];
            EXPECT_EQ(recorded.size(), expected.size()) << [&] {
                std::string out = "expected:";
                for (const Episode& e : expected)
                    out += " " + format_shortest(e.quantity) + "@" + format_shortest(e.price);
                out += "\nrecorded:";
                for (const Json& t : recorded)
                    out += " " + t["quantity"].dump() + "@" + t["exit_price"].dump() + " (" +
                           t["exit_time"].dump() + ")";
                return out;
            }();
            for (std::size_t i = 0; i < std::min(recorded.size(), expected.size()); ++i) {
                SCOPED_TRACE("trade " + std::to_string(i));
                EXPECT_NEAR(recorded[i]["exit_price"].get<double>(), expected[i].price, 1e-6);
                EXPECT_NEAR(recorded[i]["quantity"].get<double>(), expected[i].quantity, 1e-9);
            }
        }
        // Progress: the faults leave room for the trades.
        EXPECT_GE(ended, 8);

        // Whatever is held is recorded and stopped; every order a record names stands.
        std::set<std::string> standing;
        for (const Json& order : world.account->algo_orders())
            standing.insert(order["algoId"].dump());
        for (const auto& symbol : Soak::symbols()) {
            SCOPED_TRACE(symbol);
            const double held = world.account->position_amount(symbol).value_or(0);
            const std::optional<PositionRecord> record = world.strategy->positions.copy(symbol);
            EXPECT_EQ(record.has_value(), held != 0);
            if (held != 0) {
                bool stopped = false;
                for (const Json& order : world.account->algo_orders()) {
                    stopped = stopped || (order.value("symbol", "") == symbol &&
                                          order.value("orderType", "") == "STOP_MARKET" &&
                                          order.value("side", "") == (held > 0 ? "SELL" : "BUY"));
                }
                EXPECT_TRUE(stopped) << "held " << held << " without a stop";
            }
            if (record) {
                for (const char* key : {"stop_order_id", "tp_order_id"}) {
                    if (record->has(key) && !record->get(key).is_null()) {
                        EXPECT_TRUE(standing.contains(record->get(key).dump()))
                            << key << " " << record->get(key).dump() << " does not stand";
                    }
                }
            }
        }
        if (!failures_before && testing::Test::HasFailure())
            ADD_FAILURE() << "the run's last lines:\n" << tail_of(soak.journal(), std::getenv("SOAK_ALL") ? 100000 : 150);
    }
}

}  // namespace
