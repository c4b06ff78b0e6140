#pragma once

// A spot account behind the fake exchange, as the exchange documents it: balances with their
// free and locked parts, market orders that fill at the market's price (their answer lists the
// fills), the account's trades, and OCO sell lists whose legs hold the coins they sell. The
// list calls place, query and cancel the lists, the order query answers each order, and a test
// moves the market to fill one leg, in whole or in part, as the exchange does while the
// program is not looking. A list reads as its documented states: EXEC_STARTED / EXECUTING
// while a leg works (also one filled in part), ALL_DONE once none does, RESPONSE / REJECT when
// the exchange refused it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "support/fake_exchange.h"

namespace fake {

class SpotAccount {
  public:
    struct Balance {
        double free = 0;
        double locked = 0;
    };

    // `clock` stamps the orders' times (`time`, `updateTime`); the real one when empty.
    explicit SpotAccount(FakeExchange& exchange,
                         std::function<std::chrono::system_clock::time_point()> clock = {})
        : clock_(std::move(clock)) {
        const auto route = [&](const char* method, const char* path, auto answer) {
            exchange.on(method, path, [this, method, path, answer](const RecordedRequest& request) {
                return answered(method, path, [&] { return (this->*answer)(request); });
            });
        };
        route("POST", "/api/v3/orderList/oco", &SpotAccount::place_oco);
        route("GET", "/api/v3/orderList", &SpotAccount::order_list);
        route("DELETE", "/api/v3/orderList", &SpotAccount::cancel_list);
        route("GET", "/api/v3/order", &SpotAccount::query_order);
        route("POST", "/api/v3/order", &SpotAccount::market_order);
        route("GET", "/api/v3/account", &SpotAccount::account);
        route("GET", "/api/v3/myTrades", &SpotAccount::my_trades);
    }

    // What the account holds of `asset`; `locked` stands for orders of someone else's.
    void set_balance(const std::string& asset, double free, double locked = 0) {
        std::lock_guard lock(mutex_);
        balances_[asset] = Balance{free, locked};
    }
    Balance balance(const std::string& asset) const {
        std::lock_guard lock(mutex_);
        const auto it = balances_.find(asset);
        return it == balances_.end() ? Balance{} : it->second;
    }
    // The fee of a fill, as a fraction of it: a buy pays it in the bought coin, a sale in USDT.
    void charge_fee(double rate) {
        std::lock_guard lock(mutex_);
        fee_rate_ = rate;
    }

    // The market of `symbol` trades at `price`; market orders fill there. A target leg
    // (LIMIT_MAKER) rests in the book and fills at its own price once the market reaches it. A
    // stop leg (STOP_LOSS_LIMIT) triggers once the market falls to its stop: the target expires
    // at once and the stop's limit sell fills at `price` when that is not below its limit, or
    // rests at its limit (the list still executing) until the market comes back to it. A
    // filled leg ends its list.
    void trade_at(const std::string& symbol, double price) {
        std::lock_guard lock(mutex_);
        market_[symbol] = price;
        for (auto& [id, list] : lists_) {
            if (list.symbol != symbol || list.done)
                continue;
            Json& stop = orders_.at(list.stop_id);
            Json& target = orders_.at(list.target_id);
            const double stop_price = number(stop, "stopPrice");
            const double limit = number(stop, "price");
            if (!list.triggered && working(stop) && price <= stop_price) {
                list.triggered = true;
                stop["isWorking"] = true;
                end_leg(target, "EXPIRED");
                if (price >= limit)
                    fill_leg(list, stop, price);
            } else if (list.triggered && price >= limit) {
                fill_leg(list, stop, limit);
            } else if (working(target) && price >= number(target, "price")) {
                fill_leg(list, target, number(target, "price"));
                end_leg(stop, "EXPIRED");
            }
        }
    }

    // The leg of the symbol's working list that the market reaches fills only `quantity`, as
    // a thin book fills it: a stop that has fired at its limit, otherwise the target at its
    // price. A leg that executes, even in part, ends the other one; the list keeps executing
    // with the rest, which still holds its coins.
    void fill_in_part(const std::string& symbol, double quantity) {
        std::lock_guard lock(mutex_);
        for (auto& [id, list] : lists_) {
            if (list.symbol != symbol || list.done)
                continue;
            Json& stop = orders_.at(list.stop_id);
            Json& target = orders_.at(list.target_id);
            Json& leg = list.triggered ? stop : target;
            end_leg(list.triggered ? target : stop, "EXPIRED");
            const double price = number(leg, "price");
            leg["status"] = "PARTIALLY_FILLED";
            leg["executedQty"] = amount(number(leg, "executedQty") + quantity);
            leg["cummulativeQuoteQty"] =
                amount(number(leg, "cummulativeQuoteQty") + price * quantity);
            balances_[coin_of(symbol)].locked -= quantity;
            trade(leg, price, quantity);
        }
    }

    // The exchange answers the symbol's working lists as lists whose action it refused
    // (RESPONSE / REJECT): their legs rejected, nothing of them resting, their coins free.
    void reject_lists(const std::string& symbol) {
        std::lock_guard lock(mutex_);
        for (auto& [id, list] : lists_) {
            if (list.symbol != symbol || list.done)
                continue;
            release(list);
            for (const long long leg : {list.stop_id, list.target_id})
                orders_.at(leg)["status"] = "REJECTED";
        }
    }

    // The next market order fills only `filled` of its quantity at the market's price and
    // ends EXPIRED, as one does that the book cannot fill whole.
    void expire_next_market_order(double filled = 0) {
        std::lock_guard lock(mutex_);
        next_filled_ = filled;
    }

    // The operator cancels the symbol's working lists on the exchange's site, and with `sell`
    // sells the coin there too.
    void cancel_by_hand(const std::string& symbol, bool sell = false) {
        std::lock_guard lock(mutex_);
        for (auto& [id, list] : lists_) {
            if (list.symbol == symbol && !list.done)
                cancel(list);
        }
        if (sell)
            balances_[coin_of(symbol)].free = 0;
    }

    // The operator sells all of the coin at market on the exchange's site, its lists
    // cancelled first; the id of that sale.
    long long sell_by_hand(const std::string& symbol) {
        std::lock_guard lock(mutex_);
        for (auto& [id, list] : lists_) {
            if (list.symbol == symbol && !list.done)
                cancel(list);
        }
        Balance& coins = balances_[coin_of(symbol)];
        const double quantity = coins.free;
        coins.free = 0;
        const long long id = next_order_id_++;
        trade(Json{{"symbol", symbol},
                   {"orderId", id},
                   {"orderListId", -1},
                   {"side", "SELL"},
                   {"type", "MARKET"}},
              market_[symbol], quantity);
        return id;
    }

    // The next call of a route gets `reply` and changes nothing: a refusal, a failure.
    void refuse_next(const std::string& method, const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        refusals_.push_back({method, path, std::move(reply)});
    }
    // The next call of a route is carried out as usual, but its answer is replaced by `reply`:
    // an order executed whose answer was lost on the way back.
    void lose_answer(const std::string& method, const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        lost_answers_.push_back({method, path, std::move(reply)});
    }

    // Every refusal and lost answer still waiting for its call is dropped.
    void clear_faults() {
        std::lock_guard lock(mutex_);
        refusals_.clear();
        lost_answers_.clear();
    }

    // The lists placed, as the list query answers them, oldest first.
    std::vector<Json> order_lists() const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [id, list] : lists_)
            out.push_back(list_answer(list));
        return out;
    }
    // The orders still resting in the book.
    std::vector<Json> open_orders() const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [id, order] : orders_) {
            if (order["status"] == "NEW" || order["status"] == "PARTIALLY_FILLED")
                out.push_back(order);
        }
        return out;
    }
    // The account's fills, oldest first, as its trade list answers them.
    std::vector<Json> trades() const {
        std::lock_guard lock(mutex_);
        return trades_;
    }
    // The market orders received, oldest first.
    std::vector<Json> market_orders() const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [id, order] : orders_) {
            if (order["type"] == "MARKET")
                out.push_back(order);
        }
        return out;
    }

  private:
    struct OrderList {
        long long id = 0;
        std::string symbol;
        std::string client_id;
        long long stop_id = 0;
        long long target_id = 0;
        bool triggered = false;  // the stop leg has fired
        bool done = false;       // a leg filled or the list was cancelled
    };
    struct Interruption {
        std::string method;
        std::string path;
        Reply reply;
    };

    static double number(const Json& order, const char* key) {
        return parse_double(order.value(key, "")).value_or(0);
    }
    static double param(const RecordedRequest& request, const char* name) {
        return parse_double(request.param(name).value_or("")).value_or(0);
    }
    static std::string amount(double value) { return format_fixed(value, 8); }
    static std::string coin_of(const std::string& symbol) {
        return symbol.ends_with("USDT") ? symbol.substr(0, symbol.size() - 4) : symbol;
    }
    static Reply insufficient_balance() {
        return Reply::error(400, -2010, "Account has insufficient balance for requested action.");
    }

    // The first of `list` for the route, used up; nothing when there is none.
    static std::optional<Reply> take(std::vector<Interruption>& list, const std::string& method,
                                     const std::string& path) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const Interruption& i) {
            return i.method == method && i.path == path;
        });
        if (it == list.end())
            return std::nullopt;
        Reply reply = it->reply;
        list.erase(it);
        return reply;
    }

    template <class Answer>
    Reply answered(const std::string& method, const std::string& path, Answer&& answer) {
        std::optional<Reply> lost;
        {
            std::lock_guard lock(mutex_);
            if (std::optional<Reply> refusal = take(refusals_, method, path))
                return *refusal;
            lost = take(lost_answers_, method, path);
        }
        Reply reply = answer();
        return lost ? *lost : reply;
    }

    long long now_millis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   (clock_ ? clock_() : std::chrono::system_clock::now()).time_since_epoch())
            .count();
    }
    static bool working(const Json& leg) {
        return leg["status"] == "NEW" || leg["status"] == "PARTIALLY_FILLED";
    }
    void end_leg(Json& leg, const char* status) {
        if (working(leg)) {
            leg["status"] = status;
            leg["updateTime"] = now_millis();
        }
    }
    // Fills what is left of the leg.
    void fill_leg(OrderList& list, Json& leg, double price) {
        const double quantity = number(leg, "origQty") - number(leg, "executedQty");
        leg["status"] = "FILLED";
        leg["updateTime"] = now_millis();
        leg["executedQty"] = leg["origQty"];
        leg["cummulativeQuoteQty"] = amount(number(leg, "cummulativeQuoteQty") + price * quantity);
        balances_[coin_of(list.symbol)].locked -= quantity;
        trade(leg, price, quantity);
        list.done = true;
    }
    // The list's legs hold its coins once, together, less what a leg has sold, until one
    // fills or the list ends; then what is left is free again.
    void release(OrderList& list) {
        list.done = true;
        const Json& stop = orders_.at(list.stop_id);
        const double left = number(stop, "origQty") - number(stop, "executedQty") -
                            number(orders_.at(list.target_id), "executedQty");
        Balance& coins = balances_[coin_of(list.symbol)];
        coins.locked -= left;
        coins.free += left;
    }
    void cancel(OrderList& list) {
        release(list);
        for (const long long id : {list.stop_id, list.target_id})
            end_leg(orders_.at(id), "CANCELED");
    }
    // One fill of `order`, in the account's trades and its balances; the fill as the order's
    // answer lists it.
    Json trade(const Json& order, double price, double quantity) {
        const bool buy = order["side"] == "BUY";
        const std::string symbol = order["symbol"];
        const double fee = buy ? quantity * fee_rate_ : price * quantity * fee_rate_;
        const std::string fee_asset = buy ? coin_of(symbol) : "USDT";
        if (buy) {
            balances_[coin_of(symbol)].free += quantity - fee;
            balances_["USDT"].free -= price * quantity;
        } else {
            balances_["USDT"].free += price * quantity - fee;
        }
        const long long id = next_trade_id_++;
        trades_.push_back(Json{{"symbol", symbol},
                               {"id", id},
                               {"orderId", order["orderId"]},
                               {"orderListId", order["orderListId"]},
                               {"price", amount(price)},
                               {"qty", amount(quantity)},
                               {"quoteQty", amount(price * quantity)},
                               {"commission", amount(fee)},
                               {"commissionAsset", fee_asset},
                               {"time", 1717236000000LL},
                               {"isBuyer", buy},
                               {"isMaker", order["type"] != "MARKET"},
                               {"isBestMatch", true}});
        return Json{{"price", amount(price)},
                    {"qty", amount(quantity)},
                    {"commission", amount(fee)},
                    {"commissionAsset", fee_asset},
                    {"tradeId", id}};
    }

    Json list_answer(const OrderList& list) const {
        Json legs = Json::array();
        bool executing = false;
        bool rejected = false;
        for (const long long id : {list.stop_id, list.target_id}) {
            const Json& leg = orders_.at(id);
            executing = executing || working(leg);
            rejected = rejected || leg["status"] == "REJECTED";
            legs.push_back(Json{
                {"symbol", list.symbol}, {"orderId", id}, {"clientOrderId", leg["clientOrderId"]}});
        }
        return Json{{"orderListId", list.id},
                    {"contingencyType", "OCO"},
                    {"listStatusType", rejected    ? "RESPONSE"
                                       : executing ? "EXEC_STARTED"
                                                   : "ALL_DONE"},
                    {"listOrderStatus", rejected    ? "REJECT"
                                        : executing ? "EXECUTING"
                                                    : "ALL_DONE"},
                    {"listClientOrderId", list.client_id},
                    {"transactionTime", 1717236000000LL},
                    {"symbol", list.symbol},
                    {"orders", legs}};
    }

    // POST /api/v3/orderList/oco with its above (target) and below (stop) legs; the legs hold
    // the coins they sell, so the list is refused when fewer are free.
    Reply place_oco(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        OrderList list;
        list.symbol = request.param("symbol").value_or("");
        const double quantity = param(request, "quantity");
        // A sell list's target lies above the last price and its stop below it.
        const auto last = market_.find(list.symbol);
        if (last != market_.end() && !(param(request, "abovePrice") > last->second &&
                                       last->second > param(request, "belowStopPrice"))) {
            return Reply::error(400, -2010,
                                "The relationship of the prices for the orders is not correct.");
        }
        Balance& coins = balances_[coin_of(list.symbol)];
        if (coins.free < quantity - 1e-12)
            return insufficient_balance();
        coins.free -= quantity;
        coins.locked += quantity;
        list.id = next_list_id_++;
        list.client_id =
            request.param("listClientOrderId").value_or("list-" + std::to_string(list.id));
        const auto leg = [&](const std::string& type, double price, double stop_price) {
            const long long id = next_order_id_++;
            Json order = {{"symbol", list.symbol},
                          {"orderId", id},
                          {"orderListId", list.id},
                          {"clientOrderId", "leg-" + std::to_string(id)},
                          {"price", amount(price)},
                          {"origQty", amount(quantity)},
                          {"executedQty", amount(0)},
                          {"cummulativeQuoteQty", amount(0)},
                          {"status", "NEW"},
                          {"timeInForce", "GTC"},
                          {"type", type},
                          {"side", request.param("side").value_or("")},
                          {"stopPrice", amount(stop_price)},
                          {"time", now_millis()},
                          {"updateTime", now_millis()},
                          {"isWorking", type == "LIMIT_MAKER"}};
            orders_[id] = order;
            return id;
        };
        list.stop_id = leg(request.param("belowType").value_or(""), param(request, "belowPrice"),
                           param(request, "belowStopPrice"));
        list.target_id =
            leg(request.param("aboveType").value_or(""), param(request, "abovePrice"), 0);
        lists_[list.id] = list;
        Json answer = list_answer(list);
        answer["orderReports"] = Json::array({orders_[list.stop_id], orders_[list.target_id]});
        return Reply::json(answer);
    }

    // GET /api/v3/orderList by orderListId or origClientOrderId (its list client order id).
    Reply order_list(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        auto it = lists_.find(parse_int(request.param("orderListId").value_or("")).value_or(0));
        if (const std::optional<std::string> client_id = request.param("origClientOrderId")) {
            it = std::find_if(lists_.begin(), lists_.end(), [&](const auto& entry) {
                return entry.second.client_id == *client_id;
            });
        }
        if (it == lists_.end())
            return Reply::error(400, -2013, "Order list does not exist.");
        return Reply::json(list_answer(it->second));
    }

    // DELETE /api/v3/orderList: the legs still working are cancelled and give back their
    // coins; a list that has ended is unknown to the cancel.
    Reply cancel_list(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const auto it =
            lists_.find(parse_int(request.param("orderListId").value_or("")).value_or(0));
        if (it == lists_.end() || it->second.done ||
            it->second.symbol != request.param("symbol").value_or("")) {
            return Reply::error(400, -2011, "Unknown order sent.");
        }
        OrderList& list = it->second;
        cancel(list);
        Json answer = list_answer(list);
        answer["orderReports"] =
            Json::array({orders_.at(list.stop_id), orders_.at(list.target_id)});
        return Reply::json(answer);
    }

    // GET /api/v3/order by orderId or origClientOrderId; the exchange's record of an order
    // lists no fills.
    Reply query_order(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const std::optional<std::string> order_id = request.param("orderId");
        const std::optional<std::string> client_id = request.param("origClientOrderId");
        for (const auto& [id, order] : orders_) {
            if (order["symbol"] != request.param("symbol").value_or(""))
                continue;
            if ((order_id && std::to_string(id) == *order_id) ||
                (client_id && order["clientOrderId"] == *client_id)) {
                return Reply::json(order);
            }
        }
        return Reply::error(400, -2013, "Order does not exist.");
    }

    // POST /api/v3/order, type MARKET: filled whole at the market's price (or in part, see
    // expire_next_market_order); a sale needs the coins free. The answer is the FULL one, with
    // the fills.
    Reply market_order(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const std::string symbol = request.param("symbol").value_or("");
        const double quantity = param(request, "quantity");
        const bool buy = request.param("side") == "BUY";
        if (!buy && balances_[coin_of(symbol)].free < quantity - 1e-12)
            return insufficient_balance();
        const std::optional<double> expired = std::exchange(next_filled_, std::nullopt);
        const double executed = expired.value_or(quantity);
        balances_[coin_of(symbol)].free -= buy ? 0 : executed;
        const double price = market_[symbol];
        const long long id = next_order_id_++;
        Json order = {{"symbol", symbol},
                      {"orderId", id},
                      {"orderListId", -1},
                      {"clientOrderId",
                       request.param("newClientOrderId").value_or("x-" + std::to_string(id))},
                      {"transactTime", 1717236000000LL},
                      {"price", amount(0)},
                      {"origQty", amount(quantity)},
                      {"executedQty", amount(executed)},
                      {"cummulativeQuoteQty", amount(price * executed)},
                      {"status", expired ? "EXPIRED" : "FILLED"},
                      {"timeInForce", "GTC"},
                      {"type", "MARKET"},
                      {"side", buy ? "BUY" : "SELL"}};
        orders_[id] = order;
        Json answer = order;
        answer["fills"] =
            executed > 0 ? Json::array({trade(order, price, executed)}) : Json::array();
        return Reply::json(answer);
    }

    // GET /api/v3/account: every asset the account has held, free and locked.
    Reply account(const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        Json balances = Json::array();
        for (const auto& [asset, held] : balances_) {
            balances.push_back(Json{
                {"asset", asset}, {"free", amount(held.free)}, {"locked", amount(held.locked)}});
        }
        return Reply::json(
            Json{{"accountType", "SPOT"}, {"canTrade", true}, {"balances", balances}});
    }

    // GET /api/v3/myTrades of a symbol, of one order when orderId is given.
    Reply my_trades(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const std::optional<std::string> order_id = request.param("orderId");
        Json out = Json::array();
        for (const Json& fill : trades_) {
            if (fill["symbol"] == request.param("symbol").value_or("") &&
                (!order_id || fill["orderId"].dump() == *order_id))
                out.push_back(fill);
        }
        return Reply::json(out);
    }

    const std::function<std::chrono::system_clock::time_point()> clock_;
    mutable std::mutex mutex_;  // guards every member below
    std::map<long long, OrderList> lists_;
    std::map<long long, Json> orders_;  // the legs and the market orders by orderId
    std::map<std::string, Balance> balances_;
    std::map<std::string, double> market_;  // symbol to its last price
    std::vector<Json> trades_;
    std::vector<Interruption> refusals_;
    std::vector<Interruption> lost_answers_;
    double fee_rate_ = 0;
    std::optional<double> next_filled_;  // of the next market order, which then expires
    long long next_list_id_ = 1;
    long long next_order_id_ = 71;
    long long next_trade_id_ = 501;
};

}  // namespace fake
