#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii_text.h"
#include "common/clock.h"
#include "common/local_date.h"
#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "strategy/closing_guard.h"
#include "strategy/strategy_support.h"

using strategy_support::answer_field;
using strategy_support::answer_number;
using strategy_support::answer_text;
using strategy_support::closes_position;
using strategy_support::forget_spot_list;
using strategy_support::gateway;
using strategy_support::listed;
using strategy_support::open_algo_orders_of;
using strategy_support::order_ended;
using strategy_support::position_may_be_open;
using strategy_support::shown;
using strategy_support::spot_executed;
using strategy_support::spot_list_state;
using strategy_support::spot_trade_price;
using strategy_support::SpotExecuted;
using strategy_support::SpotListState;
using strategy_support::usable_id;
using strategy_support::write_log;

namespace {

// A field of a position row as a number: absent, null or unreadable reads as 0, so that an
// unusable amount skips the row and an unusable price moves on to the next fall-back.
double row_number(const Json& row, const char* key) {
    return answer_number(row, key).value_or(0.0);
}

std::string mode_word(bool isolated) {
    return isolated ? "逐仓" : "全仓";
}

// Symbol to snapshot, in the order in which the exchange first named each symbol.
using Snapshots = std::vector<std::pair<std::string, PositionRecord>>;

}  // namespace

bool BreakoutStrategy::sync_server_protective_orders(const std::string& symbol,
                                                     const LogCallback& log_callback,
                                                     bool auto_repair,
                                                     const AlgoOrdersBySymbol* all_orders) {
    if (market_type != "future")
        return true;
    PositionBook::LiveRecord position = positions.live(symbol);
    if (!position)
        return true;

    try {
        const PositionRecord before = position.copy();
        const ServerProtection server = get_server_protective_orders(symbol, &before, all_orders);
        const bool stop_found = !server.stop_order.is_null();
        const bool tp_found = !server.tp_order.is_null();

        // The exchange is the authority: what it holds replaces the record's own ids and
        // prices, each kind as soon as it is found. An id and its price change in one step, so
        // that a manual close copying the record never pairs one order's id with another's.
        if (stop_found) {
            position.update([&](PositionRecord& record) {
                record.set("stop_order_id", server.stop_order_id);
                if (server.stop_price && *server.stop_price != 0)
                    record.set("stop_loss", *server.stop_price);
            });
        }
        if (tp_found) {
            position.update([&](PositionRecord& record) {
                record.set("tp_order_id", server.tp_order_id);
                if (server.tp_price && *server.tp_price != 0)
                    record.set("take_profit", *server.tp_price);
            });
        }
        const auto complete_check = [&](bool synced) {
            const std::string now = local_now();
            position.update([&](PositionRecord& record) {
                record.set("server_protection_synced", synced);
                record.set("last_protection_sync", now);
            });
            return synced;
        };

        if (stop_found && tp_found)
            return complete_check(true);
        if (!auto_repair)
            return complete_check(false);

        if (!stop_found && !tp_found)
            write_log(log_callback, "⚠️ " + symbol + " 服务器未检测到SL/TP，准备补挂");
        else if (!stop_found)
            write_log(log_callback, "⚠️ " + symbol + " 服务器缺少止损单，准备补挂");
        else
            write_log(log_callback, "⚠️ " + symbol + " 服务器缺少止盈单，准备补挂");

        const PositionRecord current = position.copy();
        const bool stop_valid = _valid_price(current.get("stop_loss"));
        const bool tp_valid = _valid_price(current.get("take_profit"));
        if (!stop_valid || !tp_valid) {
            // A position adopted from the exchange, or one whose targets were lost, still
            // gets protection: the defaults follow from its entry price as an opening would.
            const auto [derived_sl, derived_tp] = _derive_default_protection_prices(current);
            if (derived_sl && derived_tp) {
                position.update([&](PositionRecord& record) {
                    if (!stop_valid)
                        record.set("stop_loss", *derived_sl);
                    if (!tp_valid)
                        record.set("take_profit", *derived_tp);
                });
                const StrategySettings s = settings();
                write_log(log_callback, "ℹ️ " + symbol + " 本地无目标价，按止损" +
                                            format_fixed(s.stop_loss * 100, 2) +
                                            "%/盈亏比1:" + format_fixed(s.risk_reward_ratio, 1) +
                                            "推算默认保护价：SL=" + format_fixed(*derived_sl, 8) +
                                            ", TP=" + format_fixed(*derived_tp, 8));
            } else {
                // The repairs below refuse the unusable target themselves and say so.
                write_log(
                    log_callback,
                    "⚠️ " + symbol + " 无法推算默认止损止盈（缺少有效开仓均价），继续跳过补单");
            }
        }

        const bool stop_ok =
            stop_found || _repair_single_protection_order(symbol, position, "STOP", log_callback);
        // Attempted whatever the stop gave: each order protects the position on its own.
        const bool tp_ok =
            tp_found || _repair_single_protection_order(symbol, position, "TP", log_callback);

        return complete_check(stop_ok && tp_ok);
    } catch (const std::exception& e) {
        write_log(log_callback, "⚠️ " + symbol + " 服务器保护单同步失败: " + e.what());
        return false;
    }
}

bool BreakoutStrategy::sync_server_positions(const LogCallback& log_callback) {
    if (market_type != "future") {
        try {
            _settle_spot_openings_in_doubt(log_callback);
        } catch (...) {
            // Only a failing log function gets here; the openings stay in doubt.
        }
        return true;
    }

    // The clock-drift refusal gets the offset measured again (also without a log function);
    // any other failure is only reported.
    const auto report_sync_failure = [&](const std::exception& e) {
        if (_extract_error_code(e) != -1021) {
            write_log(log_callback, std::string("⚠️ 服务器持仓同步失败: ") + e.what());
            return;
        }
        // The gateway has already measured the offset once and repeated the query; the clock
        // drifted again, so measure once more and let the next pass use it.
        std::optional<long long> offset;
        try {
            offset = gateway(client).resync_server_time();
        } catch (...) {
            offset = std::nullopt;
        }
        if (offset) {
            write_log(log_callback,
                      "⚠️ "
                      "服务器持仓同步失败（本地时钟与服务器时间偏差过大），已自动校准时间偏移 " +
                          std::to_string(*offset) + "ms，下一轮生效: " + e.what());
        } else {
            write_log(log_callback,
                      "⚠️ "
                      "服务器持仓同步失败（本地时钟与服务器时间偏差过大），自动校准也失败了，"
                      "请检查系统时间: " +
                          std::string(e.what()));
        }
    };

    try {
        const Json rows = gateway(client).futures_get_position_risk();
        listed(rows, "持仓数据格式错误: ");

        Snapshots server_positions;
        std::set<std::string> open_symbols;  // every symbol whose position may be open
        for (const Json& row : rows) {
            const std::string symbol = answer_text(row, "symbol");
            if (!symbol.empty() && position_may_be_open(row))
                open_symbols.insert(symbol);
            const double amount = row_number(row, "positionAmt");
            if (symbol.empty() || !(std::fabs(amount) > 0))
                continue;

            double entry_price = row_number(row, "entryPrice");
            if (!(entry_price > 0)) {
                const double break_even = row_number(row, "breakEvenPrice");
                if (break_even > 0) {
                    entry_price = break_even;
                    write_log(log_callback,
                              "ℹ️ " + symbol +
                                  " 服务器未返回entryPrice，使用breakEvenPrice近似代替: " +
                                  format_shortest(break_even));
                }
            }
            if (!(entry_price > 0)) {
                const double mark = row_number(row, "markPrice");
                if (mark > 0) {
                    entry_price = mark;
                    write_log(log_callback,
                              "⚠️ " + symbol +
                                  " 服务器未返回entryPrice/"
                                  "breakEvenPrice，使用当前标记价格近似代替开仓均价: " +
                                  format_shortest(mark) + "（可能与实际入场价有偏差）");
                }
            }

            const Json position_side = answer_field(row, "positionSide");
            PositionRecord snapshot;
            snapshot.set("symbol", symbol);
            snapshot.set("side", amount > 0 ? "BUY" : "SELL");
            snapshot.set("quantity", std::fabs(amount));
            snapshot.set("entry_price", entry_price);
            snapshot.set("server_position_amt", amount);
            snapshot.set("server_position_side",
                         position_side.is_null() ? Json("BOTH") : position_side);
            snapshot.set("margin_type", answer_field(row, "marginType"));
            snapshot.set("isolated", answer_field(row, "isolated"));
            snapshot.set("update_time", local_now());

            // A hedge-mode account lists a long and a short row of one symbol; the one
            // listed last stands for the symbol, which keeps its first place.
            const auto same =
                std::find_if(server_positions.begin(), server_positions.end(),
                             [&](const auto& entry) { return entry.first == symbol; });
            if (same != server_positions.end())
                same->second = std::move(snapshot);
            else
                server_positions.emplace_back(symbol, std::move(snapshot));
        }
        std::set<std::string> held;  // the symbols of server_positions
        for (const auto& [symbol, snapshot] : server_positions)
            held.insert(symbol);
        const auto on_exchange = [&](const std::string& symbol) { return held.count(symbol) > 0; };
        // A read that can be trusted settles the openings whose order was in doubt: the
        // adoption below takes a position that is there. A row whose amount does not read
        // tells nothing either way.
        _settle_futures_openings_in_doubt(held, open_symbols, log_callback);
        _learn_kept_closes(log_callback);
        std::set<std::string> attempted;  // ids whose cancellation this sync has sent
        _confirm_saved_records(server_positions, open_symbols, attempted, log_callback);

        // Closed on the exchange (by its own stop or target, or by hand). The list is taken
        // before the first removal so that the walk never runs over a changing map.
        for (const std::string& symbol : positions.symbols()) {
            // A row whose amount does not read may be the position: its record and its
            // protection stay until a read tells.
            if (on_exchange(symbol) || open_symbols.count(symbol))
                continue;
            // A close in flight owns the record and its trade; while the sync holds the symbol,
            // no close can record one beside the sync's.
            const ClosingGuard guard(*this, symbol);
            if (!guard.registered())
                continue;
            // From the record's drop to the hit handed on, the trade exists nowhere else: the
            // program's end waits for the queries in between, also when it arrives during this
            // sync, which drops the record all the same.
            const ChangeInFlight in_flight(
                *this, {symbol, "平仓记录", "仓位已在交易所平仓，这笔交易可能未记入交易记录"},
                true);
            const std::optional<PositionRecord> record = positions.copy(symbol);
            write_log(log_callback, "🔄 " + symbol + " 服务器仓位已不存在，本地状态自动清除");
            const bool removed = positions.erase(symbol);
            _cleanup_stale_algo_orders(symbol, log_callback, &attempted);
            // Asked only now, so that a slow or failing query never keeps the record or the
            // leftover order standing; one that fails keeps the close to be learnt later.
            if (removed && record)
                learn_exchange_close(CloseToLearn::of(symbol, *record, clock_()), log_callback);
        }

        for (const auto& [symbol, snapshot] : server_positions) {
            PositionBook::LiveRecord known = positions.live(symbol);
            if (!known) {
                PositionRecord adopted = snapshot;
                adopted.set("trailing_stage", 0);
                positions.put(symbol, std::move(adopted));
                write_log(log_callback,
                          "🔄 " + symbol + " 从服务器恢复持仓：" +
                              (snapshot.text("side") == "BUY" ? "多" : "空") + " " +
                              format_shortest(snapshot.number("quantity").value_or(0)));
            } else {
                known.update([&](PositionRecord& record) {
                    record.set("side", snapshot.get("side"));
                    record.set("quantity", snapshot.get("quantity"));
                    const double entry = snapshot.number("entry_price").value_or(0.0);
                    if (entry != 0)
                        record.set("entry_price", entry);
                    else if (!record.has("entry_price"))
                        record.set("entry_price", 0.0);
                    for (const char* key : {"symbol", "server_position_amt", "server_position_side",
                                            "margin_type", "isolated", "update_time"}) {
                        record.set(key, snapshot.get(key));
                    }
                    if (!record.has("trailing_stage"))
                        record.set("trailing_stage", 0);
                });
            }

            // Binance refuses a margin-mode switch while a position is open, so a mismatch
            // can only be pointed out, once per symbol.
            const std::string position_mode =
                ascii_lower(positions.live(symbol).text("margin_type"));
            if (position_mode.empty())
                continue;
            const bool position_isolated = position_mode == "isolated";
            const bool configured_isolated = ascii_lower(settings().margin_type) == "isolated";
            // After the multi-assets warning every position is cross by the account's own
            // setting; that one warning has already said so.
            if (position_isolated == configured_isolated || _multi_assets_mode_warned.load())
                continue;
            {
                std::lock_guard lock(state_mutex_);
                if (!_margin_mismatch_warned.insert(symbol).second)
                    continue;
            }
            write_log(
                log_callback,
                "⚠️ " + symbol + " 当前仓位实际是【" + mode_word(position_isolated) +
                    "】模式，跟面板配置的【" + mode_word(configured_isolated) +
                    "】不一致；币安不允许在持仓期间切换保证金模式，这个仓位会维持原模式直到平仓，"
                    "平仓后新开仓会按面板配置重新设置（如果全部品种都是这个情况，也可能是账户开启了"
                    "\""
                    "联合保证金模式\"导致全账户强制全仓，可以对比后面开仓时是否出现-"
                    "4168的提示确认）");
        }

        std::string failure;  // never empty after a failed query
        const AlgoOrdersBySymbol all_orders = _fetch_all_open_orders(&failure);
        // A failed read of the account's conditional orders says nothing about them: taking
        // it for "no orders" would place a second stop and target beside every pair that is
        // really there (each a closePosition order that can fire on its own), so the check
        // waits for the next pass, whose read can be trusted.
        if (!failure.empty()) {
            write_log(log_callback,
                      "⚠️ "
                      "查询全账户条件单失败，本轮跳过保护单检查，下一轮重试: " +
                          failure);
            return false;
        }
        _cancel_orders_of_flat_symbols(all_orders, open_symbols, attempted, log_callback);
        for (const auto& [symbol, snapshot] : server_positions) {
            const std::optional<PositionRecord> record = positions.copy(symbol);
            if (!record || record->empty())
                continue;
            sync_server_protective_orders(symbol, log_callback, true, &all_orders);
        }
        return true;
    } catch (const std::exception& e) {
        // The report itself must not raise either (a failing log function, say): the callers
        // start a scan or a pass and have nothing to undo.
        try {
            report_sync_failure(e);
        } catch (...) {
        }
    } catch (...) {
    }
    return false;
}

CloseToLearn CloseToLearn::of(const std::string& symbol, const PositionRecord& record,
                              std::chrono::system_clock::time_point first_missed) {
    CloseToLearn close;
    close.symbol = symbol;
    close.record = record;
    close.stop_order_id = record.get("stop_order_id");
    close.tp_order_id = record.get("tp_order_id");
    close.close_client_order_id = record.text("close_client_order_id");
    close.close_status = record.text("close_status");
    if (close.close_status.empty())
        close.close_status = "MANUAL_CLOSE";
    close.first_missed = first_missed;
    return close;
}

namespace {

// How long a close whose queries fail is asked about again: past a day its fills have long been
// listed if they ever will be, and the symbol must not stay closed to new positions.
constexpr std::chrono::hours kLearnFor{24};
// How long after a position was first missed its close may still be taken in by the exchange.
constexpr std::chrono::minutes kJustMissed{1};

// Closing fills added up: their quantity, value and the exchange's realised profit (known only
// when every part came with it), and when the last of them was made.
struct Fills {
    double quantity = 0;
    double value = 0;
    double realized = 0;
    bool realized_known = true;
    std::optional<long long> last_time;

    void add(double qty, double price, std::optional<double> pnl, std::optional<long long> time) {
        quantity += qty;
        value += price * qty;
        if (pnl)
            realized += *pnl;
        else
            realized_known = false;
        if (time && (!last_time || *time > *last_time))
            last_time = time;
    }
    void add(const Fills& other) {
        quantity += other.quantity;
        value += other.value;
        realized += other.realized;
        realized_known = realized_known && other.realized_known;
        if (other.last_time && (!last_time || *other.last_time > *last_time))
            last_time = other.last_time;
    }
};

// Adds one fill of the account's trade list.
void add_fill(Fills& fills, const Json& fill) {
    const std::optional<double> price = answer_number(fill, "price");
    const std::optional<double> qty = answer_number(fill, "qty");
    if (!price || !qty || !(*price > 0) || !(*qty > 0))
        throw std::runtime_error("无法解析成交: " + fill.dump());
    const Json time = answer_field(fill, "time");
    fills.add(
        *qty, *price, answer_number(fill, "realizedPnl"),
        time.is_number_integer() ? std::optional<long long>(time.get<long long>()) : std::nullopt);
}

}  // namespace

BreakoutStrategy::LearntClose BreakoutStrategy::_ask_how_it_ended(const CloseToLearn& close,
                                                                  bool last_try) const {
    LearntClose learnt;
    const std::string& symbol = close.symbol;
    const PositionRecord& record = close.record;
    const auto trade = [&](const std::string& status, bool own_close, const Fills& fills) {
        learnt.kind = LearntClose::Kind::trade;
        ProtectionHit& hit = learnt.hit;
        hit.symbol = symbol;
        hit.status = status;
        hit.closed = true;
        hit.own_close = own_close;
        // The trade is every closing fill, earlier parts included, at their weighted price.
        hit.record = record;
        hit.record.set("quantity", fills.quantity);
        for (const char* key :
             {"closed_quantity", "closed_value", "close_client_order_id", "close_status"})
            hit.record.erase(key);
        hit.price = fills.value / fills.quantity;
        if (fills.realized_known)
            hit.realized_pnl = fills.realized;
        if (fills.last_time) {
            hit.filled_at =
                std::chrono::system_clock::time_point(std::chrono::milliseconds(*fills.last_time));
        }
        return learnt;
    };
    const auto unknown = [&](std::string detail) {
        learnt.kind = LearntClose::Kind::unknown;
        learnt.detail = std::move(detail);
        return learnt;
    };
    const auto covers = [&](double filled, double quantity) {
        return filled > 0 && round_quantity(symbol, filled) >= round_quantity(symbol, quantity);
    };
    try {
        SecureBinanceClient& exchange = gateway(client);

        // What closes of ours filled: the parts kept with the record, and a close that had not
        // ended when it was answered.
        Fills ours;
        if (const double part = record.number("closed_quantity").value_or(0.0); part > 0)
            ours.add(part, record.number("closed_value").value_or(0.0) / part, std::nullopt,
                     std::nullopt);
        double pending_filled = 0;
        std::string failure;
        // A close of ours that the exchange does not know: never placed, or, just after its
        // answer was lost, not taken in yet. Only an order of the position's own can then
        // settle how it ended.
        bool close_unknown = false;
        Json order;
        // The close's answer was lost: "does not exist" counts only once it has been said
        // again, or the part it filled would be left out of the trade. Only just after the
        // position was missed: later the exchange has long shown an order it took in, and the
        // pauses would hold up every pass of the day.
        if (!close.close_client_order_id.empty()) {
            const auto ask = [&] {
                try {
                    order = exchange.futures_get_order_by_client_id(symbol,
                                                                    close.close_client_order_id);
                    return true;
                } catch (const std::exception& e) {
                    if (_extract_error_code(e) != -2013)
                        throw;
                    failure = e.what();
                    return false;
                }
            };
            close_unknown =
                !_ask_until_shown(ask, clock_() - close.first_missed < kJustMissed ? 3 : 0);
        }
        if (!close_unknown && !close.close_client_order_id.empty()) {
            const std::string state = answer_text(order, "status");
            const double executed = answer_number(order, "executedQty").value_or(0.0);
            const std::optional<double> average = answer_number(order, "avgPrice");
            if (state != "FILLED" && !order_ended(state)) {
                return unknown("平仓单（客户端订单号 " + close.close_client_order_id +
                               "）尚未结束: status=" + shown(answer_field(order, "status")));
            }
            if (executed > 0) {
                if (!average || !(*average > 0))
                    throw std::runtime_error("无法解析成交: " + order.dump());
                const Json time = answer_field(order, "updateTime");
                ours.add(executed, *average, std::nullopt,
                         time.is_number_integer() ? std::optional<long long>(time.get<long long>())
                                                  : std::nullopt);
                pending_filled = executed;
            }
        }

        // Which of the record's own protective orders fired, and the order it placed.
        int named = 0;
        int unread = 0;
        std::string fired;
        Json placed_order_id;
        for (const auto& [algo_id, kind] : {std::pair{&close.stop_order_id, "STOP_LOSS"},
                                            std::pair{&close.tp_order_id, "TAKE_PROFIT"}}) {
            if (!usable_id(*algo_id))
                continue;
            ++named;
            Json order;
            try {
                order = exchange.futures_get_algo_order(*algo_id);
            } catch (const std::exception& e) {
                ++unread;
                failure = e.what();
                continue;
            }
            const std::string state = answer_text(order, "algoStatus");
            const Json actual = answer_field(order, "actualOrderId");
            if ((state == "TRIGGERED" || state == "FINISHED") && usable_id(actual)) {
                fired = kind;
                placed_order_id = actual;
                break;
            }
        }

        if (!fired.empty()) {
            // Asked by the order's own id: no page of the symbol's fills or week of them can
            // leave its fills out.
            Fills of_order;
            const Json trades = exchange.futures_order_trades(symbol, placed_order_id);
            for (const Json& fill : listed(trades, "成交记录格式错误: ")) {
                if (shown(answer_field(fill, "orderId")) == shown(placed_order_id))
                    add_fill(of_order, fill);
            }
            if (!(of_order.quantity > 0)) {
                // Its order may still be filling, or its fills not yet listed.
                return unknown(std::string(fired == "STOP_LOSS" ? "止损单" : "止盈单") +
                               "已触发（orderId=" + shown(placed_order_id) +
                               "），但未查到它的成交");
            }
            ours.add(of_order);
            return trade(fired, false, ours);
        }
        // A close of ours took what was left, or the rest went some other way (every
        // protective order read and none fired): the trade is what our closes filled.
        const double open_quantity = record.number("quantity").value_or(0.0);
        if (ours.quantity > 0 && (unread == 0 || covers(pending_filled, open_quantity)) &&
            !close_unknown)
            return trade(close.close_status, true, ours);

        if (last_try && named > 0 && unread == named && !(ours.quantity > 0)) {
            // No protective order could be read for a whole day. The symbol's fills since the
            // entry still tell when they close the whole position: which side of the entry
            // their price lies on says which order it was. Not sooner: a read that fails for
            // a moment must not take a close by hand on the site for one of ours.
            const std::optional<long long> since = _fills_since(record);
            if (!since)
                return unknown(failure);
            const std::string entry_side = record.text("side");
            Fills closing;
            const Json trades = exchange.futures_account_trades(symbol, since);
            for (const Json& fill : listed(trades, "成交记录格式错误: ")) {
                if (answer_text(fill, "side") != entry_side)
                    add_fill(closing, fill);
            }
            if (!covers(closing.quantity, open_quantity))
                return unknown(failure);
            const double price = closing.value / closing.quantity;
            const double entry = record.number("entry_price").value_or(0.0);
            const bool gained = entry_side == "BUY" ? price > entry : price < entry;
            return trade(gained ? "TAKE_PROFIT" : "STOP_LOSS", false, closing);
        }
        if (unread > 0 || close_unknown)
            return unknown(failure);
        // Closed by hand on the site, liquidated, or by an order of someone else's.
        learnt.kind = LearntClose::Kind::not_ours;
        return learnt;
    } catch (const std::exception& e) {
        return unknown(e.what());
    }
}

void BreakoutStrategy::learn_exchange_close(CloseToLearn close, const LogCallback& log_callback) {
    try {
        LearntClose learnt = _ask_how_it_ended(close);
        if (learnt.kind == LearntClose::Kind::trade)
            _note_protection_hit(std::move(learnt.hit));
        else if (learnt.kind == LearntClose::Kind::unknown)
            _keep_close_to_learn(std::move(close), learnt.detail, log_callback);
    } catch (...) {
        // Only a failing log function gets here.
    }
}

void BreakoutStrategy::_keep_close_to_learn(CloseToLearn close, const std::string& detail,
                                            const LogCallback& log_callback) {
    const std::string symbol = close.symbol;
    if (clock_() - close.first_missed >= kLearnFor) {
        write_log(log_callback, "⚠️ " + symbol +
                                    " 24小时内仍无法确认平仓方式，不再查询，不记录交易: " + detail);
        return;
    }
    {
        std::lock_guard lock(learn_mutex_);
        closes_to_learn_.push_back(std::move(close));
    }
    _positions_changed();
    write_log(log_callback,
              "⚠️ " + symbol +
                  " 暂时无法确认平仓方式，该品种暂不开仓，每轮重新查询（最多24小时）: " + detail);
}

void BreakoutStrategy::_learn_kept_closes(const LogCallback& log_callback) {
    for (const CloseToLearn& close : closes_to_learn()) {
        const bool expired = clock_() - close.first_missed >= kLearnFor;
        LearntClose learnt = _ask_how_it_ended(close, expired);
        if (learnt.kind == LearntClose::Kind::unknown && !expired)
            continue;
        {
            std::lock_guard lock(learn_mutex_);
            std::erase_if(closes_to_learn_, [&](const CloseToLearn& kept) {
                return kept.symbol == close.symbol && kept.first_missed == close.first_missed;
            });
        }
        _positions_changed();
        if (learnt.kind == LearntClose::Kind::trade) {
            _note_protection_hit(std::move(learnt.hit));
        } else if (learnt.kind == LearntClose::Kind::not_ours) {
            write_log(log_callback,
                      "ℹ️ " + close.symbol + " 已查明不是本程序的订单平仓，不记录交易");
        } else {
            write_log(log_callback,
                      "⚠️ " + close.symbol +
                          " 24小时内仍无法确认平仓方式，不再查询，不记录交易: " + learnt.detail);
        }
    }
}

std::vector<CloseToLearn> BreakoutStrategy::closes_to_learn() const {
    std::lock_guard lock(learn_mutex_);
    return closes_to_learn_;
}

bool BreakoutStrategy::close_to_learn(const std::string& symbol) const {
    std::lock_guard lock(learn_mutex_);
    return std::any_of(closes_to_learn_.begin(), closes_to_learn_.end(),
                       [&](const CloseToLearn& close) { return close.symbol == symbol; });
}

std::optional<long long> BreakoutStrategy::_fills_since(const PositionRecord& record) const {
    const Json entry_time = record.get("entry_time");
    if (!entry_time.is_string())
        return std::nullopt;
    try {
        const long long entry =
            epoch_millis(to_time_point(parse_date_time(entry_time.get<std::string>())));
        // The exchange lists at most seven days from the start it is given; the close is
        // recent, so an older entry starts the list where the close can still be in it.
        const long long week_ago = epoch_millis(clock_() - std::chrono::hours(24 * 7));
        return std::max(entry, week_ago);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::optional<ProtectionHit> BreakoutStrategy::_take_filled_spot_leg(
    const std::string& symbol, const Json& list, const PositionRecord& record,
    const LogCallback& log_callback) {
    // One leg executing, even in part, ends the other; a leg that filled in part and was
    // then cancelled sold that part all the same.
    std::optional<Json> filled;
    SpotExecuted parts;
    const Json legs = answer_field(list, "orders");
    for (const Json& leg : legs.is_array() ? legs : Json::array()) {
        const Json order = gateway(client).spot_get_order(symbol, answer_field(leg, "orderId"));
        if (!filled && answer_text(order, "status") == "FILLED")
            filled = order;
        else
            parts.add(spot_executed(order));
    }
    if (!filled) {
        if (parts.quantity > 0) {
            positions.live(symbol).update(forget_spot_list);
            _keep_spot_sold_part(symbol, parts.quantity, parts.value);
        }
        return std::nullopt;
    }
    SpotExecuted last = spot_executed(*filled);
    last.add(parts);
    const std::optional<double> fill = spot_trade_price(record, last);
    if (!fill)
        throw std::runtime_error("无法解析成交: " + filled->dump());
    ProtectionHit hit;
    hit.symbol = symbol;
    // The list's stop leg is a stop-limit order, its target a limit maker.
    hit.status = answer_text(*filled, "type").rfind("STOP", 0) == 0 ? "STOP_LOSS" : "TAKE_PROFIT";
    hit.closed = true;
    hit.record = record;
    hit.price = *fill;
    // A leg that filled while the program was stopped cools the symbol from its fill.
    const Json filled_at = answer_field(*filled, "updateTime");
    if (filled_at.is_number_integer()) {
        hit.filled_at = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(filled_at.get<long long>()));
    }
    positions.erase(symbol);
    try {
        write_log(log_callback, "🔄 " + symbol + " OCO" +
                                    (hit.status == "STOP_LOSS" ? "止损" : "止盈") +
                                    "单已在交易所成交，本地状态自动清除");
    } catch (...) {
        // The record is gone: a failing log function must not lose its trade too.
    }
    return hit;
}

void BreakoutStrategy::sync_spot_oco_orders(const LogCallback& log_callback) {
    if (market_type == "future")
        return;
    for (const std::string& symbol : positions.symbols()) {
        // A close in flight has cancelled the list itself and sells what it held; while the
        // check holds the symbol, no close can sell coins that a leg has sold.
        const ClosingGuard guard(*this, symbol);
        if (!guard.registered())
            continue;
        try {
            // A sale whose end is not known may have sold the coins: until it is known,
            // neither a repair nor a drop of the record may go ahead.
            try {
                _settle_earlier_spot_sale(symbol);
            } catch (const std::exception& e) {
                write_log(log_callback, "⚠️ " + symbol + " " + e.what());
                continue;
            }
            std::optional<PositionRecord> record = positions.copy(symbol);
            if (!record)
                continue;
            if (!_settle_lost_spot_list(symbol, log_callback)) {
                write_log(log_callback,
                          "⚠️ " + symbol + " 应答丢失的OCO止盈止损单仍无法查询，下一轮重试");
                continue;
            }
            record = positions.copy(symbol);
            if (!record)
                continue;
            const Json list_id = record->get("oco_order_list_id");
            if (usable_id(list_id)) {
                const Json list = gateway(client).spot_get_oco_order(list_id);
                const SpotListState state = spot_list_state(list);
                if (state == SpotListState::working)
                    continue;  // it holds the coins and will sell them
                if (state == SpotListState::unknown)
                    throw std::runtime_error("无法识别的OCO订单状态: " + list.dump());
                if (std::optional<ProtectionHit> hit =
                        _take_filled_spot_leg(symbol, list, *record, log_callback)) {
                    _note_protection_hit(std::move(*hit));
                    continue;
                }
                // Cancelled, expired or refused without a fill: the coins are still held, and
                // nothing on the exchange would sell them.
                write_log(log_callback, "⚠️ " + symbol + " OCO止盈止损单已结束但未成交（" +
                                            (answer_text(list, "listOrderStatus") == "REJECT"
                                                 ? "被交易所拒绝"
                                                 : "被撤销或已过期") +
                                            "）");
            }
            // A buy whose OCO was refused, or whose list ended unfilled, is protected again as
            // a futures position's missing orders are.
            _repair_spot_oco(symbol, positions.copy(symbol).value_or(*record), log_callback);
        } catch (const std::exception& e) {
            try {
                write_log(log_callback, "⚠️ " + symbol + " 查询OCO订单状态失败: " + e.what());
            } catch (...) {
                // Only a failing log function gets here; the other records are still checked.
            }
        } catch (...) {
        }
    }
}

AlgoOrdersBySymbol BreakoutStrategy::_fetch_all_open_orders(std::string* failure) {
    AlgoOrdersBySymbol orders;
    if (market_type != "future")
        return orders;
    try {
        const Json answer = gateway(client).futures_get_open_algo_orders();
        for (const Json& order : listed(answer, "条件单数据格式错误: ")) {
            const std::string symbol = answer_text(order, "symbol");
            if (!symbol.empty())
                orders[symbol].push_back(order);
        }
        return orders;
    } catch (const std::exception& e) {
        if (failure) {
            *failure = e.what();
            if (failure->empty())
                *failure = "未知错误";
        }
    } catch (...) {
        if (failure)
            *failure = "未知错误";
    }
    return AlgoOrdersBySymbol();
}

void BreakoutStrategy::_cleanup_stale_algo_orders(const std::string& symbol,
                                                  const LogCallback& log_callback,
                                                  std::set<std::string>* attempted) {
    try {
        _cancel_leftover_orders(symbol, LeftoverOrders::after_close, log_callback, attempted);
    } catch (...) {
        // Never passes a failure on: the sync goes on with the next vanished symbol. Only a
        // failing log function can get here.
    }
}

bool BreakoutStrategy::_cancel_leftover_orders(const std::string& symbol, LeftoverOrders occasion,
                                               const LogCallback& log_callback,
                                               std::set<std::string>* attempted) {
    if (market_type != "future")
        return true;
    const bool after_close = occasion == LeftoverOrders::after_close;
    Json answer;
    try {
        answer = open_algo_orders_of(client, symbol);
    } catch (const std::exception& e) {
        write_log(log_callback, "⚠️ " + symbol +
                                    (after_close ? " 查询残留条件单失败，跳过清理: "
                                                 : " 开仓前查询残留条件单失败，本轮不开仓: ") +
                                    e.what());
        return false;
    }
    // The stop and the target are independent orders: when one fired, the other is still
    // there, and would close the next position here, refuse its own order (-4130), be adopted
    // as its protection at the old position's price, or block its margin setup. Before an
    // opening only the orders that close a whole position go: others are the operator's.
    bool all_cancelled = true;
    for (const Json& order : answer) {
        const std::string owner = answer_text(order, "symbol");
        if ((!owner.empty() && owner != symbol) || answer_text(order, "algoStatus") != "NEW")
            continue;
        if (!after_close && !closes_position(order))
            continue;
        const Json algo_id = answer_field(order, "algoId");
        if (!usable_id(algo_id))
            continue;
        if (attempted)
            attempted->insert(algo_id.dump());
        try {
            gateway(client).futures_cancel_algo_order(algo_id);
        } catch (const std::exception& e) {
            all_cancelled = false;
            write_log(log_callback,
                      "⚠️ " + symbol +
                          (after_close ? " 清理残留条件单失败 algoId=" + shown(algo_id) + ": "
                                       : " 开仓前撤销残留条件单失败 algoId=" + shown(algo_id) +
                                             "，本轮不开仓: ") +
                          e.what());
            continue;
        }
        write_log(log_callback, "🧹 " + symbol +
                                    (after_close ? " 已清理平仓后残留的条件单: algoId="
                                                 : " 开仓前已撤销残留的平仓条件单: algoId=") +
                                    shown(algo_id) + "（orderType=" +
                                    shown(answer_field(order, "orderType")) + "）");
    }
    return all_cancelled;
}

void BreakoutStrategy::_cancel_orders_of_flat_symbols(const AlgoOrdersBySymbol& all_orders,
                                                      const std::set<std::string>& open_symbols,
                                                      const std::set<std::string>& attempted,
                                                      const LogCallback& log_callback) {
    // The clean-up of a vanished position runs once, on that sync's own reads: a failed
    // query or cancel, a listing that lagged, a close that knew only its record's ids, or a
    // position that closed while the program was stopped leaves the other order standing.
    // On the next position of the symbol it would refuse that position's own order (-4130)
    // and be adopted as its protection at the old position's price. So every pass whose two
    // reads are sound removes them; orders of other kinds are the operator's and stay.
    for (const auto& [symbol, orders] : all_orders) {
        if (open_symbols.count(symbol))
            continue;
        for (const Json& order : orders) {
            if (answer_text(order, "algoStatus") != "NEW" || !closes_position(order))
                continue;
            const Json algo_id = answer_field(order, "algoId");
            // Tried once per sync: a refused cancel waits for the next one.
            if (!usable_id(algo_id) || attempted.count(algo_id.dump()))
                continue;
            // A position opened since the reads holds its record before its orders exist.
            if (positions.contains(symbol))
                break;
            std::optional<std::string> failure;
            try {
                gateway(client).futures_cancel_algo_order(algo_id);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) {
                write_log(log_callback, "⚠️ " + symbol +
                                            " 无持仓，撤销遗留的平仓条件单失败 algoId=" +
                                            shown(algo_id) + "，下一轮重试: " + *failure);
            } else {
                write_log(log_callback,
                          "🧹 " + symbol +
                              " 无持仓，已撤销遗留的平仓条件单: algoId=" + shown(algo_id) +
                              "（orderType=" + shown(answer_field(order, "orderType")) + "）");
            }
        }
    }
}
