#pragma once

// A futures account that keeps a little state behind the fake exchange: open positions, open
// conditional orders and a mark price per symbol. Market orders change the positions, the
// conditional-order calls create and cancel orders, and the queries answer from that state,
// so that a test can run the strategy through several steps as against the real exchange.

#include <algorithm>
#include <chrono>
#include <cmath>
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

class FuturesAccount {
  public:
    explicit FuturesAccount(FakeExchange& exchange) {
        exchange.on("POST", "/fapi/v1/marginType",
                    Reply::json(Json{{"code", 200}, {"msg", "success"}}));
        exchange.on("POST", "/fapi/v1/leverage", Reply::json(Json{{"leverage", 20}}));
        exchange.on("POST", "/fapi/v1/order", [this](const RecordedRequest& request) {
            return interrupted_or(request, [&] { return market_order(request); });
        });
        exchange.on("GET", "/fapi/v1/order", [this](const RecordedRequest& request) {
            return interrupted_or(request, [&] { return query_order(request); });
        });
        exchange.on("GET", "/fapi/v3/positionRisk", [this](const RecordedRequest& request) {
            return interrupted_or(request, [&] { return position_rows(request); });
        });
        exchange.on("GET", "/fapi/v1/openAlgoOrders", [this](const RecordedRequest& request) {
            return interrupted_or(request, [&] { return open_algo_orders(request); });
        });
        exchange.on("POST", "/fapi/v1/algoOrder", [this](const RecordedRequest& request) {
            return interrupted_or(request, [&] { return create_algo_order(request); });
        });
        exchange.on("DELETE", "/fapi/v1/algoOrder", [this](const RecordedRequest& request) {
            return interrupted_or(request, [&] { return cancel_algo_order(request); });
        });
        exchange.on("GET", "/fapi/v1/algoOrder", [this](const RecordedRequest& request) {
            return interrupted_or(request, [&] { return algo_order(request); });
        });
        exchange.on("GET", "/fapi/v1/userTrades", [this](const RecordedRequest& request) {
            return interrupted_or(request, [&] { return user_trades(request); });
        });
    }

    // The conditional order fires as the exchange fires it on the mark price: it leaves the
    // open orders with the id of the market order it placed. With a `fill_price` that order
    // closes the whole position there, which the account's trade list shows, and the
    // conditional order is FINISHED; without one it is TRIGGERED, its order not yet filled.
    void trigger_algo_order(const Json& algo_id, std::optional<double> fill_price) {
        std::lock_guard lock(mutex_);
        std::optional<Json> order = take_open_order(algo_id);
        if (!order)
            return;
        const long long placed = next_order_id_++;
        (*order)["algoStatus"] = fill_price ? "FINISHED" : "TRIGGERED";
        (*order)["actualOrderId"] = placed;
        finished_.push_back(*order);
        const std::string symbol = order->value("symbol", "");
        const double amount = positions_[symbol].amount;
        const std::string side = (*order)["side"].get<std::string>();
        placed_orders_[placed] =
            Json{{"orderId", placed},
                 {"symbol", symbol},
                 {"status", fill_price ? "FILLED" : "NEW"},
                 {"clientOrderId", "x-" + std::to_string(placed)},
                 {"avgPrice", format_positional(fill_price.value_or(0))},
                 {"origQty", format_positional(std::fabs(amount))},
                 {"executedQty", format_positional(fill_price ? std::fabs(amount) : 0)},
                 {"cumQuote", format_positional(fill_price.value_or(0) * std::fabs(amount))},
                 {"type", "MARKET"},
                 {"side", side},
                 {"reduceOnly", true},
                 {"updateTime", now_millis()}};
        if (fill_price)
            fill(symbol, placed, side, std::fabs(amount), *fill_price);
    }

    // The exchange ends the conditional order without firing it, as it does with the open
    // orders of a position it liquidates: EXPIRED, with no order placed.
    void expire_algo_order(const Json& algo_id) {
        std::lock_guard lock(mutex_);
        std::optional<Json> order = take_open_order(algo_id);
        if (!order)
            return;
        (*order)["algoStatus"] = "EXPIRED";
        finished_.push_back(*order);
    }

    // The whole position closed at market by someone else (by hand on the exchange's site);
    // the id of that order.
    long long close_position_elsewhere(const std::string& symbol, double fill_price) {
        std::lock_guard lock(mutex_);
        const double amount = positions_[symbol].amount;
        const long long order_id = next_order_id_++;
        fill(symbol, order_id, amount > 0 ? "SELL" : "BUY", std::fabs(amount), fill_price);
        return order_id;
    }

    // The time the account stamps on its fills and orders and counts its trade list's week
    // back from (default: the real clock).
    void set_fill_time(long long millis) {
        set_clock([millis] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
        });
    }
    void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
        std::lock_guard lock(mutex_);
        clock_ = std::move(clock);
    }

    // The next market order fills only `filled` of its quantity at the mark price and ends
    // EXPIRED, as a market order does in a fast market or under the price protection.
    void expire_next_market_order(double filled = 0) {
        std::lock_guard lock(mutex_);
        next_outcome_ = Outcome{true, filled};
    }
    // The next market order is answered NEW and rests unfilled until fill_resting_orders.
    void rest_next_market_order() {
        std::lock_guard lock(mutex_);
        next_outcome_ = Outcome{false, 0};
    }
    // Every resting market order fills what is left of it at the mark price.
    void fill_resting_orders() {
        std::lock_guard lock(mutex_);
        for (auto& [client_id, order] : market_orders_) {
            if (order["status"] != "NEW")
                continue;
            const std::string symbol = order["symbol"].get<std::string>();
            const double quantity = parse_double(order["origQty"].get<std::string>()).value_or(0);
            const double price = mark_of(symbol);
            fill(symbol, order["orderId"].get<long long>(), order["side"].get<std::string>(),
                 quantity, price);
            order["status"] = "FILLED";
            order["executedQty"] = format_positional(quantity);
            order["avgPrice"] = format_positional(price);
            order["cumQuote"] = format_positional(price * quantity);
            order["updateTime"] = now_millis();
        }
    }

    void set_mark_price(const std::string& symbol, double price) {
        std::lock_guard lock(mutex_);
        mark_[symbol] = price;
    }

    // A position that the account holds (one-way mode), e.g. one opened by hand.
    void set_position(const std::string& symbol, double amount, double entry_price) {
        std::lock_guard lock(mutex_);
        positions_[symbol] = Position{amount, entry_price};
    }
    void remove_position(const std::string& symbol) {
        std::lock_guard lock(mutex_);
        positions_.erase(symbol);
    }
    std::optional<double> position_amount(const std::string& symbol) const {
        std::lock_guard lock(mutex_);
        const auto it = positions_.find(symbol);
        if (it == positions_.end())
            return std::nullopt;
        return it->second.amount;
    }

    // An order as the exchange lists it; the account gives it the next id when it has none,
    // and never hands out an id that a given order already took.
    Json add_algo_order(Json order) {
        std::lock_guard lock(mutex_);
        if (!order.contains("algoId"))
            order["algoId"] = next_id_++;
        else if (order["algoId"].is_number_integer())
            next_id_ = std::max(next_id_, order["algoId"].get<long long>() + 1);
        orders_.push_back(order);
        return order["algoId"];
    }
    // Cancelled elsewhere (by hand on the exchange's site): gone from the open orders, and
    // CANCELED when asked for by its id.
    void remove_algo_order(const Json& algo_id) {
        std::lock_guard lock(mutex_);
        if (std::optional<Json> order = take_open_order(algo_id)) {
            (*order)["algoStatus"] = "CANCELED";
            finished_.push_back(*order);
        }
    }
    std::vector<Json> algo_orders() const {
        std::lock_guard lock(mutex_);
        return orders_;
    }
    // Orders by kind and trigger, in listing order: "STOP_MARKET SELL @ 100.0 #3".
    std::vector<std::string> algo_order_summary() const {
        std::vector<std::string> out;
        for (const Json& order : algo_orders()) {
            out.push_back(order.value("orderType", "") + " " + order.value("side", "") + " @ " +
                          order.value("triggerPrice", "") + " #" + order["algoId"].dump());
        }
        return out;
    }

    // The next creation is refused with this exchange error; later ones succeed again.
    void refuse_next_creation(int status, long long code, const std::string& message) {
        std::lock_guard lock(mutex_);
        refusal_ = Reply::error(status, code, message);
    }
    // Every account-wide (symbol-less) order query is refused while set.
    void refuse_account_wide_queries(std::optional<Reply> refusal) {
        std::lock_guard lock(mutex_);
        account_query_refusal_ = std::move(refusal);
    }

    // The next `times` calls of a route that `applies` accepts (every call when it is empty)
    // get `reply` instead of the account's own answer, and change nothing: an empty body from
    // a proxy in front of the exchange, a refusal, a dropped connection.
    void interrupt(const std::string& method, const std::string& path, Reply reply, int times = 1,
                   std::function<bool(const RecordedRequest&)> applies = {}) {
        std::lock_guard lock(mutex_);
        interruptions_.push_back(
            Interruption{method, path, std::move(reply), times, std::move(applies)});
    }

    // Every interruption and lost answer still waiting for its call is dropped.
    void clear_faults() {
        std::lock_guard lock(mutex_);
        interruptions_.clear();
        lost_answers_.clear();
    }

    // The next `times` calls of a route are carried out as usual, but their answer is
    // replaced by `reply`: an order executed whose answer was lost on the way back.
    void lose_answer(const std::string& method, const std::string& path, Reply reply,
                     int times = 1) {
        std::lock_guard lock(mutex_);
        lost_answers_.push_back(Interruption{method, path, std::move(reply), times, {}});
    }

    // The account's fills, oldest first, as the trade list answers them.
    std::vector<Json> trades() const {
        std::lock_guard lock(mutex_);
        return trades_;
    }

    // The market orders received, in the order they came.
    std::vector<Json> market_orders() const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [id, order] : market_orders_)
            out.push_back(order);
        std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
            return a["orderId"].get<long long>() < b["orderId"].get<long long>();
        });
        return out;
    }

    // The next `reads` listings of conditional orders (account-wide or of its symbol) leave
    // this order out, as a listing that lags behind the exchange's own state does.
    void hide_algo_order(const Json& algo_id, int reads = 1) {
        std::lock_guard lock(mutex_);
        hidden_[algo_id.dump()] = reads;
    }

    // While set, a closePosition order is refused with -4130 when an active closePosition
    // order of the same symbol, side, position side and type stands, as the exchange does.
    void refuse_duplicate_close_position_orders(bool refuse = true) {
        std::lock_guard lock(mutex_);
        refuse_duplicates_ = refuse;
    }

  private:
    struct Position {
        double amount = 0;
        double entry_price = 0;
    };

    // How the next market order ends, when not FILLED: EXPIRED with `filled` executed, or
    // resting NEW.
    struct Outcome {
        bool expire = false;
        double filled = 0;
    };

    struct Interruption {
        std::string method;
        std::string path;
        Reply reply;
        int times = 1;
        std::function<bool(const RecordedRequest&)> applies;
    };

    // The first of `list` that applies to the request, used up once; nothing when none does.
    static std::optional<Reply> take(std::vector<Interruption>& list,
                                     const RecordedRequest& request) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->method != request.method || it->path != request.path ||
                (it->applies && !it->applies(request))) {
                continue;
            }
            Reply reply = it->reply;
            if (--it->times <= 0)
                list.erase(it);
            return reply;
        }
        return std::nullopt;
    }

    template <class Answer>
    Reply interrupted_or(const RecordedRequest& request, Answer&& answer) {
        std::optional<Reply> lost;
        {
            std::lock_guard lock(mutex_);
            if (std::optional<Reply> reply = take(interruptions_, request))
                return *reply;
            lost = take(lost_answers_, request);
        }
        Reply reply = answer();
        return lost ? *lost : reply;
    }

    std::optional<Json> take_open_order(const Json& algo_id) {
        const auto it = std::find_if(orders_.begin(), orders_.end(),
                                     [&](const Json& order) { return order["algoId"] == algo_id; });
        if (it == orders_.end())
            return std::nullopt;
        Json order = *it;
        orders_.erase(it);
        return order;
    }

    double mark_of(const std::string& symbol) const {
        const auto it = mark_.find(symbol);
        return it == mark_.end() ? 0.0 : it->second;
    }

    Reply market_order(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const std::string symbol = request.param("symbol").value_or("");
        const double quantity = parse_double(request.param("quantity").value_or("")).value_or(0);
        const bool buy = request.param("side").value_or("") == "BUY";
        const double price = mark_of(symbol);
        // The exchange makes up a client order id when the order carries none.
        const long long order_id = next_order_id_++;
        const std::string client_id =
            request.param("newClientOrderId").value_or("x-" + std::to_string(order_id));
        const std::optional<Outcome> outcome = std::exchange(next_outcome_, std::nullopt);
        const double executed = !outcome ? quantity : outcome->expire ? outcome->filled : 0.0;
        const char* status = !outcome ? "FILLED" : outcome->expire ? "EXPIRED" : "NEW";
        Json order = {{"orderId", order_id},
                      {"symbol", symbol},
                      {"status", status},
                      {"clientOrderId", client_id},
                      {"avgPrice", format_positional(executed > 0 ? price : 0.0)},
                      {"origQty", format_positional(quantity)},
                      {"executedQty", format_positional(executed)},
                      {"cumQuote", format_positional(price * executed)},
                      {"type", "MARKET"},
                      {"side", buy ? "BUY" : "SELL"},
                      {"reduceOnly", request.param("reduceOnly").value_or("") == "True"},
                      {"updateTime", now_millis()}};
        if (executed > 0)
            fill(symbol, order_id, buy ? "BUY" : "SELL", executed, price);
        market_orders_[client_id] = order;
        // Without RESULT the exchange answers ACK, before the order is matched: as received.
        if (request.param("newOrderRespType") != "RESULT") {
            order["status"] = "NEW";
            order["avgPrice"] = "0.00";
            order["executedQty"] = "0";
            order["cumQuote"] = "0";
        }
        return Reply::json(order);
    }

    // GET /fapi/v1/order by origClientOrderId or orderId, as the exchange answers it.
    Reply query_order(const RecordedRequest& request) const {
        std::lock_guard lock(mutex_);
        const std::optional<std::string> client_id = request.param("origClientOrderId");
        const std::optional<std::string> order_id = request.param("orderId");
        for (const auto& [id, order] : market_orders_) {
            if (order.value("symbol", "") != request.param("symbol").value_or(""))
                continue;
            if ((client_id && id == *client_id) ||
                (order_id && order["orderId"].dump() == *order_id)) {
                return Reply::json(order);
            }
        }
        for (const auto& [id, order] : placed_orders_) {
            if (order["symbol"] == request.param("symbol").value_or("") &&
                ((order_id && std::to_string(id) == *order_id) ||
                 (client_id && order["clientOrderId"] == *client_id))) {
                return Reply::json(order);
            }
        }
        return Reply::error(400, -2013, "Order does not exist.");
    }

    // Rows as the v3 endpoint writes them: numbers as texts, no marginType; only the asked
    // symbol's when the request names one.
    Reply position_rows(const RecordedRequest& request) const {
        std::lock_guard lock(mutex_);
        const std::optional<std::string> asked = request.param("symbol");
        Json rows = Json::array();
        for (const auto& [symbol, position] : positions_) {
            if (position.amount == 0 || (asked && symbol != *asked))
                continue;
            rows.push_back(Json{{"symbol", symbol},
                                {"positionSide", "BOTH"},
                                {"positionAmt", format_positional(position.amount)},
                                {"entryPrice", format_positional(position.entry_price)},
                                {"breakEvenPrice", format_positional(position.entry_price)},
                                {"markPrice", format_positional(mark_of(symbol))}});
        }
        return Reply::json(rows);
    }

    Reply open_algo_orders(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const std::optional<std::string> symbol = request.param("symbol");
        if (!symbol && account_query_refusal_)
            return *account_query_refusal_;
        Json listed = Json::array();
        for (const Json& order : orders_) {
            if (symbol && order.value("symbol", "") != *symbol)
                continue;
            const auto hidden = hidden_.find(order["algoId"].dump());
            if (hidden != hidden_.end() && hidden->second > 0) {
                --hidden->second;
                continue;
            }
            listed.push_back(order);
        }
        return Reply::json(listed);
    }

    Reply create_algo_order(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        if (refusal_) {
            const Reply refusal = *refusal_;
            refusal_.reset();
            return refusal;
        }
        if (refuse_duplicates_ && request.param("closePosition").value_or("") == "true") {
            const std::string position_side = request.param("positionSide").value_or("BOTH");
            for (const Json& order : orders_) {
                if (order.value("algoStatus", "") == "NEW" &&
                    order.value("closePosition", false) == true &&
                    order.value("symbol", "") == request.param("symbol").value_or("") &&
                    order.value("side", "") == request.param("side").value_or("") &&
                    order.value("positionSide", "BOTH") == position_side &&
                    order.value("orderType", "") == request.param("type").value_or("")) {
                    return Reply::error(400, -4130,
                                        "An open stop or take profit order with GTE and "
                                        "closePosition in the direction is existing.");
                }
            }
        }
        Json order = {{"algoId", next_id_++},
                      {"algoType", request.param("algoType").value_or("")},
                      {"orderType", request.param("type").value_or("")},
                      {"symbol", request.param("symbol").value_or("")},
                      {"side", request.param("side").value_or("")},
                      {"positionSide", request.param("positionSide").value_or("BOTH")},
                      {"triggerPrice", request.param("triggerPrice").value_or("")},
                      {"closePosition", request.param("closePosition").value_or("") == "true"},
                      {"workingType", request.param("workingType").value_or("")},
                      {"algoStatus", "NEW"}};
        orders_.push_back(order);
        return Reply::json(order);
    }

    Reply cancel_algo_order(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const std::string id = request.param("algoId").value_or("");
        for (auto it = orders_.begin(); it != orders_.end(); ++it) {
            if ((*it)["algoId"].dump() == id) {
                Json answer = {{"algoId", (*it)["algoId"]}, {"code", "200"}, {"msg", "success"}};
                Json cancelled = *it;
                cancelled["algoStatus"] = "CANCELED";
                finished_.push_back(cancelled);
                orders_.erase(it);
                return Reply::json(answer);
            }
        }
        return Reply::error(400, -2011, "Unknown order sent.");
    }

    // One order by id, open or ended.
    Reply algo_order(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const std::string id = request.param("algoId").value_or("");
        for (const std::vector<Json>* list : {&orders_, &finished_}) {
            for (const Json& order : *list) {
                if (order["algoId"].dump() == id)
                    return Reply::json(order);
            }
        }
        return Reply::error(400, -2013, "Order does not exist.");
    }

    // The account's fills as the exchange lists them, oldest first, numbers as texts: of one
    // symbol; of one of its orders (orderId); within startTime and endTime, which may be at
    // most seven days apart (from startTime, the seven days after it; up to endTime, the seven
    // before; without either, the last seven, except for one order's fills); from the trade id
    // fromId on; at most `limit` (500 unless given, 1000 at most).
    Reply user_trades(const RecordedRequest& request) const {
        std::lock_guard lock(mutex_);
        const std::string symbol = request.param("symbol").value_or("");
        if (symbol.empty())
            return Reply::error(400, -1102, "Mandatory parameter 'symbol' was not sent.");
        const auto number = [&](const char* name) -> std::optional<long long> {
            const std::optional<std::string> text = request.param(name);
            return text ? std::optional<long long>(std::stoll(*text)) : std::nullopt;
        };
        const std::optional<long long> order_id = number("orderId");
        std::optional<long long> start = number("startTime");
        std::optional<long long> end = number("endTime");
        const std::optional<long long> from_id = number("fromId");
        const long long limit = number("limit").value_or(500);
        const long long week = 7LL * 24 * 3600 * 1000;
        if (limit < 1 || limit > 1000)
            return Reply::error(400, -1130, "Data sent for parameter 'limit' is not valid.");
        if (start && end && *end - *start > week)
            return Reply::error(400, -1127, "More than 7 days between startTime and endTime.");
        if (start && !end)
            end = *start + week;
        if (end && !start)
            start = *end - week;
        if (!start && !end && !order_id) {
            end = now_millis();
            start = *end - week;
        }
        Json listed = Json::array();
        for (const Json& trade : trades_) {
            const long long at = trade["time"].get<long long>();
            if (trade["symbol"] != symbol || (order_id && trade["orderId"] != *order_id) ||
                (start && at < *start) || (end && at > *end) ||
                (from_id && trade["id"].get<long long>() < *from_id)) {
                continue;
            }
            if (static_cast<long long>(listed.size()) == limit)
                break;
            listed.push_back(trade);
        }
        return Reply::json(listed);
    }

    long long now_millis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   (clock_ ? clock_() : std::chrono::system_clock::now()).time_since_epoch())
            .count();
    }

    // A fill of `order_id`: moves the position and adds the fill to the trade list, with the
    // profit it realised on the part that reduced the position.
    void fill(const std::string& symbol, long long order_id, const std::string& side,
              double quantity, double price) {
        Position& position = positions_[symbol];
        const double signed_qty = side == "BUY" ? quantity : -quantity;
        double realized = 0;
        if (position.amount * signed_qty < 0) {
            const double reduced = std::min(std::fabs(position.amount), quantity);
            realized = (price - position.entry_price) * reduced * (position.amount > 0 ? 1 : -1);
        }
        // A fill that reduces the position leaves its entry price; one that adds to it
        // averages in; one that opens or turns it starts it at its own price.
        const double before = position.amount;
        position.amount += signed_qty;
        if (before == 0 || before * position.amount < 0)
            position.entry_price = price;
        else if (before * signed_qty > 0)
            position.entry_price = (position.entry_price * std::fabs(before) + price * quantity) /
                                   std::fabs(position.amount);
        const long long at = now_millis();
        trades_.push_back(Json{{"symbol", symbol},
                               {"id", next_trade_id_++},
                               {"orderId", order_id},
                               {"side", side},
                               {"price", format_positional(price)},
                               {"qty", format_positional(quantity)},
                               {"realizedPnl", format_positional(realized)},
                               {"marginAsset", "USDT"},
                               {"commission", "0"},
                               {"commissionAsset", "USDT"},
                               {"time", at},
                               {"positionSide", "BOTH"},
                               {"buyer", side == "BUY"},
                               {"maker", false}});
    }

    mutable std::mutex mutex_;  // guards every member below
    std::map<std::string, Position> positions_;
    std::map<std::string, double> mark_;
    std::vector<Json> orders_;
    long long next_id_ = 1;  // algoIds
    long long next_order_id_ = 9001;
    std::optional<Reply> refusal_;
    std::optional<Reply> account_query_refusal_;
    std::vector<Interruption> interruptions_;
    std::map<std::string, int> hidden_;  // algoId text to the listings still to skip it
    std::vector<Json> finished_;         // conditional orders that fired or were cancelled
    std::vector<Json> trades_;           // the account's fills, oldest first
    long long next_trade_id_ = 501;
    std::function<std::chrono::system_clock::time_point()> clock_;  // empty: the real one
    std::optional<Outcome> next_outcome_;
    std::vector<Interruption> lost_answers_;
    std::map<std::string, Json> market_orders_;  // client order id to the order
    std::map<long long, Json> placed_orders_;    // orderId to an order a conditional one placed
    bool refuse_duplicates_ = false;
};

}  // namespace fake
