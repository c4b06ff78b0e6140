/*
 * Drives the exchange client against a scripted fake exchange and checks the request each
 * operation sends and the result or error the caller gets back. One table of operations feeds the
 * first tests, which play a good answer, a refusal, an unreadable body, a dropped connection and a
 * client that never connected against each row. The later tests take single operations whose
 * behaviour depends on their input or on the answer. Tests on the shared fixture script a reply,
 * make the call, then read the recorded requests, so the reply must be in place before the call
 * and old records cleared before requests are counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/secure_binance_client.h"
#include "support/closed_port.h"
#include "support/error_of.h"
#include "support/fake_exchange.h"
#include "support/request_text.h"

namespace {

// Which failures hand the exchange's code and message on to the caller.
enum class Keeps { nothing, refusals, everything };

// One row of the table: how to make the call, what must arrive at the exchange and what must come
// back. Rows are written with designated initialisers, which C++ accepts only in declaration
// order, so moving a field here means moving it in the rows that name it. Fields a row leaves out
// take the defaults below.
struct OperationCase {
    const char* name;
    // The client is passed in rather than captured, so the same row can run against the fixture's
    // connected client and against one that has no connection.
    std::function<Json(SecureBinanceClient&)> call;
    const char* method;
    const char* path;
    // The operation's own parameters as they arrive, in the order the connection sorts them.
    std::vector<std::pair<std::string, std::string>> params;
    // A signed call must also carry timestamp, recvWindow and signature. They are not listed in
    // params; expected_names adds them from this flag.
    bool is_signed;
    const char* prefix;
    // This is set per operation, not per endpoint. spot_get_order and spot_get_order_by_client_id
    // both send GET /api/v3/order, yet the first keeps nothing and the second keeps refusals.
    // Leaving it out of a row therefore asserts that code, message and status stay empty on a
    // refusal.
    Keeps keeps = Keeps::nothing;
    const char* generated_id = nullptr;  // the client id that the connection adds
    const char* refusal_hint = "";       // what follows the exchange's text in a refusal
    std::size_t other_calls = 0;         // calls that go out before this one
    // The default is a list holding one record because get_all_tickers accepts nothing else; other
    // operations hand back whatever JSON arrives, so the same answer serves them too.
    Json answer = Json::array({Json{{"symbol", "BTCUSDT"}, {"price", "64000.10"}}});
    // Needed where the operation picks something out of the answer or replaces it:
    // get_asset_balance returns one entry of the balances, and futures_ensure_one_way_mode turns a
    // success object into true.
    std::optional<Json> result = std::nullopt;  // when it is not the answer itself
};

// Shared by the table and by the balance test, both of which pick entries by position: 0 is BTC
// and 1 is USDT. Reordering or inserting entries changes what those expectations point at.
const Json account_answer = {
    {"balances", Json::array({Json{{"asset", "BTC"}, {"free", "0.5"}, {"locked", "0.0"}},
                              Json{{"asset", "USDT"}, {"free", "1000.0"}, {"locked", "5.0"}}})}};

// Builds a fresh table on each call. The loops below iterate over the returned temporary directly,
// which stays alive until the loop ends, so their references to rows are valid inside the body but
// must not be kept after it.
std::vector<OperationCase> all_operations() {
    using P = Params;
    // An operation with an optional argument gets a row for each form. With the symbol left out or
    // empty, no symbol parameter may be sent at all, not even an empty one, because the names that
    // arrive are compared as a whole list.
    return {
        {.name = "get_server_time",
         .call = [](SecureBinanceClient& g) { return g.get_server_time(); },
         .method = "GET",
         .path = "/api/v3/time",
         .params = {},
         .is_signed = false,
         .prefix = "获取服务器时间失败: "},
        {.name = "get_exchange_info",
         .call = [](SecureBinanceClient& g) { return g.get_exchange_info(); },
         .method = "GET",
         .path = "/api/v3/exchangeInfo",
         .params = {},
         .is_signed = false,
         .prefix = "获取交易所信息失败: "},
        {.name = "futures_exchange_info",
         .call = [](SecureBinanceClient& g) { return g.futures_exchange_info(); },
         .method = "GET",
         .path = "/fapi/v1/exchangeInfo",
         .params = {},
         .is_signed = false,
         .prefix = "获取合约交易所信息失败: "},
        {.name = "get_all_tickers",
         .call = [](SecureBinanceClient& g) { return g.get_all_tickers(); },
         .method = "GET",
         .path = "/api/v3/ticker/price",
         .params = {},
         .is_signed = false,
         .prefix = "获取所有价格失败: "},
        {.name = "futures_all_tickers",
         .call = [](SecureBinanceClient& g) { return g.futures_all_tickers(); },
         .method = "GET",
         .path = "/fapi/v2/ticker/price",
         .params = {},
         .is_signed = false,
         .prefix = "获取所有合约价格失败: "},
        {.name = "get_symbol_ticker",
         .call = [](SecureBinanceClient& g) { return g.get_symbol_ticker("BTCUSDT"); },
         .method = "GET",
         .path = "/api/v3/ticker/price",
         .params = {{"symbol", "BTCUSDT"}},
         .is_signed = false,
         .prefix = "获取价格失败: "},
        {.name = "get_24hr_ticker all",
         .call = [](SecureBinanceClient& g) { return g.get_24hr_ticker(); },
         .method = "GET",
         .path = "/api/v3/ticker/24hr",
         .params = {},
         .is_signed = false,
         .prefix = "获取24h数据失败: "},
        {.name = "get_24hr_ticker one",
         .call = [](SecureBinanceClient& g) { return g.get_24hr_ticker("ETHUSDT"); },
         .method = "GET",
         .path = "/api/v3/ticker/24hr",
         .params = {{"symbol", "ETHUSDT"}},
         .is_signed = false,
         .prefix = "获取24h数据失败: "},
        {.name = "futures_24hr_ticker all",
         .call = [](SecureBinanceClient& g) { return g.futures_24hr_ticker(""); },
         .method = "GET",
         .path = "/fapi/v1/ticker/24hr",
         .params = {},
         .is_signed = false,
         .prefix = "获取合约24h数据失败: "},
        {.name = "futures_24hr_ticker one",
         .call = [](SecureBinanceClient& g) { return g.futures_24hr_ticker("ETHUSDT"); },
         .method = "GET",
         .path = "/fapi/v1/ticker/24hr",
         .params = {{"symbol", "ETHUSDT"}},
         .is_signed = false,
         .prefix = "获取合约24h数据失败: "},
        {.name = "get_klines default limit",
         .call = [](SecureBinanceClient& g) { return g.get_klines("BTCUSDT", "15m"); },
         .method = "GET",
         .path = "/api/v3/klines",
         .params = {{"interval", "15m"}, {"limit", "500"}, {"symbol", "BTCUSDT"}},
         .is_signed = false,
         .prefix = "获取K线失败: "},
        {.name = "futures_klines default limit",
         .call = [](SecureBinanceClient& g) { return g.futures_klines("BTCUSDT", "1h"); },
         .method = "GET",
         .path = "/fapi/v1/klines",
         .params = {{"interval", "1h"}, {"limit", "500"}, {"symbol", "BTCUSDT"}},
         .is_signed = false,
         .prefix = "获取合约K线失败: "},
        {.name = "futures_klines given limit",
         .call = [](SecureBinanceClient& g) { return g.futures_klines("ETHUSDT", "4h", 60); },
         .method = "GET",
         .path = "/fapi/v1/klines",
         .params = {{"interval", "4h"}, {"limit", "60"}, {"symbol", "ETHUSDT"}},
         .is_signed = false,
         .prefix = "获取合约K线失败: "},
        {.name = "get_asset_balance",
         .call = [](SecureBinanceClient& g) { return g.get_asset_balance("USDT"); },
         .method = "GET",
         .path = "/api/v3/account",
         .params = {},
         .is_signed = true,
         .prefix = "获取余额失败: ",
         .answer = account_answer,
         .result = account_answer["balances"][1]},
        {.name = "order_market_buy",
         .call = [](SecureBinanceClient& g) { return g.order_market_buy("BTCUSDT", 0.002); },
         .method = "POST",
         .path = "/api/v3/order",
         .params =
             {{"quantity", "0.002"}, {"side", "BUY"}, {"symbol", "BTCUSDT"}, {"type", "MARKET"}},
         .is_signed = true,
         .prefix = "市价买入失败: ",
         .keeps = Keeps::refusals,
         .generated_id = "newClientOrderId"},
        {.name = "order_market_buy with its client id",
         .call =
             [](SecureBinanceClient& g) {
                 // A client id given by the caller goes out as newClientOrderId in place of a
                 // generated one. The row therefore lists it under params and sets no
                 // generated_id; doing both would make expected_names ask for the name twice.
                 return g.order_market_buy("BTCUSDT", 0.002, "brks-1f2e3d");
             },
         .method = "POST",
         .path = "/api/v3/order",
         .params = {{"newClientOrderId", "brks-1f2e3d"},
                    {"quantity", "0.002"},
                    {"side", "BUY"},
                    {"symbol", "BTCUSDT"},
                    {"type", "MARKET"}},
         .is_signed = true,
         .prefix = "市价买入失败: ",
         .keeps = Keeps::refusals},
        {.name = "spot_get_order_by_client_id",
         .call =
             [](SecureBinanceClient& g) {
                 // The same kind of id that an order sends as newClientOrderId is looked up under
                 // another name, origClientOrderId.
                 return g.spot_get_order_by_client_id("BTCUSDT", "brks-77a");
             },
         .method = "GET",
         .path = "/api/v3/order",
         .params = {{"origClientOrderId", "brks-77a"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "查询现货订单失败: ",
         .keeps = Keeps::refusals},
        {.name = "order_market_sell",
         .call = [](SecureBinanceClient& g) { return g.order_market_sell("ETHUSDT", 3.0); },
         .method = "POST",
         .path = "/api/v3/order",
         .params = {{"quantity", "3"}, {"side", "SELL"}, {"symbol", "ETHUSDT"}, {"type", "MARKET"}},
         .is_signed = true,
         .prefix = "市价卖出失败: ",
         .generated_id = "newClientOrderId"},
        {.name = "spot_oco_sell",
         .call =
             [](SecureBinanceClient& g) {
                 // After the symbol come the quantity, the upper limit price, the lower trigger
                 // and the lower limit price: 0.0000125 arrives as abovePrice, 0.00001 as
                 // belowStopPrice and 0.0000099 as belowPrice. The last two are both doubles, so
                 // swapping them would still compile; their different values here make a swap
                 // visible. Such small numbers must go out as plain decimals, never as 1e-05.
                 return g.spot_oco_sell("PEPEUSDT", 1500000.0, 0.0000125, 0.00001, 0.0000099);
             },
         .method = "POST",
         .path = "/api/v3/orderList/oco",
         .params = {{"abovePrice", "0.0000125"},
                    {"aboveType", "LIMIT_MAKER"},
                    {"belowPrice", "0.0000099"},
                    {"belowStopPrice", "0.00001"},
                    {"belowTimeInForce", "GTC"},
                    {"belowType", "STOP_LOSS_LIMIT"},
                    {"quantity", "1500000"},
                    {"side", "SELL"},
                    {"symbol", "PEPEUSDT"}},
         .is_signed = true,
         .prefix = "挂现货OCO止盈止损单失败: ",
         .keeps = Keeps::refusals,
         .generated_id = "listClientOrderId"},
        {.name = "spot_get_oco_order",
         .call = [](SecureBinanceClient& g) { return g.spot_get_oco_order(8123456789012LL); },
         .method = "GET",
         .path = "/api/v3/orderList",
         .params = {{"orderListId", "8123456789012"}},
         .is_signed = true,
         .prefix = "查询OCO订单失败: "},
        {.name = "spot_get_oco_order_by_client_id",
         .call = [](SecureBinanceClient& g) { return g.spot_get_oco_order_by_client_id("brks-7"); },
         .method = "GET",
         .path = "/api/v3/orderList",
         .params = {{"origClientOrderId", "brks-7"}},
         .is_signed = true,
         .prefix = "查询OCO订单失败: ",
         .keeps = Keeps::refusals},
        {.name = "spot_get_order",
         .call = [](SecureBinanceClient& g) { return g.spot_get_order("BTCUSDT", 28457); },
         .method = "GET",
         .path = "/api/v3/order",
         .params = {{"orderId", "28457"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "查询现货订单失败: "},
        {.name = "spot_my_trades",
         .call = [](SecureBinanceClient& g) { return g.spot_my_trades("BTCUSDT", 28457); },
         .method = "GET",
         .path = "/api/v3/myTrades",
         .params = {{"orderId", "28457"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "查询现货成交记录失败: "},
        {.name = "spot_cancel_oco_order",
         .call = [](SecureBinanceClient& g) { return g.spot_cancel_oco_order("BTCUSDT", 77); },
         .method = "DELETE",
         .path = "/api/v3/orderList",
         .params = {{"orderListId", "77"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "撤销OCO订单失败: "},
        {.name = "futures_create_order close",
         .call =
             [](SecureBinanceClient& g) {
                 // The boolean true arrives as the text True with a capital letter, while the
                 // number 0.015 arrives as its plain decimal. A flag that has to read true in
                 // lower case is passed as a string, as closePosition is in the conditional
                 // order's row.
                 return g.futures_create_order(P{{"symbol", "BTCUSDT"},
                                                 {"side", "SELL"},
                                                 {"type", "MARKET"},
                                                 {"quantity", 0.015},
                                                 {"reduceOnly", true}});
             },
         .method = "POST",
         .path = "/fapi/v1/order",
         .params = {{"quantity", "0.015"},
                    {"reduceOnly", "True"},
                    {"side", "SELL"},
                    {"symbol", "BTCUSDT"},
                    {"type", "MARKET"}},
         .is_signed = true,
         .prefix = "合约下单失败: ",
         .keeps = Keeps::refusals,
         .generated_id = "newClientOrderId"},
        {.name = "futures_cancel_order",
         .call = [](SecureBinanceClient& g) { return g.futures_cancel_order("BTCUSDT", 4455); },
         .method = "DELETE",
         .path = "/fapi/v1/order",
         .params = {{"orderId", "4455"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "撤销合约订单失败: "},
        {.name = "futures_get_order_by_client_id",
         .call =
             [](SecureBinanceClient& g) {
                 // Keeps refusals, unlike the lookup by order id in the next row, although both go
                 // to the same path and share one prefix.
                 return g.futures_get_order_by_client_id("ETHUSDT", "brkf-9c");
             },
         .method = "GET",
         .path = "/fapi/v1/order",
         .params = {{"origClientOrderId", "brkf-9c"}, {"symbol", "ETHUSDT"}},
         .is_signed = true,
         .prefix = "查询合约订单失败: ",
         .keeps = Keeps::refusals},
        {.name = "futures_get_order",
         .call = [](SecureBinanceClient& g) { return g.futures_get_order("ETHUSDT", 4456); },
         .method = "GET",
         .path = "/fapi/v1/order",
         .params = {{"orderId", "4456"}, {"symbol", "ETHUSDT"}},
         .is_signed = true,
         .prefix = "查询合约订单失败: "},
        {.name = "futures_get_open_orders all",
         .call = [](SecureBinanceClient& g) { return g.futures_get_open_orders(); },
         .method = "GET",
         .path = "/fapi/v1/openOrders",
         .params = {},
         .is_signed = true,
         .prefix = "获取合约未成交订单失败: "},
        {.name = "futures_get_open_orders one",
         .call = [](SecureBinanceClient& g) { return g.futures_get_open_orders("BTCUSDT"); },
         .method = "GET",
         .path = "/fapi/v1/openOrders",
         .params = {{"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "获取合约未成交订单失败: "},
        {.name = "futures_get_account",
         .call = [](SecureBinanceClient& g) { return g.futures_get_account(); },
         .method = "GET",
         .path = "/fapi/v2/account",
         .params = {},
         .is_signed = true,
         .prefix = "获取合约账户失败: "},
        // The mode query is not scripted, so it fails and the switch is sent all the same.
        {.name = "futures_ensure_one_way_mode",
         .call = [](SecureBinanceClient& g) { return Json(g.futures_ensure_one_way_mode()); },
         .method = "POST",
         .path = "/fapi/v1/positionSide/dual",
         .params = {{"dualSidePosition", "false"}},
         .is_signed = true,
         .prefix = "切换单向持仓模式失败: ",
         .refusal_hint = "（账户下可能还有未平仓的持仓或挂单，请先手动清理）",
         .other_calls = 1,
         .answer = Json{{"code", 200}, {"msg", "success"}},
         .result = Json(true)},
        {.name = "futures_change_margin_type default",
         .call = [](SecureBinanceClient& g) { return g.futures_change_margin_type("BTCUSDT"); },
         .method = "POST",
         .path = "/fapi/v1/marginType",
         .params = {{"marginType", "ISOLATED"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "设置保证金模式失败: ",
         .keeps = Keeps::refusals,
         .answer = Json{{"code", 200}, {"msg", "success"}}},
        {.name = "futures_change_margin_type crossed",
         .call =
             [](SecureBinanceClient& g) {
                 return g.futures_change_margin_type("ETHUSDT", "CROSSED");
             },
         .method = "POST",
         .path = "/fapi/v1/marginType",
         .params = {{"marginType", "CROSSED"}, {"symbol", "ETHUSDT"}},
         .is_signed = true,
         .prefix = "设置保证金模式失败: ",
         .keeps = Keeps::refusals},
        {.name = "futures_change_leverage",
         .call = [](SecureBinanceClient& g) { return g.futures_change_leverage("BTCUSDT", 20.0); },
         .method = "POST",
         .path = "/fapi/v1/leverage",
         .params = {{"leverage", "20"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "设置杠杆失败: ",
         .answer = Json{{"leverage", 20}, {"symbol", "BTCUSDT"}}},
        {.name = "futures_get_position_risk all",
         .call = [](SecureBinanceClient& g) { return g.futures_get_position_risk(""); },
         .method = "GET",
         .path = "/fapi/v3/positionRisk",
         .params = {},
         .is_signed = true,
         .prefix = "获取服务器持仓失败: ",
         .keeps = Keeps::refusals},
        {.name = "futures_get_position_risk one",
         .call = [](SecureBinanceClient& g) { return g.futures_get_position_risk("BTCUSDT"); },
         .method = "GET",
         .path = "/fapi/v3/positionRisk",
         .params = {{"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "获取服务器持仓失败: ",
         .keeps = Keeps::refusals},
        {.name = "futures_leverage_bracket all",
         .call = [](SecureBinanceClient& g) { return g.futures_leverage_bracket(); },
         .method = "GET",
         .path = "/fapi/v1/leverageBracket",
         .params = {},
         .is_signed = true,
         .prefix = "获取杠杆分层信息失败: ",
         .keeps = Keeps::refusals},
        {.name = "futures_leverage_bracket one",
         .call = [](SecureBinanceClient& g) { return g.futures_leverage_bracket("ETHUSDT"); },
         .method = "GET",
         .path = "/fapi/v1/leverageBracket",
         .params = {{"symbol", "ETHUSDT"}},
         .is_signed = true,
         .prefix = "获取杠杆分层信息失败: ",
         .keeps = Keeps::refusals},
        {.name = "futures_get_open_algo_orders all",
         .call = [](SecureBinanceClient& g) { return g.futures_get_open_algo_orders(); },
         .method = "GET",
         .path = "/fapi/v1/openAlgoOrders",
         .params = {},
         .is_signed = true,
         .prefix = "获取Algo保护单失败: ",
         .keeps = Keeps::everything},
        {.name = "futures_get_open_algo_orders one",
         .call = [](SecureBinanceClient& g) { return g.futures_get_open_algo_orders("BTCUSDT"); },
         .method = "GET",
         .path = "/fapi/v1/openAlgoOrders",
         .params = {{"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "获取Algo保护单失败: ",
         .keeps = Keeps::everything},
        {.name = "futures_create_algo_order",
         .call =
             [](SecureBinanceClient& g) {
                 // The caller does not pass algoType; the client adds CONDITIONAL. Values given as
                 // strings arrive unchanged, so the price stays 61000.5 and closePosition stays
                 // true in lower case. The algoId in the answer is too large for 32 bits, and the
                 // cancel and query rows check that it goes out again with all its digits.
                 return g.futures_create_algo_order(P{{"symbol", "BTCUSDT"},
                                                      {"side", "SELL"},
                                                      {"type", "STOP_MARKET"},
                                                      {"triggerPrice", "61000.5"},
                                                      {"closePosition", "true"},
                                                      {"workingType", "MARK_PRICE"}});
             },
         .method = "POST",
         .path = "/fapi/v1/algoOrder",
         .params = {{"algoType", "CONDITIONAL"},
                    {"closePosition", "true"},
                    {"side", "SELL"},
                    {"symbol", "BTCUSDT"},
                    {"triggerPrice", "61000.5"},
                    {"type", "STOP_MARKET"},
                    {"workingType", "MARK_PRICE"}},
         .is_signed = true,
         .prefix = "创建Algo保护单失败: ",
         .keeps = Keeps::everything,
         .answer = Json{{"algoId", 3000000123456789LL}}},
        {.name = "futures_cancel_algo_order",
         .call =
             [](SecureBinanceClient& g) { return g.futures_cancel_algo_order(3000000123456789LL); },
         .method = "DELETE",
         .path = "/fapi/v1/algoOrder",
         .params = {{"algoId", "3000000123456789"}},
         .is_signed = true,
         .prefix = "撤销Algo保护单失败: ",
         .keeps = Keeps::everything,
         .answer = Json{{"algoId", 3000000123456789LL}, {"code", "200"}}},
        {.name = "futures_get_algo_order",
         .call =
             [](SecureBinanceClient& g) { return g.futures_get_algo_order(3000000123456789LL); },
         .method = "GET",
         .path = "/fapi/v1/algoOrder",
         .params = {{"algoId", "3000000123456789"}},
         .is_signed = true,
         .prefix = "查询Algo保护单失败: ",
         .keeps = Keeps::everything,
         .answer = Json{{"algoId", 3000000123456789LL}, {"algoStatus", "FINISHED"}}},
        {.name = "futures_account_trades since",
         .call =
             [](SecureBinanceClient& g) {
                 // The second argument here is a start time in milliseconds and goes out as
                 // startTime, whereas the second argument of futures_order_trades is an order id
                 // and goes out as orderId. Both are whole numbers sent to the same path, so only
                 // the parameter name tells them apart.
                 return g.futures_account_trades("BTCUSDT", 1717236000000LL);
             },
         .method = "GET",
         .path = "/fapi/v1/userTrades",
         .params = {{"startTime", "1717236000000"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "查询合约成交记录失败: "},
        {.name = "futures_account_trades",
         .call = [](SecureBinanceClient& g) { return g.futures_account_trades("BTCUSDT"); },
         .method = "GET",
         .path = "/fapi/v1/userTrades",
         .params = {{"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "查询合约成交记录失败: "},
        {.name = "futures_order_trades",
         .call =
             [](SecureBinanceClient& g) { return g.futures_order_trades("BTCUSDT", 8389765519LL); },
         .method = "GET",
         .path = "/fapi/v1/userTrades",
         .params = {{"orderId", "8389765519"}, {"symbol", "BTCUSDT"}},
         .is_signed = true,
         .prefix = "查询合约成交记录失败: "},
    };
}

// Every parameter name the call must carry, in the order the exchange expects them.
std::vector<std::string> expected_names(const OperationCase& c) {
    // Gathers the row's own names, then the ones the connection adds. For order_market_buy without
    // a client id the result is newClientOrderId, quantity, recvWindow, side, symbol, timestamp,
    // type, signature.
    std::vector<std::string> names;
    for (const auto& [name, value] : c.params)
        names.push_back(name);
    // A null generated_id means that the connection adds no id of its own, either because the call
    // takes none or because the caller supplied one.
    if (c.generated_id)
        names.push_back(c.generated_id);
    if (c.is_signed) {
        names.push_back("timestamp");
        names.push_back("recvWindow");
    }
    // The sort has to come after the additions, since timestamp, recvWindow and the generated id
    // take their places among the operation's own names.
    std::sort(names.begin(), names.end());
    // Appended after the sort because the signature is expected last; sorted in with the others it
    // would land between side and symbol.
    if (c.is_signed)
        names.push_back("signature");
    return names;
}

using fake::error_of;

// Gives each test its own exchange and a client already connected to it. Members are built in
// declaration order, and the client's initialiser reads the keys and address of the exchange, so
// the exchange has to stay declared first. Destruction runs the other way round, so the client is
// gone before the exchange it talks to.
class GatewayOperations : public ::testing::Test {
  protected:
    GatewayOperations()
        : gateway(exchange.api_key(), exchange.api_secret(), false, true,
                  BaseAddresses::all(exchange.base_url()), real_clock()) {
        // Drops whatever was recorded while the client was being built, so that a test counts only
        // the requests it causes itself.
        exchange.clear_requests();
    }

    fake::FakeExchange exchange;
    SecureBinanceClient gateway;
};

// Checks the whole request, not just that one arrived: the number of calls, the exact list of
// names, the row's values and the returned JSON. A parameter too many fails here just as a missing
// one does. The ASSERT leaves the whole test, so once a row sends the wrong number of matching
// calls, the rows after it are not run.
TEST_F(GatewayOperations, EachOperationSendsItsCallAndReturnsTheAnswer) {
    for (const OperationCase& c : all_operations()) {
        SCOPED_TRACE(c.name);
        // Several rows share a method and path, so without this the count for one row would
        // include the requests of the rows before it.
        exchange.clear_requests();
        exchange.on(c.method, c.path, fake::Reply::json(c.answer));

        const Json result = c.call(gateway);

        EXPECT_EQ(result, c.result.value_or(c.answer));
        // Counts requests to any path. For futures_ensure_one_way_mode that makes two, the mode
        // query and the switch; an unexpected extra call in any other row shows up here even when
        // it goes to a different endpoint.
        EXPECT_EQ(exchange.requests().size(), 1 + c.other_calls);
        const auto sent = exchange.requests(c.method, c.path);
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].param_names(), expected_names(c));
        for (const auto& [name, value] : c.params) {
            EXPECT_EQ(sent[0].param(name), value) << name;
        }
        // Only recvWindow has a fixed value. The timestamp and the signature differ from run to
        // run, so for those the check of the names above is enough.
        if (c.is_signed) {
            EXPECT_EQ(sent[0].param("recvWindow"), "10000");
        }
        // A generated id cannot be predicted, so it only has to be there and not be empty;
        // value_or makes a missing parameter fail the same way as an empty one.
        if (c.generated_id) {
            EXPECT_NE(sent[0].param(c.generated_id).value_or(""), "");
        }
    }
}

// The text shown to the user has one shape for all operations: prefix, the exchange's code and
// message, then the hint if the row has one. The separate fields differ: where a row keeps
// nothing, the code can still be read in the text but code, message and status are empty, so a
// caller cannot branch on them.
TEST_F(GatewayOperations, ARefusalCarriesThePrefixAndTheCodeOnlyWhereCallersBranchOnIt) {
    const std::string refusal = "APIError(code=-1111): Precision is over the maximum defined.";
    for (const OperationCase& c : all_operations()) {
        SCOPED_TRACE(c.name);
        exchange.on(c.method, c.path,
                    fake::Reply::error(400, -1111, "Precision is over the maximum defined."));

        const auto error = error_of<GatewayError>([&] { c.call(gateway); });

        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), c.prefix + refusal + c.refusal_hint);
        // Refusals and everything behave alike here, because the exchange did send a code; the
        // next test is where those two part.
        if (c.keeps == Keeps::nothing) {
            EXPECT_EQ(error->code, std::nullopt);
            EXPECT_EQ(error->message, std::nullopt);
            EXPECT_EQ(error->status, std::nullopt);
        } else {
            EXPECT_EQ(error->code, -1111);
            EXPECT_EQ(error->message, "Precision is over the maximum defined.");
            EXPECT_EQ(error->status, 400);
        }
    }
}

// The status is 200, so it is the body alone that makes the call fail. With no exchange code to
// pass on, code is empty for every row, and the message survives only for rows that keep
// everything. A row marked refusals loses it, since this is not a refusal by the exchange.
TEST_F(GatewayOperations, AnAnswerThatIsNotJsonKeepsItsMessageOnlyForConditionalOrders) {
    for (const OperationCase& c : all_operations()) {
        SCOPED_TRACE(c.name);
        exchange.on(c.method, c.path, fake::Reply::raw(200, "<html>maintenance</html>"));

        const auto error = error_of<GatewayError>([&] { c.call(gateway); });

        ASSERT_TRUE(error);
        // The prefix is a plain character pointer, so the literal after it is wrapped in
        // std::string to make the plus a concatenation. No refusal hint is expected in this text,
        // not even for the one-way mode row.
        EXPECT_EQ(std::string(error->what()),
                  c.prefix + std::string("ExchangeRequestError: Invalid Response: "
                                         "<html>maintenance</html>"));
        EXPECT_EQ(error->code, std::nullopt);
        if (c.keeps == Keeps::everything) {
            EXPECT_EQ(error->message, "Invalid Response: <html>maintenance</html>");
        } else {
            EXPECT_EQ(error->message, std::nullopt);
        }
    }
}

// No answer arrives at all, so not even the rows that keep everything may carry a message. What
// follows the prefix comes from the transport layer, so the test asks only that the text starts
// with the prefix and goes on after it.
TEST_F(GatewayOperations, ATransportFailureKeepsNeitherCodeNorMessage) {
    for (const OperationCase& c : all_operations()) {
        SCOPED_TRACE(c.name);
        exchange.on(c.method, c.path, fake::Reply::dropped());

        const auto error = error_of<GatewayError>([&] { c.call(gateway); });

        ASSERT_TRUE(error);
        const std::string text = error->what();
        EXPECT_EQ(text.rfind(c.prefix, 0), 0U) << text;
        EXPECT_GT(text.size(), std::string(c.prefix).size()) << text;
        // The default hint is an empty string, and find reports an empty string at position 0
        // rather than npos. Without this guard every row that has no hint would fail.
        if (*c.refusal_hint) {
            EXPECT_EQ(text.find(c.refusal_hint), std::string::npos) << text;
        }
        EXPECT_EQ(error->code, std::nullopt);
        EXPECT_EQ(error->message, std::nullopt);
    }
}

// Uses a plain TEST because the fixture would connect. With its address on a closed port the
// client is still constructed, but its client pointer stays null, and each operation must then
// throw the same short text without its own prefix. Code that recognises failures by prefix will
// not match this one.
TEST(GatewayWithoutConnection, EveryOperationFailsWithTheBareGuardText) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
    // Construction against a dead address may print to standard output; the capture keeps that out
    // of the test log, and the captured text is dropped.
    testing::internal::CaptureStdout();
    SecureBinanceClient gateway("test-key", "test-secret", false, true,
                                BaseAddresses::all(unreachable), real_clock());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(gateway.client, nullptr);

    for (const OperationCase& c : all_operations()) {
        SCOPED_TRACE(c.name);
        const auto error = error_of<GatewayError>([&] { c.call(gateway); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), "客户端未初始化");
        EXPECT_EQ(error->code, std::nullopt);
        EXPECT_EQ(error->message, std::nullopt);
    }
    // resync_server_time is not a row of the table, as it takes a callback instead of returning
    // JSON, so its guard is checked separately.
    const auto error =
        error_of<GatewayError>([&] { gateway.resync_server_time([](const std::string&) {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "客户端未初始化");
    EXPECT_EQ(error->code, std::nullopt);
}

// The client asks for the current mode first and switches only when the answer says hedge mode or
// the query itself failed. An answer without the field counts as one-way, so nothing is sent. The
// refusal -4059 means that the mode is already right and ends in true; -4068 is a real failure and
// throws.
TEST_F(GatewayOperations, OneWayModeIsSwitchedOnlyWhenTheAccountIsInHedgeMode) {
    const std::string hint = "（账户下可能还有未平仓的持仓或挂单，请先手动清理）";
    struct Case {
        const char* name;
        fake::Reply query;
        fake::Reply change;
        std::size_t switches;
        const char* error;  // nullptr: returns true
        std::optional<long long> code;
    };
    // Where no switch is expected, the reply to the switch is an error, so a request sent by
    // mistake shows up twice: in the count and as a thrown error.
    const Case cases[] = {
        {"already one-way", fake::Reply::json({{"dualSidePosition", false}}),
         fake::Reply::error(500, -1000, "must not be sent"), 0, nullptr, std::nullopt},
        {"mode not reported", fake::Reply::json(Json::object()),
         fake::Reply::error(500, -1000, "must not be sent"), 0, nullptr, std::nullopt},
        {"hedge mode switched", fake::Reply::json({{"dualSidePosition", true}}),
         fake::Reply::json({{"code", 200}, {"msg", "success"}}), 1, nullptr, std::nullopt},
        {"query failed, switch sent", fake::Reply::error(503, -1001, "Internal error."),
         fake::Reply::json({{"code", 200}, {"msg", "success"}}), 1, nullptr, std::nullopt},
        {"no change needed", fake::Reply::json({{"dualSidePosition", true}}),
         fake::Reply::error(400, -4059, "No need to change position side."), 1, nullptr,
         std::nullopt},
        {"open position", fake::Reply::json({{"dualSidePosition", true}}),
         fake::Reply::error(400, -4068,
                            "Position side cannot be changed if there exists position."),
         1,
         "切换单向持仓模式失败: APIError(code=-4068): Position side cannot be changed if there "
         "exists position.",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchange.clear_requests();
        exchange.on("GET", "/fapi/v1/positionSide/dual", c.query);
        exchange.on("POST", "/fapi/v1/positionSide/dual", c.change);

        // The return value is checked inside the lambda. If the call throws, that check never runs
        // and the error is handed back instead, so a row either returns true or yields an error to
        // compare.
        const auto error =
            error_of<GatewayError>([&] { EXPECT_TRUE(gateway.futures_ensure_one_way_mode()); });

        EXPECT_EQ(exchange.count("GET", "/fapi/v1/positionSide/dual"), 1U);
        const auto switches = exchange.requests("POST", "/fapi/v1/positionSide/dual");
        ASSERT_EQ(switches.size(), c.switches);
        if (!switches.empty()) {
            EXPECT_EQ(switches[0].param("dualSidePosition"), "false");
        }
        // The expected text is the prefix and refusal from the row followed by the hint about open
        // positions. The code stays empty although the exchange sent -4068, in line with the
        // table, where this operation keeps nothing.
        if (c.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(std::string(error->what()), c.error + hint);
            EXPECT_EQ(error->code, std::nullopt);
        } else {
            // GoogleTest evaluates the streamed part only when the expectation fails, which is
            // when an error is present, so an empty error is not dereferenced here.
            EXPECT_FALSE(error) << error->what();
        }
    }
}

// The refusal -4046 says that the margin type is already what was asked for. It is turned into a
// JSON null instead of an error, so a caller gets null in that case and the exchange's own answer
// after a real change. Any other code, -4168 here, still throws and stays readable in the error's
// fields.
TEST_F(GatewayOperations, MarginTypeAlreadySetIsNoFailureWhileOtherRefusalsKeepTheirCode) {
    exchange.on("POST", "/fapi/v1/marginType",
                fake::Reply::error(400, -4046, "No need to change margin type."));
    EXPECT_EQ(gateway.futures_change_margin_type("BTCUSDT", "ISOLATED"), Json(nullptr));

    exchange.on("POST", "/fapi/v1/marginType",
                fake::Reply::error(400, -4168,
                                   "Unable to adjust to isolated-margin mode under the "
                                   "Multi-Assets mode."));
    const auto error =
        error_of<GatewayError>([&] { gateway.futures_change_margin_type("BTCUSDT", "ISOLATED"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()),
              "设置保证金模式失败: APIError(code=-4168): Unable to adjust to isolated-margin "
              "mode under the Multi-Assets mode.");
    EXPECT_EQ(error->code, -4168);
    EXPECT_EQ(error->message,
              "Unable to adjust to isolated-margin mode under the Multi-Assets mode.");
}

// The fraction is cut off, not rounded: 20.9 goes out as 20, not 21. Infinity and NaN have no
// whole part, so they end in an error with the usual prefix and no request may reach the exchange.
TEST_F(GatewayOperations, LeverageGoesOutAsItsWholePart) {
    struct Case {
        double leverage;
        const char* sent;  // nullptr: refused before sending
    };
    const Case cases[] = {
        {20.0, "20"},
        {20.9, "20"},
        {1.0, "1"},
        {std::numeric_limits<double>::infinity(), nullptr},
        {std::numeric_limits<double>::quiet_NaN(), nullptr},
    };
    exchange.on("POST", "/fapi/v1/leverage", fake::Reply::json({{"leverage", 20}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leverage);
        exchange.clear_requests();
        const auto error =
            error_of<GatewayError>([&] { gateway.futures_change_leverage("BTCUSDT", c.leverage); });
        const auto sent = exchange.requests("POST", "/fapi/v1/leverage");
        if (c.sent) {
            EXPECT_FALSE(error);
            ASSERT_EQ(sent.size(), 1U);
            EXPECT_EQ(sent[0].param("leverage"), c.sent);
        } else {
            ASSERT_TRUE(error);
            // Only the start of the text is compared, because this failure arises in the client
            // and has no exchange message to quote.
            EXPECT_EQ(std::string(error->what()).rfind("设置杠杆失败: ", 0), 0U);
            EXPECT_EQ(error->code, std::nullopt);
            EXPECT_TRUE(sent.empty());
        }
    }
}

// Shows when the client changes the caller's parameters. stopPrice is renamed to triggerPrice only
// if no triggerPrice was given; with both present, 70000 and 70100 go out under their own names.
// CONDITIONAL is filled in only when the caller gave no algoType, so VP is kept.
TEST_F(GatewayOperations, AConditionalOrderNamesItsTriggerAsTheAlgoEndpointExpects) {
    struct Case {
        const char* name;
        Params given;
        // Lists only the parameters that belong to the order; the test adds those of the signature
        // itself. The string 2500.0 keeps its trailing zero, whereas a double without a fraction
        // is sent as digits alone.
        std::vector<std::pair<std::string, std::string>> sent;
    };
    const Case cases[] = {
        {"stopPrice becomes triggerPrice",
         {{"symbol", "BTCUSDT"}, {"type", "STOP_MARKET"}, {"stopPrice", 61000.5}},
         {{"algoType", "CONDITIONAL"},
          {"symbol", "BTCUSDT"},
          {"triggerPrice", "61000.5"},
          {"type", "STOP_MARKET"}}},
        {"both prices go out",
         {{"symbol", "BTCUSDT"},
          {"type", "TAKE_PROFIT_MARKET"},
          {"stopPrice", "70000"},
          {"triggerPrice", "70100"}},
         {{"algoType", "CONDITIONAL"},
          {"stopPrice", "70000"},
          {"symbol", "BTCUSDT"},
          {"triggerPrice", "70100"},
          {"type", "TAKE_PROFIT_MARKET"}}},
        {"own algoType kept",
         {{"symbol", "ETHUSDT"},
          {"type", "STOP_MARKET"},
          {"algoType", "VP"},
          {"triggerPrice", "2500.0"},
          {"positionSide", "LONG"}},
         {{"algoType", "VP"},
          {"positionSide", "LONG"},
          {"symbol", "ETHUSDT"},
          {"triggerPrice", "2500.0"},
          {"type", "STOP_MARKET"}}},
    };
    exchange.on("POST", "/fapi/v1/algoOrder", fake::Reply::json({{"algoId", 12}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchange.clear_requests();
        EXPECT_EQ(gateway.futures_create_algo_order(c.given), Json({{"algoId", 12}}));

        const auto sent = exchange.requests("POST", "/fapi/v1/algoOrder");
        ASSERT_EQ(sent.size(), 1U);
        std::vector<std::string> names;
        for (const auto& [name, value] : c.sent) {
            names.push_back(name);
            EXPECT_EQ(sent[0].param(name), value) << name;
        }
        // Follows the same rule as expected_names: the two added names are sorted in with the rest
        // and the signature goes last. No client id is expected for this endpoint.
        names.insert(names.end(), {"recvWindow", "timestamp"});
        std::sort(names.begin(), names.end());
        names.push_back("signature");
        EXPECT_EQ(sent[0].param_names(), names);
    }
}

TEST_F(GatewayOperations, WholeQuantitiesAndPricesGoOutAsDigitsAlone) {
    struct Case {
        double quantity;
        std::string order_text;  // the futures and the spot market order alike
        // The prices are the same in each row, 12 above, trigger 10 and limit 9.99 below, so only
        // the quantity changes from row to row.
        std::string oco_text;
    };
    const Case cases[] = {
        {405.0, "quantity=405&recvWindow=10000&side=BUY&symbol=DOGEUSDT&type=MARKET",
         "abovePrice=12&aboveType=LIMIT_MAKER&belowPrice=9.99&belowStopPrice=10&"
         "belowTimeInForce=GTC&belowType=STOP_LOSS_LIMIT&quantity=405&recvWindow=10000&side=SELL&"
         "symbol=DOGEUSDT"},
        {0.5, "quantity=0.5&recvWindow=10000&side=BUY&symbol=DOGEUSDT&type=MARKET",
         "abovePrice=12&aboveType=LIMIT_MAKER&belowPrice=9.99&belowStopPrice=10&"
         "belowTimeInForce=GTC&belowType=STOP_LOSS_LIMIT&quantity=0.5&recvWindow=10000&side=SELL&"
         "symbol=DOGEUSDT"},
        {0.00001, "quantity=0.00001&recvWindow=10000&side=BUY&symbol=DOGEUSDT&type=MARKET",
         "abovePrice=12&aboveType=LIMIT_MAKER&belowPrice=9.99&belowStopPrice=10&"
         "belowTimeInForce=GTC&belowType=STOP_LOSS_LIMIT&quantity=0.00001&recvWindow=10000&"
         "side=SELL&symbol=DOGEUSDT"},
    };
    exchange.on("POST", "/fapi/v1/order", fake::Reply::json(Json{{"orderId", 1}}));
    exchange.on("POST", "/api/v3/order", fake::Reply::json(Json{{"orderId", 2}}));
    exchange.on("POST", "/api/v3/orderList/oco", fake::Reply::json(Json{{"orderListId", 3}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quantity);
        exchange.clear_requests();

        gateway.futures_create_order(Params{
            {"symbol", "DOGEUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", c.quantity}});
        gateway.order_market_buy("DOGEUSDT", c.quantity);
        gateway.spot_oco_sell("DOGEUSDT", c.quantity, 12.0, 10.0, 9.99);

        const auto futures = exchange.requests("POST", "/fapi/v1/order");
        const auto spot = exchange.requests("POST", "/api/v3/order");
        const auto oco = exchange.requests("POST", "/api/v3/orderList/oco");
        ASSERT_EQ(futures.size(), 1U);
        ASSERT_EQ(spot.size(), 1U);
        ASSERT_EQ(oco.size(), 1U);
        // The compared text leaves out the timestamp, the signature and the generated client id,
        // which change with each run; recvWindow is constant and stays in.
        EXPECT_EQ(fake::stable_param_text(futures[0]), c.order_text);
        EXPECT_EQ(fake::stable_param_text(spot[0]), c.order_text);
        EXPECT_EQ(fake::stable_param_text(oco[0]), c.oco_text);
    }
}

// The same single record is refused by the spot call and returned untouched by the futures call,
// so a caller of futures_all_tickers has to cope with an object as well as a list.
TEST_F(GatewayOperations, OnlyTheSpotPriceListMustBeAListOfRecords) {
    const Json single = {{"symbol", "BTCUSDT"}, {"price", "64000.10"}};
    exchange.on("GET", "/api/v3/ticker/price", fake::Reply::json(single));
    exchange.on("GET", "/fapi/v2/ticker/price", fake::Reply::json(single));

    const auto error = error_of<GatewayError>([&] { gateway.get_all_tickers(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "获取所有价格失败: Expected a list of dictionaries");
    EXPECT_EQ(error->code, std::nullopt);

    EXPECT_EQ(gateway.futures_all_tickers(), single);

    // Being a list is not enough: one element that is not an object, the string x here, makes the
    // whole answer fail, and the valid record beside it is not returned.
    exchange.on("GET", "/api/v3/ticker/price", fake::Reply::json(Json::array({single, "x"})));
    const auto mixed = error_of<GatewayError>([&] { gateway.get_all_tickers(); });
    ASSERT_TRUE(mixed);
    EXPECT_EQ(std::string(mixed->what()), "获取所有价格失败: Expected a list of dictionaries");
}

// Finding no balance is not an error. An asset that is not listed and an account without a
// balances field both give JSON null, which callers must check before reading free or locked. An
// empty name returns the whole list, so the result is then an array instead of one record.
TEST_F(GatewayOperations, AnAssetBalanceIsFoundWhateverTheCaseOfItsName) {
    struct Case {
        const char* name;
        Json account;
        std::string asset;
        Json expected;
    };
    const Case cases[] = {
        {"lower-case name", account_answer, "usdt", account_answer["balances"][1]},
        {"exact name", account_answer, "BTC", account_answer["balances"][0]},
        {"not listed", account_answer, "ETH", nullptr},
        {"empty name gives all", account_answer, "", account_answer["balances"]},
        {"no balances", Json{{"canTrade", true}}, "BTC", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchange.on("GET", "/api/v3/account", fake::Reply::json(c.account));
        EXPECT_EQ(gateway.get_asset_balance(c.asset), c.expected);
    }
}

}  // namespace
