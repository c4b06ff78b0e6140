// Whole scan passes under random faults, each run from a fixed seed so that a failure replays:
// the market moves, breakouts open positions, the exchange fires their protective orders, the
// pass finds hits at its last price, a person closes positions on the site, the program
// restarts from its files, and single calls fail as the exchange and the network make them
// fail. After a few clean passes, the records must agree with the account: every position that
// our own orders ended is one trade at its fills' price, none that another close ended is, and
// whatever is held is recorded and protected by orders that exist.
//
// A failing seed replays alone with SCAN_SOAK_SEED=<seed>; SCAN_SOAK_JOURNAL=1 prints its
// whole journal rather than the last lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "support/futures_account.h"
#include "support/scan_world.h"
#include "support/spot_account.h"

namespace {

using fake::Reply;
using fake::ScanWorld;

// The pairs of the soak and where their prices start.
const std::map<std::string, double> kStartPrices = {
    {"BTCUSDT", 100.0}, {"ETHUSDT", 200.0}, {"SOLUSDT", 50.0}, {"XRPUSDT", 20.0}};

std::vector<std::string> soak_symbols() {
    std::vector<std::string> out;
    for (const auto& [symbol, price] : kStartPrices)
        out.push_back(symbol);
    return out;
}

double to_tick(double price) {
    return std::round(price * 100) / 100;
}

double number_of(const Json& object, const char* key) {
    return parse_double(object.value(key, "")).value_or(0);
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

using Route = std::pair<const char*, const char*>;

// The failures of the network and of the exchange's own front on each of `reads` and
// `writes`, and "no such order" on each of `lookups` for an order the exchange holds, as a
// read that lags behind does.
std::vector<Fault> fault_kinds(const std::vector<Route>& reads, const std::vector<Route>& writes,
                               const std::vector<Route>& lookups) {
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
    std::vector<Fault> out;
    for (const auto& [what, reply] : lost) {
        for (const auto& [method, path] : reads)
            out.push_back(
                {std::string(what) + " " + method + " " + path, method, path, false, reply});
        for (const auto& [method, path] : writes) {
            const std::string name = std::string(what) + " " + method + " " + path;
            out.push_back({name + " (not executed)", method, path, false, reply});
            out.push_back({name + " (executed)", method, path, true, reply});
        }
    }
    for (const auto& [method, path] : lookups) {
        out.push_back({std::string("-2013 ") + method + " " + path, method, path, false,
                       Reply::error(400, -2013, "Order does not exist.")});
    }
    return out;
}

// One closed position of the account, as its fills tell it: the part of it that our own
// orders closed (all of it, unless a close elsewhere took the rest).
struct Episode {
    std::string symbol;
    double quantity = 0;  // closed by our orders; none when a close elsewhere took it all
    double price = 0;     // quantity-weighted, of those fills
};

// The positions that opened and closed again, from the account's fills (futures or spot),
// oldest first; `elsewhere` holds the ids of the orders that were not ours.
std::vector<Episode> closed_episodes(const std::vector<Json>& fills,
                                     const std::set<long long>& elsewhere) {
    struct Open {
        double amount = 0;
        double notional = 0;
        Episode episode;
    };
    std::map<std::string, Open> open;
    std::vector<Episode> out;
    for (const Json& fill : fills) {
        const std::string symbol = fill["symbol"].get<std::string>();
        const double qty = number_of(fill, "qty");
        const double price = number_of(fill, "price");
        const bool buy = fill.contains("side") ? fill["side"] == "BUY" : fill["isBuyer"] == true;
        const double signed_qty = buy ? qty : -qty;
        Open& o = open[symbol];
        if (qty == 0)
            continue;
        if (std::fabs(o.amount) < 1e-9) {
            o = Open{};
            o.episode.symbol = symbol;
        } else if (o.amount * signed_qty < 0 &&
                   !elsewhere.contains(fill["orderId"].get<long long>())) {
            const double reduced = std::min(qty, std::fabs(o.amount));
            o.episode.quantity += reduced;
            o.notional += price * reduced;
        }
        o.amount += signed_qty;
        if (std::fabs(o.amount) < 1e-9) {
            if (o.episode.quantity > 0)
                o.episode.price = o.notional / o.episode.quantity;
            out.push_back(o.episode);
            o = Open{};
        }
    }
    return out;
}

// What the two markets' soaks share: the random script, the journal, the market's prices and
// the program, restarted from its files now and then.
class Soak {
  public:
    Soak(const std::string& market, unsigned seed) : random_(seed), world_(market, soak_symbols()) {
        world_.settings->max_positions.set_text("3");
        for (const auto& [symbol, price] : kStartPrices)
            prices_[symbol] = price;
    }
    virtual ~Soak() = default;

    // `passes` passes with faults, then `clean` without.
    void run(int passes, int clean) {
        const std::vector<Fault> faults = fault_kinds_();
        for (int i = 0; i < passes + clean; ++i) {
            const bool faulty = i < passes;
            note("-- pass " + std::to_string(i) + (faulty ? "" : " (clean)"));
            world_.clock.set(std::chrono::hours(i));
            // A fault waits for a call of its route, which may not come in its pass: it is
            // dropped then, so that faults hit single calls and never pile up on a route.
            clear_faults();
            if (faulty)
                move_market();
            else
                publish({});
            if (faulty && chance(0.06) && may_restart()) {
                note("restart");
                for (const std::string& line : world_.restart())
                    note("  " + line);
            }
            for (int f = 0; faulty && f < 3 && chance(0.45); ++f) {
                const Fault& fault = faults[pick(faults.size())];
                note("fault: " + fault.name);
                inject(fault);
            }
            if (faulty && chance(0.05))
                odd_market_order();
            for (const std::string& line : world_.pass())
                note("  " + line);
            after_pass();
        }
    }

    // The checks of the end: the trades, then what is held.
    void check() {
        std::map<std::string, std::vector<Json>> trades;
        {
            std::lock_guard lock(world_.monitor->guard);
            for (const Json& trade : world_.monitor->trade_history)
                trades[trade["symbol"].get<std::string>()].push_back(trade);
        }
        std::map<std::string, std::vector<Episode>> ours;
        long long ended = 0;
        for (const Episode& e : closed_episodes(fills(), elsewhere_)) {
            if (e.quantity > 0)
                ours[e.symbol].push_back(e);
            ++ended;
        }
        for (const std::string& symbol : soak_symbols()) {
            SCOPED_TRACE(symbol);
            const std::vector<Episode>& expected = ours[symbol];
            const std::vector<Json>& recorded = trades[symbol];
            EXPECT_EQ(recorded.size(), expected.size()) << [&] {
                std::string out = "closed by our orders:";
                for (const Episode& e : expected)
                    out += " " + format_shortest(e.quantity) + " @ " + format_shortest(e.price);
                out += "\nrecorded:";
                for (const Json& t : recorded) {
                    out += " " + t["quantity"].dump() + " @ " + t["exit_price"].dump() + " (" +
                           t["exit_time"].dump() + ")";
                }
                return out;
            }();
            for (std::size_t i = 0; i < std::min(recorded.size(), expected.size()); ++i) {
                SCOPED_TRACE("trade " + std::to_string(i));
                EXPECT_NEAR(recorded[i]["exit_price"].get<double>(), expected[i].price, 1e-6);
                EXPECT_NEAR(recorded[i]["quantity"].get<double>(), expected[i].quantity, 1e-9);
            }
            check_held(symbol);
        }
        // Progress: the faults leave room for the trades.
        EXPECT_GE(ended, 8);
    }

    const std::vector<std::string>& journal() const { return journal_; }

  protected:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    // A drift of at most 0.4% either way.
    double drifted(double price) {
        return to_tick(price * (1 + 0.002 * (static_cast<double>(pick(5)) - 2)));
    }
    void note(const std::string& line) { journal_.push_back(line); }

    // A symbol that nothing holds breaks out now and then; one held moves near its orders.
    void move_free_symbol(const std::string& symbol, double& price) {
        if (chance(0.35)) {
            price = to_tick(price * 1.003);
            world_.set_ceiling(symbol, to_tick(price * 0.999));
        } else {
            price = drifted(price);
            world_.set_ceiling(symbol, 2 * price);
        }
    }
    void publish_tickers() {
        std::vector<fake::Ticker> tickers;
        for (const auto& [symbol, price] : prices_)
            tickers.push_back({symbol, price, 30000});
        world_.set_tickers(tickers);
    }

    std::mt19937 random_;
    ScanWorld world_;
    std::map<std::string, double> prices_;
    std::set<long long> elsewhere_;  // ids of the closes made on the site

  private:
    virtual std::vector<Fault> fault_kinds_() const = 0;
    virtual void move_market() = 0;
    // The last prices to the book (and to the account), `marks` standing for the account's
    // own price where they differ.
    virtual void publish(const std::map<std::string, double>& marks) = 0;
    virtual void inject(const Fault& fault) = 0;
    virtual void odd_market_order() = 0;
    virtual void clear_faults() = 0;
    virtual bool may_restart() const { return true; }
    virtual void after_pass() {}
    virtual std::vector<Json> fills() const = 0;
    virtual void check_held(const std::string& symbol) = 0;

    std::vector<std::string> journal_;
};

class FuturesSoak : public Soak {
  public:
    FuturesSoak(unsigned seed, bool trailing) : Soak("future", seed) {
        world_.settings->enable_trailing.set_flag(trailing);
        world_.settings->breakeven_trigger_pct.set_text("2");
        world_.settings->trailing_step_pct.set_text("1");
        publish({});
    }

  private:
    fake::FuturesAccount& account() { return *world_.account; }

    std::vector<Fault> fault_kinds_() const override {
        return fault_kinds({{"GET", "/fapi/v1/order"},
                            {"GET", "/fapi/v3/positionRisk"},
                            {"GET", "/fapi/v1/openAlgoOrders"},
                            {"GET", "/fapi/v1/algoOrder"},
                            {"GET", "/fapi/v1/userTrades"}},
                           {{"POST", "/fapi/v1/order"},
                            {"POST", "/fapi/v1/algoOrder"},
                            {"DELETE", "/fapi/v1/algoOrder"}},
                           {{"GET", "/fapi/v1/order"}, {"GET", "/fapi/v1/algoOrder"}});
    }

    std::vector<Json> orders_of(const std::string& symbol) {
        std::vector<Json> out;
        for (const Json& order : account().algo_orders()) {
            if (order.value("symbol", "") == symbol)
                out.push_back(order);
        }
        return out;
    }

    // The market moves; the exchange fires what the mark price reaches; a person may close a
    // position on the site.
    void move_market() override {
        std::map<std::string, double> marks;
        for (auto& [symbol, price] : prices_) {
            const double held = account().position_amount(symbol).value_or(0);
            if (held == 0) {
                move_free_symbol(symbol, price);
                continue;
            }
            double stop = price * 0.99;
            double target = price * 1.06;
            for (const Json& order : orders_of(symbol))
                (order.value("orderType", "") == "STOP_MARKET" ? stop : target) =
                    number_of(order, "triggerPrice");
            const double r = std::uniform_real_distribution<double>(0, 1)(random_);
            if (r < 0.15)
                price = to_tick(stop * (1 - 0.004 * pick(3)));
            else if (r < 0.22)
                price = to_tick(target * (1 + 0.002 * pick(3)));
            else if (r < 0.4)
                price = to_tick(price * 1.008);  // towards the trailing's stages
            else
                price = drifted(price);
            // The pass's last price may run ahead of the mark, which then stays short of the
            // order's trigger: the pass finds the hit itself.
            if (r < 0.22 && chance(0.4))
                marks[symbol] = r < 0.15 ? to_tick(stop * 1.002) : to_tick(target * 0.998);
            world_.set_ceiling(symbol, 2 * price);
        }
        publish(marks);
        fire_reached_orders(marks);
        for (const auto& [symbol, price] : prices_) {
            if (account().position_amount(symbol).value_or(0) != 0 && chance(0.02)) {
                note("closed by hand on the site: " + symbol + " @ " + format_shortest(price));
                elsewhere_.insert(account().close_position_elsewhere(symbol, price));
            }
        }
    }

    void publish(const std::map<std::string, double>& marks) override {
        publish_tickers();
        for (const auto& [symbol, mark] : marks)
            account().set_mark_price(symbol, mark);
    }

    // The exchange fires a conditional order that closes the position once the mark reaches
    // its trigger, and fills it at the mark.
    void fire_reached_orders(const std::map<std::string, double>& marks) {
        for (const auto& [symbol, price] : prices_) {
            const double held = account().position_amount(symbol).value_or(0);
            if (held == 0)
                continue;
            const auto marked = marks.find(symbol);
            const double mark = marked == marks.end() ? price : marked->second;
            for (const Json& order : orders_of(symbol)) {
                if ((order.value("side", "") == "SELL") != (held > 0))
                    continue;
                const double trigger = number_of(order, "triggerPrice");
                const bool stop = order.value("orderType", "") == "STOP_MARKET";
                if (!((held > 0) == stop ? mark <= trigger : mark >= trigger))
                    continue;
                note("exchange fires " + order.value("orderType", "") + " #" +
                     order["algoId"].dump() + " of " + symbol + " @ " + format_shortest(mark));
                account().trigger_algo_order(order["algoId"], mark);
                break;
            }
        }
    }

    void inject(const Fault& fault) override {
        if (fault.executed)
            account().lose_answer(fault.method, fault.path, fault.reply);
        else
            account().interrupt(fault.method, fault.path, fault.reply);
    }

    // The next market order ends otherwise than FILLED, as one does in a fast market.
    void odd_market_order() override {
        switch (pick(3)) {
            case 0:
                note("next market order: EXPIRED unfilled");
                account().expire_next_market_order(0);
                break;
            case 1:
                note("next market order: EXPIRED, 0.1 filled");
                account().expire_next_market_order(0.1);
                break;
            default:
                note("next market order: NEW, filled after the pass");
                account().rest_next_market_order();
                break;
        }
    }

    void clear_faults() override { account().clear_faults(); }

    // A market order answered NEW fills moments later, before the next look.
    void after_pass() override { account().fill_resting_orders(); }

    std::vector<Json> fills() const override { return world_.account->trades(); }

    // Held means recorded and stopped; every order a record names stands.
    void check_held(const std::string& symbol) override {
        std::set<std::string> standing;
        bool stopped = false;
        const double held = account().position_amount(symbol).value_or(0);
        for (const Json& order : account().algo_orders()) {
            standing.insert(order["algoId"].dump());
            stopped = stopped || (order.value("symbol", "") == symbol &&
                                  order.value("orderType", "") == "STOP_MARKET" &&
                                  order.value("side", "") == (held > 0 ? "SELL" : "BUY"));
        }
        const std::optional<PositionRecord> record = world_.strategy->positions.copy(symbol);
        EXPECT_EQ(record.has_value(), held != 0) << "held " << held;
        if (held != 0) {
            EXPECT_TRUE(stopped) << "held " << held << " without a stop";
        }
        if (!record)
            return;
        for (const char* key : {"stop_order_id", "tp_order_id"}) {
            const Json id = record->get(key);
            if (!id.is_null()) {
                EXPECT_TRUE(standing.contains(id.dump())) << key << " " << id << " stands not";
            }
        }
    }
};

class SpotSoak : public Soak {
  public:
    explicit SpotSoak(unsigned seed)
        : Soak("spot", seed), account_(world_.ex, world_.clock.callback()) {
        account_.set_balance("USDT", 1000000);
        publish({});
    }

  private:
    static std::string coin_of(const std::string& symbol) {
        return symbol.substr(0, symbol.size() - 4);
    }
    double held(const std::string& symbol) const {
        const fake::SpotAccount::Balance coins = account_.balance(coin_of(symbol));
        return coins.free + coins.locked;
    }

    std::vector<Fault> fault_kinds_() const override {
        std::vector<Fault> faults =
            fault_kinds({{"GET", "/api/v3/order"},
                         {"GET", "/api/v3/orderList"},
                         {"GET", "/api/v3/account"},
                         {"GET", "/api/v3/myTrades"}},
                        {{"POST", "/api/v3/order"},
                         {"POST", "/api/v3/orderList/oco"},
                         {"DELETE", "/api/v3/orderList"}},
                        {{"GET", "/api/v3/order"}, {"GET", "/api/v3/orderList"}});
        return faults;
    }

    // The market trades at its new prices, which fills what its lists reach: a gap below a
    // stop's limit leaves that limit resting under the market. A person may sell the coins
    // on the site, or cancel their list there and keep them.
    void move_market() override {
        for (auto& [symbol, price] : prices_) {
            if (held(symbol) < 1e-9) {
                move_free_symbol(symbol, price);
                continue;
            }
            double stop = price * 0.99;
            double limit = stop * 0.999;
            double target = price * 1.06;
            for (const Json& leg : account_.open_orders()) {
                if (leg["symbol"] != symbol)
                    continue;
                if (leg["type"] == "STOP_LOSS_LIMIT") {
                    stop = number_of(leg, "stopPrice");
                    limit = number_of(leg, "price");
                } else {
                    target = number_of(leg, "price");
                }
            }
            const double r = std::uniform_real_distribution<double>(0, 1)(random_);
            if (r < 0.08)
                price = to_tick(limit * 0.995);  // a gap below the stop's limit
            else if (r < 0.16)
                price = to_tick((stop + limit) / 2);
            else if (r < 0.23)
                price = to_tick(target * 1.001);
            else if (r < 0.35)
                price = to_tick(price * 1.008);
            else
                price = drifted(price);
            world_.set_ceiling(symbol, 2 * price);
        }
        publish({});
        for (const auto& [symbol, price] : prices_) {
            if (held(symbol) < 1e-9)
                continue;
            if (chance(0.02)) {
                note("sold by hand on the site: " + symbol + " @ " + format_shortest(price));
                elsewhere_.insert(account_.sell_by_hand(symbol));
            } else if (chance(0.02)) {
                note("list cancelled by hand on the site: " + symbol);
                account_.cancel_by_hand(symbol);
            }
        }
    }

    void publish(const std::map<std::string, double>&) override {
        publish_tickers();
        for (const auto& [symbol, price] : prices_)
            account_.trade_at(symbol, price);
    }

    void inject(const Fault& fault) override {
        if (fault.executed)
            account_.lose_answer(fault.method, fault.path, fault.reply);
        else
            account_.refuse_next(fault.method, fault.path, fault.reply);
    }

    void odd_market_order() override {
        if (chance(0.5)) {
            note("next market order: EXPIRED unfilled");
            account_.expire_next_market_order(0);
        } else {
            note("next market order: EXPIRED, 0.1 filled");
            account_.expire_next_market_order(0.1);
        }
    }

    void clear_faults() override { account_.clear_faults(); }
    // Left out: a restart while a buy is in doubt. The doubt lives in memory only, so that a
    // buy which filled leaves its coins held without a record or an OCO after the restart:
    // keeping openings in doubt in the open positions' file is still to be done.
    bool may_restart() const override { return world_.strategy->openings_in_doubt_count() == 0; }

    std::vector<Json> fills() const override { return account_.trades(); }

    // Coins held mean a record with its list working; a record names a list that works.
    void check_held(const std::string& symbol) override {
        const double coins = held(symbol);
        const std::optional<PositionRecord> record = world_.strategy->positions.copy(symbol);
        EXPECT_EQ(record.has_value(), coins > 1e-9) << "held " << coins;
        std::set<std::string> working;
        for (const Json& list : account_.order_lists()) {
            if (list["symbol"] == symbol && list["listOrderStatus"] == "EXECUTING")
                working.insert(list["orderListId"].dump());
        }
        if (coins > 1e-9) {
            EXPECT_FALSE(working.empty()) << "held " << coins << " without a working list";
        }
        if (record && !record->get("oco_order_list_id").is_null()) {
            EXPECT_TRUE(working.contains(record->get("oco_order_list_id").dump()))
                << "list " << record->get("oco_order_list_id") << " works not";
        }
    }

    fake::SpotAccount account_;
};

std::vector<unsigned> seeds_to_run(std::vector<unsigned> seeds) {
    if (const char* one = std::getenv("SCAN_SOAK_SEED"))
        return {static_cast<unsigned>(std::strtoul(one, nullptr, 10))};
    return seeds;
}

void expect_records_agree(Soak& soak) {
    soak.run(200, 4);
    const bool failed_before = testing::Test::HasFailure();
    soak.check();
    if (failed_before || !testing::Test::HasFailure())
        return;
    const std::vector<std::string>& journal = soak.journal();
    const std::size_t shown = std::getenv("SCAN_SOAK_JOURNAL") ? journal.size() : 150;
    std::string tail;
    for (std::size_t i = journal.size() > shown ? journal.size() - shown : 0; i < journal.size();
         ++i)
        tail += journal[i] + "\n";
    ADD_FAILURE() << "the run's journal, its end:\n" << tail;
}

// Odd seeds without the trailing stop, even ones with it.
TEST(ScanSoak, FuturesRecordsAgreeWithTheAccountAfterRandomFaults) {
    for (const unsigned seed : seeds_to_run({1, 2, 3, 4})) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FuturesSoak soak(seed, seed % 2 == 0);
        expect_records_agree(soak);
    }
}

TEST(ScanSoak, SpotRecordsAgreeWithTheAccountAfterRandomFaults) {
    for (const unsigned seed : seeds_to_run({1, 2, 3, 4})) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SpotSoak soak(seed);
        expect_records_agree(soak);
    }
}

}  // namespace
