// The positions table, its context menu and the manual close.

#include <QAbstractItemView>
#include <QMenu>
#include <QPoint>
#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/console.h"
#include "common/json.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "desk/qt_text.h"
#include "desk/trading_app.h"
#include "desk/window_link.h"
#include "gateway/secure_binance_client.h"
#include "scanner/symbol_monitor.h"
#include "strategy/breakout_strategy.h"
#include "strategy/position_record.h"

namespace {

// Every last price of the market, one query; empty when the query or any ticker fails.
std::map<std::string, double> last_prices(const std::shared_ptr<SecureBinanceClient>& client,
                                          const std::string& market_type) {
    std::map<std::string, double> prices;
    if (!client)
        return prices;
    try {
        const Json tickers =
            market_type == "future" ? client->futures_all_tickers() : client->get_all_tickers();
        for (const Json& ticker : tickers) {
            const Json& price = ticker.at("price");
            const std::optional<double> value =
                price.is_string()   ? parse_double(price.get_ref<const std::string&>())
                : price.is_number() ? std::optional<double>(price.get<double>())
                                    : std::nullopt;
            if (!value)
                throw std::runtime_error("价格无法读取: " + price.dump());
            prices[ticker.at("symbol").get<std::string>()] = *value;
        }
    } catch (const std::exception&) {
        prices.clear();
    }
    return prices;
}

// The manual close on its own thread: the strategy's close, then the cool-down and the trade
// record from the record as it was before the close removed it.
void close_position_worker(const std::shared_ptr<BreakoutStrategy>& strategy,
                           const std::shared_ptr<SymbolMonitor>& monitor,
                           const std::shared_ptr<WindowLink>& link,
                           const std::shared_ptr<WindowLink::Task>& /*in_flight*/,
                           const std::string& symbol) {
    PositionRecord pos_snapshot = strategy->positions.copy(symbol).value_or(PositionRecord());
    const ManualCloseResult result = strategy->manual_close_position(symbol, link->log_callback());
    if (!result.ok || !monitor)
        return;
    // The exchange had already closed it, most often by its own stop or target: that trade,
    // with its reason, price and cool-down, not a close by hand.
    if (result.learnt) {
        try {
            monitor->record_learnt_close(*result.learnt, link->log_callback());
        } catch (const std::exception& error) {
            link->log("❌ " + symbol + " 已平仓，但记录交易失败: " + error.what(), LogTag::red);
        }
        return;
    }

    // The position is closed whatever follows: a failure from here on is reported, never
    // silent, and does not keep the trade from being recorded.
    const int hours = monitor->sl_tp_cooldown_hours;
    try {
        {
            std::lock_guard lock(monitor->guard);
            monitor->symbol_cooldown_until[symbol] = monitor->now() + std::chrono::hours(hours);
        }
        link->log("🧊 " + symbol + " 已进入" + std::to_string(hours) +
                  "小时冷却期，冷却结束前不会再对它开新仓");
    } catch (const std::exception& error) {
        link->log("❌ " + symbol + " 已平仓，但设置冷却期失败: " + error.what(), LogTag::red);
    }
    if (!result.exit_price || *result.exit_price == 0)
        return;
    if (result.traded_quantity)
        pos_snapshot.set("quantity", *result.traded_quantity);
    try {
        monitor->record_trade(symbol, *result.exit_price, "手动平仓", pos_snapshot);
    } catch (const std::exception& error) {
        link->log("❌ " + symbol + " 已平仓，但记录交易失败: " + error.what(), LogTag::red);
    }
}

}  // namespace

TradingApp::PositionRows TradingApp::build_position_rows(
    const std::shared_ptr<BreakoutStrategy>& strategy,
    const std::shared_ptr<SecureBinanceClient>& client, const std::string& market_type) {
    PositionRows out;
    if (!strategy)
        return out;
    // One query per rebuild, also when nothing is held; the records are read as one
    // consistent copy, never while the query waits.
    const std::map<std::string, double> prices = last_prices(client, market_type);
    try {
        for (const auto& [symbol, record] : strategy->positions.snapshot()) {
            const double entry = record.figure("entry_price");
            const auto priced = prices.find(symbol);
            const double current = priced == prices.end() ? entry : priced->second;
            if (entry <= 0)
                continue;
            const bool long_side = record.text("side") == "BUY";
            const double profit =
                long_side ? (current - entry) / entry * 100 : (entry - current) / entry * 100;
            out.rows.push_back(
                PositionRow{{symbol, long_side ? "多" : "空", format_fixed(entry, 8),
                             format_fixed(record.figure("stop_loss"), 8),
                             format_fixed(record.figure("take_profit"), 8),
                             format_fixed(current, 8), format_fixed(profit, 2) + "%"},
                            profit >= 0 ? "profit" : "loss"});
        }
    } catch (const std::exception& error) {
        out.error = error.what();
    }
    return out;
}

void TradingApp::show_position_rows(const PositionRows& rows) {
    positions_tree->clear();
    for (const PositionRow& row : rows.rows) {
        QStringList values;
        for (const std::string& value : row.values)
            values << qt(value);
        auto* item = new QTreeWidgetItem(values);
        apply_row_tag(item, row.tag);
        positions_tree->addTopLevelItem(item);
    }
    // The rows before a record that cannot be shown stay; the error goes where the event
    // loop's errors go.
    if (!rows.error.empty())
        console_error("刷新持仓表出错: " + rows.error);
}

void TradingApp::update_positions_tree() {
    show_position_rows(build_position_rows(strategy, client, inputs->market_type.text()));
}

void TradingApp::show_positions_menu(const QPoint& pos) {
    // The row at the pointer's height, wherever the pointer is across the row.
    QTreeWidgetItem* item = positions_tree->itemAt(QPoint(0, pos.y()));
    if (!item)
        return;
    // The menu's command acts on the row under the pointer, never on one selected earlier.
    positions_tree->clearSelection();
    positions_tree->setCurrentItem(item);
    item->setSelected(true);
    positions_menu->popup(positions_tree->viewport()->mapToGlobal(pos));
}

void TradingApp::close_selected_position() {
    QTreeWidgetItem* selected = nullptr;
    for (int row = 0; row < positions_tree->topLevelItemCount() && !selected; ++row) {
        if (positions_tree->topLevelItem(row)->isSelected())
            selected = positions_tree->topLevelItem(row);
    }
    if (!selected)
        return;
    const std::string symbol = selected->text(0).toStdString();
    if (!strategy) {
        boxes().notice("提示", "策略尚未启动，无法平仓");
        return;
    }
    if (!boxes().ask_yes_no("确认平仓", "确定要立即市价平仓 " + symbol + " 吗？此操作不可撤销。"))
        return;
    // Its exchange calls never hold up the window; the thread keeps what it uses alive.
    // The program's end waits for it, so a sold position never misses its trade record.
    auto in_flight = std::make_shared<WindowLink::Task>(link_, symbol);
    std::thread(close_position_worker, strategy, monitor, link_, std::move(in_flight), symbol)
        .detach();
}
