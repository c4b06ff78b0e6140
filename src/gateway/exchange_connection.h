#pragma once

#include <atomic>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "gateway/http_client.h"

enum class ExchangeEnvironment { production, testnet, demo };

// The six base addresses (scheme and host, optionally a port). Only https:// is accepted,
// except http:// on a loopback host, so the API key never crosses a network in the clear.
struct BaseAddresses {
    std::string production_spot_base;
    std::string production_futures_base;
    std::string testnet_spot_base;
    std::string testnet_futures_base;
    std::string demo_spot_base;
    std::string demo_futures_base;

    static BaseAddresses from_settings();               // the Config getters
    static BaseAddresses all(const std::string& base);  // one address for all six (tests)
};

// Call parameters: a JSON object in the caller's order. Values: text, integer, decimal
// number, switch; null or empty text leaves the parameter out.
using Params = Json;

// The only channel to the exchange's REST API. One connection serves every thread at once.
class ExchangeConnection {
  public:
    // Refuses a key or secret holding a control character (a line break from a careless
    // paste), fixes the environment (testnet wins over demo), checks the base addresses and
    // pings the spot base; any failure there makes the construction throw.
    ExchangeConnection(std::string api_key, std::string api_secret, bool testnet, bool demo,
                       const BaseAddresses& bases = BaseAddresses::from_settings(),
                       Clock clock = real_clock());
    ExchangeConnection(const ExchangeConnection&) = delete;
    ExchangeConnection& operator=(const ExchangeConnection&) = delete;

    ExchangeEnvironment environment() const { return environment_; }
    // The first 16 hexadecimal digits of the API key's SHA-256: what tells the records made
    // with one key from those of another, without telling the key.
    std::string key_digest() const;
    const std::string& spot_base() const { return spot_base_; }
    const std::string& futures_base() const { return futures_base_; }

    // Milliseconds added to the local clock for the `timestamp` of signed calls.
    long long timestamp_offset() const { return timestamp_offset_.load(); }
    void set_timestamp_offset(long long offset) { timestamp_offset_.store(offset); }
    std::atomic<long long> REQUEST_RECVWINDOW{0};

    // The local clock in whole milliseconds since the epoch (the clock given at construction).
    long long local_time_ms() const;

    // One call each; the decoded JSON answer (an empty object for an empty body), or
    // ExchangeApiError / ExchangeRequestError / ExchangeTransportError.
    Json spot_request(const std::string& method, const std::string& endpoint, bool is_signed,
                      const Params& params = Params::object());
    Json futures_request(const std::string& method, const std::string& endpoint, int version,
                         bool is_signed, const Params& params = Params::object());

    Json get_spot_account();
    // An empty `client_order_id` lets the connection generate one.
    Json spot_market_sell(const std::string& symbol, const Json& quantity,
                          const std::string& client_order_id = "");

    // A fresh client order id for an order call ("POST /api/v3/order" and the OCO list on
    // spot, "POST /fapi/v1/order" on futures): the id under which the order can be asked for
    // when its answer is lost.
    static std::string new_client_order_id(bool futures);

    // The parameter text that a call sends (signed: with timestamp, recvWindow and signature).
    std::string parameter_text(const std::string& method, const std::string& path,
                               const Params& params, bool is_signed) const;

    // Lower-case hex HMAC-SHA256 of `text` keyed with `secret`.
    static std::string sign(const std::string& secret, const std::string& text);

  private:
    Json request(const std::string& method, const std::string& base, const std::string& path,
                 bool is_signed, const Params& params);

    const std::string api_key_;
    const std::string api_secret_;
    ExchangeEnvironment environment_;
    std::string spot_base_;
    std::string futures_base_;
    Clock clock_;
    std::atomic<long long> timestamp_offset_{0};
    HttpClient http_;
};
