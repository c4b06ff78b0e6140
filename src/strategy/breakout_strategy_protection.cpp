#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/number_format.h"
#include "common/number_parse.h"
#include "strategy/breakout_strategy.h"
#include "strategy/strategy_support.h"

using strategy_support::answer_field;
using strategy_support::answer_text;
using strategy_support::as_passed;
using strategy_support::code_text;
using strategy_support::coins_locked_text;
using strategy_support::gateway;
using strategy_support::listed;
using strategy_support::outcome_unknown;
using strategy_support::refusal_text;
using strategy_support::shown;
using strategy_support::spot_trade_price;
using strategy_support::usable_id;
using strategy_support::write_log;

namespace {

// Missing, null and empty text all count as absent, while a zero, as a number or as text, counts
// as present.
bool present(const Json& object, const char* key) {
    if (!object.is_object())
        return false;
    const auto it = object.find(key);
    return it != object.end() && !it->is_null() &&
           !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// A trigger price as the exchange lists it; absent reads as 0, an unreadable one as empty.
std::optional<double> price_of(const Json& order, const char* key) {
    const auto it = order.find(key);
    if (it == order.end() || it->is_null())
        return 0.0;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string())
        return parse_double(it->get_ref<const std::string&>());
    return std::nullopt;
}

// Any other value, such as BOTH or an empty text, is handled as one-way mode.
bool hedge_side(const std::string& position_side) {
    return position_side == "LONG" || position_side == "SHORT";
}

}  // namespace

Json BreakoutStrategy::_place_spot_oco(const std::string& symbol, double quantity,
                                       double stop_loss_price, double take_profit_price) {
    const double price = round_price(symbol, take_profit_price);
    const double stop_price = round_price(symbol, stop_loss_price);
    // The stop leg's limit sits just below its trigger so that a falling market still fills it.
    const double stop_limit_price = round_price(symbol, stop_price * 0.999);
    // The list's own id, so that a list whose answer is lost can be asked for: standing, it
    // holds the coins, and it may sell them before the next pass looks.
    const std::string list_client_id = ExchangeConnection::new_client_order_id(false);
    Json answer;
    try {
        answer = gateway(client).spot_oco_sell(symbol, quantity, price, stop_price,
                                               stop_limit_price, list_client_id);
    } catch (const std::exception& e) {
        if (!outcome_unknown(e))
            throw;
        bool missing = false;
        std::optional<Json> placed = _find_placed_spot_list(list_client_id, &missing);
        if (!placed) {
            // Not known yet either way: the next pass asks for it again before it places
            // another one beside it.
            if (!missing) {
                if (PositionBook::LiveRecord position = positions.live(symbol)) {
                    // The manual close sells what the OCO holds, found later or not.
                    position.update([&](PositionRecord& record) {
                        record.set("oco_list_client_id", list_client_id);
                        record.set("oco_quantity", quantity);
                    });
                }
            }
            throw;
        }
        answer = std::move(*placed);
    }
    const Json list_id = answer_field(answer, "orderListId");
    // The legs' own ids are kept with the list's. How the list ended is always read from the
    // list itself, whose answer names its legs; these tell which order is the stop and which
    // the target to whatever reads the record without the list.
    Json stop_id;
    Json target_id;
    const Json reports = answer_field(answer, "orderReports");
    for (const Json& leg : reports.is_array() ? reports : Json::array()) {
        const std::string type = answer_text(leg, "type");
        if (type == "STOP_LOSS_LIMIT")
            stop_id = answer_field(leg, "orderId");
        else if (type == "LIMIT_MAKER")
            target_id = answer_field(leg, "orderId");
    }
    if (PositionBook::LiveRecord position = positions.live(symbol)) {
        // The manual close sells what the OCO holds, so the two are kept together.
        position.update([&](PositionRecord& record) {
            record.set("oco_order_list_id", list_id);
            record.set("oco_stop_order_id", stop_id);
            record.set("oco_tp_order_id", target_id);
            record.set("oco_quantity", quantity);
            record.erase("oco_list_client_id");
        });
    }
    return list_id;
}

std::optional<Json> BreakoutStrategy::_find_placed_spot_list(const std::string& list_client_id,
                                                             bool* missing) const {
    std::optional<Json> found;
    const bool shown = _ask_until_shown([&] {
        try {
            const Json list = gateway(client).spot_get_oco_order_by_client_id(list_client_id);
            if (usable_id(answer_field(list, "orderListId")))
                found = list;
            return true;
        } catch (const std::exception& e) {
            // Only "does not exist" may change a moment later; any other failure is unread.
            return _extract_error_code(e) != -2013;
        }
    });
    if (missing)
        *missing = !shown;
    return found;
}

bool BreakoutStrategy::_settle_lost_spot_list(const std::string& symbol,
                                              const LogCallback& log_callback) {
    const std::optional<PositionRecord> record = positions.copy(symbol);
    if (!record || usable_id(record->get("oco_order_list_id")) ||
        !record->has("oco_list_client_id"))
        return true;
    bool missing = false;
    const std::optional<Json> found =
        _find_placed_spot_list(record->text("oco_list_client_id"), &missing);
    if (!found && !missing)
        return false;
    positions.live(symbol).update([&](PositionRecord& kept) {
        if (found)
            kept.set("oco_order_list_id", answer_field(*found, "orderListId"));
        kept.erase("oco_list_client_id");
    });
    if (found) {
        write_log(log_callback, "🛡️ " + symbol +
                                    " 已查到应答丢失的OCO止盈止损单（orderListId=" +
                                    shown(answer_field(*found, "orderListId")) + "）");
    }
    return true;
}

std::optional<ProtectionHit> BreakoutStrategy::_forget_sold_spot_record(
    const std::string& symbol, const LogCallback& log_callback) {
    const std::optional<PositionRecord> record = positions.copy(symbol);
    if (!record || !positions.erase(symbol))
        return std::nullopt;
    // Sold by sales of ours whose end was learnt only afterwards: their fills are the trade.
    if (const std::optional<double> price = spot_trade_price(*record, {})) {
        ProtectionHit hit;
        hit.symbol = symbol;
        hit.status = record->text("close_status");
        if (hit.status.empty())
            hit.status = "MANUAL_CLOSE";
        hit.closed = true;
        hit.own_close = true;
        hit.record = *record;
        // What our sales sold is the trade: a rest sold by hand on the site is none of it.
        if (const double sold = record->number("closed_quantity").value_or(0.0); sold > 0)
            hit.record.set("quantity", sold);
        hit.price = *price;
        try {
            write_log(log_callback, "🔄 " + symbol + " 卖出单已在交易所成交，本地状态自动清除");
        } catch (...) {
            // The record is gone: a failing log function must not lose its trade too.
        }
        return hit;
    }
    // Nothing of ours is left to protect or sell, and no fill of ours tells the price.
    write_log(log_callback, "🔄 " + symbol +
                                " 账户中已无该币持仓（可能已在交易所手动卖出），"
                                "本地状态自动清除，不记录交易");
    return std::nullopt;
}

void BreakoutStrategy::_repair_spot_oco(const std::string& symbol, const PositionRecord& record,
                                        const LogCallback& log_callback) {
    try {
        const std::optional<double> stop_loss = record.number("stop_loss");
        const std::optional<double> take_profit = record.number("take_profit");
        if (!_valid_price(stop_loss) || !_valid_price(take_profit)) {
            write_log(log_callback, "❌ " + symbol +
                                        " 止损/止盈价格无效（SL=" + as_passed(stop_loss) +
                                        ", TP=" + as_passed(take_profit) + "），无法补挂OCO单");
            return;
        }
        const double bought =
            _spot_bought_quantity(symbol, record.get("order"), record.figure("quantity"));
        const SpotCoins coins = _spot_coins(symbol, bought);
        if (coins.sellable == 0) {
            if (coins.held) {
                write_log(log_callback, "⚠️ " + symbol + " " +
                                            coins_locked_text(coins.free, coins.locked) +
                                            "，暂无法补挂OCO单，下一轮重试");
            } else if (std::optional<ProtectionHit> hit =
                           _forget_sold_spot_record(symbol, log_callback)) {
                _note_protection_hit(std::move(*hit));
            }
            return;
        }
        _place_spot_oco(symbol, coins.sellable, *stop_loss, *take_profit);
        write_log(log_callback, "🛡️ " + symbol + " 服务器OCO止盈止损单已补挂，数量: " +
                                    format_shortest(coins.sellable));
    } catch (const std::exception& e) {
        write_log(log_callback, "❌ " + symbol + " 补挂OCO止盈止损单失败: " + e.what());
    }
}

// On futures the two price arguments serve only as a check, the placed prices come from the
// position record, and quantity is not used because the orders close the whole position. On spot
// the arguments themselves are sent.
void BreakoutStrategy::place_protective_orders(const std::string& symbol, const std::string& signal,
                                               double quantity,
                                               std::optional<double> stop_loss_price,
                                               std::optional<double> take_profit_price,
                                               const LogCallback& log_callback) {
    // One bad price is enough to skip both orders, on futures as well as on spot.
    const bool valid = _valid_price(stop_loss_price) && _valid_price(take_profit_price);
    if (market_type == "future") {
        if (!valid) {
            write_log(log_callback,
                      "❌ " + symbol + " 止损/止盈价格无效（SL=" + as_passed(stop_loss_price) +
                          ", TP=" + as_passed(take_profit_price) + "），已跳过挂保护单");
            return;
        }
        // A missing or empty record means there is no position to protect, so nothing is sent.
        PositionBook::LiveRecord position = positions.live(symbol);
        if (!position || position.copy().empty())
            return;
        // Each order stands alone: a refused stop must not keep the take profit off the
        // exchange, and the next protective check repairs whichever one is missing.
        _repair_single_protection_order(symbol, position, "STOP", log_callback);
        _repair_single_protection_order(symbol, position, "TP", log_callback);
        return;
    }

    // On spot only a BUY leaves holdings that the OCO sell could close.
    if (signal != "BUY")
        return;
    if (!valid) {
        write_log(log_callback, "❌ " + symbol +
                                    " 止损/止盈价格无效（SL=" + as_passed(stop_loss_price) +
                                    ", TP=" + as_passed(take_profit_price) + "），已跳过挂OCO单");
        return;
    }
    // Not caught here: if the exchange refuses the OCO, the error goes to the caller and the
    // success line below is not logged.
    _place_spot_oco(symbol, quantity, *stop_loss_price, *take_profit_price);
    write_log(log_callback, "🛡️ " + symbol + " 服务器OCO止盈止损单已挂");
}

bool BreakoutStrategy::_repair_single_protection_order(const std::string& symbol,
                                                       PositionBook::LiveRecord& position,
                                                       const std::string& protection_type,
                                                       const LogCallback& log_callback) {
    const bool stop = protection_type == "STOP";
    const PositionRecord record = position.copy();
    const std::string close_side = record.text("side") == "BUY" ? "SELL" : "BUY";
    const Json target = record.get(stop ? "stop_loss" : "take_profit");

    // A zero or missing price would be refused at best, and trigger at once at worst.
    if (!_valid_price(target)) {
        write_log(log_callback, "❌ " + symbol + " " + protection_type + " 目标价格无效（" +
                                    shown(target) + "），已跳过补单，避免0价下单错误");
        return false;
    }
    const double trigger =
        round_price(symbol, record.number(stop ? "stop_loss" : "take_profit").value_or(0.0));
    if (!_valid_price(std::optional<double>(trigger))) {
        write_log(log_callback, "❌ " + symbol + " " + protection_type + " 价格四舍五入后仍无效（" +
                                    format_shortest(trigger) + "），跳过");
        return false;
    }

    Params request{{"symbol", symbol},
                   {"side", close_side},
                   {"type", stop ? "STOP_MARKET" : "TAKE_PROFIT_MARKET"},
                   {"triggerPrice", trigger},
                   {"closePosition", "true"},
                   {"workingType", "MARK_PRICE"}};
    // A hedge-mode account refuses a conditional order that does not name the position's leg.
    const std::string position_side = record.text("server_position_side");
    if (hedge_side(position_side))
        request["positionSide"] = position_side;

    std::optional<long long> code;
    std::string error_text;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Json answer;
        bool lost = false;
        try {
            answer = gateway(client).futures_create_algo_order(request);
        } catch (const std::exception& e) {
            code = _extract_error_code(e);
            error_text = refusal_text(e);
            lost = outcome_unknown(e);
            // -4509: the exchange has not finished registering the position the order closes;
            // it is ready a moment later. Every other refusal is final for this pass.
            if (code == -4509 && attempt == 0) {
                write_log(log_callback, "ℹ️ " + symbol + " " + protection_type +
                                            " 仓位状态尚未同步（-4509），0.5秒后重试");
                pause(std::chrono::milliseconds(500));
                continue;
            }
            if (!lost)
                break;
        }
        if (lost) {
            // The order may stand all the same, and may fire before the next pass looks: its
            // id is what later tells that the close was ours.
            if (const std::optional<Json> id =
                    _find_placed_protection(symbol, record, stop, trigger)) {
                position.set(stop ? "stop_order_id" : "tp_order_id", *id);
                write_log(log_callback, "🛡️ " + symbol + " 服务器" + (stop ? "止损" : "止盈") +
                                            "条件单挂单应答丢失，已在交易所查到该单 @ " +
                                            format_shortest(trigger) + "（algoId=" + shown(*id) +
                                            "）");
                return true;
            }
            break;
        }
        const Json id = answer_field(answer, "algoId");
        position.set(stop ? "stop_order_id" : "tp_order_id", id);
        write_log(log_callback, "🛡️ " + symbol + " 服务器" + (stop ? "止损" : "止盈") +
                                    "条件单挂单成功 @ " + format_shortest(trigger) +
                                    "（algoId=" + shown(id) + "）");
        return true;
    }
    // -2021: the price has already crossed the trigger. No order of this kind can protect the
    // position any more, so it has been hit: the scan pass closes it at market.
    if (code == -2021)
        _note_refused_protection(symbol, stop, trigger);
    write_log(log_callback, "❌ " + symbol + " " + protection_type + " Algo条件单下单失败 " +
                                code_text(code) + ": " + error_text);
    return false;
}

std::optional<Json> BreakoutStrategy::_find_placed_protection(const std::string& symbol,
                                                              const PositionRecord& record,
                                                              bool stop, double trigger) const {
    std::optional<Json> found;
    _ask_until_shown([&] {
        try {
            const ServerProtection standing = get_server_protective_orders(symbol, &record);
            const Json& id = stop ? standing.stop_order_id : standing.tp_order_id;
            const std::optional<double> price = stop ? standing.stop_price : standing.tp_price;
            if (usable_id(id) && price && round_price(symbol, *price) == trigger)
                found = id;
            return found.has_value();
        } catch (const std::exception&) {
            return true;  // unread: the next protective check looks again
        }
    });
    return found;
}

// Given all_orders, no request is made, and a symbol missing from it simply has no orders. Without
// it the symbol's orders are fetched, and errors reach the caller, so a failed query does not look
// like missing protection. Outside futures the result stays empty.
ServerProtection BreakoutStrategy::get_server_protective_orders(
    const std::string& symbol, const PositionRecord* position,
    const AlgoOrdersBySymbol* all_orders) const {
    ServerProtection protection;
    if (market_type != "future")
        return protection;

    std::vector<Json> orders;
    if (all_orders) {
        if (const auto it = all_orders->find(symbol); it != all_orders->end())
            orders = it->second;
    } else {
        const Json answer = gateway(client).futures_get_open_algo_orders(symbol);
        listed(answer, "条件单数据格式错误: ");
        orders.assign(answer.begin(), answer.end());
    }

    // Stays unset when there is no position or its side is empty; in one-way mode orders of either
    // side are then accepted.
    std::optional<std::string> close_side;
    std::string position_side;
    if (position) {
        const std::string side = position->text("side");
        if (side == "BUY")
            close_side = "SELL";
        else if (!side.empty())
            close_side = "BUY";
        position_side = position->text("server_position_side");
    }
    const bool hedge = hedge_side(position_side);

    bool stop_found = false;
    bool tp_found = false;
    for (const Json& order : orders) {
        // Only a NEW order is still waiting for its trigger; one in any other state is not counted
        // as protection.
        if (!order.is_object() || answer_text(order, "algoStatus") != "NEW")
            continue;
        const std::string type = answer_text(order, "orderType");
        const bool stop_type = type == "STOP_MARKET" || type == "STOP";
        const bool tp_type = type == "TAKE_PROFIT_MARKET" || type == "TAKE_PROFIT";
        const bool trailing = type == "TRAILING_STOP_MARKET";
        if (!stop_type && !tp_type && !trailing)
            continue;
        // Only an order that closes this position protects it: in hedge mode the leg it
        // names, in one-way mode the side opposite to the position.
        if (hedge) {
            if (answer_text(order, "positionSide") != position_side)
                continue;
        } else if (close_side && answer_text(order, "side") != *close_side) {
            continue;
        }

        // The first match in the exchange's order wins, and later duplicates of the same kind are
        // ignored.
        if (stop_type && !stop_found) {
            stop_found = true;
            protection.stop_order = order;
            protection.stop_order_id = answer_field(order, "algoId");
            protection.stop_price = price_of(order, "triggerPrice");
        } else if (tp_type && !tp_found) {
            tp_found = true;
            protection.tp_order = order;
            protection.tp_order_id = answer_field(order, "algoId");
            protection.tp_price = price_of(order, "triggerPrice");
        } else if (trailing && !stop_found) {
            // A trailing stop shares the slot with the fixed stop, so whichever is listed first is
            // reported and the other is skipped.
            stop_found = true;
            protection.stop_order = order;
            protection.stop_order_id = answer_field(order, "algoId");
            // A trailing stop only starts to follow the price once its activation price is met.
            if (present(order, "activatePrice"))
                protection.stop_price = price_of(order, "activatePrice");
            else if (present(order, "triggerPrice"))
                protection.stop_price = price_of(order, "triggerPrice");
            else
                protection.stop_price = 0.0;
        }
    }
    return protection;
}

// Gives both prices or neither. With an entry of 100, a stop_loss of 0.02 and a risk_reward_ratio
// of 2, a BUY gets a stop of 98 and a target of 104, a SELL a stop of 102 and a target of 96.
std::pair<std::optional<double>, std::optional<double>>
BreakoutStrategy::_derive_default_protection_prices(const PositionRecord& position) const {
    const double entry = position.number("entry_price").value_or(0.0);
    const std::string side = position.text("side");
    // Written as a negated comparison so that a NaN entry is turned away as well as zero and
    // negative ones.
    if (!(entry > 0) || (side != "BUY" && side != "SELL"))
        return {std::nullopt, std::nullopt};
    // One snapshot, so that the stop distance and the ratio come from the same settings.
    const StrategySettings current = settings();
    // A stop_loss of zero or less falls back to 1 %, since the stop would otherwise sit on the
    // entry price or on its wrong side.
    const double fraction = current.stop_loss > 0 ? current.stop_loss : 0.01;
    double stop = 0;
    double target = 0;
    if (side == "BUY") {
        stop = entry * (1 - fraction);
        target = entry + (entry - stop) * current.risk_reward_ratio;
    } else {
        stop = entry * (1 + fraction);
        target = entry - (stop - entry) * current.risk_reward_ratio;
    }
    // A short's target reaches zero or below once fraction times ratio is 1 or more: an entry of
    // 100 with 0.5 and 2 gives 100 - 50 * 2 = 0. The stop is then dropped along with it.
    if (!_valid_price(std::optional<double>(stop)) || !_valid_price(std::optional<double>(target)))
        return {std::nullopt, std::nullopt};
    return {stop, target};
}
