// What the strategy keeps of its positions across a restart, and how a start takes it back.

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "strategy/strategy_support.h"

using strategy_support::write_log;

namespace {

// The keys a record keeps across a restart: what the program itself decided or was told when
// it opened and protected the position, which no later read of the exchange gives back (the
// entry time, the stage, a close of ours that had not ended), and what the exchange's orders
// are known by. The row's snapshot and the check times are written anew by the next sync.
constexpr const char* kLastingKeys[] = {"symbol",
                                        "side",
                                        "entry_price",
                                        "stop_loss",
                                        "take_profit",
                                        "quantity",
                                        "entry_time",
                                        "order",
                                        "trailing_stage",
                                        "initial_stop_loss",
                                        "stop_order_id",
                                        "tp_order_id",
                                        "oco_order_list_id",
                                        "oco_stop_order_id",
                                        "oco_tp_order_id",
                                        "oco_quantity",
                                        "oco_list_client_id",
                                        "close_status",
                                        "close_client_order_id",
                                        "closed_quantity",
                                        "closed_value"};

bool lasting(const std::string& key) {
    return std::any_of(std::begin(kLastingKeys), std::end(kLastingKeys),
                       [&](const char* kept) { return key == kept; });
}

// The record's lasting keys, in its own order.
PositionRecord lasting_part(const PositionRecord& record) {
    PositionRecord kept;
    for (const std::string& key : record.keys()) {
        if (lasting(key))
            kept.set(key, record.get(key));
    }
    return kept;
}

std::string side_word(const PositionRecord& record) {
    return record.text("side") == "BUY" ? "多" : "空";
}

}  // namespace

SavedPositions BreakoutStrategy::saved_positions() const {
    SavedPositions saved;
    std::set<std::string> listed;
    for (const auto& [symbol, record] : positions.snapshot()) {
        saved.records.emplace_back(symbol, lasting_part(record));
        listed.insert(symbol);
    }
    std::lock_guard lock(learn_mutex_);
    for (const auto& [symbol, record] : records_to_confirm_) {
        if (listed.insert(symbol).second)
            saved.records.emplace_back(symbol, record);
    }
    for (const CloseToLearn& close : closes_to_learn_) {
        CloseToLearn kept = close;
        kept.record = lasting_part(close.record);
        saved.closes.push_back(std::move(kept));
    }
    return saved;
}

void BreakoutStrategy::set_positions_saver(PositionsSaver saver) {
    std::lock_guard lock(saver_mutex_);
    saver_ = std::move(saver);
}

void BreakoutStrategy::_positions_changed() const {
    PositionsSaver saver;
    {
        std::lock_guard lock(saver_mutex_);
        saver = saver_;
    }
    if (saver)
        saver([this] { return saved_positions(); });
}

void BreakoutStrategy::restore_saved_positions(SavedPositions saved) {
    const bool futures = market_type == "future";
    std::vector<std::pair<std::string, PositionRecord>> to_confirm;
    for (auto& [symbol, record] : saved.records) {
        if (positions.contains(symbol))
            continue;
        // Spot has no position to read: the OCO check that follows tells whether the coins are
        // still held. A futures record must first meet its position.
        if (futures)
            to_confirm.emplace_back(symbol, lasting_part(record));
        else
            positions.put(symbol, lasting_part(record));
    }
    std::lock_guard lock(learn_mutex_);
    for (auto& entry : to_confirm) {
        const bool known = std::any_of(records_to_confirm_.begin(), records_to_confirm_.end(),
                                       [&](const auto& kept) { return kept.first == entry.first; });
        if (!known)
            records_to_confirm_.push_back(std::move(entry));
    }
    // Spot closes are told by their lists; only futures keeps closes to learn.
    if (futures) {
        closes_to_learn_.insert(closes_to_learn_.end(),
                                std::make_move_iterator(saved.closes.begin()),
                                std::make_move_iterator(saved.closes.end()));
    }
}

std::size_t BreakoutStrategy::records_to_confirm() const {
    std::lock_guard lock(learn_mutex_);
    return records_to_confirm_.size();
}

bool BreakoutStrategy::record_to_confirm(const std::string& symbol) const {
    std::lock_guard lock(learn_mutex_);
    return std::any_of(records_to_confirm_.begin(), records_to_confirm_.end(),
                       [&](const auto& kept) { return kept.first == symbol; });
}

void BreakoutStrategy::_confirm_saved_records(
    const std::vector<std::pair<std::string, PositionRecord>>& server_positions,
    const std::set<std::string>& open_symbols, std::set<std::string>& attempted,
    const LogCallback& log_callback) {
    std::vector<std::pair<std::string, PositionRecord>> saved;
    {
        std::lock_guard lock(learn_mutex_);
        saved = records_to_confirm_;
    }
    for (const auto& [symbol, record] : saved) {
        const auto held = std::find_if(server_positions.begin(), server_positions.end(),
                                       [&](const auto& entry) { return entry.first == symbol; });
        // A row whose amount does not read may be the position: the record waits for a read
        // that tells.
        if (held == server_positions.end() && open_symbols.count(symbol))
            continue;
        {
            // Until the trade is handed on or the close kept, the record is its only trace: the
            // program's end waits for the queries in between.
            const ChangeInFlight in_flight(
                *this, {symbol, "平仓记录", "仓位已在交易所平仓，这笔交易可能未记入交易记录"},
                true);
            if (held != server_positions.end()) {
                const PositionRecord& snapshot = held->second;
                const std::optional<double> saved_entry = record.number("entry_price");
                const std::optional<double> entry = snapshot.number("entry_price");
                // Its side and entry price tell the same position: one closed and opened again
                // since, or added to, has another entry price. A part closed by hand keeps it.
                const bool same = record.text("side") == snapshot.text("side") && saved_entry &&
                                  entry && *entry > 0 &&
                                  round_price(symbol, *saved_entry) == round_price(symbol, *entry);
                if (same) {
                    // The sync that follows brings side, quantity and its row up to date.
                    if (!positions.contains(symbol))
                        positions.put(symbol, record);
                    const std::string entry_time = record.text("entry_time");
                    write_log(log_callback,
                              "🔄 " + symbol + " 按上次保存的记录恢复持仓：" + side_word(snapshot) +
                                  " " + format_shortest(snapshot.number("quantity").value_or(0)) +
                                  (entry_time.empty() ? "" : "，开仓时间 " + entry_time));
                } else {
                    write_log(log_callback, "⚠️ " + symbol + " 服务器持仓（" +
                                                side_word(snapshot) + " @ " +
                                                format_shortest(entry.value_or(0)) +
                                                "）与上次保存的记录（" + side_word(record) + " @ " +
                                                format_shortest(saved_entry.value_or(0)) +
                                                "）不一致，按服务器持仓接管，并查询原持仓如何平仓");
                    learn_exchange_close(CloseToLearn::of(symbol, record, clock_()), log_callback);
                }
            } else {
                write_log(log_callback,
                          "🔄 " + symbol + " 上次保存的持仓在服务器上已不存在，清除保存的记录");
                _cleanup_stale_algo_orders(symbol, log_callback, &attempted);
                learn_exchange_close(CloseToLearn::of(symbol, record, clock_()), log_callback);
            }
        }
        // Let go only now: what it became (a record, a trade handed on, a close to learn) is
        // in place before the record leaves what is saved.
        {
            std::lock_guard lock(learn_mutex_);
            std::erase_if(records_to_confirm_,
                          [&](const auto& kept) { return kept.first == symbol; });
        }
        _positions_changed();
    }
}
