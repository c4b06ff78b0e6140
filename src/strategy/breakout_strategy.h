#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/log_callback.h"
#include "gateway/secure_binance_client.h"
#include "strategy/position_book.h"
#include "strategy/position_record.h"

// A symbol's order quantity limits; (0.0, none) when the catalogue gave none.
struct QtyLimits {
    double min_qty = 0.0;
    std::optional<double> max_qty;
    bool operator==(const QtyLimits&) const = default;
};

// (side, entry, stop loss, take profit); four empty values mean no signal.
struct BreakoutSignal {
    std::string side;  // "BUY", "SELL" or empty
    std::optional<double> entry_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    bool empty() const { return side.empty(); }
};

// One candle as the exchange sends it; high, low, close and volume converted to numbers.
struct CandleRow {
    Json timestamp;
    Json open;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;
    Json close_time;
    Json quote_volume;
    Json trades;
    Json taker_buy_volume;
    Json taker_buy_quote_volume;
    Json ignore;
};
using CandleTable = std::vector<CandleRow>;

// The active stop and take-profit conditional orders of one futures position; null / empty
// where no order of that kind was found.
struct ServerProtection {
    Json stop_order;
    Json tp_order;
    Json stop_order_id;
    Json tp_order_id;
    std::optional<double> stop_price;
    std::optional<double> tp_price;
};

// Symbol to its open conditional orders, in the exchange's order.
using AlgoOrdersBySymbol = std::map<std::string, std::vector<Json>>;

// A stop-loss or take-profit hit that the strategy learnt inside one of its own operations (or
// a close of its own whose fills it learnt later), handed to the scan pass, which records it
// as it records a hit it finds itself.
struct ProtectionHit {
    std::string symbol;
    std::string status;  // "STOP_LOSS" or "TAKE_PROFIT"; "MANUAL_CLOSE" only with own_close
    // True: the exchange closed the position by that protective order and the record has been
    // dropped (kept below). False: the order was refused because the price is already past its
    // trigger (-2021); the position is still open and must be closed at market.
    bool closed = false;
    PositionRecord record;  // the record as it was dropped; empty when not closed
    // Closed: the closing fills' quantity-weighted price. Refused: the refused trigger price.
    double price = 0.0;
    std::optional<double> realized_pnl;  // the exchange's own result, when its fills said
    // The hit's registration as a change in flight, from when it is learnt until its trade is
    // recorded, also across a failed close: the program's end waits for it, and names it when
    // it cannot.
    std::shared_ptr<void> change;
    int close_attempts = 0;  // refused: the closes at market tried so far, all of them failed
    // Closed by a market close of ours whose fills were learnt only afterwards, not by a
    // protective order; `status` is then what the close was sent for, "MANUAL_CLOSE" for the
    // operator's own.
    bool own_close = false;
    // Closed: when the last closing fill was made, when the exchange said; a cool-down counts
    // from it, not from when the close was learnt.
    std::optional<std::chrono::system_clock::time_point> filled_at;
};

// A change of a position in flight, as the program's end names it when the change is cut:
// "程序结束时 {symbol} 的{change}仍未完成，{missing}".
struct UnfinishedChange {
    std::string symbol;
    std::string change;   // what was under way, e.g. "开仓"
    std::string missing;  // what the exchange or the trade records may then lack
    bool operator==(const UnfinishedChange&) const = default;
};

// What a trailing replacement did with the position's stop.
enum class StopReplacement {
    replaced,    // the new stop rests on the exchange
    kept_old,    // nothing placed: the old stops could not be read or one not cancelled
    not_placed,  // no new stop: it was refused or could not be sent
};

// Why a symbol's leftover conditional orders are cancelled; each occasion has its own lines.
enum class LeftoverOrders {
    after_close,     // its position has gone: every active order
    before_opening,  // it is about to be opened: the orders that close a whole position
};

// What is known of a futures position that the exchange no longer holds while how it ended is
// not: enough to ask the exchange again. The sync keeps one whose queries failed and asks again
// at each pass for up to a day; a start can make one of a record it saved.
struct CloseToLearn {
    std::string symbol;
    // As it was dropped: side, entry price and time, the quantity still open, and the parts
    // that earlier closes of ours filled (closed_quantity, closed_value).
    PositionRecord record;
    Json stop_order_id;  // the protective orders that may have closed it
    Json tp_order_id;
    // A close of ours sent but not seen to end (answered NEW, say): it may have closed it.
    std::string close_client_order_id;
    std::string close_status;  // what that close was for; "MANUAL_CLOSE" for the operator's
    std::chrono::system_clock::time_point first_missed;

    // The close that `record` tells of, the position first missed at `first_missed`.
    static CloseToLearn of(const std::string& symbol, const PositionRecord& record,
                           std::chrono::system_clock::time_point first_missed);
};

// What the program keeps of its positions across a restart: the open records (their lasting
// keys only, futures records restored but not yet confirmed among them) and the closes still
// to be learnt.
struct SavedPositions {
    std::vector<std::pair<std::string, PositionRecord>> records;
    std::vector<CloseToLearn> closes;
};

// Told at every change of what SavedPositions holds. `current` gives it as it is when called:
// a saver whose calls take turns and take the state each in its turn writes the latest last.
using PositionsSaver = std::function<void(const std::function<SavedPositions()>& current)>;

// (ok, exit_price) of a manual close; exit_price empty when no price is known.
struct ManualCloseResult {
    bool ok = false;
    std::optional<double> exit_price;
    // Futures, a position closed in parts: the quantity of all of them, which the exit price
    // averages over; empty when the close was the whole of it (the record's quantity).
    std::optional<double> traded_quantity{};
    // Futures, the position already gone: how it ended, when its own orders closed it; the
    // trade is that hit's, at its fills, not a close at market.
    std::optional<ProtectionHit> learnt{};
    // Futures, the position already gone but how it ended not yet known: kept as a close to
    // learn, whose trade a later sync hands on.
    bool learning = false;
    // Futures, the position already gone by no order of ours (closed by hand on the site,
    // liquidated): there is no trade to record.
    bool not_ours = false;
};

// How a spot position that a scan pass found at its stop loss or take profit was closed.
struct SpotHitClose {
    enum class Kind {
        kept,  // not closed: the record stays, with a line saying why, for the next pass
        // Sold at market now: `hit` is the trade, at the sale's price weighted with what
        // orders of ours sold of it before (0: unknown).
        sold,
        // Sold before this close, by a leg of its OCO or by a sale of ours learnt only now:
        // `hit` is the trade, at those fills.
        filled,
        gone  // the coins are no longer in the account: dropped with its line, no trade
    };
    Kind kind = Kind::kept;
    ProtectionHit hit;
};

// What the exchange says of an order whose answer was lost, asked for by its client order id.
struct OrderFate {
    enum class Kind {
        filled,      // executed, at least in part
        not_placed,  // the exchange has no such order, or it ended without any fill
        unknown      // the query failed or its answer settles nothing
    };
    Kind kind = Kind::unknown;
    Json order;          // the exchange's record of the order, when it was answered readably
    std::string detail;  // why it was not placed, or why it is unknown
    // Not placed because the exchange knows no order under the id (-2013), which right after
    // the order was sent may only mean that it has not been taken in yet.
    bool missing = false;
};

// An opening whose market order may or may not have been executed: neither answer nor query
// told. Kept so that the symbol is not opened a second time and still takes its slot.
struct OpeningInDoubt {
    std::string client_order_id;
    std::string signal;
    double entry_price = 0;
    double quantity = 0;
    double stop_loss = 0;
    double take_profit = 0;
};

// The settings a scan pass copies in and the signal workers read. Read as one snapshot per
// call (settings()), so ten workers never see half of a pass's update.
struct StrategySettings {
    int lookback = 20;
    double stop_loss = 0.01;  // a fraction of the entry price, never a percent
    double risk_reward_ratio = 6.0;
    double trade_amount = 50;
    std::string margin_type = "ISOLATED";
    std::string kline_interval = "1h";
    int target_leverage = 20;
    std::string trade_direction = "both";
    int short_consolidation_days = 30;
    double short_near_high_ratio = 0.9;
    double short_max_range_pct = 0.35;
};

class BreakoutStrategy {
  public:
    BreakoutStrategy(std::shared_ptr<SecureBinanceClient> client, std::string market_type = "spot",
                     int lookback = 20, double stop_loss = 0.01, double risk_reward_ratio = 6.0,
                     double trade_amount = 50, std::string margin_type = "ISOLATED",
                     std::string kline_interval = "1h", Clock clock = real_clock(),
                     Sleep sleep = real_sleep());

    std::shared_ptr<SecureBinanceClient> client;
    const std::string market_type;  // "future" selects USDT-M futures, anything else spot

    StrategySettings settings() const;
    void update_settings(const std::function<void(StrategySettings&)>& change);

    PositionBook positions;

    // Per-symbol tables, written only by the constructor.
    std::map<std::string, int> price_precision;
    std::map<std::string, int> quantity_precision;
    std::map<std::string, QtyLimits> qty_limits;
    // The tick and step themselves, for symbols whose grid is not a power of ten.
    std::map<std::string, double> price_tick;
    std::map<std::string, double> quantity_step;
    // The catalogue's baseAsset: the coin a spot buy's commission may be charged in.
    std::map<std::string, std::string> base_asset;

    // --- state, precision and rounding ---
    void _init_precision();
    static int _step_precision(const Json& step);
    double round_price(const std::string& symbol, double price) const;
    double round_quantity(const std::string& symbol, double quantity) const;
    // Rounded down to the symbol's quantity step: never more than is held.
    double floor_quantity(const std::string& symbol, double quantity) const;
    static bool _valid_price(const Json& value);
    static bool _valid_price(std::optional<double> value);
    static std::optional<long long> _extract_error_code(const std::exception& e);

    // --- order sizing and margin setup ---
    double calculate_order_size(const std::string& symbol, double price,
                                std::optional<double> stop_loss_price) const;
    void ensure_margin_type(const std::string& symbol, const LogCallback& log_callback = {});

    // --- candles and signal ---
    CandleTable get_klines(const std::string& symbol, const std::string& interval = "",
                           int limit = 50) const;
    BreakoutSignal check_signal(const std::string& symbol,
                                std::optional<double> current_price = std::nullopt) const;
    bool is_high_range_consolidation(const std::string& symbol) const;

    // --- opening ---
    // The market order's answer, or null when nothing was opened (or the spot OCO failed).
    Json execute_order(const std::string& symbol, const std::string& signal, double entry_price,
                       std::optional<double> stop_loss_price,
                       std::optional<double> take_profit_price,
                       const LogCallback& log_callback = {});

    // The fate of the symbol's order sent with `client_order_id` (market_type's market);
    // never raises.
    OrderFate _query_order_fate(const std::string& symbol,
                                const std::string& client_order_id) const;
    // The same for an order in doubt, which the exchange may still be taking in: "does not
    // exist" counts only once it has been said three more times, about a second apart.
    OrderFate _query_doubtful_order_fate(const std::string& symbol,
                                         const std::string& client_order_id) const;
    // After an order answer was lost (`lost`: what came instead): its line, then the order's
    // fate. `what` names the order in the line ("开仓" or "平仓").
    OrderFate _ask_after_lost_answer(const std::string& symbol, const std::string& client_order_id,
                                     const std::string& what, const std::string& lost,
                                     const LogCallback& log_callback) const;
    // Futures: cancels the conditional orders left on a symbol whose position the exchange no
    // longer holds, as `occasion` says. False, with its line, when the read or a cancel failed;
    // the cancels go on past a failed one. `attempted`, when given, collects the id text of
    // every order whose cancel was sent.
    bool _cancel_leftover_orders(const std::string& symbol, LeftoverOrders occasion,
                                 const LogCallback& log_callback = {},
                                 std::set<std::string>* attempted = nullptr);
    // Symbols whose opening is in doubt; they take a slot of the position limit.
    std::set<std::string> symbols_in_doubt() const;
    std::size_t openings_in_doubt_count() const;
    bool in_doubt(const std::string& symbol) const;

    // --- protective orders ---
    void place_protective_orders(const std::string& symbol, const std::string& signal,
                                 double quantity, std::optional<double> stop_loss_price,
                                 std::optional<double> take_profit_price,
                                 const LogCallback& log_callback = {});
    bool _repair_single_protection_order(const std::string& symbol,
                                         PositionBook::LiveRecord& position,
                                         const std::string& protection_type,
                                         const LogCallback& log_callback = {});
    // The OCO list placed with `list_client_id` whose answer was lost, asked for by that id;
    // empty when it is not there (`missing`: "does not exist", said four times a second
    // apart) or cannot be read. Never raises.
    std::optional<Json> _find_placed_spot_list(const std::string& list_client_id,
                                               bool* missing = nullptr) const;
    // A list of the record of `symbol` placed whose answer was lost may stand and hold the
    // coins, or have sold them: asked for by its own id before anything else is done with them,
    // and named in the record when found. False while it cannot be told whether it is there.
    bool _settle_lost_spot_list(const std::string& symbol, const LogCallback& log_callback);
    // The algoId of the symbol's standing stop (or take profit) at `trigger` that closes the
    // position of `record`: what a placement whose answer was lost may have left. Empty when
    // none stands after four looks a second apart, or the orders cannot be read. Never raises.
    std::optional<Json> _find_placed_protection(const std::string& symbol,
                                                const PositionRecord& record, bool stop,
                                                double trigger) const;
    ServerProtection get_server_protective_orders(
        const std::string& symbol, const PositionRecord* position = nullptr,
        const AlgoOrdersBySymbol* all_orders = nullptr) const;
    std::pair<std::optional<double>, std::optional<double>> _derive_default_protection_prices(
        const PositionRecord& position) const;

    // --- status and closing ---
    std::optional<std::string> check_position_status(const std::string& symbol,
                                                     double current_price) const;
    void close_position(const std::string& symbol, const LogCallback& log_callback = {});
    // `close_status`: what the close is for ("STOP_LOSS" or "TAKE_PROFIT" for a hit's close),
    // kept with a close that did not fill so that its trade, learnt later, has its reason.
    ManualCloseResult manual_close_position(const std::string& symbol,
                                            const LogCallback& log_callback = {},
                                            const std::string& close_status = "MANUAL_CLOSE");
    // Spot: the close of a hit that a scan pass found at `status` ("STOP_LOSS" or
    // "TAKE_PROFIT"). The OCO list is read first; unless a leg of it sold the coins, the list
    // is cancelled and the coins still free are sold at market. Never raises.
    SpotHitClose close_spot_hit(const std::string& symbol, const std::string& status,
                                const LogCallback& log_callback = {});

    // --- synchronisation with the exchange ---
    bool sync_server_protective_orders(const std::string& symbol,
                                       const LogCallback& log_callback = {},
                                       bool auto_repair = true,
                                       const AlgoOrdersBySymbol* all_orders = nullptr);
    // Also asks the exchange how each vanished position ended; one ended by its own stop-loss
    // or take-profit order is handed on through take_protection_hits. True when the whole sync
    // went through (spot: always); false when a read failed, so that the records may not show
    // every position the exchange holds.
    bool sync_server_positions(const LogCallback& log_callback = {});
    // Spot: drops each record whose OCO has sold the coins (a leg filled) and hands it on
    // through take_protection_hits; places the OCO of a record that has none standing again,
    // and drops, without a trade, a record whose coins are gone. Never raises; does nothing
    // on futures.
    void sync_spot_oco_orders(const LogCallback& log_callback = {});
    // The hits learnt since the last call, oldest first.
    std::vector<ProtectionHit> take_protection_hits();
    // Gives back hits taken but not settled (their close failed), before any learnt since, so
    // that the next take hands them on again, still registered.
    void keep_protection_hits(std::vector<ProtectionHit> hits);
    // Asks the exchange how `close` ended. A trade of our own orders is handed on through
    // take_protection_hits; a position that ended otherwise (by hand on the site, liquidated)
    // is let go; one whose queries fail is kept and asked for again at each sync, for a day
    // from when it was first missed, then let go with its line. Never raises.
    void learn_exchange_close(CloseToLearn close, const LogCallback& log_callback = {});
    // The closes still to be learnt; their symbols are not opened until they are.
    std::vector<CloseToLearn> closes_to_learn() const;
    bool close_to_learn(const std::string& symbol) const;
    // Empty in spot mode; empty, with the error's text in `failure`, when the query failed.
    AlgoOrdersBySymbol _fetch_all_open_orders(std::string* failure = nullptr);
    // Never raises. `attempted`, when given, collects the id text of every order whose cancel
    // was sent.
    void _cleanup_stale_algo_orders(const std::string& symbol, const LogCallback& log_callback = {},
                                    std::set<std::string>* attempted = nullptr);

    // --- across a restart ---
    // What is kept of the positions now. The keys that only describe a read of the exchange
    // (its row's snapshot, the last check's time) are left out: the next sync writes them.
    SavedPositions saved_positions() const;
    // Told whenever that changes, on the changing thread and with no lock of the strategy held;
    // empty: nobody is.
    void set_positions_saver(PositionsSaver saver);
    // What a previous run saved, given before this run's first sync. Futures: each record waits
    // for a position read that can be trusted (sync_server_positions). A position held on its
    // side at its entry price takes it back, with its entry time, targets, orders and stage; a
    // position the exchange no longer holds is learnt as a close (learn_exchange_close); another
    // position on the symbol is adopted as new, and the record's close learnt. Spot: the records
    // are back in `positions`, for the OCO check (sync_spot_oco_orders) to tell how each ended
    // or to keep it while its coins are held. The closes are learnt again within their day.
    void restore_saved_positions(SavedPositions saved);
    // Futures records restored but not yet confirmed by a position read: they may be open, so
    // each takes a slot and its symbol is not opened.
    std::size_t records_to_confirm() const;
    bool record_to_confirm(const std::string& symbol) const;

    // --- break-even and trailing stop ---
    void update_trailing_stop(const std::string& symbol, double current_price,
                              std::optional<double> breakeven_trigger_pct,
                              std::optional<double> trailing_step_pct,
                              const LogCallback& log_callback = {});
    StopReplacement _replace_stop_order(const std::string& symbol,
                                        PositionBook::LiveRecord& position, double new_stop_price,
                                        const LogCallback& log_callback = {});

    // --- the program's end ---
    // One change of a position on the exchange that the program's end lets finish, registered
    // for the guard's lifetime: an opening from its market order to its protective orders, a
    // trailing replacement from its cancel to its new stop, a hit from when it is learnt to its
    // trade record. Cut in between, a position would be left without its stop or a sale
    // without its trade. Refused once the changes are held, and the caller then changes
    // nothing; unless `even_when_held`: a hit is a change already made, whose position the
    // program must still close or record.
    class ChangeInFlight {
      public:
        ChangeInFlight(BreakoutStrategy& owner, UnfinishedChange what, bool even_when_held = false);
        ~ChangeInFlight();
        ChangeInFlight(const ChangeInFlight&) = delete;
        ChangeInFlight& operator=(const ChangeInFlight&) = delete;

        // False once the changes are held: the program is ending.
        bool registered() const { return id_.has_value(); }

      private:
        BreakoutStrategy& owner_;
        std::optional<unsigned long long> id_;
    };
    // Whether a change is in flight.
    bool change_in_flight() const;
    // The changes in flight, oldest first.
    std::vector<UnfinishedChange> changes_in_flight() const;
    // From now on no change begins; waits up to `timeout` for those in flight to finish.
    // True when none is left in flight.
    bool hold_changes(std::chrono::milliseconds timeout);

    // Symbols whose margin mode and leverage this object has set up (or tried to).
    std::set<std::string> margin_configured_symbols() const;
    bool multi_assets_mode_warned() const { return _multi_assets_mode_warned.load(); }

  private:
    std::string local_now() const;  // "%Y-%m-%d %H:%M:%S"
    // The short-side filter on one settings snapshot, so that a signal check reads the
    // settings once even while a scan pass copies new ones in.
    bool _is_high_range_consolidation(const std::string& symbol,
                                      const StrategySettings& settings) const;
    void pause(std::chrono::milliseconds duration) const { sleep_(duration); }
    // Right after an answer was lost the exchange may still be taking the order in, and shows
    // it only a moment later: `ask` is asked, and while it returns false (not shown), `again`
    // more times a second apart. True once it has returned true.
    template <class Ask>
    bool _ask_until_shown(Ask&& ask, int again = 3) const {
        for (int asked = 0;; ++asked) {
            if (ask())
                return true;
            if (asked == again)
                return false;
            pause(std::chrono::seconds(1));
        }
    }

    // opening, protection and closing helpers
    // The opening's steps once its market order is known to be executed: the record from the
    // answer (or the exchange's record of the order), the report, the protective orders.
    Json _record_opening(const std::string& symbol, const std::string& signal, double entry_price,
                         double quantity, double stop_loss_price, double take_profit_price,
                         const Json& order, const LogCallback& log_callback);
    // Settles the futures openings in doubt on a position read that could be trusted: one whose
    // symbol is `held` is adopted by the sync, one whose row said nothing (`may_be_open`) waits,
    // any other left no position.
    void _settle_futures_openings_in_doubt(const std::set<std::string>& held,
                                           const std::set<std::string>& may_be_open,
                                           const LogCallback& log_callback);
    // Settles the spot openings in doubt by asking for each order again.
    void _settle_spot_openings_in_doubt(const LogCallback& log_callback);
    std::vector<std::pair<std::string, OpeningInDoubt>> _openings_in_doubt() const;
    void _forget_opening_in_doubt(const std::string& symbol);
    // Futures: whether a read of the symbol's position shows it flat; false when the read fails.
    bool _position_gone(const std::string& symbol) const;
    // Registers a symbol's close in closing_symbols_ for its lifetime (closing_guard.h); the
    // sync holds it too while it drops a record.
    class ClosingGuard;
    // The coin that a spot symbol trades: the catalogue's baseAsset, else the symbol less USDT.
    std::string _spot_coin(const std::string& symbol) const;
    // What a spot buy left in the account at most: its executed quantity less the fee taken in
    // the coin, by the buy's own fills (its answer's, else asked for by its orderId). The
    // executed quantity when no fill can be read.
    double _spot_bought_quantity(const std::string& symbol, const Json& order,
                                 double executed_quantity) const;
    // The coins of a spot symbol in the account, up to `bound`: what can be sold or put under
    // an OCO now (free, on the quantity step, at least the minimum; else 0), and whether any
    // sellable amount is there at all, locked by an open order or not. Raises when the
    // balance cannot be read.
    struct SpotCoins {
        double sellable = 0;
        bool held = false;
        double free = 0;
        double locked = 0;
    };
    SpotCoins _spot_coins(const std::string& symbol, double bound) const;
    // The quantity of a new spot position's OCO: the bought quantity, or the coins free in the
    // account when fewer. Never raises: what cannot be read does not bound it.
    double _spot_oco_quantity(const std::string& symbol, const Json& order,
                              double executed_quantity) const;
    // The leg of an ended spot OCO list that filled, as the hit it makes of `record`, whose
    // record it drops with its line; nothing when none filled (cancelled, expired or refused:
    // the coins, or what a leg filled in part left of them, are still held, and that part is
    // kept with the record). The caller holds the symbol's close.
    std::optional<ProtectionHit> _take_filled_spot_leg(const std::string& symbol, const Json& list,
                                                       const PositionRecord& record,
                                                       const LogCallback& log_callback);
    // Drops a spot record whose coins are no longer in the account, with its line. What sales
    // of ours sold of them (a sale whose answer was lost) is its trade, returned; with none,
    // they were sold by hand on the exchange's site, and there is no trade.
    std::optional<ProtectionHit> _forget_sold_spot_record(const std::string& symbol,
                                                          const LogCallback& log_callback);
    // Places a held spot record's missing OCO again, sized as at the opening; drops, with its
    // line, a record whose coins are gone, handing on the trade of our sales of them if any.
    // Never raises.
    void _repair_spot_oco(const std::string& symbol, const PositionRecord& record,
                          const LogCallback& log_callback);
    // Places the spot OCO sell with the rounded prices and keeps its list id, its legs' ids and
    // its quantity in the symbol's record; the answer's orderListId (null if none).
    Json _place_spot_oco(const std::string& symbol, double quantity, double stop_loss_price,
                         double take_profit_price);
    // Sells a spot coin at market: the answer, or the exchange's record of the order when the
    // answer was lost. Raises when it cannot be found filled in whole; `kept` ends that
    // failure's text. A sale that may have sold (its fate unknown) is kept with the record by
    // its client order id, one that sold in part by what it sold, each with `close_status`,
    // what the sale was for.
    Json _spot_market_sell(const std::string& symbol, double quantity,
                           const std::string& close_status, const std::string& kept,
                           const LogCallback& log_callback);
    // close_position's work, for a caller that has already registered the symbol's close.
    void _close_position_unregistered(const std::string& symbol, const LogCallback& log_callback);
    // Puts a spot position's OCO back after its manual sell failed with the OCO cancelled.
    void _restore_spot_oco(const std::string& symbol, const LogCallback& log_callback);
    // Futures: an earlier close of the symbol that had not ended when it was answered is asked
    // for again and its fills kept with the record. Raises when it has not ended, or cannot be
    // read, so that no second close goes out beside it.
    void _settle_earlier_close(const std::string& symbol);
    // Futures, a manual close's position found gone: the clean-up, then how it ended, asked of
    // the exchange as the sync asks (the close of ours the record names, or its own orders).
    // The caller holds the symbol's close.
    ManualCloseResult _close_gone_position(const std::string& symbol,
                                           const LogCallback& log_callback);
    // Spot: a sale of ours whose answer was lost and whose fate was not learnt then is asked
    // for again: what it sold is kept with the record. Raises while it cannot be told, so that
    // no second sale, and no drop of the record, goes ahead without it.
    void _settle_earlier_spot_sale(const std::string& symbol);
    // Spot: keeps what an order of ours sold of a position without ending it (a sale that
    // expired in part, a leg filled in part before its list ended) with the record, for the
    // trade that the position's end makes, and takes it off what its OCO must cover.
    void _keep_spot_sold_part(const std::string& symbol, double quantity, double value);
    // Spot: cancels the position's OCO list; what its legs had sold is kept with the record,
    // which then no longer names the list. Raises when the cancel fails.
    void _cancel_spot_oco(const std::string& symbol, const Json& list_id);

    // Keeps a hit for the scan pass.
    void _note_protection_hit(ProtectionHit hit);
    // Notes a protective order refused with -2021: the price is past its trigger.
    void _note_refused_protection(const std::string& symbol, bool stop, double trigger);
    // The opening of `symbol` as the program's end names it when it is cut.
    static UnfinishedChange _opening_in_flight(const std::string& symbol, bool futures);
    // Futures, before an opening: whether a read of the symbol's position shows it flat. A
    // position there (one the records do not know yet) or a failed read says no, with its
    // line: the next sync adopts what is there, and its protection must not be swept.
    bool _flat_before_opening(const std::string& symbol, const LogCallback& log_callback) const;

    // synchronisation helpers
    // What the exchange says of a position gone from it.
    struct LearntClose {
        enum class Kind {
            trade,     // our own orders closed it: `hit`
            not_ours,  // it ended some other way: no trade
            unknown    // a query failed or its answers settle nothing yet: `detail` says why
        };
        Kind kind = Kind::unknown;
        ProtectionHit hit;
        std::string detail;
    };
    // How `close` ended, asked of the exchange. Never raises. Only the `last_try`, when the
    // close is about to be let go, takes the symbol's fills for its protective orders' when
    // none of those can be read.
    LearntClose _ask_how_it_ended(const CloseToLearn& close, bool last_try = false) const;
    // Keeps a close whose end is not known yet (`detail`: why), with its line; lets it go
    // instead once a day has passed since it was first missed.
    void _keep_close_to_learn(CloseToLearn close, const std::string& detail,
                              const LogCallback& log_callback);
    // Asks again about every close kept to learn.
    void _learn_kept_closes(const LogCallback& log_callback);
    // Where the account's fills of a vanished position start: its entry time when known.
    std::optional<long long> _fills_since(const PositionRecord& record) const;
    // Settles the records restored from a previous run on a position read that could be trusted
    // (`server_positions`: symbol to snapshot; `open_symbols`: every symbol whose row may be
    // open). `attempted` collects the ids of the leftover orders cancelled.
    void _confirm_saved_records(
        const std::vector<std::pair<std::string, PositionRecord>>& server_positions,
        const std::set<std::string>& open_symbols, std::set<std::string>& attempted,
        const LogCallback& log_callback);
    // Hands the saver what is kept, after a change of it.
    void _positions_changed() const;

    // Cancels the closePosition orders listed on symbols with neither a position that may be
    // open (`open_symbols`) nor a record, except those already `attempted` in this sync.
    void _cancel_orders_of_flat_symbols(const AlgoOrdersBySymbol& all_orders,
                                        const std::set<std::string>& open_symbols,
                                        const std::set<std::string>& attempted,
                                        const LogCallback& log_callback);

    Clock clock_;
    Sleep sleep_;

    mutable std::mutex settings_mutex_;  // guards settings_
    StrategySettings settings_;

    mutable std::mutex state_mutex_;  // guards margin_configured and _margin_mismatch_warned
    std::set<std::string> margin_configured;
    std::set<std::string> _margin_mismatch_warned;
    std::atomic<bool> _multi_assets_mode_warned{false};

    mutable std::mutex changes_mutex_;  // guards changes_in_flight_, next_change_ and changes_held_
    std::condition_variable changes_done_;
    std::map<unsigned long long, UnfinishedChange> changes_in_flight_;  // by registration order
    unsigned long long next_change_ = 0;
    bool changes_held_ = false;

    mutable std::mutex in_doubt_mutex_;  // guards openings_in_doubt_
    std::map<std::string, OpeningInDoubt> openings_in_doubt_;

    std::mutex closing_mutex_;               // guards closing_symbols_
    std::set<std::string> closing_symbols_;  // closes in flight: one at a time per symbol

    std::mutex hits_mutex_;  // guards pending_hits_ and refused_hits_
    std::vector<ProtectionHit> pending_hits_;
    // Symbol to the registration of its refused hit still to be closed; expired once settled.
    std::map<std::string, std::weak_ptr<void>> refused_hits_;

    mutable std::mutex learn_mutex_;  // guards closes_to_learn_ and records_to_confirm_
    std::vector<CloseToLearn> closes_to_learn_;
    std::vector<std::pair<std::string, PositionRecord>> records_to_confirm_;

    mutable std::mutex saver_mutex_;  // guards saver_
    PositionsSaver saver_;
};
