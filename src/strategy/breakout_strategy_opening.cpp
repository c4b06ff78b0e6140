#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "strategy/strategy_support.h"

using strategy_support::answer_number;
using strategy_support::as_passed;
using strategy_support::gateway;
using strategy_support::write_log;

double BreakoutStrategy::_spot_held_quantity(const std::string& symbol, const Json& order,
                                             double executed_quantity) const {
    std::string coin;
    if (const auto it = base_asset.find(symbol); it != base_asset.end()) {
        coin = it->second;
    } else {
        const std::string quote = "USDT";
        coin = symbol;
        if (coin.size() > quote.size() && coin.ends_with(quote))
            coin.resize(coin.size() - quote.size());
    }
    // Without BNB fee discounts the exchange takes a spot buy's fee in the bought coin, so the
    // account holds less than executedQty; an OCO for the gross amount would be refused.
    double fee = 0.0;
    if (order.is_object()) {
        const auto fills = order.find("fills");
        if (fills != order.end() && fills->is_array()) {
            for (const Json& fill : *fills) {
                if (!fill.is_object())
                    continue;
                const auto asset = fill.find("commissionAsset");
                if (asset == fill.end() || !asset->is_string() || asset->get<std::string>() != coin)
                    continue;
                const std::optional<double> commission = answer_number(fill, "commission");
                if (commission)
                    fee += *commission;
            }
        }
    }
    return floor_quantity(symbol, executed_quantity - fee);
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
        // A position whose protective orders cannot be placed is never opened.
        if (!_valid_price(stop_loss_price) || !_valid_price(take_profit_price)) {
            write_log(log_callback, "❌ " + symbol +
                                        " 信号止损/止盈价格无效（SL=" + as_passed(stop_loss_price) +
                                        ", TP=" + as_passed(take_profit_price) + "），取消下单");
            return Json();
        }
        const StrategySettings current = settings();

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
        if (futures)
            ensure_margin_type(symbol, log_callback);

        // From the market order to the protective orders the position would be unprotected
        // if the program ended: the end waits for this stretch, and none begins after it.
        const ChangeInFlight in_flight(*this);
        if (!in_flight.registered()) {
            write_log(log_callback, "⚠️ " + symbol + " 程序正在退出，取消开仓");
            return Json();
        }

        Json order;
        if (signal == "BUY") {
            write_log(log_callback, "🟢 做多 " + symbol + " @ " + format_fixed(entry_price, 8) +
                                        "，数量: " + format_shortest(quantity));
            if (futures) {
                order = gateway(client).futures_create_order(Params{{"symbol", symbol},
                                                                    {"side", "BUY"},
                                                                    {"type", "MARKET"},
                                                                    {"quantity", quantity}});
            } else {
                order = gateway(client).order_market_buy(symbol, quantity);
            }
        } else {
            // Spot positions are long only.
            if (!futures)
                return Json();
            write_log(log_callback, "🔴 做空 " + symbol + " @ " + format_fixed(entry_price, 8) +
                                        "，数量: " + format_shortest(quantity));
            order = gateway(client).futures_create_order(Params{
                {"symbol", symbol}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", quantity}});
        }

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
        record.set("stop_loss", *stop_loss_price);
        record.set("take_profit", *take_profit_price);
        record.set("quantity", actual_quantity);
        record.set("entry_time", local_now());
        record.set("order", order);
        record.set("server_protection_synced", false);
        record.set("trailing_stage", 0);
        record.set("initial_stop_loss", *stop_loss_price);
        positions.put(symbol, std::move(record));

        if (std::fabs(actual_entry - entry_price) > 1e-12) {
            write_log(log_callback,
                      "📊 " + symbol + " 实际成交均价: " + format_fixed(actual_entry, 8) +
                          "（信号价: " + format_fixed(entry_price, 8) + "，存在滑点）");
        }
        write_log(log_callback, "📊 " + symbol + " 止损: " + format_fixed(*stop_loss_price, 8) +
                                    ", 止盈: " + format_fixed(*take_profit_price, 8));
        write_log(log_callback,
                  "📊 " + symbol + " 盈亏比: 1:" + format_fixed(current.risk_reward_ratio, 1) +
                      ", 风险敞口: " + format_fixed(current.trade_amount * current.stop_loss, 2) +
                      " USDT");

        // Give the exchange a moment to register the new position before orders that close it.
        pause(std::chrono::milliseconds(400));

        // The futures conditional orders close the whole position whatever the quantity; the
        // spot OCO can only sell the coins that the buy really left in the account.
        const double protected_quantity =
            futures ? quantity : _spot_held_quantity(symbol, order, actual_quantity);
        place_protective_orders(symbol, signal, protected_quantity, stop_loss_price,
                                take_profit_price, log_callback);
        return order;
    } catch (const std::exception& e) {
        write_log(log_callback, "❌ " + symbol + " 执行交易失败: " + e.what());
        return Json();
    }
}
