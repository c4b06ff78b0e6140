/*
 * Finds out what became of an order whose answer was lost, and tells which symbols still have such
 * an opening pending. The order is asked for by the client id chosen before sending, and the
 * answer is sorted into filled, not placed or still undecided. A first "does not exist" is not
 * trusted, so the query goes through a repeating helper. Openings left undecided sit in a map
 * shared with the opening code, and each access here holds its mutex.
 */
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "strategy/breakout_strategy.h"
#include "strategy/strategy_support.h"

using strategy_support::answer_field;
using strategy_support::answer_number;
using strategy_support::answer_readable;
using strategy_support::answer_text;
using strategy_support::fill_text;
using strategy_support::gateway;
using strategy_support::listed;
using strategy_support::order_ended;
using strategy_support::shown;
using strategy_support::unreadable_text;
using strategy_support::write_log;

// Executed quantity is tested before status, so a partial fill counts as filled: 0.4 executed of
// 1.0 is a position to record, even if the rest was cancelled. An order still working with 0
// executed gets no verdict, only the detail text.
OrderFate BreakoutStrategy::_query_order_fate(const std::string& symbol,
                                              const std::string& client_order_id) const {
    OrderFate fate;
    try {
        const Json order =
            market_type == "future"
                ? gateway(client).futures_get_order_by_client_id(symbol, client_order_id)
                : gateway(client).spot_get_order_by_client_id(symbol, client_order_id);
        if (!answer_readable(order)) {
            fate.detail = unreadable_text(order);
            return fate;
        }
        // Kept before the verdict, because a filled order is later recorded from this answer.
        fate.order = order;
        const std::string status = answer_text(order, "status");
        const std::optional<double> executed = answer_number(order, "executedQty");
        if (executed && *executed > 0) {
            fate.kind = OrderFate::Kind::filled;
            return fate;
        }
        fate.detail = fill_text(order);
        // With nothing executed, an order that has ended left no position.
        if (executed && order_ended(status))
            fate.kind = OrderFate::Kind::not_placed;
        return fate;
    } catch (const std::exception& e) {
        fate.detail = e.what();
        // -2013: the exchange has no order under this id, so it was never placed.
        if (_extract_error_code(e) == -2013) {
            fate.kind = OrderFate::Kind::not_placed;
            // Sets this case apart from an order that ended unfilled, which is also not_placed but
            // needs no second query.
            fate.missing = true;
        }
        return fate;
    }
}

OrderFate BreakoutStrategy::_ask_after_lost_answer(const std::string& symbol,
                                                   const std::string& client_order_id,
                                                   const std::string& what, const std::string& lost,
                                                   const LogCallback& log_callback) const {
    write_log(log_callback, "⚠️ " + symbol + " " + what + "市价单应答丢失或无法解析（" + lost +
                                "），按客户端订单号 " + client_order_id + " 查询");
    return _query_doubtful_order_fate(symbol, client_order_id);
}

OrderFate BreakoutStrategy::_query_doubtful_order_fate(const std::string& symbol,
                                                       const std::string& client_order_id) const {
    // "Does not exist" counts only once it has been said again.
    OrderFate fate;
    // Each round overwrites the fate, so the last answer is the one returned. Failures other than
    // -2013 end the asking at once.
    _ask_until_shown([&] {
        fate = _query_order_fate(symbol, client_order_id);
        return !fate.missing;
    });
    return fate;
}

std::size_t BreakoutStrategy::openings_in_doubt_count() const {
    std::lock_guard lock(in_doubt_mutex_);
    return openings_in_doubt_.size();
}

// Returns a copy of the keys, so callers can walk it without holding the mutex.
std::set<std::string> BreakoutStrategy::symbols_in_doubt() const {
    std::lock_guard lock(in_doubt_mutex_);
    std::set<std::string> symbols;
    for (const auto& [symbol, opening] : openings_in_doubt_)
        symbols.insert(symbol);
    return symbols;
}

bool BreakoutStrategy::in_doubt(const std::string& symbol) const {
    std::lock_guard lock(in_doubt_mutex_);
    return openings_in_doubt_.contains(symbol);
}

// True needs a readable list in which no row of the symbol shows an amount; no row at all also
// counts as gone. With rows of 0 and -0.5 the result is false.
bool BreakoutStrategy::_position_gone(const std::string& symbol) const {
    try {
        const Json rows = listed(gateway(client).futures_get_position_risk(symbol), "");
        for (const Json& row : rows) {
            if (answer_text(row, "symbol") != symbol)
                continue;
            // Only an amount that reads as exactly 0 says that the position is flat.
            const std::optional<double> amount = answer_number(row, "positionAmt");
            if (!row.contains("positionAmt") || !amount || *amount != 0)
                return false;
        }
        return true;
    } catch (const std::exception&) {
        // A failed read proves nothing, so the position is taken as still there.
        return false;
    }
}
