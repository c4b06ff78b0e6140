#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log_callback.h"
#include "gateway/secure_binance_client.h"

// One eligible pair of a scan pass.
struct ScanPair {
    std::string symbol;
    double price = 0;   // last price
    double volume = 0;  // 24-hour traded value in USDT: base volume times last price
    double change = 0;  // 24-hour price change in percent
    bool operator==(const ScanPair&) const = default;
};

// Which symbols the scanner may look at: the tradable USDT symbols of the chosen market,
// loaded once per start, and at every pass the most traded of them with their 24-hour figures.
// Loaded on the window thread before any pass runs and only read afterwards, so it needs no lock.
class SymbolManager {
  public:
    explicit SymbolManager(std::shared_ptr<SecureBinanceClient> client,
                           std::string market_type = "spot");

    const std::shared_ptr<SecureBinanceClient> client;
    const std::string market_type;  // exactly "future" selects USDT-M futures, all else spot
    std::vector<std::string> symbols;

    // Replaces `symbols` from the catalogue; in futures mode with a non-zero `min_leverage`
    // narrows it by the leverage tiers. Raises std::runtime_error "加载品种失败: <cause>".
    std::vector<std::string> load_symbols(std::optional<long long> min_leverage = std::nullopt,
                                          const LogCallback& log_callback = {});
    // The symbols whose highest tier reaches `min_leverage`; unfiltered when the tier query
    // fails or no symbol of its answer qualifies.
    std::vector<std::string> filter_by_leverage(const std::vector<std::string>& symbols,
                                                long long min_leverage = 20,
                                                const LogCallback& log_callback = {});
    // Loaded symbols with at least `min_volume` traded value and `min_price` last price (both
    // inclusive), most traded first, equal volumes in the exchange's order. Raises
    // std::runtime_error "获取USDT交易对失败: <cause>".
    std::vector<ScanPair> get_usdt_pairs(double min_volume = 1000000, double min_price = 0.01);

  private:
    bool futures() const { return market_type == "future"; }
};
