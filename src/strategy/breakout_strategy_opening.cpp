#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "strategy/strategy_support.h"

using strategy_support::answer_field;
using strategy_support::answer_number;
using strategy_support::answer_text;
using strategy_support::as_passed;
using strategy_support::fill_text;
using strategy_support::gateway;
using strategy_support::listed;
using strategy_support::order_ended;
using strategy_support::position_may_be_open;
using strategy_support::send_order;
using strategy_support::shown;
using strategy_support::write_log;

std::string BreakoutStrategy::_spot_coin(const std::string& symbol) const {
    if (const auto it = base_asset.find(symbol); it != base_asset.end())
        return it->second;
    const std::string quote = "USDT";
    std::string coin = symbol;
    if (coin.size() > quote.size() && coin.ends_with(quote))
        coin.resize(coin.size() - quote.size());
    return coin;
}

double BreakoutStrategy::_spot_bought_quantity(const std::string& symbol, const Json& order,
                                               double executed_quantity) const {
    // Without BNB fee discounts the exchange takes a spot buy's fee in the bought coin, so the
    // account holds less than executedQty; an OCO for the gross amount would be refused.
    Json fills = answer_field(order, "fills");
    if (!fills.is_array() || fills.empty()) {
        // A buy known only from the order query lists no fills: its trades have them.
        const Json order_id = answer_field(order, "orderId");
        if (order_id.is_null())
            return executed_quantity;
        try {
            fills = listed(gateway(client).spot_my_trades(symbol, order_id), "");
        } catch (const std::exception&) {
            return executed_quantity;  // the balance still bounds what is sold or protected
        }
    }
    const std::string coin = _spot_coin(symbol);
    double fee = 0.0;
    for (const Json& fill : fills) {
        if (answer_text(fill, "commissionAsset") != coin)
            continue;
        if (const std::optional<double> commission = answer_number(fill, "commission"))
            fee += *commission;
    }
    return executed_quantity - fee;
}

BreakoutStrategy::SpotCoins BreakoutStrategy::_spot_coins(const std::string& symbol,
                                                          double bound) const {
    const std::string coin = _spot_coin(symbol);
    const Json balance = gateway(client).get_asset_balance(coin);
    // The account lists every asset, held or not: one missing from its answer (or an answer
    // without balances) tells nothing, and taken for "none held" it would drop the record of
    // coins still in the account.
    if (!balance.is_object())
        throw std::runtime_error("账户余额中未列出 " + coin + "，无法确认持仓");
    const auto amount = [&](const char* key) {
        const std::optional<double> value = answer_number(balance, key);
        if (!value)
            throw std::runtime_error("无法解析余额: " + balance.dump());
        return *value;
    };
    SpotCoins coins;
    coins.free = amount("free");
    coins.locked = amount("locked");
    const auto it = qty_limits.find(symbol);
    const double minimum = it == qty_limits.end() ? 0.0 : it->second.min_qty;
    // What the exchange would take as an order's quantity: on the step, at least the minimum.
    const auto sellable = [&](double quantity) {
        const double floored = floor_quantity(symbol, std::min(bound, quantity));
        return floored > 0 && floored >= minimum ? floored : 0.0;
    };
    coins.sellable = sellable(coins.free);
    coins.held = sellable(coins.free + coins.locked) > 0;
    return coins;
}

double BreakoutStrategy::_spot_oco_quantity(const std::string& symbol, const Json& order,
                                            double executed_quantity) const {
    const double bought = _spot_bought_quantity(symbol, order, executed_quantity);
    try {
        // Fewer coins free than bought (a fee the fills did not show): an OCO for more than is
        // free would be refused.
        if (const double free = _spot_coins(symbol, bought).sellable; free > 0)
            return free;
    } catch (const std::exception&) {
    }
    return floor_quantity(symbol, bought);
}

Json BreakoutStrategy::execute_order(const std::string& symbol, const std::string& signal,
                                     double entry_price, std::optional<double> stop_loss_price,
                                     std::optional<double> take_profit_price,
                                     const LogCallback& log_callback) {
    try {
        if (positions.contains(symbol)) {
            write_log(log_callback, "⚠️ " + symbol + " 已有持仓，跳过");
            return Json();
        }
        // An opening that may have been executed takes the symbol until a position read tells.
        if (in_doubt(symbol)) {
            write_log(log_callback, "⚠️ " + symbol + " 上次开仓结果尚未确认，跳过");
            return Json();
        }
        // A position whose protective orders cannot be placed is never opened.
        if (!_valid_price(stop_loss_price) || !_valid_price(take_profit_price)) {
            write_log(log_callback, "❌ " + symbol +
                                        " 信号止损/止盈价格无效（SL=" + as_passed(stop_loss_price) +
                                        ", TP=" + as_passed(take_profit_price) + "），取消下单");
            return Json();
        }

        const double quantity = calculate_order_size(symbol, entry_price, stop_loss_price);
        if (!(quantity > 0)) {
            write_log(log_callback, "❌ " + symbol + " 下单数量无效");
            return Json();
        }
        if (const auto it = qty_limits.find(symbol);
            it != qty_limits.end() && it->second.max_qty && quantity >= *it->second.max_qty) {
            write_log(log_callback,
                      "ℹ️ " + symbol +
                          " 按风险敞口算出的数量超过交易所限额，已裁剪为最大允许数量 " +
                          format_shortest(quantity) + "（本次实际风险敞口会小于配置值）");
        }

        const bool futures = market_type == "future";
        // Spot positions are long only.
        if (!futures && signal != "BUY")
            return Json();
        // An old order left beside the new position would be adopted as its protection at the
        // old position's price, or refuse the new position's own order (-4130). Before the
        // margin setup, which the exchange refuses while orders of the symbol are open. Only
        // on a symbol the exchange shows flat: the orders of a position it holds are that
        // position's protection, and a second opening would double it.
        if (futures &&
            (!_flat_before_opening(symbol, log_callback) ||
             !_cancel_leftover_orders(symbol, LeftoverOrders::before_opening, log_callback)))
            return Json();
        if (futures)
            ensure_margin_type(symbol, log_callback);

        // From the market order to the protective orders the position would be unprotected
        // if the program ended: the end waits for this stretch, and none begins after it.
        const ChangeInFlight in_flight(*this, _opening_in_flight(symbol, futures));
        if (!in_flight.registered()) {
            write_log(log_callback, "⚠️ " + symbol + " 程序正在退出，取消开仓");
            return Json();
        }

        // The order's own id, so that an order whose answer is lost can be asked for.
        const std::string client_order_id = ExchangeConnection::new_client_order_id(futures);
        if (signal == "BUY") {
            write_log(log_callback, "🟢 做多 " + symbol + " @ " + format_fixed(entry_price, 8) +
                                        "，数量: " + format_shortest(quantity));
        } else {
            write_log(log_callback, "🔴 做空 " + symbol + " @ " + format_fixed(entry_price, 8) +
                                        "，数量: " + format_shortest(quantity));
        }
        // Without a connection nothing is sent: a plain failure, not an order in doubt.
        SecureBinanceClient& exchange = gateway(client);
        exchange._require();
        Json order;
        const std::optional<std::string> lost = send_order(
            [&] {
                if (!futures)
                    return exchange.order_market_buy(symbol, quantity, client_order_id);
                // RESULT: the default answer (ACK) is sent before the order fills and says
                // neither its price nor whether it filled at all.
                return exchange.futures_create_order(
                    Params{{"symbol", symbol},
                           {"side", signal == "BUY" ? "BUY" : "SELL"},
                           {"type", "MARKET"},
                           {"quantity", quantity},
                           {"newClientOrderId", client_order_id},
                           {"newOrderRespType", "RESULT"}});
            },
            order);
        if (lost) {
            // Taken for failed, an executed order would leave a position without a record and
            // the next pass would open the symbol a second time.
            const OrderFate fate =
                _ask_after_lost_answer(symbol, client_order_id, "开仓", *lost, log_callback);
            if (fate.kind == OrderFate::Kind::not_placed)
                throw std::runtime_error("开仓单未成交: " + fate.detail);
            if (fate.kind == OrderFate::Kind::unknown) {
                {
                    std::lock_guard lock(in_doubt_mutex_);
                    openings_in_doubt_[symbol] =
                        OpeningInDoubt{client_order_id, signal,           entry_price,
                                       quantity,        *stop_loss_price, *take_profit_price};
                }
                write_log(log_callback, "⚠️ " + symbol +
                                            " 开仓单状态不明（查询订单失败: " + fate.detail +
                                            "），暂停该品种开仓并计入持仓数，等待持仓同步确认");
                return Json();
            }
            write_log(log_callback,
                      "✅ " + symbol + " 已按客户端订单号查到开仓单成交，继续记录并挂保护单");
            order = fate.order;
        }
        // A market order can end with nothing filled (a fast market, the price protection):
        // then nothing was bought, and a record would protect coins or a position not there.
        const std::optional<double> executed = answer_number(order, "executedQty");
        if (executed && *executed == 0 && order_ended(answer_text(order, "status"))) {
            throw std::runtime_error("开仓单未成交: " + fill_text(order));
        }
        return _record_opening(symbol, signal, entry_price, quantity, *stop_loss_price,
                               *take_profit_price, order, log_callback);
    } catch (const std::exception& e) {
        write_log(log_callback, "❌ " + symbol + " 执行交易失败: " + e.what());
        return Json();
    }
}

UnfinishedChange BreakoutStrategy::_opening_in_flight(const std::string& symbol, bool futures) {
    return {symbol, "开仓",
            futures ? "交易所上可能已有仓位而没有止损单和止盈单"
                    : "账户里可能已有买入的币而没有OCO止盈止损单"};
}

bool BreakoutStrategy::_flat_before_opening(const std::string& symbol,
                                            const LogCallback& log_callback) const {
    Json rows;
    try {
        rows = gateway(client).futures_get_position_risk(symbol);
        listed(rows, "持仓数据格式错误: ");
    } catch (const std::exception& e) {
        write_log(log_callback,
                  "⚠️ " + symbol + " 开仓前查询持仓失败，本轮不开仓: " + e.what());
        return false;
    }
    for (const Json& row : rows) {
        if (answer_text(row, "symbol") == symbol && position_may_be_open(row)) {
            write_log(log_callback, "⚠️ " + symbol +
                                        " 服务器上已有该品种持仓而本地无记录，本轮不开仓，"
                                        "等下一轮持仓同步接管");
            return false;
        }
    }
    return true;
}

Json BreakoutStrategy::_record_opening(const std::string& symbol, const std::string& signal,
                                       double entry_price, double quantity, double stop_loss_price,
                                       double take_profit_price, const Json& order,
                                       const LogCallback& log_callback) {
    const StrategySettings current = settings();
    const bool futures = market_type == "future";

    // An answer that cannot be read keeps the signal's values from that field on: a
    // position was opened either way, and it must be recorded and protected.
    double actual_entry = entry_price;
    double actual_quantity = quantity;
    if (const std::optional<double> avg = answer_number(order, "avgPrice")) {
        if (*avg > 0)
            actual_entry = *avg;
        if (const std::optional<double> executed = answer_number(order, "executedQty")) {
            if (*executed > 0)
                actual_quantity = *executed;
        }
    }

    PositionRecord record;
    record.set("symbol", symbol);
    record.set("side", signal);
    record.set("entry_price", actual_entry);
    record.set("stop_loss", stop_loss_price);
    record.set("take_profit", take_profit_price);
    record.set("quantity", actual_quantity);
    record.set("entry_time", local_now());
    record.set("order", order);
    record.set("server_protection_synced", false);
    record.set("trailing_stage", 0);
    record.set("initial_stop_loss", stop_loss_price);
    positions.put(symbol, std::move(record));

    if (std::fabs(actual_entry - entry_price) > 1e-12) {
        write_log(log_callback, "📊 " + symbol + " 实际成交均价: " + format_fixed(actual_entry, 8) +
                                    "（信号价: " + format_fixed(entry_price, 8) + "，存在滑点）");
    }
    write_log(log_callback, "📊 " + symbol + " 止损: " + format_fixed(stop_loss_price, 8) +
                                ", 止盈: " + format_fixed(take_profit_price, 8));
    write_log(log_callback,
              "📊 " + symbol + " 盈亏比: 1:" + format_fixed(current.risk_reward_ratio, 1) +
                  ", 风险敞口: " + format_fixed(current.trade_amount * current.stop_loss, 2) +
                  " USDT");

    // Give the exchange a moment to register the new position before orders that close it.
    pause(std::chrono::milliseconds(400));

    // The futures conditional orders close the whole position whatever the quantity; the
    // spot OCO can only sell the coins that the buy really left in the account.
    const double protected_quantity =
        futures ? quantity : _spot_oco_quantity(symbol, order, actual_quantity);
    place_protective_orders(symbol, signal, protected_quantity, stop_loss_price, take_profit_price,
                            log_callback);
    return order;
}

std::vector<std::pair<std::string, OpeningInDoubt>> BreakoutStrategy::_openings_in_doubt() const {
    std::lock_guard lock(in_doubt_mutex_);
    return {openings_in_doubt_.begin(), openings_in_doubt_.end()};
}

void BreakoutStrategy::_forget_opening_in_doubt(const std::string& symbol) {
    std::lock_guard lock(in_doubt_mutex_);
    openings_in_doubt_.erase(symbol);
}

void BreakoutStrategy::_settle_futures_openings_in_doubt(const std::set<std::string>& held,
                                                         const std::set<std::string>& may_be_open,
                                                         const LogCallback& log_callback) {
    // The position read is the authority: the sync adopts a position that is there.
    for (const auto& [symbol, opening] : _openings_in_doubt()) {
        if (held.count(symbol)) {
            _forget_opening_in_doubt(symbol);
            write_log(log_callback,
                      "🔄 " + symbol + " 状态不明的开仓已在服务器上确认有持仓，按服务器持仓接管");
        } else if (!may_be_open.count(symbol)) {
            _forget_opening_in_doubt(symbol);
            write_log(log_callback, "🔄 " + symbol + " 状态不明的开仓在服务器上无持仓，视为未成交");
        }
    }
}

void BreakoutStrategy::_settle_spot_openings_in_doubt(const LogCallback& log_callback) {
    // Spot holds no position to read: the order itself is asked for again.
    for (const auto& [symbol, opening] : _openings_in_doubt()) {
        const OrderFate fate = _query_doubtful_order_fate(symbol, opening.client_order_id);
        if (fate.kind == OrderFate::Kind::unknown) {
            write_log(log_callback, "⚠️ " + symbol + " 开仓单状态仍不明（查询订单失败: " +
                                        fate.detail + "），继续暂停该品种开仓");
            continue;
        }
        if (fate.kind == OrderFate::Kind::not_placed) {
            _forget_opening_in_doubt(symbol);
            write_log(log_callback, "🔄 " + symbol + " 状态不明的开仓单未成交: " + fate.detail);
            continue;
        }
        // Recorded and protected like an opening: the program's end waits for it as well.
        const ChangeInFlight in_flight(*this, _opening_in_flight(symbol, false));
        if (!in_flight.registered())
            return;
        _forget_opening_in_doubt(symbol);
        write_log(log_callback, "🔄 " + symbol + " 状态不明的开仓单已查到成交，补记持仓并挂保护单");
        try {
            _record_opening(symbol, opening.signal, opening.entry_price, opening.quantity,
                            opening.stop_loss, opening.take_profit, fate.order, log_callback);
        } catch (const std::exception& e) {
            write_log(log_callback, "❌ " + symbol + " 执行交易失败: " + e.what());
        }
    }
}
