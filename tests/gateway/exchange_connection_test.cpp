/*
 * Drives an ExchangeConnection against local HTTP fakes that give set replies and record what
 * reaches them, so a test can compare both the answer or exception and the exact text sent. The
 * fixture builds the fake, then the connection, then registers replies; a test makes a call and
 * reads the recorded request back. Constructing a connection already sends one ping, which is why
 * request totals start at one. Tests that need their own credentials, addresses or a failing ping
 * build the connection themselves instead of using the fixture.
 */
#include "gateway/exchange_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/exchange_errors.h"
#include "support/closed_port.h"
#include "support/error_of.h"
#include "support/fake_exchange.h"

namespace {

using namespace std::chrono_literals;
using fake::FakeExchange;
using fake::RecordedRequest;
using fake::Reply;

// Milliseconds since the epoch. The expected signatures further down are computed over text that
// contains this number, so changing it means recomputing those digests as well as the timestamps.
constexpr long long kNow = 1700000000123;

// The closure holds its own copy of millis, so it stays valid after this function returns and
// gives the same instant on each call.
Clock fixed_clock(long long millis) {
    return [millis] {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    };
}

// A connection to the fake, set up as the gateway sets it up.
std::unique_ptr<ExchangeConnection> connect(const FakeExchange& exchange,
                                            Clock clock = fixed_clock(kNow)) {
    // The two flags are testnet and demo, so this connection runs in the demo environment.
    // BaseAddresses::all puts the one fake behind both the spot and the futures base, which lets a
    // single object record both kinds of call.
    auto connection = std::make_unique<ExchangeConnection>(
        exchange.api_key(), exchange.api_secret(), false, true,
        BaseAddresses::all(exchange.base_url()), std::move(clock));
    // The window is part of the signed text as recvWindow=10000, so the fixed digests depend on it
    // just as they depend on the clock.
    connection->REQUEST_RECVWINDOW = 10000;
    return connection;
}

using fake::error_of;

// GoogleTest builds a new fixture for each test, so recorded requests and replaced replies do not
// carry over. The member initialisers run before SetUp, which means the construction ping has
// already been answered by the time the replies below are registered.
class ExchangeConnectionTest : public ::testing::Test {
  protected:
    // These are default answers for the paths used by several tests. Registering the same method
    // and path again replaces the reply, and the table-driven tests rely on that to change the
    // answer from case to case.
    void SetUp() override {
        exchange.on("GET", "/fapi/v2/account", Reply::json(Json{{"assets", Json::array()}}));
        exchange.on("POST", "/fapi/v1/algoOrder", Reply::json(Json{{"algoId", 1}}));
        exchange.on("GET", "/fapi/v1/klines", Reply::json(Json::array()));
        exchange.on("GET", "/api/v3/order", Reply::json(Json::object()));
        exchange.on("POST", "/api/v3/order", Reply::json(Json{{"orderId", 7}}));
        exchange.on("DELETE", "/api/v3/order", Reply::json(Json::object()));
        exchange.on("POST", "/api/v3/orderList/oco", Reply::json(Json::object()));
        exchange.on("POST", "/fapi/v1/order", Reply::json(Json::object()));
        exchange.on("GET", "/api/v3/account", Reply::json(Json{{"balances", Json::array()}}));
    }

    // Returns the newest matching request, so a test that loops sees the call it has just made.
    // The ASSERT macros need a function returning void, so an empty record is reported with
    // ADD_FAILURE and a blank request is returned, leaving the caller's comparisons to fail rather
    // than reading back() of an empty vector.
    RecordedRequest last(const std::string& method, const std::string& path) {
        auto recorded = exchange.requests(method, path);
        if (recorded.empty()) {
            ADD_FAILURE() << "nothing sent to " << method << " " << path;
            return {};
        }
        return recorded.back();
    }

    FakeExchange exchange;  // declared first: outlives the connection's kept-alive sockets
    // Members are initialised in the order they are declared, so moving this above the fake would
    // pass connect() an object that has not been constructed.
    std::unique_ptr<ExchangeConnection> connection = connect(exchange);
};

// The secret is the first argument and the text the second. The parameters here are not in
// alphabetical order, so sign() has to hash the text exactly as given; sorting belongs to the step
// that builds the request text.
TEST(ExchangeConnectionSigning, MatchesTheExchangesPublishedExample) {
    EXPECT_EQ(ExchangeConnection::sign(
                  "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
                  "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                  "recvWindow=5000&timestamp=1499827319559"),
              "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

// Runs the four combinations of the two flags; the last one, with both set, is the case that
// settles the precedence.
TEST(ExchangeConnectionEnvironment, TestnetWinsOverDemo) {
    FakeExchange production;
    FakeExchange testnet;
    FakeExchange demo;
    // The order is production, testnet, demo, each with its spot base before its futures base. The
    // futures names need no server because construction contacts the spot base alone.
    const BaseAddresses bases{production.base_url(), "https://fapi.production.example",
                              testnet.base_url(),    "https://fapi.testnet.example",
                              demo.base_url(),       "https://fapi.demo.example"};
    struct Case {
        bool testnet;
        bool demo;
        ExchangeEnvironment environment;
        // Held as a pointer so that the loop at the end can find the expected fake by identity.
        const FakeExchange* pinged;
        std::string futures_base;
    };
    const Case cases[] = {
        {false, false, ExchangeEnvironment::production, &production,
         "https://fapi.production.example"},
        {true, false, ExchangeEnvironment::testnet, &testnet, "https://fapi.testnet.example"},
        {false, true, ExchangeEnvironment::demo, &demo, "https://fapi.demo.example"},
        {true, true, ExchangeEnvironment::testnet, &testnet, "https://fapi.testnet.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("testnet=") + (c.testnet ? "1" : "0") +
                     " demo=" + (c.demo ? "1" : "0"));
        // The three fakes live through the whole loop, so pings left from an earlier case would
        // break the exact counts below.
        for (auto* ex : {&production, &testnet, &demo})
            ex->clear_requests();

        ExchangeConnection connection("test-key", "test-secret", c.testnet, c.demo, bases);

        EXPECT_EQ(connection.environment(), c.environment);
        EXPECT_EQ(connection.spot_base(), c.pinged->base_url());
        EXPECT_EQ(connection.futures_base(), c.futures_base);
        // The fakes that were not chosen are checked too: one ping at the expected address and
        // none at the other two.
        for (auto* ex : {&production, &testnet, &demo}) {
            EXPECT_EQ(ex->count("GET", "/api/v3/ping"), ex == c.pinged ? 1u : 0u);
        }
    }
}

TEST_F(ExchangeConnectionTest, SignedCallWithoutParametersSendsWindowTimestampAndSignature) {
    // The arguments are method, endpoint, API version and whether to sign, so "account" with
    // version 2 becomes /fapi/v2/account.
    connection->futures_request("GET", "account", 2, true);

    const auto request = last("GET", "/fapi/v2/account");
    // The signature comes last because it covers the text before it. This digest holds only for
    // the fake's secret together with kNow and the window of 10000.
    EXPECT_EQ(request.query,
              "recvWindow=10000&timestamp=1700000000123&signature="
              "55d2d0e5ee2d7fc43968c31903bfb25c5630554df5c2dc97d8a993e47579a66e");
    EXPECT_EQ(request.body, "");
}

TEST_F(ExchangeConnectionTest, ConditionalOrderParametersGoOutSortedByName) {
    connection->futures_request("POST", "algoOrder", 1, true,
                                Params{{"symbol", "BTCUSDT"},
                                       {"side", "SELL"},
                                       {"algoType", "CONDITIONAL"},
                                       {"type", "STOP_MARKET"},
                                       {"triggerPrice", 25000.5},
                                       {"closePosition", true},
                                       {"workingType", "MARK_PRICE"}});

    const auto request = last("POST", "/fapi/v1/algoOrder");
    // The added parameters are sorted in with the caller's: recvWindow lands between closePosition
    // and side, and timestamp between symbol and triggerPrice. Only signature stands outside the
    // order, after workingType.
    EXPECT_EQ(request.body,
              "algoType=CONDITIONAL&closePosition=True&recvWindow=10000&side=SELL&symbol=BTCUSDT&"
              "timestamp=1700000000123&triggerPrice=25000.5&type=STOP_MARKET&"
              "workingType=MARK_PRICE&signature="
              "8ac4a570a9ec1fc4352c4d9e248f2db524839714bbbc98492b4661a7b97ad441");
    EXPECT_EQ(request.query, "");
}

TEST_F(ExchangeConnectionTest, ValuesAreWrittenInTheExchangesForms) {
    struct Case {
        std::string label;
        Json value;
        // An empty optional means the whole parameter is missing, name included, and not that it
        // goes out as "value=".
        std::optional<std::string> sent;  // nothing: left out
    };
    // Decimals are written without an exponent and without a needless fraction, so 1e-05 becomes
    // 0.00001 and 405.0 becomes 405. Text passes through untouched, which is why "0.0100" keeps
    // its trailing zeros, and booleans take a capital letter.
    const Case cases[] = {
        {"whole decimal", 405.0, "405"},
        {"small decimal", 1e-05, "0.00001"},
        {"large decimal", 1e16, "10000000000000000"},
        {"fraction", 0.5, "0.5"},
        {"negative decimal", -2.5, "-2.5"},
        {"integer", 1700000000123456LL, "1700000000123456"},
        {"switch on", true, "True"},
        {"switch off", false, "False"},
        {"text", "0.0100", "0.0100"},
        {"empty text", "", std::nullopt},
        {"null", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (bool is_signed : {false, true}) {
            SCOPED_TRACE(is_signed ? "signed" : "unsigned");
            // The fake refuses the call unless the signature covers exactly what was sent.
            connection->futures_request("GET", "klines", 1, is_signed,
                                        Params{{"value", c.value}, {"symbol", "BTCUSDT"}});
            const auto request = last("GET", "/fapi/v1/klines");
            EXPECT_EQ(request.param("value"), c.sent);
            // "value" sorts after symbol and timestamp, so the expected text can be built by
            // appending it. For 0.5 in a signed call the result ends in
            // "&timestamp=1700000000123&value=0.5".
            std::string expected = is_signed
                                       ? "recvWindow=10000&symbol=BTCUSDT&timestamp=1700000000123"
                                       : "symbol=BTCUSDT";
            if (c.sent)
                expected += "&value=" + *c.sent;
            // Cuts the signature off a signed query. In an unsigned one rfind gives npos, and
            // substr then keeps the whole string, so one line serves both modes.
            const std::string text = request.query.substr(0, request.query.rfind("&signature="));
            EXPECT_EQ(text, expected);
        }
    }
}

TEST_F(ExchangeConnectionTest, NonAsciiSymbolIsPercentEncodedAlikeInSignedAndSentText) {
    // Each of the four Chinese characters is three bytes in UTF-8, so twelve percent triplets with
    // upper-case hex digits are expected, followed by USDT as it is.
    const std::string symbol = "币安人生USDT";
    // GET carries the parameters in the query and POST in the body, so the two methods cover both
    // places where encoded text is sent.
    for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // A wrong signature would come back as -1022 and throw here.
        connection->spot_request(method, "order", true,
                                 Params{{"symbol", symbol}, {"newClientOrderId", "a_b.c-d~e/f"}});
        const auto request = last(method, "/api/v3/order");
        EXPECT_NE(request.param_text().find(
                      "&symbol=%E5%B8%81%E5%AE%89%E4%BA%BA%E7%94%9FUSDT&timestamp="),
                  std::string::npos)
            << request.param_text();
        // Underscore, dot, hyphen, tilde and also the slash must stay unescaped. A position of 0
        // shows in addition that this name is sorted ahead of recvWindow and symbol.
        EXPECT_EQ(request.param_text().rfind("newClientOrderId=a_b.c-d~e/f&", 0), 0u)
            << request.param_text();
        // Decoding what was sent has to give back the original bytes.
        EXPECT_EQ(request.param("symbol"), symbol);
    }
}

TEST_F(ExchangeConnectionTest, TimestampIsTheLocalClockPlusTheOffset) {
    // Each offset replaces the one before and is not added to it. After 250, the offset -1500 must
    // give 1699999998623, which is kNow - 1500; a running sum would give kNow - 1250.
    for (long long offset : {0LL, 250LL, -1500LL}) {
        SCOPED_TRACE(offset);
        connection->set_timestamp_offset(offset);
        connection->futures_request("GET", "account", 2, true);
        EXPECT_EQ(last("GET", "/fapi/v2/account").param("timestamp"),
                  std::to_string(kNow + offset));
    }
}

TEST_F(ExchangeConnectionTest, ParametersGoInTheQueryForGetAndInTheBodyOtherwise) {
    struct Case {
        std::string method;
        bool in_query;
        std::string content_type;
    };
    const Case cases[] = {
        {"GET", true, "application/json"},
        {"POST", false, "application/x-www-form-urlencoded"},
        {"DELETE", false, "application/x-www-form-urlencoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Unsigned, so no window, timestamp or signature joins the text. The client id is supplied
        // because a POST to this endpoint would otherwise gain a generated one, and the fixed text
        // below would not match.
        connection->spot_request(c.method, "order", false,
                                 Params{{"symbol", "BTCUSDT"}, {"newClientOrderId", "x1"}});
        const auto request = last(c.method, "/api/v3/order");
        const std::string text = "newClientOrderId=x1&symbol=BTCUSDT";
        // Both places are compared, so parameters sent twice, once in the query and once in the
        // body, would fail as well. DELETE is grouped with POST here.
        EXPECT_EQ(request.query, c.in_query ? text : "");
        EXPECT_EQ(request.body, c.in_query ? "" : text);
        EXPECT_EQ(request.header("Content-Type"), c.content_type);
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("X-MBX-APIKEY"), "test-key");
        EXPECT_EQ(request.header("User-Agent").rfind("Mozilla/5.0 (", 0), 0u);
    }
}

TEST(ExchangeConnectionHeaders, NoKeyHeaderWithoutAKey) {
    FakeExchange exchange;
    // Empty credentials do not stop the construction, since the ping is sent without a signature.
    ExchangeConnection connection("", "", false, true, BaseAddresses::all(exchange.base_url()));

    const auto pings = exchange.requests("GET", "/api/v3/ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].header("X-MBX-APIKEY"), "");
    // header() gives an empty string for an absent header too, so the count is what tells a header
    // left out from one sent with no value.
    EXPECT_EQ(pings[0].headers.count("X-MBX-APIKEY"), 0u);
    EXPECT_EQ(pings[0].query, "");
}

TEST_F(ExchangeConnectionTest, SuccessfulAnswersAreDecoded) {
    struct Case {
        std::string label;
        Reply reply;
        Json expected;
    };
    // An empty 200 body becomes an empty object and not a parse error. The order id
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so decoding through floating point
    // would change its last digit to 2.
    const Case cases[] = {
        {"empty body", Reply::empty(200), Json::object()},
        {"list", Reply::raw(200, "[[1700000000000,\"1.5\"]]", "application/json"),
         Json::array({Json::array({1700000000000LL, "1.5"})})},
        {"exact 64-bit integer", Reply::raw(200, "{\"orderId\":9007199254740993}"),
         Json{{"orderId", 9007199254740993LL}}},
        {"keeps key order", Reply::raw(200, "{\"b\":1,\"a\":2}"), Json{{"b", 1}, {"a", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        exchange.on("GET", "/api/v3/ticker/price", c.reply);
        const Json answer = connection->spot_request("GET", "ticker/price", false);
        // Comparing the dumped text makes key order count, so {"b":1,"a":2} must come back with b
        // first.
        EXPECT_EQ(answer.dump(), c.expected.dump());
    }
}

TEST_F(ExchangeConnectionTest, SuccessfulAnswerThatIsNotJsonIsARequestError) {
    exchange.on("GET", "/api/v3/ticker/price", Reply::raw(200, "<html>maintenance</html>"));

    const auto error = error_of<ExchangeRequestError>(
        [&] { connection->spot_request("GET", "ticker/price", false); });

    // Stops the test here when no such error was caught, because the lines below dereference it.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Invalid Response: <html>maintenance</html>");
    EXPECT_STREQ(error->what(), "ExchangeRequestError: Invalid Response: <html>maintenance</html>");
}

TEST_F(ExchangeConnectionTest, ErrorAnswersKeepTheExchangesCodeAndMessage) {
    const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    struct Case {
        std::string label;
        Reply reply;
        // Zero and empty mean different things: 0 is used when the body is not JSON at all, and
        // empty when the JSON has a code that cannot be read as an integer.
        std::optional<long long> code;
        std::optional<std::string> message;
        std::string text;
    };
    // The code may arrive as a number, as text or as a float, so "-4509" and -1021.0 both end up
    // as integers, while "E1" leaves the code empty and prints as None. An empty body counts as
    // invalid JSON here, unlike an empty body with status 200.
    const Case cases[] = {
        {"html page", Reply::raw(502, page), 0, "Invalid JSON error message from Binance: " + page,
         "APIError(code=0): Invalid JSON error message from Binance: " + page},
        {"integer code", Reply::error(400, -2019, "Margin is insufficient."), -2019,
         "Margin is insufficient.", "APIError(code=-2019): Margin is insufficient."},
        {"code as text", Reply::raw(400, R"({"code":"-4509","msg":"TIF GTE can only be used"})"),
         -4509, "TIF GTE can only be used", "APIError(code=-4509): TIF GTE can only be used"},
        {"code as float", Reply::raw(400, R"({"code":-1021.0,"msg":"late"})"), -1021, "late",
         "APIError(code=-1021): late"},
        {"code as other text", Reply::raw(400, R"({"code":"E1","msg":"odd"})"), std::nullopt, "odd",
         "APIError(code=None): odd"},
        {"no message", Reply::raw(418, R"({"code":-1003})"), -1003, std::nullopt,
         "APIError(code=-1003): None"},
        {"empty body", Reply::empty(503), 0, "Invalid JSON error message from Binance: ",
         "APIError(code=0): Invalid JSON error message from Binance: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        exchange.on("GET", "/fapi/v1/klines", c.reply);
        const auto error = error_of<ExchangeApiError>(
            [&] { connection->futures_request("GET", "klines", 1, false); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status_code, c.reply.status);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
        EXPECT_EQ(error->what(), c.text);
    }
}

TEST(ExchangeConnectionSecrets, RefusalsOfKeyAndSignatureComeBackAsExchangeErrors) {
    struct Case {
        std::string key;
        std::string secret;
        std::string text;
    };
    // Each case has one wrong credential and one right one, so the two refusals can be told apart:
    // a bad secret gives -1022 and an unknown key gives -2015.
    const Case cases[] = {
        {"test-key", "not-the-secret",
         "APIError(code=-1022): Signature for this request is not valid."},
        {"other-key", "test-secret",
         "APIError(code=-2015): Invalid API-key, IP, or permissions for action."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeExchange exchange;
        ExchangeConnection connection(c.key, c.secret, false, true,
                                      BaseAddresses::all(exchange.base_url()));
        // The ping went through with the same credentials, so a wrong key or secret first shows at
        // a signed call like this one.
        const auto error = error_of<ExchangeApiError>([&] { connection.get_spot_account(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), c.text);
    }
}

TEST(ExchangeConnectionSecrets, SignedCallWithoutSecretFailsBeforeSending) {
    FakeExchange exchange;
    ExchangeConnection connection("test-key", "", false, true,
                                  BaseAddresses::all(exchange.base_url()));

    // The constructor accepts an empty secret, and the call fails when it has to sign. The error
    // has the transport type although nothing went out.
    const auto error =
        error_of<ExchangeTransportError>([&] { connection.spot_market_sell("BTCUSDT", "1"); });

    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "API密钥为空，无法签名");
    EXPECT_EQ(exchange.requests().size(), 1u);  // the ping only
}

TEST(ExchangeConnectionSecrets, AKeyOrSecretWithAControlCharacterIsRefusedBeforeSending) {
    struct Case {
        std::string key;
        std::string secret;
        std::string text;
    };
    // A carriage return or line feed gets the message about line breaks; tab, NUL and 0x7f get the
    // one about control characters. The text says whether the key or the secret is at fault
    // without repeating its value. The NUL is added as a char because a string literal passed as
    // const char* would end there.
    const Case cases[] = {
        {"test-key\r\n", "s3cr3t-value",
         "API Key 含有换行符，请重新填写（不能带换行或其他控制字符）"},
        {"test-key", "s3cr3t-value\n",
         "API Secret 含有换行符，请重新填写（不能带换行或其他控制字符）"},
        {"test\tkey", "s3cr3t-value",
         "API Key 含有控制字符，请重新填写（不能带换行或其他控制字符）"},
        {"test-key", std::string("s3cr3t") + '\0' + "-value",
         "API Secret 含有控制字符，请重新填写（不能带换行或其他控制字符）"},
        {"test-key", "s3cr3t-value\x7f",
         "API Secret 含有控制字符，请重新填写（不能带换行或其他控制字符）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The fake expects the very same credentials, so the refusal cannot come from a mismatch
        // on its side.
        FakeExchange exchange(c.key, c.secret);
        const auto error = error_of<std::invalid_argument>([&] {
            ExchangeConnection connection(c.key, c.secret, false, true,
                                          BaseAddresses::all(exchange.base_url()));
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), c.text);
        // Not even the ping goes out, so the check has to run before the first request of the
        // constructor.
        EXPECT_TRUE(exchange.requests().empty());
    }
}

TEST(ExchangeConnectionTransport, FailuresNameTheCallButNeitherQueryNorSecret) {
    FakeExchange spot;
    spot.on("GET", "/api/v3/account", Reply::dropped());
    const int closed_port = closed_loopback_port();
    BaseAddresses bases = BaseAddresses::all(spot.base_url());
    // With testnet off and demo on, futures calls use this base. Pointing it at a port nobody
    // listens on gives a refused connection while the spot base still answers the ping.
    bases.demo_futures_base = "http://127.0.0.1:" + std::to_string(closed_port);
    ExchangeConnection connection("test-key", "test-secret", false, true, bases, fixed_clock(kNow));
    connection.REQUEST_RECVWINDOW = 10000;

    const auto dropped = error_of<ExchangeTransportError>([&] { connection.get_spot_account(); });
    ASSERT_TRUE(dropped);
    // The ping's kept-alive connection carried the call: it is not sent a second time.
    EXPECT_STREQ(dropped->what(), "网络请求失败（GET /api/v3/account）: 连接在收到应答前被关闭");
    EXPECT_EQ(spot.count("GET", "/api/v3/account"), 1u);

    const auto refused = error_of<ExchangeTransportError>(
        [&] { connection.futures_request("GET", "account", 2, true); });
    ASSERT_TRUE(refused);
    const std::string text = refused->what();
    EXPECT_EQ(text.rfind("网络请求失败（GET /fapi/v2/account）: ", 0), 0u) << text;
    // The port must appear in the message, so a reader can tell which address refused the
    // connection.
    EXPECT_NE(text.find(std::to_string(closed_port)), std::string::npos) << text;
    // One entry is the secret and the others are names from the signed query. The message may show
    // the path but nothing from the query behind it.
    for (const char* hidden : {"test-secret", "signature", "timestamp", "recvWindow"}) {
        EXPECT_EQ(text.find(hidden), std::string::npos) << text;
    }
}

TEST(ExchangeConnectionConstruction, FailedPingFailsTheConstructionAndNothingElseIsSent) {
    struct Case {
        std::string label;
        Reply ping;
        std::string text;
    };
    // The wording for a dropped ping differs from the one for a dropped account call above: the
    // ping is the first request and travels on a new connection, not on one kept alive from an
    // earlier call.
    const Case cases[] = {
        {"exchange error", Reply::error(503, -1001, "Internal error."),
         "APIError(code=-1001): Internal error."},
        {"dropped", Reply::dropped(), "网络请求失败（GET /api/v3/ping）: Empty reply from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeExchange exchange;
        exchange.on("GET", "/api/v3/ping", c.ping);
        // The two cases throw different types, so the handler takes their common base
        // std::exception and tells them apart by text.
        try {
            ExchangeConnection connection("test-key", "test-secret", false, true,
                                          BaseAddresses::all(exchange.base_url()));
            ADD_FAILURE() << "construction succeeded";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        const auto sent = exchange.requests();
        // Exactly one request also means that a ping which fails, by status 503 or by a dropped
        // connection, is not repeated.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].path, "/api/v3/ping");
    }
}

TEST(ExchangeConnectionConstruction, OnlyHttpsOrLoopbackHttpBasesAreAccepted) {
    FakeExchange exchange;
    const std::string port = std::to_string(exchange.port());
    // connects means the address works in both roles. unreachable means it passes the format check
    // but the ping to it fails, which shows only when it is the spot base. refused means the
    // constructor rejects it in either role.
    enum class Outcome { connects, refused, unreachable };
    struct Case {
        std::string address;
        Outcome outcome;
        std::string text;  // refused: the error; otherwise the base kept
    };
    const std::string insecure =
        "不安全的交易所地址（只允许 https://，本机回环地址可用 http://）: ";
    const std::string malformed = "交易所地址格式不对（应为 https://主机[:端口]）: ";
    const Case cases[] = {
        {"http://127.0.0.1:" + port, Outcome::connects, "http://127.0.0.1:" + port},
        {"http://127.0.0.1:" + port + "/", Outcome::connects, "http://127.0.0.1:" + port},
        {"http://localhost:" + port, Outcome::connects, "http://localhost:" + port},
        // Accepted; TLS to the plain fake, or nobody on ::1, fails as transport.
        {"https://127.0.0.1:" + port, Outcome::unreachable, "https://127.0.0.1:" + port},
        {"http://[::1]:" + port, Outcome::unreachable, "http://[::1]:" + port},
        {"http://example.com", Outcome::refused, insecure + "http://example.com"},
        {"http://127.0.0.2:" + port, Outcome::refused, insecure + "http://127.0.0.2:" + port},
        {"http://localhost.example.com", Outcome::refused,
         insecure + "http://localhost.example.com"},
        {"ftp://127.0.0.1:" + port, Outcome::refused, insecure + "ftp://127.0.0.1:" + port},
        {"127.0.0.1:" + port, Outcome::refused, insecure + "127.0.0.1:" + port},
        {"https://", Outcome::refused, malformed + "https://"},
        {"https://api.example.com/api", Outcome::refused,
         malformed + "https://api.example.com/api"},
        {"https://api.example.com:0", Outcome::refused, malformed + "https://api.example.com:0"},
        {"https://user@api.example.com", Outcome::refused,
         malformed + "https://user@api.example.com"},
    };
    for (const auto& c : cases) {
        for (bool as_futures : {false, true}) {
            SCOPED_TRACE(c.address + (as_futures ? " as futures base" : " as spot base"));
            exchange.clear_requests();
            // Both bases start out valid and one is then replaced, so a failure can be put down to
            // the address under test.
            BaseAddresses bases = BaseAddresses::all(exchange.base_url());
            (as_futures ? bases.demo_futures_base : bases.demo_spot_base) = c.address;
            // Each outcome ends in its own branch, and arriving in the wrong one fails: a refused
            // address that constructs breaks the first expectation, and a connecting one that
            // throws breaks the check in its handler.
            try {
                ExchangeConnection connection("test-key", "test-secret", false, true, bases);
                // Only the spot base is contacted at construction.
                EXPECT_TRUE(c.outcome == Outcome::connects ||
                            (as_futures && c.outcome == Outcome::unreachable));
                EXPECT_EQ(as_futures ? connection.futures_base() : connection.spot_base(), c.text);
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(c.outcome, Outcome::refused);
                EXPECT_EQ(e.what(), c.text);
                // This holds for a bad futures base as well, where the spot base is the working
                // fake, so both addresses must be checked before the ping is sent.
                EXPECT_EQ(exchange.requests().size(), 0u);
            } catch (const ExchangeTransportError& e) {
                EXPECT_TRUE(c.outcome == Outcome::unreachable && !as_futures) << e.what();
            }
        }
    }
}

TEST_F(ExchangeConnectionTest, OrderCallsWithoutClientIdGetAGeneratedOne) {
    struct Case {
        std::string method;
        bool futures;
        std::string endpoint;
        Params params;
        std::string id_name;  // empty: no id added
        std::string pattern;
    };
    // A generated id is a prefix that separates spot from futures, then 1 to 22 hex digits without
    // a leading zero, so it has at most 27 characters.
    const std::string spot_id = "brks-[1-9a-f][0-9a-f]{0,21}";
    const std::string futures_id = "brkf-[1-9a-f][0-9a-f]{0,21}";
    // Ids are added to POST calls on order and orderList/oco, the latter under the name
    // listClientOrderId. An id from the caller is kept as it is, and the algoOrder, DELETE and GET
    // cases get none.
    const Case cases[] = {
        {"POST", false, "order", Params{{"symbol", "BTCUSDT"}}, "newClientOrderId", spot_id},
        {"POST", false, "orderList/oco", Params{{"symbol", "BTCUSDT"}}, "listClientOrderId",
         spot_id},
        {"POST", true, "order", Params{{"symbol", "BTCUSDT"}}, "newClientOrderId", futures_id},
        {"POST", false, "order", Params{{"newClientOrderId", "mine-1"}}, "newClientOrderId",
         "mine-1"},
        {"POST", true, "order", Params{{"newClientOrderId", "mine-2"}}, "newClientOrderId",
         "mine-2"},
        {"POST", false, "orderList/oco", Params{{"listClientOrderId", "mine-3"}},
         "listClientOrderId", "mine-3"},
        {"POST", true, "algoOrder", Params{{"symbol", "BTCUSDT"}}, "", ""},
        {"DELETE", false, "order", Params{{"symbol", "BTCUSDT"}}, "", ""},
        {"GET", false, "order", Params{{"symbol", "BTCUSDT"}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + (c.futures ? " futures " : " spot ") + c.endpoint);
        std::set<std::string> ids;
        // The same parameters are sent three times, so a generated id that was stored and used
        // again would show up as a repeat.
        for (int i = 0; i < 3; ++i) {
            if (c.futures) {
                connection->futures_request(c.method, c.endpoint, 1, true, c.params);
            } else {
                connection->spot_request(c.method, c.endpoint, true, c.params);
            }
            const auto request =
                last(c.method, (c.futures ? "/fapi/v1/" : "/api/v3/") + c.endpoint);
            std::vector<std::string> ids_sent;
            // Searching for the common ending finds either spelling, so a request that carried
            // both names, or the wrong one, would fail the comparison below.
            for (const auto& name : request.param_names()) {
                if (name.find("ClientOrderId") != std::string::npos)
                    ids_sent.push_back(name);
            }
            if (c.id_name.empty()) {
                EXPECT_TRUE(ids_sent.empty()) << request.param_text();
                continue;
            }
            EXPECT_EQ(ids_sent, std::vector<std::string>{c.id_name});
            const std::string id = request.param(c.id_name).value_or("");
            EXPECT_TRUE(std::regex_match(id, std::regex(c.pattern))) << id;
            ids.insert(id);
        }
        // Only generated ids have to differ. A caller's id such as mine-1 is the same in the three
        // calls and leaves one entry in the set.
        if (c.pattern.rfind("brk", 0) == 0) {
            EXPECT_EQ(ids.size(), 3u);
        }
    }
}

// The ids a caller takes before its order call, to ask for the order by them later: the
// same form as the generated ones, and a new one each time.
TEST(ExchangeConnectionClientIds, NewClientOrderIdsHaveTheGeneratedForm) {
    struct Case {
        bool futures;
        std::string pattern;
    };
    const Case cases[] = {{false, "brks-[1-9a-f][0-9a-f]{0,21}"},
                          {true, "brkf-[1-9a-f][0-9a-f]{0,21}"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::set<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            // Called on the class, so an id can be had without a connection. The flag picks the
            // prefix: false gives brks- and true gives brkf-.
            const std::string id = ExchangeConnection::new_client_order_id(c.futures);
            EXPECT_TRUE(std::regex_match(id, std::regex(c.pattern))) << id;
            ids.insert(id);
        }
        EXPECT_EQ(ids.size(), 3u);
    }
}

TEST_F(ExchangeConnectionTest, DirectCallsSendTheirFixedParameters) {
    const Json account = connection->get_spot_account();
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    EXPECT_EQ(account, (Json{{"balances", Json::array()}}));
    EXPECT_EQ(last("GET", "/api/v3/account").param_names(),
              (std::vector<std::string>{"recvWindow", "timestamp", "signature"}));

    struct Case {
        Json quantity;
        std::string sent;
    };
    // A quantity given as text keeps its trailing zeros, while a number is written in plain
    // decimal form, so 0.00001 does not turn into 1e-05.
    const Case cases[] = {
        {"0.00100000", "0.00100000"}, {405.0, "405"}, {0.5, "0.5"}, {0.00001, "0.00001"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        const Json order = connection->spot_market_sell("BTCUSDT", c.quantity);
        EXPECT_EQ(order, (Json{{"orderId", 7}}));
        const auto request = last("POST", "/api/v3/order");
        // The list is compared in order: seven names sorted alphabetically and then signature.
        // newClientOrderId is there although the caller passed none, so this call gets a generated
        // id too.
        EXPECT_EQ(request.param_names(),
                  (std::vector<std::string>{"newClientOrderId", "quantity", "recvWindow", "side",
                                            "symbol", "timestamp", "type", "signature"}));
        EXPECT_EQ(request.param("quantity"), c.sent);
        EXPECT_EQ(request.param("side"), "SELL");
        EXPECT_EQ(request.param("type"), "MARKET");
        EXPECT_EQ(request.param("symbol"), "BTCUSDT");
    }

    // A sell that the caller may have to ask for later carries the caller's own id.
    connection->spot_market_sell("BTCUSDT", "0.5", "brks-5e11");
    EXPECT_EQ(last("POST", "/api/v3/order").param("newClientOrderId"), "brks-5e11");
}

TEST(ExchangeConnectionConcurrency, ConcurrentCallsShareOneConnectionEach) {
    FakeExchange exchange;
    // The short delay keeps each request open long enough for calls from different threads to
    // overlap.
    exchange.on("GET", "/fapi/v1/klines", Reply::json(Json::array({1, 2, 3})).after(5ms));
    ExchangeConnection connection("test-key", "test-secret", false, true,
                                  BaseAddresses::all(exchange.base_url()));
    connection.REQUEST_RECVWINDOW = 10000;

    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        // connection and answered are shared by reference, which is valid because the threads are
        // joined before either goes out of scope. t is copied because the loop goes on changing
        // it.
        threads.emplace_back([&connection, &answered, t] {
            for (int i = 0; i < 5; ++i) {
                // An exception leaving a thread function would end the whole process. Here a
                // failed call just stays uncounted and shows up in the total of 50.
                try {
                    // Even-numbered threads sign and odd ones do not, so both paths run side by
                    // side. The limit t * 10 + i is different for each call because i stays below
                    // 10: thread 3 at i = 4 sends 34.
                    const Json answer = connection.futures_request(
                        "GET", "klines", 1, t % 2 == 0,
                        Params{{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", t * 10 + i}});
                    if (answer == Json::array({1, 2, 3}))
                        ++answered;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(answered.load(), 50);
    const auto sent = exchange.requests("GET", "/fapi/v1/klines");
    ASSERT_EQ(sent.size(), 50u);
    std::set<std::string> limits;
    // A request that lost its limit would enter the set as an empty string, so several of them
    // would collapse into one entry and lower the count.
    for (const auto& request : sent)
        limits.insert(request.param("limit").value_or(""));
    EXPECT_EQ(limits.size(), 50u);  // no call saw another's parameters
    // At most ten calls are in flight at once, so fifty calls need no more than ten connections if
    // they are reused. The connection opened by the ping is in this count, so it has to be reused
    // as well when all ten threads overlap.
    EXPECT_LE(exchange.connections_accepted(), 10);
}

}  // namespace
