#include <cmath>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "strategy/closing_guard.h"
#include "strategy/strategy_support.h"

using strategy_support::answer_field;
using strategy_support::answer_number;
using strategy_support::answer_readable;
using strategy_support::answer_text;
using strategy_support::as_passed;
using strategy_support::coins_locked_text;
using strategy_support::fill_text;
using strategy_support::forget_spot_list;
using strategy_support::gateway;
using strategy_support::listed;
using strategy_support::order_ended;
using strategy_support::remembered_close;
using strategy_support::required_number;
using strategy_support::send_order;
using strategy_support::shown;
using strategy_support::spot_executed;
using strategy_support::spot_list_state;
using strategy_support::spot_trade_price;
using strategy_support::SpotExecuted;
using strategy_support::SpotListState;
using strategy_support::usable_id;
using strategy_support::write_log;

namespace {

// What a closing order's answer, or the exchange's record of it, says was filled.
struct CloseFill {
    bool final = false;   // the order has ended: nothing more of it will fill
    bool filled = false;  // all of it
    double executed = 0;
    std::optional<double> average;  // the fills' average price, when above 0
    std::string detail;             // status and executedQty as the log shows them
};

CloseFill close_fill_of(const Json& order) {
    CloseFill fill;
    const std::string status = answer_text(order, "status");
    fill.filled = status == "FILLED";
    fill.final = fill.filled || order_ended(status);
    fill.executed = answer_number(order, "executedQty").value_or(0.0);
    const std::optional<double> average = answer_number(order, "avgPrice");
    if (average && *average > 0)
        fill.average = average;
    fill.detail = fill_text(order);
    return fill;
}

// Whether the close took the whole position; the quantities are the exchange's own decimals.
bool whole_close(const CloseFill& fill, double quantity) {
    return fill.filled || (fill.executed > 0 && fill.executed >= quantity * (1 - 1e-9));
}

// Keeps what a close of ours filled of a position that it did not end, for the trade that
// the position's end makes: the parts' quantity and quote amount.
void add_closed_part(PositionRecord& record, double quantity, double value) {
    if (!(quantity > 0))
        return;
    record.set("closed_quantity", record.number("closed_quantity").value_or(0.0) + quantity);
    record.set("closed_value", record.number("closed_value").value_or(0.0) + value);
}

// What a spot position holds in the account. The buy's fee may have been taken in the coin,
// so the record's gross quantity can exceed the balance; the OCO was sized to what is held.
double spot_held_quantity(const PositionRecord& position) {
    return position.has("oco_quantity") ? position.number("oco_quantity").value_or(0.0)
                                        : position.number("quantity").value_or(0.0);
}

}  // namespace

void BreakoutStrategy::_note_protection_hit(ProtectionHit hit) {
    // The lock covers the registration too, so that two refusals of one symbol never both get
    // in; it is taken before the changes' own lock, never after it.
    std::lock_guard lock(hits_mutex_);
    // A position already past its stop or target is closed once per pass: a refusal noted
    // again (each pass's repair, a trailing step) while the first one's close is pending or
    // held for the next pass would only send a second close and register a second change.
    if (!hit.closed && !refused_hits_[hit.symbol].expired())
        return;
    // Registered from here on, also once the program's end holds the changes: the position is
    // past its stop or target, or already closed, and only its close and trade are left.
    if (!hit.change) {
        const bool stop = hit.status == "STOP_LOSS";
        UnfinishedChange what{hit.symbol, "", ""};
        if (hit.closed) {
            what.change = stop                          ? "止损平仓记录"
                          : hit.status == "TAKE_PROFIT" ? "止盈平仓记录"
                                                        : "手动平仓记录";
            what.missing = "仓位已被交易所平仓，这笔交易可能未记入交易记录";
        } else {
            what.change = stop ? "止损平仓" : "止盈平仓";
            what.missing =
                stop ? "交易所上的仓位可能仍未平仓，也没有止损单" : "交易所上的仓位可能仍未平仓";
        }
        hit.change = std::make_shared<ChangeInFlight>(*this, std::move(what), true);
    }
    // The hit lives, pending or held for the next pass, until its trade is recorded or its
    // position found gone; so does its registration, which this entry watches.
    if (!hit.closed)
        refused_hits_[hit.symbol] = hit.change;
    pending_hits_.push_back(std::move(hit));
}

void BreakoutStrategy::_note_refused_protection(const std::string& symbol, bool stop,
                                                double trigger) {
    ProtectionHit hit;
    hit.symbol = symbol;
    hit.status = stop ? "STOP_LOSS" : "TAKE_PROFIT";
    hit.price = trigger;
    _note_protection_hit(std::move(hit));
}

std::vector<ProtectionHit> BreakoutStrategy::take_protection_hits() {
    std::lock_guard lock(hits_mutex_);
    std::vector<ProtectionHit> taken;
    taken.swap(pending_hits_);
    return taken;
}

void BreakoutStrategy::keep_protection_hits(std::vector<ProtectionHit> hits) {
    std::lock_guard lock(hits_mutex_);
    pending_hits_.insert(pending_hits_.begin(), std::make_move_iterator(hits.begin()),
                         std::make_move_iterator(hits.end()));
}

std::optional<std::string> BreakoutStrategy::check_position_status(const std::string& symbol,
                                                                   double current_price) const {
    const std::optional<PositionRecord> position = positions.copy(symbol);
    if (!position)
        return std::nullopt;

    // A level that the record lacks cannot be hit; one that is not a number is the caller's
    // problem to report, not a silent hold.
    const auto level = [&](const char* key) -> std::optional<double> {
        const Json value = position->get(key);
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
            return std::nullopt;
        const std::optional<double> number = position->number(key);
        if (!number)
            throw std::runtime_error(std::string("无法比较的价格 ") + key + ": " + value.dump());
        if (*number == 0)
            return std::nullopt;
        return number;
    };
    const std::optional<double> stop_loss = level("stop_loss");
    const std::optional<double> take_profit = level("take_profit");
    if (!stop_loss || !take_profit)
        return "HOLDING";
    if (!position->has("side"))
        throw std::runtime_error(symbol + " 持仓记录缺少side");

    if (position->text("side") == "BUY") {
        if (current_price <= *stop_loss)
            return "STOP_LOSS";
        if (current_price >= *take_profit)
            return "TAKE_PROFIT";
    } else {
        if (current_price >= *stop_loss)
            return "STOP_LOSS";
        if (current_price <= *take_profit)
            return "TAKE_PROFIT";
    }
    return "HOLDING";
}

void BreakoutStrategy::close_position(const std::string& symbol, const LogCallback& log_callback) {
    // The close already in flight drops the record; a second one would only cancel the same
    // orders again and log the drop twice.
    const ClosingGuard guard(*this, symbol);
    if (!guard.registered())
        return;
    _close_position_unregistered(symbol, log_callback);
}

void BreakoutStrategy::_close_position_unregistered(const std::string& symbol,
                                                    const LogCallback& log_callback) {
    const std::optional<PositionRecord> position = positions.copy(symbol);
    if (!position)
        return;
    // A refused cancel is usually an order that has already fired or gone; the record is
    // dropped all the same, and a position sync cleans up whatever is really left.
    if (market_type == "future") {
        for (const char* key : {"stop_order_id", "tp_order_id"}) {
            const Json id = position->get(key);
            if (!usable_id(id))
                continue;
            try {
                gateway(client).futures_cancel_algo_order(id);
            } catch (const std::exception&) {
            }
        }
    } else {
        const Json list_id = position->get("oco_order_list_id");
        if (usable_id(list_id)) {
            try {
                gateway(client).spot_cancel_oco_order(symbol, list_id);
            } catch (const std::exception&) {
            }
        }
    }
    write_log(log_callback, "🔒 清理本地持仓状态 " + symbol);
    positions.erase(symbol);
}

ManualCloseResult BreakoutStrategy::manual_close_position(const std::string& symbol,
                                                          const LogCallback& log_callback,
                                                          const std::string& close_status) {
    if (!positions.contains(symbol)) {
        write_log(log_callback, "⚠️ " + symbol + " 不在本地持仓记录中，无法平仓");
        return {false, std::nullopt};
    }
    // Two closes of one position at once would send two closing orders: the second would
    // open a position the other way on futures, or be refused on spot after the first sold.
    const ClosingGuard guard(*this, symbol);
    if (!guard.registered()) {
        write_log(log_callback, "⚠️ " + symbol + " 正在平仓中，请勿重复操作");
        return {false, std::nullopt};
    }

    const bool futures = market_type == "future";
    bool oco_cancelled = false;
    bool sold = false;
    try {
        std::optional<double> exit_price;
        std::optional<double> traded_quantity;
        if (futures) {
            // Beside a close of ours that may still fill, a second one could close too much.
            _settle_earlier_close(symbol);
            // Only a list may say that the position is gone: anything else would report a
            // close without an exit price while the position stays open.
            const Json rows =
                listed(gateway(client).futures_get_position_risk(symbol), "持仓查询结果格式错误: ");
            const Json* open_row = nullptr;
            double amount = 0;
            for (const Json& row : rows) {
                if (!row.is_object() || !row.contains("symbol") || row["symbol"] != symbol)
                    continue;
                amount = required_number(row, "positionAmt");
                if (amount != 0) {
                    open_row = &row;
                    break;
                }
            }
            if (!open_row) {
                write_log(log_callback, "⚠️ " + symbol + " 服务器上已无持仓，直接清理本地状态");
                return _close_gone_position(symbol, log_callback);
            }
            // The exchange's own amount, not the record's: it is what there is to close.
            const std::string close_side = amount > 0 ? "SELL" : "BUY";
            const double quantity = std::fabs(amount);
            SecureBinanceClient& exchange = gateway(client);
            exchange._require();
            const std::string client_order_id = ExchangeConnection::new_client_order_id(true);
            Json order;
            const std::optional<std::string> lost = send_order(
                [&] {
                    // RESULT: the answer carries the fill's average price, the exit price.
                    return exchange.futures_create_order(
                        Params{{"symbol", symbol},
                               {"side", close_side},
                               {"type", "MARKET"},
                               {"quantity", quantity},
                               {"reduceOnly", true},
                               {"newClientOrderId", client_order_id},
                               {"newOrderRespType", "RESULT"}});
                },
                order);
            bool asked = false;  // whether the order has been asked for by its id
            if (lost) {
                // Taken for a close, a lost answer would drop the record and cancel the
                // protection of a position that may still be open.
                const OrderFate fate =
                    _ask_after_lost_answer(symbol, client_order_id, "平仓", *lost, log_callback);
                asked = true;
                if (fate.kind == OrderFate::Kind::filled) {
                    order = fate.order;
                } else {
                    // It may still have filled: whatever ends the position asks for it first,
                    // so that its trade and cool-down are not lost.
                    if (fate.kind == OrderFate::Kind::unknown) {
                        positions.live(symbol).update([&](PositionRecord& record) {
                            record.set("close_status", close_status);
                            record.set("close_client_order_id", client_order_id);
                        });
                    }
                    if (!_position_gone(symbol)) {
                        throw std::runtime_error("平仓单未确认成交（" + fate.detail +
                                                 "），持仓仍在或无法确认，本地记录和保护单保留");
                    }
                    // Gone all the same: our close or its own stop or target closed it, and
                    // the order that did says which, at its fills.
                    write_log(log_callback,
                              "ℹ️ " + symbol +
                                  " 平仓单未查到成交，但服务器上已无该持仓，按已平仓处理");
                    return _close_gone_position(symbol, log_callback);
                }
            }
            // A market order can end unfilled or filled in part (a fast market, the price
            // protection) or be answered before it fills: only all of it is a close.
            CloseFill fill = close_fill_of(order);
            if (!whole_close(fill, quantity) && !fill.final && !asked) {
                const OrderFate fate = _query_order_fate(symbol, client_order_id);
                asked = true;
                if (answer_readable(fate.order)) {
                    order = fate.order;
                    fill = close_fill_of(order);
                }
            }
            if (!whole_close(fill, quantity)) {
                // The position stays with its record and protection; what did fill, or the
                // order that may still fill, goes with the record into the trade that the
                // position's end will make.
                positions.live(symbol).update([&](PositionRecord& record) {
                    record.set("close_status", close_status);
                    if (fill.final && (fill.executed == 0 || fill.average))
                        add_closed_part(record, fill.executed,
                                        fill.executed * fill.average.value_or(0));
                    else
                        record.set("close_client_order_id", client_order_id);
                });
                throw std::runtime_error("平仓单未全部成交（" + fill.detail + "，平仓数量 " +
                                         format_shortest(quantity) +
                                         "），持仓仍在，本地记录和保护单保留");
            }
            write_log(log_callback, "🖐️ " + symbol + " 手动市价平仓，方向: " + close_side +
                                        "，数量: " + format_shortest(quantity));
            std::optional<double> average = answer_number(order, "avgPrice");
            if (!(average && *average > 0) && !asked) {
                // An answer without the fill's price: the order's own record has it.
                const OrderFate fate = _query_order_fate(symbol, client_order_id);
                if (fate.kind == OrderFate::Kind::filled)
                    average = answer_number(fate.order, "avgPrice");
            }
            if (average && *average > 0)
                exit_price = *average;
            else
                // The position is closed by now: a mark price that does not read only costs
                // the trade its exit price, never the clean-up of the record.
                exit_price = answer_number(*open_row, "markPrice").value_or(0.0);
            // Closed in parts: the trade is all of them, at their quantity-weighted price.
            const std::optional<PositionRecord> record = positions.copy(symbol);
            const double closed = record ? record->number("closed_quantity").value_or(0.0) : 0.0;
            if (closed > 0) {
                traded_quantity = closed + quantity;
                if (*exit_price > 0) {
                    const double value = record->number("closed_value").value_or(0.0);
                    exit_price = (value + *exit_price * quantity) / *traded_quantity;
                }
            }
        } else {
            std::optional<PositionRecord> position = positions.copy(symbol);
            if (!position)
                throw std::runtime_error(symbol + " 持仓记录已被移除");
            if (!(spot_held_quantity(*position) > 0)) {
                write_log(log_callback, "⚠️ " + symbol + " 本地记录数量无效，无法平仓");
                return {false, std::nullopt};
            }
            // An earlier sale whose end is not known may have sold some or all of the coins.
            _settle_earlier_spot_sale(symbol);
            // The exchange locks the coins of an open sell order: the market sell would be
            // refused for insufficient balance while the OCO stands.
            const Json list_id =
                positions.copy(symbol).value_or(PositionRecord()).get("oco_order_list_id");
            if (usable_id(list_id)) {
                try {
                    _cancel_spot_oco(symbol, list_id);
                    oco_cancelled = true;
                } catch (const std::exception&) {
                }
            }
            // With what earlier sales and the legs sold kept, and taken off what is held.
            position = positions.copy(symbol);
            if (!position)
                throw std::runtime_error(symbol + " 持仓记录已被移除");
            // Nothing left when the earlier sale sold it all: that sale is the close.
            const double quantity = spot_held_quantity(*position);
            Json order;
            if (quantity > 0) {
                order = _spot_market_sell(symbol, quantity, close_status, "，本地记录和保护单保留",
                                          log_callback);
                sold = true;
                write_log(log_callback, "🖐️ " + symbol + " 手动市价卖出平仓，数量: " +
                                            format_shortest(quantity));
            }
            exit_price = spot_trade_price(*position, spot_executed(order));
        }
        _close_position_unregistered(symbol, log_callback);
        return {true, exit_price, traded_quantity};
    } catch (const std::exception& e) {
        write_log(log_callback, "❌ " + symbol + " 手动平仓失败: " + e.what());
        // The coins are still held but no longer protected: put the OCO back.
        if (!futures && oco_cancelled && !sold)
            _restore_spot_oco(symbol, log_callback);
        return {false, std::nullopt};
    }
}

Json BreakoutStrategy::_spot_market_sell(const std::string& symbol, double quantity,
                                         const std::string& close_status, const std::string& kept,
                                         const LogCallback& log_callback) {
    // The sell goes straight to the connection, past the gateway's operations.
    SecureBinanceClient& exchange = gateway(client);
    exchange._require();
    const std::string client_order_id = ExchangeConnection::new_client_order_id(false);
    Json order;
    const std::optional<std::string> lost = send_order(
        [&] { return exchange.client->spot_market_sell(symbol, quantity, client_order_id); },
        order);
    if (lost) {
        const OrderFate fate =
            _ask_after_lost_answer(symbol, client_order_id, "平仓", *lost, log_callback);
        if (fate.kind != OrderFate::Kind::filled) {
            // It may have sold all the same: whatever finds the coins gone asks for it first,
            // so that its trade and cool-down are not lost.
            if (fate.kind == OrderFate::Kind::unknown) {
                positions.live(symbol).update([&](PositionRecord& record) {
                    record.set("close_status", close_status);
                    record.set("close_client_order_id", client_order_id);
                });
            }
            throw std::runtime_error("平仓单未确认成交（" + fate.detail + "）" + kept);
        }
        order = fate.order;
    }
    // A market sell that the book could not fill whole has ended (EXPIRED) with coins left:
    // they are still held, and what it did sell goes with the record into the trade.
    if (order.contains("executedQty") &&
        answer_number(order, "executedQty").value_or(0.0) < quantity * (1 - 1e-9)) {
        const SpotExecuted part = spot_executed(order);
        _keep_spot_sold_part(symbol, part.quantity, part.value);
        positions.live(symbol).set("close_status", close_status);
        throw std::runtime_error("市价卖出未全部成交（" + fill_text(order) + "）" + kept);
    }
    return order;
}

void BreakoutStrategy::_keep_spot_sold_part(const std::string& symbol, double quantity,
                                            double value) {
    if (!(quantity > 0))
        return;
    positions.live(symbol).update([&](PositionRecord& record) {
        add_closed_part(record, quantity, value);
        // What is left is what an OCO placed again, or the next manual sale, may cover.
        record.set("oco_quantity",
                   floor_quantity(symbol, std::max(0.0, spot_held_quantity(record) - quantity)));
    });
}

void BreakoutStrategy::_cancel_spot_oco(const std::string& symbol, const Json& list_id) {
    const Json answer = gateway(client).spot_cancel_oco_order(symbol, list_id);
    // A leg that filled in part before the cancel (a target touched, a stop's limit reached)
    // sold those coins; the cancel ended only its rest.
    SpotExecuted legs;
    const Json reports = answer_field(answer, "orderReports");
    for (const Json& report : reports.is_array() ? reports : Json::array())
        legs.add(spot_executed(report));
    if (!(legs.quantity > 0))
        return;
    positions.live(symbol).update(forget_spot_list);
    _keep_spot_sold_part(symbol, legs.quantity, legs.value);
}

void BreakoutStrategy::_settle_earlier_spot_sale(const std::string& symbol) {
    const std::string earlier = remembered_close(positions.copy(symbol));
    if (earlier.empty())
        return;
    const OrderFate fate = _query_order_fate(symbol, earlier);
    const std::string status = answer_text(fate.order, "status");
    // A market sale ends at once; one not shown ended yet, or not shown at all, may still sell.
    if (fate.kind == OrderFate::Kind::unknown ||
        (fate.kind == OrderFate::Kind::filled && status != "FILLED" && !order_ended(status))) {
        throw std::runtime_error("上一笔卖出单（客户端订单号 " + earlier + "）尚无结果（" +
                                 (fate.detail.empty()
                                      ? "status=" + shown(answer_field(fate.order, "status"))
                                      : fate.detail) +
                                 "），暂不再次卖出");
    }
    positions.live(symbol).update(
        [&](PositionRecord& live) { live.erase("close_client_order_id"); });
    if (fate.kind == OrderFate::Kind::filled) {
        const SpotExecuted sold = spot_executed(fate.order);
        _keep_spot_sold_part(symbol, sold.quantity, sold.value);
    }
}

void BreakoutStrategy::_settle_earlier_close(const std::string& symbol) {
    const std::string earlier = remembered_close(positions.copy(symbol));
    if (earlier.empty())
        return;
    Json order;
    try {
        order = gateway(client).futures_get_order_by_client_id(symbol, earlier);
    } catch (const std::exception& e) {
        // Asked for again only at a later close, long after it was sent: an order the exchange
        // does not know by then was never placed.
        if (_extract_error_code(e) != -2013)
            throw;
    }
    const CloseFill fill = close_fill_of(order);
    if (!order.is_null() && (!fill.final || (fill.executed > 0 && !fill.average))) {
        throw std::runtime_error("上一笔平仓单（客户端订单号 " + earlier + "）尚未结束（" +
                                 fill.detail + "），暂不再次平仓");
    }
    positions.live(symbol).update([&](PositionRecord& live) {
        live.erase("close_client_order_id");
        add_closed_part(live, fill.executed, fill.executed * fill.average.value_or(0.0));
    });
}

ManualCloseResult BreakoutStrategy::_close_gone_position(const std::string& symbol,
                                                         const LogCallback& log_callback) {
    // Most often its own stop or target fired between two passes: the trade is that order's,
    // learnt after the clean-up as the sync learns it.
    const std::optional<PositionRecord> record = positions.copy(symbol);
    _close_position_unregistered(symbol, log_callback);
    ManualCloseResult result{true, std::nullopt};
    if (!record)
        return result;
    CloseToLearn close = CloseToLearn::of(symbol, *record, clock_());
    LearntClose learnt = _ask_how_it_ended(close);
    switch (learnt.kind) {
        case LearntClose::Kind::trade:
            result.learnt = std::move(learnt.hit);
            break;
        case LearntClose::Kind::unknown:
            result.learning = true;
            _keep_close_to_learn(std::move(close), learnt.detail, log_callback);
            break;
        case LearntClose::Kind::not_ours:
            result.not_ours = true;
            write_log(log_callback, "ℹ️ " + symbol + " 已查明不是本程序的订单平仓，不记录交易");
            break;
    }
    return result;
}

void BreakoutStrategy::_restore_spot_oco(const std::string& symbol,
                                         const LogCallback& log_callback) {
    const std::string failure =
        "❌ " + symbol + " 卖出失败后重新挂OCO止盈止损单也失败，请手动处理: ";
    try {
        const std::optional<PositionRecord> position = positions.copy(symbol);
        if (!position)
            throw std::runtime_error(symbol + " 持仓记录已被移除");
        const double quantity = spot_held_quantity(*position);
        const std::optional<double> stop_loss = position->number("stop_loss");
        const std::optional<double> take_profit = position->number("take_profit");
        if (!_valid_price(stop_loss) || !_valid_price(take_profit)) {
            throw std::runtime_error("止损/止盈价格无效（SL=" + as_passed(stop_loss) +
                                     ", TP=" + as_passed(take_profit) + "）");
        }
        _place_spot_oco(symbol, quantity, *stop_loss, *take_profit);
        write_log(log_callback,
                  "🛡️ " + symbol + " 卖出失败，已按本地记录重新挂回OCO止盈止损单");
    } catch (const std::exception& e) {
        write_log(log_callback, failure + e.what());
    }
}

SpotHitClose BreakoutStrategy::close_spot_hit(const std::string& symbol, const std::string& status,
                                              const LogCallback& log_callback) {
    // A close in flight (a manual one) sells the coins and records its own trade.
    const ClosingGuard guard(*this, symbol);
    if (!guard.registered() || !positions.contains(symbol))
        return {};
    const std::string level = status == "STOP_LOSS" ? "止损" : "止盈";
    SpotHitClose result;
    try {
        // An earlier sale whose end is not known may have sold some or all of the coins, and
        // so may a list whose answer was lost.
        _settle_earlier_spot_sale(symbol);
        if (!_settle_lost_spot_list(symbol, log_callback))
            throw std::runtime_error("应答丢失的OCO止盈止损单仍无法查询");
        std::optional<PositionRecord> record = positions.copy(symbol);
        const Json list_id = record ? record->get("oco_order_list_id") : Json();
        if (usable_id(list_id)) {
            const Json list = gateway(client).spot_get_oco_order(list_id);
            switch (spot_list_state(list)) {
                case SpotListState::ended:
                    if (std::optional<ProtectionHit> hit =
                            _take_filled_spot_leg(symbol, list, *record, log_callback)) {
                        result.kind = SpotHitClose::Kind::filled;
                        result.hit = std::move(*hit);
                        return result;
                    }
                    break;
                case SpotListState::working:
                    // A gap past the stop leaves the stop leg's limit sell resting under the
                    // market, and the target may rest unfilled at a price the last trade
                    // touched. The list holds the coins: the sale is refused while it stands.
                    _cancel_spot_oco(symbol, list_id);
                    write_log(log_callback, "🧹 " + symbol + " OCO止盈止损单未成交，已撤销");
                    break;
                case SpotListState::unknown:
                    throw std::runtime_error("无法识别的OCO订单状态: " + list.dump());
            }
        }
        // With what the earlier sale and the list's legs sold kept.
        record = positions.copy(symbol);
        if (!record)
            return {};

        const double bought =
            _spot_bought_quantity(symbol, record->get("order"), record->figure("quantity"));
        const SpotCoins coins = _spot_coins(symbol, bought);
        if (coins.sellable == 0) {
            if (coins.held)
                throw std::runtime_error(coins_locked_text(coins.free, coins.locked));
            if (std::optional<ProtectionHit> hit = _forget_sold_spot_record(symbol, log_callback)) {
                result.kind = SpotHitClose::Kind::filled;
                result.hit = std::move(*hit);
            } else {
                result.kind = SpotHitClose::Kind::gone;
            }
            return result;
        }

        const Json order = _spot_market_sell(symbol, coins.sellable, status, "", log_callback);
        positions.erase(symbol);
        result.kind = SpotHitClose::Kind::sold;
        result.hit.symbol = symbol;
        result.hit.status = status;
        result.hit.closed = true;
        result.hit.record = *record;
        result.hit.price = spot_trade_price(*record, spot_executed(order)).value_or(0.0);
        write_log(log_callback, "⚡ " + symbol + " 价格已到" + level +
                                    "位，市价卖出，数量: " + format_shortest(coins.sellable));
        write_log(log_callback, "🔒 清理本地持仓状态 " + symbol);
        return result;
    } catch (const std::exception& e) {
        write_log(log_callback, "❌ " + symbol + " " + level +
                                    "市价卖出失败，保留本地记录，下一轮重试: " + e.what());
        return {};
    }
}
