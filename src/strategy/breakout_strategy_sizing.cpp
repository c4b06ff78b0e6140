#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/number_format.h"
#include "strategy/breakout_strategy.h"
#include "strategy/strategy_support.h"

using strategy_support::write_log;

namespace {

// Runs its action when the scope ends, also while an error unwinds it.
template <class Fn>
class ScopeExit {
  public:
    explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
    ~ScopeExit() { fn_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    Fn fn_;
};

std::string mode_word(const std::string& margin_type) {
    return margin_type == "ISOLATED" ? "逐仓" : "全仓";
}

std::string multi_assets_warning(const std::string& margin_type) {
    std::string line =
        "⚠️ 账户当前处于【联合保证金模式(Multi-Assets "
        "Mode)】，该模式下全账户强制只能使用全仓(CROSSED)"
        "，无法对单个品种单独设置逐仓。面板当前配置的保证金模式是【";
    line += mode_word(margin_type);
    line += "】";
    if (margin_type == "ISOLATED")
        line += "，与账户设置冲突，所有品种都会用交易所的全仓模式实际开仓";
    line += "。如需使用逐仓，请先在币安APP/网页的";
    line += '"';
    line += "偏好设置-联合保证金模式";
    line += '"';
    line +=
        "里关闭该模式；如果本来就想用全仓，把面板的保证金模式改成CROSSED即可，无需关注这条提示。";
    return line;
}

}  // namespace

double BreakoutStrategy::calculate_order_size(const std::string& symbol, double price,
                                              std::optional<double> stop_loss_price) const {
    const StrategySettings s = settings();
    std::optional<double> sized;
    if (stop_loss_price) {
        const double risk_pct = s.stop_loss > 0 ? s.stop_loss : 0.01;
        const double risk_amount = s.trade_amount * risk_pct;
        double risk_per_unit = std::abs(price - *stop_loss_price);
        if (risk_per_unit == 0)
            risk_per_unit = price * risk_pct;
        if (risk_per_unit != 0 && std::isfinite(risk_amount / risk_per_unit)) {
            const double rounded = round_quantity(symbol, risk_amount / risk_per_unit);
            // A quantity that rounds to nothing still makes a valid order request; the
            // exchange's own minimum, when known, lifts it further below.
            sized = std::max(rounded, 0.000001);
        }
    }
    double quantity = 0;
    if (sized) {
        quantity = *sized;
    } else {
        // Without a usable stop distance the position is sized at half the trade amount.
        if (price == 0 || !std::isfinite(s.trade_amount / price))
            throw std::runtime_error("无法计算下单数量: 价格 " + format_shortest(price));
        quantity = s.trade_amount / price * 0.5;
    }

    const auto limits_it = qty_limits.find(symbol);
    const QtyLimits limits = limits_it == qty_limits.end() ? QtyLimits{} : limits_it->second;
    if (limits.max_qty && quantity > *limits.max_qty)
        quantity = round_quantity(symbol, *limits.max_qty);
    // After the maximum, so that a minimum above the maximum wins.
    if (limits.min_qty != 0 && quantity < limits.min_qty)
        quantity = round_quantity(symbol, limits.min_qty);
    return quantity;
}

void BreakoutStrategy::ensure_margin_type(const std::string& symbol,
                                          const LogCallback& log_callback) {
    if (market_type != "future")
        return;
    {
        std::lock_guard lock(state_mutex_);
        if (margin_configured.count(symbol) != 0)
            return;
    }
    // Tried once per symbol, whatever happens below: a failed setup is not repeated while
    // this object lives, and an error escaping a log call must not make it repeat either.
    const ScopeExit remember([&] {
        std::lock_guard lock(state_mutex_);
        margin_configured.insert(symbol);
    });

    const StrategySettings s = settings();
    const std::string mode = mode_word(s.margin_type);

    bool mode_set = false;
    std::optional<long long> mode_code;
    std::string mode_error;
    try {
        strategy_support::gateway(client).futures_change_margin_type(symbol, s.margin_type);
        mode_set = true;
    } catch (const std::exception& e) {
        mode_code = _extract_error_code(e);
        mode_error = e.what();
    }
    if (mode_set) {
        write_log(log_callback, "⚙️ " + symbol + " 已设置为" + mode + "模式");
    } else if (mode_code == -4168) {
        // The multi-assets mode forces cross margin on the whole account: one warning covers
        // every symbol, and the leverage can still be set.
        const bool first = !_multi_assets_mode_warned.exchange(true);
        if (first)
            write_log(log_callback, multi_assets_warning(s.margin_type));
    } else {
        write_log(log_callback,
                  "⚠️ " + symbol +
                      " 设置保证金模式失败（可能已有持仓，将维持原有模式开仓）: " + mode_error);
    }

    if (s.target_leverage <= 0)
        return;
    const std::string leverage = std::to_string(s.target_leverage);
    bool leverage_set = false;
    std::string leverage_error;
    try {
        strategy_support::gateway(client).futures_change_leverage(symbol, s.target_leverage);
        leverage_set = true;
    } catch (const std::exception& e) {
        leverage_error = e.what();
    }
    if (leverage_set)
        write_log(log_callback, "⚙️ " + symbol + " 已设置杠杆为 " + leverage + "X");
    else
        write_log(log_callback, "⚠️ " + symbol + " 设置杠杆为" + leverage +
                                    "X失败（将使用该品种账户上原有杠杆开仓）: " + leverage_error);
}
