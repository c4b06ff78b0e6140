#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "common/log_callback.h"
#include "gateway/exchange_connection.h"
#include "gateway/exchange_errors.h"
#include "gateway/gateway_error.h"

// The exchange gateway: one operation per exchange call of the rest of the system. Creating
// it never fails; without a connection every operation fails with "客户端未初始化". Safe for
// concurrent use: it keeps no state of its own beyond `client`.
class SecureBinanceClient {
  public:
    SecureBinanceClient(std::string api_key = "", std::string api_secret = "", bool testnet = false,
                        bool demo = true,
                        const BaseAddresses& bases = BaseAddresses::from_settings(),
                        Clock clock = real_clock());

    // The exchange connection, or empty when its creation failed. Set once, never changed.
    std::shared_ptr<ExchangeConnection> client;

    void _require() const;
    static GatewayError _wrap_preserving_code(const std::exception& original_exception,
                                              const std::string& message);
    // Runs `fn`; after an ExchangeApiError with code -1021 measures the clock offset again and
    // runs `fn` once more. Any other failure passes through unchanged.
    template <class Fn>
    auto _with_time_drift_retry(Fn&& fn) -> decltype(fn()) {
        try {
            return fn();
        } catch (const ExchangeApiError& e) {
            if (e.code != -1021)
                throw;
        }
        resync_server_time();
        return fn();
    }
    std::optional<long long> resync_server_time(const LogCallback& log_callback = {});

    // Market data and orders: plain errors, except that the order calls and order queries keep
    // the exchange's code of a refusal (a refused order is not an order in doubt).
    Json get_server_time();
    Json get_exchange_info();
    Json futures_exchange_info();
    Json get_all_tickers();
    Json futures_all_tickers();
    Json get_symbol_ticker(const std::string& symbol);
    Json get_24hr_ticker(const std::string& symbol = "");
    Json futures_24hr_ticker(const std::string& symbol = "");
    Json get_klines(const std::string& symbol, const std::string& interval, long long limit = 500);
    Json futures_klines(const std::string& symbol, const std::string& interval,
                        long long limit = 500);
    Json get_asset_balance(const std::string& asset);  // null when not listed
    // An empty `client_order_id` lets the connection generate one.
    Json order_market_buy(const std::string& symbol, double quantity,
                          const std::string& client_order_id = "");
    Json order_market_sell(const std::string& symbol, double quantity);
    // An empty `list_client_order_id` lets the connection generate one.
    Json spot_oco_sell(const std::string& symbol, double quantity, double price, double stop_price,
                       double stop_limit_price, const std::string& list_client_order_id = "");
    Json spot_get_oco_order(const Json& order_list_id);
    // One OCO list by the list client order id it was placed with; -2013 when there is none.
    Json spot_get_oco_order_by_client_id(const std::string& list_client_order_id);
    Json spot_get_order(const std::string& symbol, const Json& order_id);
    Json spot_cancel_oco_order(const std::string& symbol, const Json& order_list_id);
    // One spot order by the client order id it was sent with; -2013 when there is none.
    Json spot_get_order_by_client_id(const std::string& symbol, const std::string& client_order_id);
    // The account's fills of one spot order.
    Json spot_my_trades(const std::string& symbol, const Json& order_id);
    Json futures_create_order(const Params& kwargs);
    Json futures_cancel_order(const std::string& symbol, const Json& order_id);
    Json futures_get_order(const std::string& symbol, const Json& order_id);
    // One futures order by the client order id it was sent with; -2013 when there is none.
    Json futures_get_order_by_client_id(const std::string& symbol,
                                        const std::string& client_order_id);
    Json futures_get_open_orders(const std::string& symbol = "");

    // Futures account, position mode, margin, leverage, positions and conditional orders.
    Json futures_get_account();
    bool futures_ensure_one_way_mode();
    Json futures_change_margin_type(const std::string& symbol,
                                    const std::string& margin_type = "ISOLATED");  // null: -4046
    Json futures_change_leverage(const std::string& symbol, double leverage);
    Json futures_get_position_risk(const std::string& symbol = "");
    Json futures_leverage_bracket(const std::string& symbol = "");
    Json futures_get_open_algo_orders(const std::string& symbol = "");
    Json futures_create_algo_order(const Params& params);
    Json futures_cancel_algo_order(const Json& algo_id);
    // One conditional order by its id, also after it has triggered or been cancelled.
    Json futures_get_algo_order(const Json& algo_id);
    // The account's fills of one symbol, from `start_time` (epoch milliseconds) when given.
    Json futures_account_trades(const std::string& symbol,
                                std::optional<long long> start_time = std::nullopt);
    // The account's fills of one order of the symbol, whenever they were made.
    Json futures_order_trades(const std::string& symbol, const Json& order_id);
};
