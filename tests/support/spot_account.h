#pragma once

// A spot account that keeps the OCO sell lists behind the fake exchange: the list calls place,
// query and cancel them, the order query answers each leg, and a test moves the market to fill
// one leg, as the exchange does while the program is not looking.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "support/fake_exchange.h"

namespace fake {

class SpotAccount {
  public:
    explicit SpotAccount(FakeExchange& exchange) {
        exchange.on("POST", "/api/v3/orderList/oco",
                    [this](const RecordedRequest& request) { return place_oco(request); });
        exchange.on("GET", "/api/v3/orderList",
                    [this](const RecordedRequest& request) { return order_list(request); });
        exchange.on("DELETE", "/api/v3/orderList",
                    [this](const RecordedRequest& request) { return cancel_list(request); });
        exchange.on("GET", "/api/v3/order",
                    [this](const RecordedRequest& request) { return query_order(request); });
    }

    // The market of `symbol` trades at `price`. A target leg (LIMIT_MAKER) rests in the book
    // and fills at its own price once the market reaches it. A stop leg (STOP_LOSS_LIMIT)
    // triggers once the market falls to its stop: the target expires at once and the stop's
    // limit sell fills at `price` when that is not below its limit, or rests at its limit
    // (the list still executing) until the market comes back to it. A filled leg ends its list.
    void trade_at(const std::string& symbol, double price) {
        std::lock_guard lock(mutex_);
        for (auto& [id, list] : lists_) {
            if (list.symbol != symbol || list.done)
                continue;
            Json& stop = orders_.at(list.stop_id);
            Json& target = orders_.at(list.target_id);
            const double stop_price = number(stop, "stopPrice");
            const double limit = number(stop, "price");
            if (!list.triggered && price <= stop_price) {
                list.triggered = true;
                stop["isWorking"] = true;
                end_leg(target, "EXPIRED");
                if (price >= limit)
                    fill_leg(list, stop, price);
            } else if (list.triggered && price >= limit) {
                fill_leg(list, stop, limit);
            } else if (!list.triggered && price >= number(target, "price")) {
                fill_leg(list, target, number(target, "price"));
                end_leg(stop, "EXPIRED");
            }
        }
    }

    // The lists placed, as the list query answers them, oldest first.
    std::vector<Json> order_lists() const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [id, list] : lists_)
            out.push_back(list_answer(list));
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

    static double number(const Json& order, const char* key) {
        return parse_double(order.value(key, "")).value_or(0);
    }
    static std::string amount(double value) { return format_fixed(value, 8); }

    static void end_leg(Json& leg, const char* status) {
        if (leg["status"] == "NEW")
            leg["status"] = status;
    }
    static void fill_leg(OrderList& list, Json& leg, double price) {
        const double quantity = number(leg, "origQty");
        leg["status"] = "FILLED";
        leg["executedQty"] = amount(quantity);
        leg["cummulativeQuoteQty"] = amount(price * quantity);
        list.done = true;
    }

    Json list_answer(const OrderList& list) const {
        Json legs = Json::array();
        bool working = false;
        for (const long long id : {list.stop_id, list.target_id}) {
            const Json& leg = orders_.at(id);
            working = working || leg["status"] == "NEW";
            legs.push_back(Json{
                {"symbol", list.symbol}, {"orderId", id}, {"clientOrderId", leg["clientOrderId"]}});
        }
        return Json{{"orderListId", list.id},
                    {"contingencyType", "OCO"},
                    {"listStatusType", working ? "EXEC_STARTED" : "ALL_DONE"},
                    {"listOrderStatus", working ? "EXECUTING" : "ALL_DONE"},
                    {"listClientOrderId", list.client_id},
                    {"transactionTime", 1717236000000LL},
                    {"symbol", list.symbol},
                    {"orders", legs}};
    }

    // POST /api/v3/orderList/oco with its above (target) and below (stop) legs.
    Reply place_oco(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        OrderList list;
        list.id = next_list_id_++;
        list.symbol = request.param("symbol").value_or("");
        list.client_id =
            request.param("listClientOrderId").value_or("list-" + std::to_string(list.id));
        const double quantity = parse_double(request.param("quantity").value_or("")).value_or(0);
        const auto leg = [&](const std::string& type, const std::string& price,
                             const std::string& stop_price) {
            const long long id = next_order_id_++;
            Json order = {{"symbol", list.symbol},
                          {"orderId", id},
                          {"orderListId", list.id},
                          {"clientOrderId", "leg-" + std::to_string(id)},
                          {"price", amount(parse_double(price).value_or(0))},
                          {"origQty", amount(quantity)},
                          {"executedQty", amount(0)},
                          {"cummulativeQuoteQty", amount(0)},
                          {"status", "NEW"},
                          {"timeInForce", "GTC"},
                          {"type", type},
                          {"side", request.param("side").value_or("")},
                          {"stopPrice", amount(parse_double(stop_price).value_or(0))},
                          {"isWorking", type == "LIMIT_MAKER"}};
            orders_[id] = order;
            return id;
        };
        list.stop_id =
            leg(request.param("belowType").value_or(""), request.param("belowPrice").value_or(""),
                request.param("belowStopPrice").value_or(""));
        list.target_id = leg(request.param("aboveType").value_or(""),
                             request.param("abovePrice").value_or(""), "0");
        lists_[list.id] = list;
        Json answer = list_answer(list);
        answer["orderReports"] = Json::array({orders_[list.stop_id], orders_[list.target_id]});
        return Reply::json(answer);
    }

    // GET /api/v3/orderList by orderListId.
    Reply order_list(const RecordedRequest& request) const {
        std::lock_guard lock(mutex_);
        const auto it =
            lists_.find(parse_int(request.param("orderListId").value_or("")).value_or(0));
        if (it == lists_.end())
            return Reply::error(400, -2013, "Order list does not exist.");
        return Reply::json(list_answer(it->second));
    }

    // DELETE /api/v3/orderList: the legs still working are cancelled; a list that has ended
    // is unknown to the cancel.
    Reply cancel_list(const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const auto it =
            lists_.find(parse_int(request.param("orderListId").value_or("")).value_or(0));
        if (it == lists_.end() || it->second.done ||
            it->second.symbol != request.param("symbol").value_or("")) {
            return Reply::error(400, -2011, "Unknown order sent.");
        }
        OrderList& list = it->second;
        list.done = true;
        Json reports = Json::array();
        for (const long long id : {list.stop_id, list.target_id}) {
            end_leg(orders_.at(id), "CANCELED");
            reports.push_back(orders_.at(id));
        }
        Json answer = list_answer(list);
        answer["orderReports"] = reports;
        return Reply::json(answer);
    }

    // GET /api/v3/order by orderId or origClientOrderId.
    Reply query_order(const RecordedRequest& request) const {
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

    mutable std::mutex mutex_;  // guards every member below
    std::map<long long, OrderList> lists_;
    std::map<long long, Json> orders_;  // the legs by orderId
    long long next_list_id_ = 1;
    long long next_order_id_ = 71;
};

}  // namespace fake
