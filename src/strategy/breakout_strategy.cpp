/*
 * Fits prices and quantities to what the exchange accepts, holds the strategy's settings and
 * tracks changes that are still running. The constructor stores the settings, then loads the
 * symbol catalogue into maps of precision, tick, step and limits, which the rounding methods read
 * without a lock. Rounding goes through decimal text to an integer count of the last decimal and
 * back, so that snapping to a tick or step is exact. Settings, margin state and running changes
 * each have their own mutex. A change is registered for the lifetime of a ChangeInFlight object,
 * and hold_changes() refuses new ones while it waits for the registered ones to end.
 */
#include "strategy/breakout_strategy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "strategy/strategy_support.h"

namespace {

// A catalogue value as a decimal: the exchange writes numbers as decimal texts.
std::optional<double> json_decimal(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return parse_double(value.get_ref<const std::string&>());
    return std::nullopt;
}

// The first filter of the given type; a filter without `filterType` never matches.
const Json* find_filter(const Json& filters, const char* type) {
    for (const Json& filter : filters) {
        if (!filter.is_object())
            throw std::runtime_error("交易规则格式错误: " + filter.dump());
        const auto it = filter.find("filterType");
        if (it != filter.end() && it->is_string() && it->get_ref<const std::string&>() == type)
            return &filter;
    }
    return nullptr;
}

// (f_min, f_max) of one quantity filter; a value that does not read as a number voids both.
std::pair<double, std::optional<double>> filter_limits(const Json& filter) {
    const auto read = [&](const char* key) -> std::optional<double> {
        const auto it = filter.find(key);
        // A missing key counts as 0, which means no minimum for minQty and no maximum for maxQty.
        // It does not void the filter as an unreadable value does.
        if (it == filter.end())
            return 0.0;
        return json_decimal(*it);
    };
    const std::optional<double> f_min = read("minQty");
    const std::optional<double> f_max = read("maxQty");
    if (!f_min || !f_max)
        return {0.0, std::nullopt};
    // The exchange writes 0 for "no maximum".
    if (*f_max == 0.0)
        return {*f_min, std::nullopt};
    return {*f_min, *f_max};
}

// A decimal text as an integer count of 10^-decimals: "1.234" at 2 gives 123. Extra fraction
// digits are cut toward zero; `dropped` tells whether any of them was not 0.
struct Scaled {
    long long value = 0;
    bool dropped = false;
};

// Reads an optional sign, digits and an optional fraction by hand, without going through a double.
// `decimals` must not be negative, because it becomes an unsigned length below. The result is
// empty for text it cannot read in full or for a count that is too long.
std::optional<Scaled> scale_text(const std::string& text, int decimals) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::string digits;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        digits += text[pos++];
    std::string fraction;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            fraction += text[pos++];
    }
    // The whole text must be used up, so "1e5" or a trailing space is refused. ".5" and "5." pass,
    // but a lone "." or an empty text does not.
    if (pos != text.size() || (digits.empty() && fraction.empty()))
        return std::nullopt;
    Scaled out;
    const auto kept = static_cast<std::size_t>(decimals);
    if (fraction.size() > kept) {
        // Must look at the surplus digits before resize() cuts them off: "1.2340" at 3 decimals
        // drops only a 0, while "1.2345" sets `dropped`.
        out.dropped = fraction.find_first_not_of('0', kept) != std::string::npos;
        fraction.resize(kept);
    }
    // Short fractions are padded so that the joined digits form the count: "1.2" at 3 decimals
    // becomes "1" + "200", that is 1200.
    fraction.append(kept - fraction.size(), '0');
    std::string all = digits + fraction;
    // Leading zeros go first so that the length limit below counts significant digits only. A text
    // of zeros alone has no such digit and becomes "0".
    const std::size_t first = all.find_first_not_of('0');
    all = first == std::string::npos ? "0" : all.substr(first);
    if (all.size() > 17)  // beyond exact integers of a double anyway
        return std::nullopt;
    // At most 17 digits are left, which fit a long long, so stoll() cannot go out of range and
    // doubling a remainder later cannot overflow.
    out.value = std::stoll(all);
    if (negative)
        out.value = -out.value;
    return out;
}

// count × 10^-decimals, read from its decimal text so that no binary noise is added.
double from_scaled(long long count, int decimals) {
    // Works on the magnitude and puts the sign back at the end. Padding to decimals + 1 digits
    // guarantees one digit before the point: 5 at 2 decimals goes "5", "005", "0.05".
    std::string digits = std::to_string(count < 0 ? -count : count);
    const auto width = static_cast<std::size_t>(decimals) + 1;
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    if (decimals > 0)
        digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
    const double value = parse_double(digits).value_or(0.0);
    return count < 0 ? -value : value;
}

// The grid of `step` in units of 10^-decimals, when the step is known and has no more decimals
// than the symbol's precision.
std::optional<long long> grid_units(const std::map<std::string, double>& steps,
                                    const std::string& symbol, int decimals) {
    const auto it = steps.find(symbol);
    if (it == steps.end())
        return std::nullopt;
    // A step finer than the precision, such as 0.05 at 1 decimal, is no whole number of units.
    // Without a grid the callers fall back to the decimals alone.
    if (BreakoutStrategy::_step_precision(Json(it->second)) > decimals)
        return std::nullopt;
    // A step of 0.05 at 2 decimals reads as "0.05" and gives a grid of 5 units.
    const std::optional<Scaled> units = scale_text(format_fixed(it->second, decimals), decimals);
    if (!units || units->value <= 0)
        return std::nullopt;
    return units->value;
}

// The exchange refuses a price off the tick and a quantity off the step. A grid of one unit of
// the last decimal (0.01 at 2 decimals) is already met by the rounding; any other grid (a tick
// of 0.05, a step of 0.5 or of 10) is met by moving the rounded value to the nearest multiple,
// in exact scaled integers so that no binary noise enters the result.
double round_to_grid(double value, int decimals, const std::optional<long long>& grid) {
    const double rounded = round_half_even(value, decimals);
    if (!grid || *grid == 1 || !std::isfinite(rounded))
        return rounded;
    const std::optional<Scaled> units = scale_text(format_fixed(rounded, decimals), decimals);
    if (!units)
        return rounded;
    // The sign is set aside so that negative values snap as mirror images of positive ones.
    const long long magnitude = std::llabs(units->value);
    long long multiples = magnitude / *grid;
    const long long rest = magnitude % *grid;
    // Comparing twice the remainder avoids halving an odd grid. At a tick of 0.05, 1.23 is 123
    // units: 24 multiples with 3 left over, and 6 > 5 moves it up to 125, or 1.25. Exact ties go
    // to the even multiple: with a step of 10, 25 becomes 20 and 35 becomes 40.
    if (2 * rest > *grid || (2 * rest == *grid && multiples % 2 == 1))
        ++multiples;
    const long long snapped = multiples * *grid;
    return from_scaled(units->value < 0 ? -snapped : snapped, decimals);
}

}  // namespace

// The positions callback captures `this`, so the object must stay at its address while `positions`
// can call it. Settings are written without the mutex because no other thread can hold the object
// yet. The catalogue is requested before the constructor returns.
BreakoutStrategy::BreakoutStrategy(std::shared_ptr<SecureBinanceClient> client_,
                                   std::string market_type_, int lookback, double stop_loss,
                                   double risk_reward_ratio, double trade_amount,
                                   std::string margin_type, std::string kline_interval, Clock clock,
                                   Sleep sleep)
    : client(std::move(client_)),
      market_type(std::move(market_type_)),
      positions([this] { _positions_changed(); }),
      clock_(std::move(clock)),
      sleep_(std::move(sleep)) {
    settings_.lookback = lookback;
    settings_.stop_loss = stop_loss;
    settings_.risk_reward_ratio = risk_reward_ratio;
    settings_.trade_amount = trade_amount;
    settings_.margin_type = std::move(margin_type);
    settings_.kline_interval = std::move(kline_interval);
    _init_precision();
}

// Returns a copy made under the lock, so a caller sees one consistent set of values even if an
// update follows.
StrategySettings BreakoutStrategy::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

// Runs `change` while the mutex is held, so several fields change as one step for readers. The
// callback must not call settings() or update_settings(), which take the same mutex. If it throws,
// the fields it has already set keep their new values.
void BreakoutStrategy::update_settings(const std::function<void(StrategySettings&)>& change) {
    std::lock_guard lock(settings_mutex_);
    change(settings_);
}

// Fills the per-symbol maps from the spot or futures catalogue. A standard exception ends the
// loading and is only printed, so construction goes on: symbols read before it keep their entries,
// and later ones get the rounding methods' defaults.
void BreakoutStrategy::_init_precision() {
    try {
        SecureBinanceClient& exchange = strategy_support::gateway(client);
        const Json info = market_type == "future" ? exchange.futures_exchange_info()
                                                  : exchange.get_exchange_info();
        if (!info.is_object())
            throw std::runtime_error("交易所信息格式错误: " + info.dump());
        // A catalogue without a symbol list lists no symbols.
        const Json no_symbols = Json::array();
        const auto symbols_it = info.find("symbols");
        const Json& symbols = symbols_it == info.end() ? no_symbols : *symbols_it;
        if (!symbols.is_array())
            throw std::runtime_error("交易对列表格式错误: " + symbols.dump());
        for (const Json& entry : symbols) {
            // find() on a JSON value that is not an object returns end(), so looking up before the
            // type check is harmless and both cases reach the same error.
            const auto symbol_it = entry.find("symbol");
            if (!entry.is_object() || symbol_it == entry.end())
                throw std::runtime_error("交易对信息缺少 symbol");
            const std::string symbol = symbol_it->get<std::string>();
            const Json no_filters = Json::array();
            const auto filters_it = entry.find("filters");
            const Json& filters = filters_it == entry.end() ? no_filters : *filters_it;
            if (!filters.is_array())
                throw std::runtime_error("交易规则格式错误: " + filters.dump());
            const Json* price_filter = find_filter(filters, "PRICE_FILTER");
            const Json* lot_filter = find_filter(filters, "LOT_SIZE");
            const Json* market_lot_filter = find_filter(filters, "MARKET_LOT_SIZE");

            // A missing key gives a JSON null, which json_decimal() reads as no number. A filter
            // without its tick or step thus gets 3 decimals from _step_precision() and no grid.
            const auto member = [](const Json* filter, const char* key) {
                const auto it = filter->find(key);
                return it == filter->end() ? Json() : *it;
            };

            // The defaults of 2 and 3 decimals are for a listed symbol that lacks the filter
            // altogether.
            price_precision[symbol] =
                price_filter ? _step_precision(member(price_filter, "tickSize")) : 2;
            quantity_precision[symbol] =
                lot_filter ? _step_precision(member(lot_filter, "stepSize")) : 3;

            QtyLimits limits;
            // Both quantity filters must hold at once, so the higher minimum and the lower maximum
            // win: 0.001 to 1000 combined with 0.01 to 120 gives 0.01 to 120.
            for (const Json* filter : {lot_filter, market_lot_filter}) {
                if (!filter)
                    continue;
                const auto [f_min, f_max] = filter_limits(*filter);
                limits.min_qty = std::max(limits.min_qty, f_min);
                if (f_max)
                    limits.max_qty = limits.max_qty ? std::min(*limits.max_qty, *f_max) : *f_max;
            }
            qty_limits[symbol] = limits;

            if (price_filter) {
                const std::optional<double> tick = json_decimal(member(price_filter, "tickSize"));
                // Zero or negative ticks are not stored, which leaves the symbol without a price
                // grid.
                if (tick && *tick > 0)
                    price_tick[symbol] = *tick;
            }
            if (lot_filter) {
                const std::optional<double> step = json_decimal(member(lot_filter, "stepSize"));
                if (step && *step > 0)
                    quantity_step[symbol] = *step;
            }
            const auto base_it = entry.find("baseAsset");
            if (base_it != entry.end() && base_it->is_string())
                base_asset[symbol] = base_it->get<std::string>();
        }
    } catch (const std::exception& e) {
        console_print(std::string("初始化精度失败: ") + e.what());
    }
}

// Counts the decimals a step needs by printing it with 16 decimals and finding the last digit that
// is not 0. 0.001 prints as "0.0010000000000000", where that digit is 3 places after the point.
// Anything that is not a finite number gives 3.
int BreakoutStrategy::_step_precision(const Json& step) {
    const std::optional<double> value = json_decimal(step);
    if (!value || !std::isfinite(*value))
        return 3;
    std::string text = format_fixed(*value, 16);
    const std::size_t point = text.find('.');
    if (point == std::string::npos)
        return 0;
    const std::size_t last = text.find_last_not_of('0');
    // For a whole step such as 10, the last character that is not 0 is the point itself, so the
    // result is 0.
    return last <= point ? 0 : static_cast<int>(last - point);
}

// A symbol absent from the catalogue is rounded to 4 decimals with no tick, since the tick map has
// no entry for it either.
double BreakoutStrategy::round_price(const std::string& symbol, double price) const {
    const auto it = price_precision.find(symbol);
    const int decimals = it == price_precision.end() ? 4 : it->second;
    return round_to_grid(price, decimals, grid_units(price_tick, symbol, decimals));
}

double BreakoutStrategy::round_quantity(const std::string& symbol, double quantity) const {
    const auto it = quantity_precision.find(symbol);
    const int decimals = it == quantity_precision.end() ? 3 : it->second;
    return round_to_grid(quantity, decimals, grid_units(quantity_step, symbol, decimals));
}

// Rounds down, toward minus infinity, to a multiple of the step, so the result does not exceed the
// given quantity. With a step of 0.5, 1.79 is 17 units at 1 decimal, 3 multiples of 5, and gives
// 1.5. Infinite and NaN values come back unchanged.
double BreakoutStrategy::floor_quantity(const std::string& symbol, double quantity) const {
    const auto it = quantity_precision.find(symbol);
    const int decimals = it == quantity_precision.end() ? 3 : it->second;
    if (!std::isfinite(quantity))
        return quantity;
    // The shortest text is the quantity as the exchange and the log write it: 0.0099 must stay
    // 99 units of 0.0001, not the 98.99999... that its binary value would give.
    const std::optional<Scaled> units = scale_text(format_positional(quantity), decimals);
    // Reached when the count would need more than 17 digits; the floor is then taken in floating
    // point on the decimals alone.
    if (!units) {
        const double scale = std::pow(10.0, decimals);
        return std::floor(quantity * scale) / scale;
    }
    long long count = units->value;
    // scale_text() cuts toward zero, which is upward for a negative value, so one unit is taken
    // off: -1.2345 at 3 decimals is cut to -1234 and becomes -1235.
    if (count < 0 && units->dropped)
        --count;
    const long long grid = grid_units(quantity_step, symbol, decimals).value_or(1);
    long long multiples = count / grid;
    // Integer division also cuts toward zero, so a negative count off the grid needs the same
    // correction: -7 on a grid of 5 gives -1, then -2, that is -10.
    if (count % grid != 0 && count < 0)
        --multiples;
    return from_scaled(multiples * grid, decimals);
}

bool BreakoutStrategy::_valid_price(const Json& value) {
    if (value.is_number())
        return value.get<double>() > 0;
    if (value.is_string()) {
        const std::optional<double> parsed = parse_double(value.get_ref<const std::string&>());
        return parsed && *parsed > 0;
    }
    return false;
}

bool BreakoutStrategy::_valid_price(std::optional<double> value) {
    return value && *value > 0;  // NaN compares false
}

// Finds the code by the exception's dynamic type, so the exception must be caught by reference; a
// copy sliced to std::exception would match neither type. Other exceptions give no code.
std::optional<long long> BreakoutStrategy::_extract_error_code(const std::exception& e) {
    if (const auto* gateway = dynamic_cast<const GatewayError*>(&e))
        return gateway->code;
    if (const auto* api = dynamic_cast<const ExchangeApiError*>(&e))
        return api->code;
    return std::nullopt;
}

std::string BreakoutStrategy::local_now() const {
    return format_local_time(clock_(), "%Y-%m-%d %H:%M:%S");
}

std::set<std::string> BreakoutStrategy::margin_configured_symbols() const {
    std::lock_guard lock(state_mutex_);
    return margin_configured;
}

// Registers `what` as running until this object is destroyed. While changes are held, the object
// is left without an id unless `even_when_held` is set, and nothing is registered. The owner must
// outlive the object, whose destructor uses the owner's mutex.
BreakoutStrategy::ChangeInFlight::ChangeInFlight(BreakoutStrategy& owner, UnfinishedChange what,
                                                 bool even_when_held)
    : owner_(owner) {
    std::lock_guard lock(owner_.changes_mutex_);
    if (owner_.changes_held_ && !even_when_held)
        return;
    // The id is taken under the lock, so two equal changes running at once still have separate
    // entries and each destructor erases its own.
    id_ = owner_.next_change_++;
    owner_.changes_in_flight_.emplace(*id_, std::move(what));
}

BreakoutStrategy::ChangeInFlight::~ChangeInFlight() {
    if (!id_)
        return;
    {
        std::lock_guard lock(owner_.changes_mutex_);
        owner_.changes_in_flight_.erase(*id_);
    }
    // Notifies after the lock is released, so a woken hold_changes() does not run straight into a
    // mutex that this thread still holds.
    owner_.changes_done_.notify_all();
}

bool BreakoutStrategy::change_in_flight() const {
    std::lock_guard lock(changes_mutex_);
    return !changes_in_flight_.empty();
}

std::vector<UnfinishedChange> BreakoutStrategy::changes_in_flight() const {
    std::lock_guard lock(changes_mutex_);
    std::vector<UnfinishedChange> changes;
    for (const auto& [id, change] : changes_in_flight_)
        changes.push_back(change);
    return changes;
}

// Refuses new ordinary changes, then waits for the registered ones to end. Returns false if some
// are still running at the timeout, and the hold stays in force even then. A thread that owns a
// registered ChangeInFlight must not call this, as it would wait for itself until the timeout.
bool BreakoutStrategy::hold_changes(std::chrono::milliseconds timeout) {
    std::unique_lock lock(changes_mutex_);
    // Set under the mutex that the ChangeInFlight constructor takes for its check, so a change is
    // either registered before this and waited for, or sees the hold. The wait releases the mutex,
    // which lets destructors erase their entries; changes made with `even_when_held` can still
    // join and prolong it.
    changes_held_ = true;
    return changes_done_.wait_for(lock, timeout, [&] { return changes_in_flight_.empty(); });
}
