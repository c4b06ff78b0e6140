#pragma once

// Small pieces that the strategy's opening, protection and closing share: the optional log,
// the forms in which values appear in its lines, and the reading of exchange answer fields.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/ascii_text.h"
#include "common/json.h"
#include "common/log_callback.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "gateway/exchange_errors.h"
#include "gateway/gateway_error.h"
#include "gateway/secure_binance_client.h"
#include "strategy/position_record.h"

namespace strategy_support {

inline void write_log(const LogCallback& log_callback, const std::string& text) {
    if (log_callback)
        log_callback(text);
}

// A price as the caller passed it: "None" when it passed none.
inline std::string as_passed(std::optional<double> value) {
    return value ? format_shortest(*value) : "None";
}

// A value from a record or an answer as the log shows it: numbers in their shortest form,
// texts and ids as they are, an absent value as "None".
inline std::string shown(const Json& value) {
    if (value.is_null())
        return "None";
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_float())
        return format_shortest(value.get<double>());
    return value.dump();
}

// An answer field as received; null when absent or when the answer is no object at all.
inline Json answer_field(const Json& object, const char* key) {
    if (!object.is_object())
        return Json();
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// An order or list id that names something: no null, empty text or 0 (what a record or an
// answer holds where no order stands).
inline bool usable_id(const Json& id) {
    return !id.is_null() && !(id.is_string() && id.get_ref<const std::string&>().empty()) &&
           !(id.is_number() && id.get<double>() == 0);
}

// An answer field as text: empty when absent or not a text (a missing orderType never matches).
inline std::string answer_text(const Json& object, const char* key) {
    const Json value = answer_field(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// An answer field as a number: absent, null or empty text (or no object at all) reads as 0;
// a number or a decimal text as its value; anything else as nothing.
inline std::optional<double> answer_number(const Json& object, const char* key) {
    if (!object.is_object())
        return 0.0;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return 0.0;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        return text.empty() ? std::optional<double>(0.0) : parse_double(text);
    }
    return std::nullopt;
}

// An answer field as a number, for values an operation cannot go on without.
inline double required_number(const Json& object, const char* key) {
    const std::optional<double> value = answer_number(object, key);
    if (!value) {
        const auto it = object.find(key);
        throw std::runtime_error(std::string("无法解析") + key + ": " + it->dump());
    }
    return *value;
}

// What a spot order executed: its quantity and quote amount, by the fills that its answer
// lists, else by the order's own totals (the order query and a list's order reports list no
// fills).
struct SpotExecuted {
    double quantity = 0;
    double value = 0;
    std::optional<double> price() const {
        if (quantity > 0 && value > 0)
            return value / quantity;
        return std::nullopt;
    }
    void add(const SpotExecuted& other) {
        quantity += other.quantity;
        value += other.value;
    }
};

inline SpotExecuted spot_executed(const Json& order) {
    SpotExecuted done;
    const Json fills = answer_field(order, "fills");
    if (fills.is_array() && !fills.empty()) {
        for (const Json& fill : fills) {
            const double qty = required_number(fill, "qty");
            done.quantity += qty;
            done.value += required_number(fill, "price") * qty;
        }
        return done;
    }
    done.quantity = answer_number(order, "executedQty").value_or(0.0);
    done.value = answer_number(order, "cummulativeQuoteQty").value_or(0.0);
    return done;
}

// The price of a spot position's trade: what orders of ours sold of it before (the record's
// closed_quantity and closed_value) and `last`, the order that sold the rest, at their
// quantity-weighted price. Nothing when `last` sold without a readable price, or nothing sold.
inline std::optional<double> spot_trade_price(const PositionRecord& record,
                                              const SpotExecuted& last) {
    if (last.quantity > 0 && !last.price())
        return std::nullopt;
    SpotExecuted all = last;
    all.add({record.number("closed_quantity").value_or(0.0),
             record.number("closed_value").value_or(0.0)});
    return all.price();
}

// Drops a spot record's OCO list whose legs' fills have been kept with it: a later read of the
// list must not count them again.
inline void forget_spot_list(PositionRecord& record) {
    for (const char* key : {"oco_order_list_id", "oco_stop_order_id", "oco_tp_order_id"})
        record.erase(key);
}

// A close or sale of ours kept with the record by its client order id, its fate not known when
// it was answered; empty when there is none.
inline std::string remembered_close(const std::optional<PositionRecord>& record) {
    return record ? record->text("close_client_order_id") : std::string();
}

// What a spot OCO list's listOrderStatus says: still working (its legs hold the coins and
// may sell them), ended (ALL_DONE: a leg filled, or the list was cancelled or expired;
// REJECT: the exchange refused it, and nothing of it rests), or a state the exchange does
// not name.
enum class SpotListState { working, ended, unknown };

inline SpotListState spot_list_state(const Json& list) {
    const std::string state = answer_text(list, "listOrderStatus");
    if (state == "EXECUTING")
        return SpotListState::working;
    if (state == "ALL_DONE" || state == "REJECT")
        return SpotListState::ended;
    return SpotListState::unknown;
}

// Why a spot position's coins can neither be sold nor put under an OCO: an open order of
// someone else's holds them.
inline std::string coins_locked_text(double free, double locked) {
    return "账户中的该币被其他挂单锁定（可用 " + format_shortest(free) + "，锁定 " +
           format_shortest(locked) + "）";
}

// An answer that says which positions or conditional orders exist. Only a list counts: an
// empty body (which the connection reads as an empty map) or any other value, as a proxy in
// front of the exchange may send, tells nothing about what is gone, and taking it for "none"
// would drop open positions' records or cancel and place their protection again. `what`
// starts the failure's text.
inline const Json& listed(const Json& answer, const std::string& what) {
    if (!answer.is_array()) {
        throw std::runtime_error(
            what + (answer.is_object() && answer.empty() ? std::string("空应答") : answer.dump()));
    }
    return answer;
}

// What a refused order's failure line shows: the exchange's own message when the failure kept
// it, else the failure's whole text.
inline std::string refusal_text(const std::exception& e) {
    std::optional<std::string> message;
    if (const auto* gateway_error = dynamic_cast<const GatewayError*>(&e))
        message = gateway_error->message;
    else if (const auto* api = dynamic_cast<const ExchangeApiError*>(&e))
        message = api->message;
    return message && !message->empty() ? *message : std::string(e.what());
}

// "code=" and the exchange's code, or the marker for a failure that carries none.
inline std::string code_text(std::optional<long long> code) {
    return code ? "code=" + std::to_string(*code) : "（无法解析错误码）";
}

// Whether an order call that failed may still have been executed. Only a refusal that carries
// the exchange's own code says that nothing was done; a dropped connection, a time-out, a body
// that does not read, an error page without the exchange's code (code 0), the exchange's own
// "execution status unknown" (-1006, -1007) or any server error (HTTP 5xx, which the exchange
// says may have been a success) leaves the order's fate open.
inline bool outcome_unknown(const std::exception& e) {
    std::optional<long long> code;
    std::optional<int> status;
    if (const auto* gateway_error = dynamic_cast<const GatewayError*>(&e)) {
        code = gateway_error->code;
        status = gateway_error->status;
    } else if (const auto* api = dynamic_cast<const ExchangeApiError*>(&e)) {
        code = api->code;
        status = api->status_code;
    }
    return !code || *code == 0 || *code == -1006 || *code == -1007 || (status && *status >= 500);
}

// Whether an order call's answer says anything: an empty body (read as an empty map) or a
// value that is no map at all tells nothing about the order.
inline bool answer_readable(const Json& answer) {
    return answer.is_object() && !answer.empty();
}

// An unreadable answer as the log shows it.
inline std::string unreadable_text(const Json& answer) {
    return answer.is_object() && answer.empty() ? std::string("空应答") : answer.dump();
}

// Sends an order through `send`, its answer into `answer`. Returns what came instead of a
// readable answer when the order may have been executed all the same; a plain refusal passes
// through.
template <class Send>
std::optional<std::string> send_order(Send&& send, Json& answer) {
    try {
        answer = send();
    } catch (const std::exception& e) {
        if (!outcome_unknown(e))
            throw;
        return std::string(e.what());
    }
    if (!answer_readable(answer))
        return unreadable_text(answer);
    return std::nullopt;
}

// Whether a position row may stand for an open position: only an amount that reads as exactly
// 0 says that the symbol is flat; a missing or unreadable one says nothing.
inline bool position_may_be_open(const Json& row) {
    if (!row.is_object() || !row.contains("positionAmt"))
        return true;
    const std::optional<double> amount = answer_number(row, "positionAmt");
    return !amount || *amount != 0;
}

// An order's status and executed quantity as the log shows them.
inline std::string fill_text(const Json& order) {
    return "status=" + shown(answer_field(order, "status")) +
           ", executedQty=" + shown(answer_field(order, "executedQty"));
}

// The exchange's final states of an order besides FILLED; what was executed by then stays.
inline bool order_ended(const std::string& status) {
    return status == "CANCELED" || status == "EXPIRED" || status == "REJECTED" ||
           status == "EXPIRED_IN_MATCH";
}

// The kind of conditional order this program places: one that closes the whole position.
inline bool closes_position(const Json& order) {
    const Json flag = answer_field(order, "closePosition");
    return (flag.is_boolean() && flag.get<bool>()) ||
           (flag.is_string() && ascii_lower(flag.get<std::string>()) == "true");
}

// The gateway, or the gateway's own "no connection" error for a strategy built without one,
// so that every operation reports it like any other failure instead of crashing.
inline SecureBinanceClient& gateway(const std::shared_ptr<SecureBinanceClient>& client) {
    if (!client)
        throw GatewayError("客户端未初始化");
    return *client;
}

// The symbol's open conditional orders; an answer that is no list fails like a failed read.
inline Json open_algo_orders_of(const std::shared_ptr<SecureBinanceClient>& client,
                                const std::string& symbol) {
    Json answer = gateway(client).futures_get_open_algo_orders(symbol);
    listed(answer, "条件单数据格式错误: ");
    return answer;
}

}  // namespace strategy_support
