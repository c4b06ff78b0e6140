/*
 * Sends each market-data, account and order call of the gateway through one shared exchange
 * connection and turns what goes wrong into a GatewayError. A constant table row gives a call's
 * market, HTTP method, endpoint and error prefix. Most methods build their parameters and hand
 * them with a row to perform or perform_with, which check the connection, send, and translate
 * exceptions. Resynchronising the clock, the position mode and the margin type do these steps
 * themselves, because some of their failures count as a normal outcome. The connection's timestamp
 * offset is shared state: resync_server_time replaces it for the signed calls of both markets.
 */
#include "gateway/secure_binance_client.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/ascii_text.h"
#include "common/console.h"
#include "common/number_format.h"
#include "common/number_parse.h"

namespace {

// Selects the connection method in send(): spot_request or futures_request, each with its own base
// address.
enum class Market { spot, futures };

// Which failures hand the exchange's code on to the caller: only operations whose callers
// branch on a code keep it, the others give the text alone.
enum class KeepCode { never, exchange_refusals, always };

// Where one operation's call goes and how its failures read.
struct Operation {
    // Also decides whether `version` matters, since only the futures branch of send() passes it
    // on.
    Market market;
    const char* method;
    // The path after the version: "order" on futures with version 1 is /fapi/v1/order. The
    // connection adds what comes before it.
    const char* endpoint;
    // Has no effect in a spot row, because spot_request takes no version. The 1 in those rows
    // therefore does not mean that spot calls go to a v1 path.
    int version;
    bool is_signed;
    // Put directly in front of the cause's text, so it has to carry its own separator: each row
    // ends in ": ".
    const char* prefix;
    // A row that leaves this out gives its callers text only. A caller that starts to branch on a
    // code needs the row changed as well, or it will find `code` empty.
    KeepCode keep = KeepCode::never;
};

constexpr Market spot = Market::spot;
constexpr Market futures = Market::futures;
constexpr KeepCode api_code = KeepCode::exchange_refusals;
// Differs from api_code when the cause is no refusal: a 2xx answer that is not JSON then still
// hands on its message, though without a code. A transport failure carries text alone under either
// setting.
constexpr KeepCode any_code = KeepCode::always;

// clang-format off
// Market data and orders.
//                                           market   method    endpoint             v  signed prefix
constexpr Operation server_time_op          {spot,    "GET",    "time",              1, false, "获取服务器时间失败: "};
constexpr Operation exchange_info_op        {spot,    "GET",    "exchangeInfo",      1, false, "获取交易所信息失败: "};
constexpr Operation futures_exchange_info_op{futures, "GET",    "exchangeInfo",      1, false, "获取合约交易所信息失败: "};
constexpr Operation all_tickers_op          {spot,    "GET",    "ticker/price",      1, false, "获取所有价格失败: "};
constexpr Operation futures_all_tickers_op  {futures, "GET",    "ticker/price",      2, false, "获取所有合约价格失败: "};
constexpr Operation symbol_ticker_op        {spot,    "GET",    "ticker/price",      1, false, "获取价格失败: "};
constexpr Operation ticker_24hr_op          {spot,    "GET",    "ticker/24hr",       1, false, "获取24h数据失败: "};
constexpr Operation futures_ticker_24hr_op  {futures, "GET",    "ticker/24hr",       1, false, "获取合约24h数据失败: "};
constexpr Operation klines_op               {spot,    "GET",    "klines",            1, false, "获取K线失败: "};
constexpr Operation futures_klines_op       {futures, "GET",    "klines",            1, false, "获取合约K线失败: "};
// Sent through the connection's get_spot_account, which makes this same call.
constexpr Operation asset_balance_op        {spot,    "GET",    "account",           1, true,  "获取余额失败: "};
constexpr Operation market_buy_op           {spot,    "POST",   "order",             1, true,  "市价买入失败: ", api_code};
constexpr Operation market_sell_op          {spot,    "POST",   "order",             1, true,  "市价卖出失败: "};
constexpr Operation oco_sell_op             {spot,    "POST",   "orderList/oco",     1, true,  "挂现货OCO止盈止损单失败: ", api_code};
constexpr Operation get_oco_op              {spot,    "GET",    "orderList",         1, true,  "查询OCO订单失败: "};
// The same GET as get_oco_op, in a row of its own so that the refusal's details survive. A caller
// asking by client id can then tell a refusal, which has `status` set, from an answer that never
// arrived, which has not.
constexpr Operation oco_by_client_op        {spot,    "GET",    "orderList",         1, true,  "查询OCO订单失败: ", api_code};
constexpr Operation spot_get_order_op       {spot,    "GET",    "order",             1, true,  "查询现货订单失败: "};
constexpr Operation cancel_oco_op           {spot,    "DELETE", "orderList",         1, true,  "撤销OCO订单失败: "};
constexpr Operation spot_order_by_client_op {spot,    "GET",    "order",             1, true,  "查询现货订单失败: ", api_code};
constexpr Operation spot_my_trades_op       {spot,    "GET",    "myTrades",          1, true,  "查询现货成交记录失败: "};
constexpr Operation create_order_op         {futures, "POST",   "order",             1, true,  "合约下单失败: ", api_code};
constexpr Operation cancel_order_op         {futures, "DELETE", "order",             1, true,  "撤销合约订单失败: "};
constexpr Operation get_order_op            {futures, "GET",    "order",             1, true,  "查询合约订单失败: "};
constexpr Operation get_order_by_client_op  {futures, "GET",    "order",             1, true,  "查询合约订单失败: ", api_code};
constexpr Operation open_orders_op          {futures, "GET",    "openOrders",        1, true,  "获取合约未成交订单失败: "};

// Futures account, position mode, margin, leverage, positions and conditional orders.
constexpr Operation futures_account_op      {futures, "GET",    "account",           2, true,  "获取合约账户失败: "};
// This row and the next serve one operation, futures_ensure_one_way_mode, and so share a prefix.
constexpr Operation position_mode_query_op  {futures, "GET",    "positionSide/dual", 1, true,  "切换单向持仓模式失败: "};
constexpr Operation position_mode_switch_op {futures, "POST",   "positionSide/dual", 1, true,  "切换单向持仓模式失败: "};
constexpr Operation margin_type_op          {futures, "POST",   "marginType",        1, true,  "设置保证金模式失败: ", api_code};
constexpr Operation leverage_op             {futures, "POST",   "leverage",          1, true,  "设置杠杆失败: "};
constexpr Operation position_risk_op        {futures, "GET",    "positionRisk",      3, true,  "获取服务器持仓失败: ", api_code};
constexpr Operation leverage_bracket_op     {futures, "GET",    "leverageBracket",   1, true,  "获取杠杆分层信息失败: ", api_code};
constexpr Operation open_algo_orders_op     {futures, "GET",    "openAlgoOrders",    1, true,  "获取Algo保护单失败: ", any_code};
constexpr Operation create_algo_order_op    {futures, "POST",   "algoOrder",         1, true,  "创建Algo保护单失败: ", any_code};
constexpr Operation cancel_algo_order_op    {futures, "DELETE", "algoOrder",         1, true,  "撤销Algo保护单失败: ", any_code};
constexpr Operation get_algo_order_op       {futures, "GET",    "algoOrder",         1, true,  "查询Algo保护单失败: ", any_code};
constexpr Operation account_trades_op       {futures, "GET",    "userTrades",        1, true,  "查询合约成交记录失败: "};
// clang-format on

// The account still holds a position or an open order, which is when the exchange refuses
// the switch; only the operator can clear that.
constexpr const char* one_way_mode_hint = "（账户下可能还有未平仓的持仓或挂单，请先手动清理）";

// Lets the connection's own exceptions through untranslated. Callers depend on that: the checks
// for -4059 and -4046 and the choice made by KeepCode need the original exception type.
Json send(ExchangeConnection& connection, const Operation& op, const Params& params) {
    if (op.market == Market::spot) {
        return connection.spot_request(op.method, op.endpoint, op.is_signed, params);
    }
    return connection.futures_request(op.method, op.endpoint, op.version, op.is_signed, params);
}

// Returns the error instead of throwing it, so that the `throw` stands at the call site. The cause
// must come by reference: a copy made as std::exception would lose the derived type that the casts
// look for.
GatewayError translate(const Operation& op, const std::exception& cause) {
    const std::string text = op.prefix + std::string(cause.what());
    // For a row with exchange_refusals, an HTTP refusal with code -4046 keeps that code, while a
    // time-out under the same row yields plain text.
    const bool keep =
        op.keep == KeepCode::always || (op.keep == KeepCode::exchange_refusals &&
                                        dynamic_cast<const ExchangeApiError*>(&cause) != nullptr);
    if (keep)
        return SecureBinanceClient::_wrap_preserving_code(cause, text);
    return GatewayError(text);
}

// The guard runs before the error translation, so that a gateway without a connection
// reports the bare "客户端未初始化" and not a prefixed text.
template <class Call>
Json perform_with(const SecureBinanceClient& gateway, const Operation& op, Call&& call) {
    // Throws before the try block is entered, and `*gateway.client` below relies on it having
    // passed.
    gateway._require();
    try {
        return call(*gateway.client);
    } catch (const std::exception& e) {
        // Catches whatever standard exception the callback raises, not just network errors. Checks
        // on arguments or answers belong inside the callback for this reason: there their failures
        // get the operation's prefix too.
        throw translate(op, e);
    }
}

// The plain case of one send with finished parameters. The callback may capture by reference
// because it has run by the time perform_with returns.
Json perform(const SecureBinanceClient& gateway, const Operation& op,
             const Params& params = Params::object()) {
    return perform_with(
        gateway, op, [&](ExchangeConnection& connection) { return send(connection, op, params); });
}

// The exchange answers for every symbol of the market when the call names none.
Params symbol_if_given(const std::string& symbol) {
    // Starts as an empty object, not as null, so the result is valid parameters even when no
    // symbol is added.
    Params params = Params::object();
    if (!symbol.empty())
        params["symbol"] = symbol;
    return params;
}

// Gives JSON null when the account has no balance list or no entry for the asset, so "not found"
// is a value here and not an error. An empty asset name returns the whole list. Results are
// copies, which matters because the account passed in is a temporary of the caller.
Json find_balance(const Json& account, const std::string& asset) {
    if (!account.is_object())
        return nullptr;
    const auto balances = account.find("balances");
    if (balances == account.end() || balances->is_null())
        return nullptr;
    if (asset.empty())
        return *balances;
    // Both sides are lowered, so "btc" finds "BTC". The first matching entry is returned, and
    // entries without a text name are passed over.
    const std::string wanted = ascii_lower(asset);
    for (const Json& entry : *balances) {
        if (!entry.is_object())
            continue;
        const auto name = entry.find("asset");
        if (name != entry.end() && name->is_string() &&
            ascii_lower(name->get<std::string>()) == wanted) {
            return entry;
        }
    }
    return nullptr;
}

// The exchange takes a whole number of times; a fraction is dropped as the exchange's own
// front end does (20.9 becomes 20).
long long whole_part(double value) {
    // Truncation goes towards zero, so -20.9 becomes -20. No check for a sensible leverage is made
    // here; that answer is left to the exchange.
    const double whole = std::trunc(value);
    // The cast below is undefined for a value outside long long, so NaN, infinities and
    // out-of-range values must stop here. The lower bound is -2^63 and is allowed. The upper one
    // is 2^63, one more than the largest long long, and is excluded with >=, because that largest
    // value has no exact double.
    if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) {
        throw std::invalid_argument("cannot convert leverage " + format_shortest(value) +
                                    " to a whole number");
    }
    return static_cast<long long>(whole);
}

// Reads a JSON value as a yes or no whatever type the answer used: a number is true unless it is
// zero, an array or object unless it is empty, and null is false.
bool truthy(const Json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object())
        return !value.empty();
    return false;
}

// The exchange writes serverTime as an integer; anything that is not a whole number is an
// unreadable answer. Missing or null gives nothing.
std::optional<long long> read_server_time(const Json& answer) {
    // An answer of the wrong shape throws, whereas a missing field returns nothing.
    // resync_server_time logs the first case and passes over the second in silence.
    if (!answer.is_object()) {
        throw std::runtime_error("unreadable server time answer: " + answer.dump());
    }
    const auto found = answer.find("serverTime");
    if (found == answer.end() || found->is_null())
        return std::nullopt;
    if (found->is_number_integer())
        return found->get<long long>();
    // Text holding a whole number is accepted as well. Text that does not parse falls through to
    // the throw below, as does a JSON number with a fraction.
    if (found->is_string()) {
        if (const auto parsed = parse_int(found->get<std::string>()))
            return parsed;
    }
    throw std::runtime_error("unreadable serverTime: " + found->dump());
}

// Integer division by two rounded down, also for negative sums.
long long floor_half(long long value) {
    long long half = value / 2;
    // C++ division rounds towards zero, so only negative odd values need the step down: -3 / 2
    // gives -1 and becomes -2, while -4 / 2 is exact and stays -2.
    if (value % 2 != 0 && value < 0)
        --half;
    return half;
}

}  // namespace

SecureBinanceClient::SecureBinanceClient(std::string api_key, std::string api_secret, bool testnet,
                                         bool demo, const BaseAddresses& bases, Clock clock) {
    // A failed connection does not make this constructor throw. It prints a warning and leaves
    // `client` empty, and the object exists but answers its calls with the error from _require.
    try {
        auto connection = std::make_shared<ExchangeConnection>(
            std::move(api_key), std::move(api_secret), testnet, demo, bases, std::move(clock));
        // Set before the connection is stored in `client`, so no call made through the gateway can
        // go out with the initial value of 0.
        connection->REQUEST_RECVWINDOW = 10000;
        client = std::move(connection);
    } catch (const std::exception& e) {
        console_print("客户端初始化警告: " + std::string(e.what()));
    } catch (...) {
        console_print("客户端初始化警告: unknown error");
    }
}

// Methods that do not go through perform or perform_with have to call this themselves before they
// dereference `client`.
void SecureBinanceClient::_require() const {
    if (!client)
        throw GatewayError("客户端未初始化");
}

// `message` is the finished text with its prefix, while the `message` field of the result holds
// the exchange's bare wording. Only a refusal brings an HTTP status: a refusal with status 400 and
// code -4046 gives an error with both set. A cause that is already a GatewayError passes its three
// fields on unchanged, and other causes leave them empty.
GatewayError SecureBinanceClient::_wrap_preserving_code(const std::exception& original_exception,
                                                        const std::string& message) {
    if (const auto* api = dynamic_cast<const ExchangeApiError*>(&original_exception)) {
        return GatewayError(message, api->code, api->message, api->status_code);
    }
    if (const auto* request = dynamic_cast<const ExchangeRequestError*>(&original_exception)) {
        return GatewayError(message, std::nullopt, request->message);
    }
    if (const auto* gateway = dynamic_cast<const GatewayError*>(&original_exception)) {
        return GatewayError(message, gateway->code, gateway->message, gateway->status);
    }
    return GatewayError(message);
}

// Returns the new offset, or nothing when none could be worked out, in which case the previous
// offset stays in force. A missing connection is the exception: _require stands outside the try
// block, so that case throws.
std::optional<long long> SecureBinanceClient::resync_server_time(const LogCallback& log_callback) {
    _require();
    try {
        // Uses the plain local clock, without the current offset, so a repeated resync replaces
        // the old correction and does not add to it.
        const long long t0 = client->local_time_ms();
        // The futures server time serves the spot calls too: the connection has one offset.
        const Json answer = client->futures_request("GET", "time", 1, false);
        const long long t1 = client->local_time_ms();
        const std::optional<long long> server_time = read_server_time(answer);
        // A time of 0 is treated like a missing one: used as a reading, it would push the
        // timestamps of signed calls back to about the epoch.
        if (!server_time || *server_time == 0)
            return std::nullopt;
        // The server read its clock somewhere between t0 and t1; the midpoint halves the error.
        const long long offset = *server_time - floor_half(t0 + t1);
        client->set_timestamp_offset(offset);
        return offset;
    } catch (const std::exception& e) {
        if (log_callback)
            log_callback("⚠️ 校准服务器时间偏移失败: " + std::string(e.what()));
        return std::nullopt;
    }
}

Json SecureBinanceClient::get_server_time() {
    return perform(*this, server_time_op);
}

Json SecureBinanceClient::get_exchange_info() {
    return perform(*this, exchange_info_op);
}

Json SecureBinanceClient::futures_exchange_info() {
    return perform(*this, futures_exchange_info_op);
}

Json SecureBinanceClient::get_all_tickers() {
    return perform_with(*this, all_tickers_op, [](ExchangeConnection& connection) {
        Json answer = send(connection, all_tickers_op, Params::object());
        // An empty list passes, since all_of is true for an empty range. A single object, or a
        // list holding something other than objects, is turned into this operation's error, so
        // callers can loop over records without checking each one.
        const bool records =
            answer.is_array() && std::all_of(answer.begin(), answer.end(),
                                             [](const Json& entry) { return entry.is_object(); });
        if (!records)
            throw std::runtime_error("Expected a list of dictionaries");
        return answer;
    });
}

Json SecureBinanceClient::futures_all_tickers() {
    return perform(*this, futures_all_tickers_op);
}

Json SecureBinanceClient::get_symbol_ticker(const std::string& symbol) {
    return perform(*this, symbol_ticker_op, Params{{"symbol", symbol}});
}

Json SecureBinanceClient::get_24hr_ticker(const std::string& symbol) {
    return perform(*this, ticker_24hr_op, symbol_if_given(symbol));
}

Json SecureBinanceClient::futures_24hr_ticker(const std::string& symbol) {
    return perform(*this, futures_ticker_24hr_op, symbol_if_given(symbol));
}

Json SecureBinanceClient::get_klines(const std::string& symbol, const std::string& interval,
                                     long long limit) {
    return perform(*this, klines_op,
                   Params{{"symbol", symbol}, {"interval", interval}, {"limit", limit}});
}

Json SecureBinanceClient::futures_klines(const std::string& symbol, const std::string& interval,
                                         long long limit) {
    return perform(*this, futures_klines_op,
                   Params{{"symbol", symbol}, {"interval", interval}, {"limit", limit}});
}

// A result of null means that the account answered but has no such entry; a failed call throws
// instead.
Json SecureBinanceClient::get_asset_balance(const std::string& asset) {
    return perform_with(*this, asset_balance_op, [&](ExchangeConnection& connection) {
        return find_balance(connection.get_spot_account(), asset);
    });
}

// An empty client_order_id is left out of the call. With an id of its own, a caller whose answer
// was lost can look the order up through spot_get_order_by_client_id before deciding to buy again.
Json SecureBinanceClient::order_market_buy(const std::string& symbol, double quantity,
                                           const std::string& client_order_id) {
    return perform(*this, market_buy_op,
                   Params{{"symbol", symbol},
                          {"quantity", quantity},
                          {"side", "BUY"},
                          {"type", "MARKET"},
                          {"newClientOrderId", client_order_id}});
}

Json SecureBinanceClient::order_market_sell(const std::string& symbol, double quantity) {
    return perform(
        *this, market_sell_op,
        Params{{"symbol", symbol}, {"quantity", quantity}, {"side", "SELL"}, {"type", "MARKET"}});
}

// Places two linked sell orders, of which the exchange fills at most one: a limit order above the
// market at `price`, and below it a stop that triggers at `stop_price` and then sells at
// `stop_limit_price` or better. With 110, 95 and 94, the profit is taken at 110, or a fall to 95
// places a sell limit at 94. The order of the prices is not checked here.
Json SecureBinanceClient::spot_oco_sell(const std::string& symbol, double quantity, double price,
                                        double stop_price, double stop_limit_price,
                                        const std::string& list_client_order_id) {
    Params params{{"symbol", symbol},
                  {"side", "SELL"},
                  {"quantity", quantity},
                  {"aboveType", "LIMIT_MAKER"},
                  {"abovePrice", price},
                  {"belowType", "STOP_LOSS_LIMIT"},
                  {"belowStopPrice", stop_price},
                  {"belowPrice", stop_limit_price},
                  {"belowTimeInForce", "GTC"}};
    if (!list_client_order_id.empty())
        params["listClientOrderId"] = list_client_order_id;
    return perform(*this, oco_sell_op, params);
}

Json SecureBinanceClient::spot_get_oco_order(const Json& order_list_id) {
    return perform(*this, get_oco_op, Params{{"orderListId", order_list_id}});
}

// Takes the id that spot_oco_sell sent as listClientOrderId; the query names the same id
// origClientOrderId.
Json SecureBinanceClient::spot_get_oco_order_by_client_id(const std::string& list_client_order_id) {
    return perform(*this, oco_by_client_op, Params{{"origClientOrderId", list_client_order_id}});
}

Json SecureBinanceClient::spot_get_order(const std::string& symbol, const Json& order_id) {
    return perform(*this, spot_get_order_op, Params{{"symbol", symbol}, {"orderId", order_id}});
}

Json SecureBinanceClient::spot_cancel_oco_order(const std::string& symbol,
                                                const Json& order_list_id) {
    return perform(*this, cancel_oco_op,
                   Params{{"symbol", symbol}, {"orderListId", order_list_id}});
}

Json SecureBinanceClient::spot_get_order_by_client_id(const std::string& symbol,
                                                      const std::string& client_order_id) {
    return perform(*this, spot_order_by_client_op,
                   Params{{"symbol", symbol}, {"origClientOrderId", client_order_id}});
}

// A null order_id drops out of the call under the rule for Params, which leaves a query by symbol
// alone.
Json SecureBinanceClient::spot_my_trades(const std::string& symbol, const Json& order_id) {
    return perform(*this, spot_my_trades_op, Params{{"symbol", symbol}, {"orderId", order_id}});
}

// Parameters go out as the caller built them: nothing is added or renamed here, unlike in
// futures_create_algo_order.
Json SecureBinanceClient::futures_create_order(const Params& kwargs) {
    return perform(*this, create_order_op, kwargs);
}

Json SecureBinanceClient::futures_cancel_order(const std::string& symbol, const Json& order_id) {
    return perform(*this, cancel_order_op, Params{{"symbol", symbol}, {"orderId", order_id}});
}

Json SecureBinanceClient::futures_get_order(const std::string& symbol, const Json& order_id) {
    return perform(*this, get_order_op, Params{{"symbol", symbol}, {"orderId", order_id}});
}

Json SecureBinanceClient::futures_get_order_by_client_id(const std::string& symbol,
                                                         const std::string& client_order_id) {
    return perform(*this, get_order_by_client_op,
                   Params{{"symbol", symbol}, {"origClientOrderId", client_order_id}});
}

Json SecureBinanceClient::futures_get_open_orders(const std::string& symbol) {
    return perform(*this, open_orders_op, symbol_if_given(symbol));
}

Json SecureBinanceClient::futures_get_account() {
    return perform_with(*this, futures_account_op, [&](ExchangeConnection& connection) {
        // The request is handed over as a callable, so each run of it is a complete call. It sits
        // inside perform_with, which means the helper sees the connection's own exceptions and the
        // prefix is added once, at the end. The calls wrapped this way are reads; running one
        // twice places no order.
        return _with_time_drift_retry(
            [&] { return send(connection, futures_account_op, Params::object()); });
    });
}

// Returns true or throws; it has no false result. The switch is sent when the query failed, when
// its answer is not an object, or when the account reports two-way mode.
bool SecureBinanceClient::futures_ensure_one_way_mode() {
    _require();
    // The query only spares a needless switch; when it fails, the switch itself tells.
    try {
        const Json mode = send(*client, position_mode_query_op, Params::object());
        if (mode.is_object()) {
            const auto dual = mode.find("dualSidePosition");
            // A missing field counts as one-way mode, and no switch is sent.
            if (dual == mode.end() || !truthy(*dual))
                return true;
        }
    } catch (const std::exception&) {
    }
    try {
        send(*client, position_mode_switch_op, Params{{"dualSidePosition", "false"}});
        return true;
    } catch (const ExchangeApiError& e) {
        // -4059: the account is in one-way mode already.
        if (e.code == -4059)
            return true;
        throw GatewayError(position_mode_switch_op.prefix + std::string(e.what()) +
                           one_way_mode_hint);
    } catch (const std::exception& e) {
        throw translate(position_mode_switch_op, e);
    }
}

// Null means that the symbol had the margin type already and nothing changed; callers should take
// it as success. Other failures throw, and a refusal keeps its code.
Json SecureBinanceClient::futures_change_margin_type(const std::string& symbol,
                                                     const std::string& margin_type) {
    _require();
    try {
        return send(*client, margin_type_op,
                    Params{{"symbol", symbol}, {"marginType", margin_type}});
    } catch (const ExchangeApiError& e) {
        // -4046: the symbol has this margin type already.
        if (e.code == -4046)
            return nullptr;
        throw translate(margin_type_op, e);
    } catch (const std::exception& e) {
        throw translate(margin_type_op, e);
    }
}

Json SecureBinanceClient::futures_change_leverage(const std::string& symbol, double leverage) {
    return perform_with(*this, leverage_op, [&](ExchangeConnection& connection) {
        // The conversion runs inside the callback, so a leverage that cannot be converted is
        // reported as a GatewayError with this operation's prefix, and nothing is sent.
        return send(connection, leverage_op,
                    Params{{"symbol", symbol}, {"leverage", whole_part(leverage)}});
    });
}

Json SecureBinanceClient::futures_get_position_risk(const std::string& symbol) {
    return perform_with(*this, position_risk_op, [&](ExchangeConnection& connection) {
        return _with_time_drift_retry(
            [&] { return send(connection, position_risk_op, symbol_if_given(symbol)); });
    });
}

Json SecureBinanceClient::futures_leverage_bracket(const std::string& symbol) {
    return perform_with(*this, leverage_bracket_op, [&](ExchangeConnection& connection) {
        return _with_time_drift_retry(
            [&] { return send(connection, leverage_bracket_op, symbol_if_given(symbol)); });
    });
}

Json SecureBinanceClient::futures_get_open_algo_orders(const std::string& symbol) {
    return perform(*this, open_algo_orders_op, symbol_if_given(symbol));
}

// Conditional orders live at the exchange's algo-order endpoint, which names the trigger
// `triggerPrice` where the ordinary order endpoint says `stopPrice`.
Json SecureBinanceClient::futures_create_algo_order(const Params& params) {
    return perform_with(*this, create_algo_order_op, [&](ExchangeConnection& connection) {
        // Works on a copy, as the caller's parameters must stay untouched. Null stands for no
        // parameters.
        Params order = params.is_null() ? Params::object() : params;
        if (!order.contains("algoType"))
            order["algoType"] = "CONDITIONAL";
        // Renames the field only if no triggerPrice is given: {"stopPrice": 95} goes out as
        // triggerPrice 95. When both are present, both are sent as they stand.
        if (order.contains("stopPrice") && !order.contains("triggerPrice")) {
            // The value has to be copied out first, because erase destroys the entry that holds
            // it.
            Json trigger = order["stopPrice"];
            order.erase("stopPrice");
            order["triggerPrice"] = std::move(trigger);
        }
        return send(connection, create_algo_order_op, order);
    });
}

Json SecureBinanceClient::futures_cancel_algo_order(const Json& algo_id) {
    return perform(*this, cancel_algo_order_op, Params{{"algoId", algo_id}});
}

Json SecureBinanceClient::futures_get_algo_order(const Json& algo_id) {
    return perform(*this, get_algo_order_op, Params{{"algoId", algo_id}});
}

Json SecureBinanceClient::futures_account_trades(const std::string& symbol,
                                                 std::optional<long long> start_time) {
    Params params{{"symbol", symbol}};
    // The optional decides, not the number: a start time of 0 is still sent.
    if (start_time)
        params["startTime"] = *start_time;
    return perform(*this, account_trades_op, params);
}

// Uses the same table row as futures_account_trades, so failures of the two read alike.
Json SecureBinanceClient::futures_order_trades(const std::string& symbol, const Json& order_id) {
    return perform(*this, account_trades_op, Params{{"symbol", symbol}, {"orderId", order_id}});
}
