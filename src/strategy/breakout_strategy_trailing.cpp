#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "strategy/strategy_support.h"

using strategy_support::answer_field;
using strategy_support::answer_text;
using strategy_support::code_text;
using strategy_support::gateway;
using strategy_support::outcome_unknown;
using strategy_support::refusal_text;
using strategy_support::shown;
using strategy_support::write_log;

namespace {

// Stages are counted exactly up to here, where doubles stop telling whole numbers apart.
constexpr long long kStageLimit = 1LL << 53;

// The profit that a stage needs, computed afresh for each stage exactly as the one-at-a-time
// count does: adding the step to the previous trigger would drift by a rounding each time.
double trigger_of(double trigger, long long stage, double step) {
    const double scaled = static_cast<double>(stage) * step;
    return trigger + scaled;
}

// The smallest stage not below `current` whose trigger lies above the profit. The trigger
// grows monotonically with the stage, so a bisection finds the same stage that counting one
// stage at a time would, without the count's length when the step is tiny next to the
// profit. Empty when the stage cannot be counted exactly.
std::optional<long long> reached_stage(double profit, double trigger, double step,
                                       long long current) {
    if (!std::isfinite(profit) || !std::isfinite(trigger) || !std::isfinite(step) || !(step > 0))
        return std::nullopt;
    if (current < 0)
        current = 0;
    if (current >= kStageLimit)
        return std::nullopt;
    if (!(profit >= trigger_of(trigger, current, step)))
        return current;
    if (profit >= trigger_of(trigger, kStageLimit, step))
        return std::nullopt;
    long long met = current;        // its trigger is met
    long long above = kStageLimit;  // its trigger lies above the profit
    while (above - met > 1) {
        const long long middle = met + (above - met) / 2;
        if (profit >= trigger_of(trigger, middle, step))
            met = middle;
        else
            above = middle;
    }
    return above;
}

}  // namespace

void BreakoutStrategy::update_trailing_stop(const std::string& symbol, double current_price,
                                            std::optional<double> breakeven_trigger_pct,
                                            std::optional<double> trailing_step_pct,
                                            const LogCallback& log_callback) {
    if (market_type != "future")
        return;
    PositionBook::LiveRecord position = positions.live(symbol);
    if (!position)
        return;
    if (!breakeven_trigger_pct || !(*breakeven_trigger_pct > 0))
        return;
    const double trigger = *breakeven_trigger_pct;

    const PositionRecord record = position.copy();
    const double entry = record.number("entry_price").value_or(0.0);
    const std::string side = record.text("side");
    if (!(entry > 0) || (side != "BUY" && side != "SELL"))
        return;

    const double profit_pct =
        side == "BUY" ? (current_price - entry) / entry : (entry - current_price) / entry;
    if (!std::isfinite(profit_pct) || profit_pct < trigger)
        return;
    const double step = trailing_step_pct && *trailing_step_pct > 0 ? *trailing_step_pct : trigger;

    long long current_stage = 0;
    if (const std::optional<double> stored = record.number("trailing_stage");
        stored && std::isfinite(*stored) && *stored > 0 &&
        *stored < static_cast<double>(kStageLimit)) {
        current_stage = static_cast<long long>(*stored);
    }
    const std::optional<long long> reached =
        reached_stage(profit_pct, trigger, step, current_stage);
    if (!reached || *reached <= current_stage)
        return;
    const long long stage = *reached;

    const double locked_pct = static_cast<double>(stage - 1) * step;
    const double new_sl = side == "BUY" ? entry * (1 + locked_pct) : entry * (1 - locked_pct);
    if (!_valid_price(std::optional<double>(new_sl)) || !std::isfinite(new_sl))
        return;

    // The stop only ever moves towards profit: a stop already better (one adopted from the
    // exchange, say) stays, and so does the stage, so that the next pass counts from it again.
    const std::optional<double> current_sl = record.number("stop_loss");
    if (current_sl && *current_sl != 0) {
        if (side == "BUY" && new_sl <= *current_sl)
            return;
        if (side == "SELL" && new_sl >= *current_sl)
            return;
    }

    // From its cancel to its new stop the position is unprotected: the program's end waits for
    // the replacement, and none begins once the end holds them.
    const ChangeInFlight in_flight(*this, {symbol, "移动止损", "交易所上的仓位可能没有止损单"});
    if (!in_flight.registered())
        return;

    const double rounded_sl = round_price(symbol, new_sl);
    // Stored before the exchange is asked: should the replacement fail, the next position
    // synchronisation places the missing stop at this price.
    position.update([&](PositionRecord& live) {
        live.set("stop_loss", rounded_sl);
        live.set("trailing_stage", stage);
    });

    bool ok = false;
    try {
        const StopReplacement replacement =
            _replace_stop_order(symbol, position, rounded_sl, log_callback);
        if (replacement == StopReplacement::kept_old) {
            // The old stop still rests on the exchange: the record names it again, and with
            // the old stage the next pass tries the move once more.
            position.update([&](PositionRecord& live) {
                for (const char* key : {"stop_loss", "trailing_stage"}) {
                    if (record.has(key))
                        live.set(key, record.get(key));
                    else
                        live.erase(key);
                }
            });
            return;
        }
        ok = replacement == StopReplacement::replaced;
    } catch (const std::exception& e) {
        write_log(log_callback, "⚠️ " + symbol + " 移动止损下单时发生异常: " + e.what());
        ok = false;
    }

    const std::string tag = stage == 1 ? "保本" : "移动止损第" + std::to_string(stage - 1) + "档";
    const std::string result_text =
        ok ? "成功" : "失败，仓位当前可能暂无服务器止损保护，请留意，下一轮扫描会继续重试";
    write_log(log_callback, "🛡️ " + symbol + " 浮盈" + format_fixed(profit_pct * 100, 2) +
                                "%，触发" + tag + "，止损移动到 " + format_fixed(rounded_sl, 8) +
                                "（锁定约" + format_fixed(locked_pct * 100, 1) + "%利润），" +
                                result_text);
}

StopReplacement BreakoutStrategy::_replace_stop_order(const std::string& symbol,
                                                      PositionBook::LiveRecord& position,
                                                      double new_stop_price,
                                                      const LogCallback& log_callback) {
    if (market_type != "future" || !_valid_price(std::optional<double>(new_stop_price)))
        return StopReplacement::not_placed;
    const PositionRecord record = position.copy();
    const std::string side = record.text("side");
    if (side != "BUY" && side != "SELL")
        return StopReplacement::not_placed;
    const std::string close_side = side == "BUY" ? "SELL" : "BUY";
    const std::string hedge_position_side = record.text("server_position_side");
    const bool is_hedge_mode = hedge_position_side == "LONG" || hedge_position_side == "SHORT";

    // Cancel first: two stop orders, each closing the whole position, would both stay armed.
    // The list is read fresh, not taken from a synchronisation's batch, since an earlier move
    // of this same pass may have replaced the stop already.
    // Only answers decide: a list that cannot be read cancels nothing and places nothing, and
    // an old stop whose cancel failed may still rest there, so that a new one beside it would
    // be refused (-4130) or both stay armed: the move waits for the next pass.
    Json orders;
    try {
        orders = gateway(client).futures_get_open_algo_orders(symbol);
        if (!orders.is_null() && !orders.is_array())
            throw std::runtime_error("回答不是订单列表: " + orders.dump());
    } catch (const std::exception& e) {
        write_log(log_callback, "⚠️ " + symbol + " 查询现有止损条件单失败: " + e.what());
        return StopReplacement::kept_old;
    }
    for (const Json& order : orders.is_array() ? orders : Json::array()) {
        if (answer_text(order, "algoStatus") != "NEW")
            continue;
        const std::string type = answer_text(order, "orderType");
        if (type != "STOP_MARKET" && type != "STOP" && type != "TRAILING_STOP_MARKET")
            continue;
        if (is_hedge_mode) {
            if (answer_text(order, "positionSide") != hedge_position_side)
                continue;
        } else if (answer_text(order, "side") != close_side) {
            continue;
        }
        const Json algo_id = answer_field(order, "algoId");
        if (algo_id.is_null() || (algo_id.is_string() && algo_id.get<std::string>().empty()))
            continue;
        try {
            gateway(client).futures_cancel_algo_order(algo_id);
        } catch (const std::exception& e) {
            write_log(log_callback, "⚠️ " + symbol + " 撤销旧止损条件单失败: " + e.what());
            return StopReplacement::kept_old;
        }
        write_log(log_callback,
                  "🗑️ " + symbol + " 已撤销旧止损条件单: algoId=" + shown(algo_id));
        // Lets the exchange finish the cancellation before the next call.
        pause(std::chrono::milliseconds(300));
    }

    const double price = round_price(symbol, new_stop_price);
    Params request{{"symbol", symbol},        {"side", close_side},
                   {"type", "STOP_MARKET"},   {"triggerPrice", price},
                   {"closePosition", "true"}, {"workingType", "MARK_PRICE"}};
    if (is_hedge_mode)
        request["positionSide"] = hedge_position_side;

    // One attempt only: the position has long been registered on the exchange by the time
    // its stop is moved, so a refusal is not the opening's passing -4509 and the next
    // synchronisation repairs a missing stop from the stored price.
    Json answer;
    try {
        answer = gateway(client).futures_create_algo_order(request);
    } catch (const std::exception& e) {
        const std::optional<long long> code = _extract_error_code(e);
        // -2021: the price is already past the new stop, and the old one is gone: the stop
        // has been hit, and the scan pass closes the position at market.
        if (code == -2021)
            _note_refused_protection(symbol, true, price);
        // A placement whose answer was lost may stand, and fire before the next pass looks:
        // the record must name it for that close to be known for ours.
        if (outcome_unknown(e)) {
            if (const std::optional<Json> id =
                    _find_placed_protection(symbol, record, true, price)) {
                position.set("stop_order_id", *id);
                write_log(log_callback,
                          "✅ " + symbol + " 移动止损挂单应答丢失，已在交易所查到该单 @ " +
                              format_shortest(price) + "（algoId=" + shown(*id) + "）");
                return StopReplacement::replaced;
            }
        }
        write_log(log_callback, "❌ " + symbol + " 移动止损重新挂单失败 " + code_text(code) + ": " +
                                    refusal_text(e));
        return StopReplacement::not_placed;
    }
    // Outside the placement's guard: the order stands, so whatever fails from here on is no
    // refused placement; it reaches the caller, which reports it as an exception.
    const Json id = answer_field(answer, "algoId");
    position.set("stop_order_id", id);
    write_log(log_callback, "✅ " + symbol + " 移动止损重新挂单成功 @ " + format_shortest(price) +
                                "（algoId=" + shown(id) + "）");
    return StopReplacement::replaced;
}
