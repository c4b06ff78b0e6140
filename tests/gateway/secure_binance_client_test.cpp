/*
 * Runs SecureBinanceClient against an in-process fake exchange and checks what it prints, throws,
 * returns and sends. The creation tests build their own client, because the constructor itself
 * pings the server and reports failure on stdout. The remaining tests share a fixture whose client
 * is already connected and reads a scripted clock, so time offsets can be computed exactly. Most
 * of them script a reply for a path, make a call, then compare the error or result and often the
 * recorded requests. Scripted replies, clock readings and log lines persist within a test, so
 * loops over cases clear or replace what they depend on.
 */
#include "gateway/secure_binance_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/closed_port.h"
#include "support/error_of.h"
#include "support/fake_exchange.h"

namespace {

// A clock that reads out scripted milliseconds, then stays at a fixed time.
class ScriptedClock {
  public:
    // Appends to whatever is still unread, so readings left over from an earlier step are handed
    // out before these.
    void then(std::initializer_list<long long> millis) {
        std::lock_guard lock(state_->mutex);
        state_->next.insert(state_->next.end(), millis);
    }
    // Takes effect once the scripted queue is empty; queued readings still come first.
    void stay_at(long long millis) {
        std::lock_guard lock(state_->mutex);
        state_->fallback = millis;
    }
    // The returned function shares ownership of the state, so values scripted after a client
    // received its clock still reach it, and the function stays valid even if this object is gone.
    // Each call uses up one queued reading.
    Clock clock() const {
        return [state = state_] {
            std::lock_guard lock(state->mutex);
            long long millis = state->fallback;
            if (!state->next.empty()) {
                millis = state->next.front();
                state->next.pop_front();
            }
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
        };
    }

  private:
    struct State {
        std::mutex mutex;  // guards next and fallback
        std::deque<long long> next;
        long long fallback = 1'700'000'000'000;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

using fake::error_of;

// Renders each request as method, space, path, such as "GET /api/v3/ping", in the order given, so
// one vector comparison checks count, order and targets together.
std::vector<std::string> paths_of(const std::vector<fake::RecordedRequest>& requests) {
    std::vector<std::string> paths;
    for (const auto& request : requests)
        paths.push_back(request.method + " " + request.path);
    return paths;
}

class Gateway : public ::testing::Test {
  protected:
    // The client is built from exchange and clock, so both must stay declared before gateway:
    // members are initialised in declaration order and destroyed in reverse.
    Gateway()
        : gateway(exchange.api_key(), exchange.api_secret(), false, true,
                  BaseAddresses::all(exchange.base_url()), clock.clock()) {
        // Building the client already sent a ping; dropping it lets tests count only the requests
        // they cause.
        exchange.clear_requests();
    }

    std::vector<std::string> log;
    LogCallback log_callback = [this](const std::string& line) { log.push_back(line); };
    fake::FakeExchange exchange;
    ScriptedClock clock;
    SecureBinanceClient gateway;
};

TEST(GatewayCreation, AnUnreachableServerLeavesOneWarningAndNoConnection) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
    // Capture has to begin before construction, since the warning is printed by the constructor.
    testing::internal::CaptureStdout();
    SecureBinanceClient gateway("test-key", "test-secret", false, true,
                                BaseAddresses::all(unreachable), real_clock());
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(gateway.client, nullptr);
    const std::string warning = "客户端初始化警告: ";
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix check.
    EXPECT_EQ(printed.rfind(warning, 0), 0U) << printed;
    // One character beyond the prefix is the newline, so a greater size proves that some reason
    // follows. Its wording comes from the transport and is not pinned down.
    EXPECT_GT(printed.size(), warning.size() + 1) << printed;
    // The first newline being the last character means exactly one line was printed.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    EXPECT_EQ(printed.find("test-secret"), std::string::npos) << printed;

    // Construction does not throw on failure; the error surfaces at the first call, with no
    // exchange code because no exchange answered.
    const auto error = error_of<GatewayError>([&] { gateway.futures_get_account(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "客户端未初始化");
    EXPECT_EQ(error->code, std::nullopt);
}

TEST(GatewayCreation, ARefusedPingLeavesTheWarningWithTheRefusal) {
    fake::FakeExchange exchange;
    // The refusal must be in place before the client exists, as the ping happens during
    // construction.
    exchange.on("GET", "/api/v3/ping", fake::Reply::error(403, -2015, "Forbidden."));
    testing::internal::CaptureStdout();
    SecureBinanceClient gateway(exchange.api_key(), exchange.api_secret(), false, true,
                                BaseAddresses::all(exchange.base_url()), real_clock());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "客户端初始化警告: APIError(code=-2015): Forbidden.\n");
    EXPECT_EQ(gateway.client, nullptr);
}

TEST(GatewayCreation, AKeyOrSecretThatCannotBeSentLeavesNoConnection) {
    struct Case {
        std::string key;
        std::string secret;
        std::string printed;
    };
    const Case cases[] = {
        {"test-key\r\n", "s3cr3t-value",
         "客户端初始化警告: API Key 含有换行符，请重新填写（不能带换行或其他控制字符）\n"},
        {"test-key", "s3cr3t-value\n",
         "客户端初始化警告: API Secret "
         "含有换行符，请重新填写（不能带换行或其他控制字符）\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        // The fake gets the same key and secret as the client, so a mismatch between the two
        // cannot be the reason for the failure.
        fake::FakeExchange exchange(c.key, c.secret);
        testing::internal::CaptureStdout();
        SecureBinanceClient gateway(c.key, c.secret, false, true,
                                    BaseAddresses::all(exchange.base_url()), real_clock());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);

        EXPECT_EQ(gateway.client, nullptr);
        const auto error = error_of<GatewayError>([&] { gateway.futures_get_position_risk(); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "客户端未初始化");
        EXPECT_EQ(error->message, std::nullopt);
        // Not even the ping went out: the control character is rejected before any request is
        // made.
        EXPECT_TRUE(exchange.requests().empty());
    }
}

TEST(GatewayCreation, AReachableServerGivesAConnectionWithTheTenSecondWindow) {
    fake::FakeExchange exchange;
    testing::internal::CaptureStdout();
    SecureBinanceClient gateway(exchange.api_key(), exchange.api_secret(), false, true,
                                BaseAddresses::all(exchange.base_url()), real_clock());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    ASSERT_NE(gateway.client, nullptr);
    EXPECT_EQ(gateway.client->REQUEST_RECVWINDOW.load(), 10000);
    EXPECT_EQ(gateway.client->environment(), ExchangeEnvironment::demo);
    // A successful start costs exactly one request, the ping.
    EXPECT_EQ(paths_of(exchange.requests()), std::vector<std::string>{"GET /api/v3/ping"});
}

TEST_F(Gateway, WrappingKeepsWhatTheCauseCarries) {
    struct Case {
        const char* name;
        fake::Reply reply;
        std::optional<long long> code;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"exchange refusal", fake::Reply::error(400, -2019, "Margin is insufficient."), -2019,
         "Margin is insufficient."},
        {"answer not JSON", fake::Reply::raw(200, "<html>busy</html>"), std::nullopt,
         "Invalid Response: <html>busy</html>"},
        {"transport failure", fake::Reply::dropped(), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchange.on("GET", "/fapi/v1/openAlgoOrders", c.reply);
        const auto wrapped = error_of<GatewayError>([&] {
            try {
                gateway.client->futures_request("GET", "openAlgoOrders", 1, true);
            } catch (const std::exception& e) {
                // Wrapping replaces the text of what() with the prefixed one, while code and
                // message must come from the caught exception, here seen only as std::exception.
                const GatewayError error =
                    SecureBinanceClient::_wrap_preserving_code(e, "前缀: " + std::string(e.what()));
                EXPECT_EQ(std::string(error.what()), "前缀: " + std::string(e.what()));
                throw error;
            }
        });
        ASSERT_TRUE(wrapped);
        EXPECT_EQ(wrapped->code, c.code);
        EXPECT_EQ(wrapped->message, c.message);
    }
}

TEST_F(Gateway, TheOffsetIsTheServerTimeLessTheMidpointRoundedDown) {
    struct Case {
        long long t0;
        long long t1;
        long long server_time;
        long long offset;
    };
    const Case cases[] = {
        {10, 13, 100, 89},
        {10, 12, 100, 89},
        {-3, 0, 100, 102},
        {1'700'000'000'000, 1'700'000'000'007, 1'700'000'001'503, 1'500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t0 << ".." << c.t1 << " -> " << c.server_time);
        exchange.clear_requests();
        exchange.set_server_time(c.server_time);
        // One measurement reads the clock twice, before and after the request. A changed number of
        // readings would bring in the fallback time or leave a value behind for the next case.
        clock.then({c.t0, c.t1});

        EXPECT_EQ(gateway.resync_server_time(log_callback), c.offset);

        EXPECT_EQ(gateway.client->timestamp_offset(), c.offset);
        const auto sent = exchange.requests();
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].path, "/fapi/v1/time");
        // The time request goes out unsigned, so it does not depend on the offset being measured.
        EXPECT_EQ(sent[0].param("signature"), std::nullopt);
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(Gateway, TheMeasuredOffsetStampsLaterSignedCalls) {
    exchange.set_server_time(100);
    clock.then({10, 13});
    ASSERT_EQ(gateway.resync_server_time(), 89);

    // With the local clock held here, the stamp must be 1700000000000 + 89 = 1700000000089.
    clock.stay_at(1'700'000'000'000);
    exchange.on("GET", "/fapi/v2/account", fake::Reply::json({{"totalWalletBalance", "1.0"}}));
    gateway.futures_get_account();

    const auto sent = exchange.requests("GET", "/fapi/v2/account");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].param("timestamp"), "1700000000089");
}

TEST_F(Gateway, AnAnswerWithoutServerTimeLeavesTheOffsetAndLogsNothing) {
    // An absent field, a zero and a null all count as no server time: the result is empty, but
    // this is not treated as a failure worth logging.
    const Json answers[] = {Json::object(), Json{{"serverTime", 0}}, Json{{"serverTime", nullptr}}};
    // A nonzero starting offset makes an accidental reset to 0 visible.
    gateway.client->set_timestamp_offset(42);
    for (const Json& answer : answers) {
        SCOPED_TRACE(answer.dump());
        exchange.on("GET", "/fapi/v1/time", fake::Reply::json(answer));
        EXPECT_EQ(gateway.resync_server_time(log_callback), std::nullopt);
        EXPECT_EQ(gateway.client->timestamp_offset(), 42);
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(Gateway, AFailedMeasurementLogsOneLineOnlyWhenALogIsGiven) {
    struct Case {
        const char* name;
        fake::Reply reply;
        const char* line;  // nullptr: the transport's own wording follows the prefix
    };
    const Case cases[] = {
        {"refused", fake::Reply::error(503, -1001, "Internal error; unable to process."),
         "⚠️ 校准服务器时间偏移失败: APIError(code=-1001): Internal error; unable "
         "to "
         "process."},
        {"not JSON", fake::Reply::raw(200, "busy"),
         "⚠️ 校准服务器时间偏移失败: ExchangeRequestError: Invalid Response: busy"},
        {"no answer", fake::Reply::dropped(), nullptr},
    };
    const std::string prefix = "⚠️ 校准服务器时间偏移失败: ";
    gateway.client->set_timestamp_offset(-250);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchange.on("GET", "/fapi/v1/time", c.reply);
        // The log belongs to the fixture and would otherwise carry lines over from the previous
        // case.
        log.clear();

        EXPECT_EQ(gateway.resync_server_time(log_callback), std::nullopt);
        ASSERT_EQ(log.size(), 1U);
        if (c.line) {
            EXPECT_EQ(log[0], c.line);
        } else {
            EXPECT_EQ(log[0].rfind(prefix, 0), 0U) << log[0];
            EXPECT_GT(log[0].size(), prefix.size()) << log[0];
        }

        // The same failure without a callback must neither throw nor reach the earlier callback,
        // so the log keeps its single line.
        EXPECT_EQ(gateway.resync_server_time(), std::nullopt);
        EXPECT_EQ(log.size(), 1U);
        EXPECT_EQ(gateway.client->timestamp_offset(), -250);
    }
}

TEST_F(Gateway, AClockDriftRefusalIsRepeatedOnceAfterMeasuringAgain) {
    const std::string drift = "Timestamp for this request is outside of the recvWindow.";
    struct Case {
        const char* name;
        std::function<Json(SecureBinanceClient&)> call;
        const char* path;
        const char* prefix;
        // Tells whether the wrapped error carries the exchange code; the account call gives it up,
        // and there -1021 survives only in the text.
        bool keeps_code;
    };
    const Case cases[] = {
        {"futures account", [](SecureBinanceClient& g) { return g.futures_get_account(); },
         "/fapi/v2/account", "获取合约账户失败: ", false},
        {"position list", [](SecureBinanceClient& g) { return g.futures_get_position_risk(); },
         "/fapi/v3/positionRisk", "获取服务器持仓失败: ", true},
        {"leverage brackets", [](SecureBinanceClient& g) { return g.futures_leverage_bracket(); },
         "/fapi/v1/leverageBracket", "获取杠杆分层信息失败: ", true},
    };
    const Json answer = Json::array({Json{{"symbol", "BTCUSDT"}, {"positionAmt", "0.010"}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected exchange is the refused call, a time measurement, then the same call again.
        const std::vector<std::string> three_calls = {
            std::string("GET ") + c.path, "GET /fapi/v1/time", std::string("GET ") + c.path};

        exchange.clear_requests();
        // This reply answers both attempts, so a second refusal must end in an error; a further
        // retry would show up as extra requests.
        exchange.on("GET", c.path, fake::Reply::error(400, -1021, drift));
        const auto error = error_of<GatewayError>([&] { c.call(gateway); });
        ASSERT_TRUE(error);
        // The parentheses build a std::string first; without them two character pointers would be
        // added, which does not compile.
        EXPECT_EQ(std::string(error->what()), c.prefix + ("APIError(code=-1021): " + drift));
        EXPECT_EQ(error->code, c.keeps_code ? std::optional<long long>(-1021) : std::nullopt);
        EXPECT_EQ(paths_of(exchange.requests()), three_calls);

        exchange.clear_requests();
        // Refused once, then answered: the caller sees only the second reply, returned unchanged,
        // and no error.
        exchange.on_sequence("GET", c.path,
                             {fake::Reply::error(400, -1021, drift), fake::Reply::json(answer)});
        EXPECT_EQ(c.call(gateway), answer);
        EXPECT_EQ(paths_of(exchange.requests()), three_calls);
    }
}

TEST_F(Gateway, OtherOperationsFailAtOnceOnAClockDriftRefusal) {
    const std::string drift = "Timestamp for this request was 1000ms ahead of the server's time.";
    exchange.on("POST", "/fapi/v1/leverage", fake::Reply::error(400, -1021, drift));
    exchange.on("GET", "/fapi/v3/positionRisk", fake::Reply::error(400, -2015, "Invalid API-key."));

    // Changing leverage is not repeated, even for -1021, and its error carries no code.
    const auto leverage =
        error_of<GatewayError>([&] { gateway.futures_change_leverage("BTCUSDT", 10); });
    ASSERT_TRUE(leverage);
    EXPECT_EQ(std::string(leverage->what()), "设置杠杆失败: APIError(code=-1021): " + drift);
    EXPECT_EQ(leverage->code, std::nullopt);

    // Only -1021 is repeated: another refusal of a retrying operation passes at once.
    const auto positions = error_of<GatewayError>([&] { gateway.futures_get_position_risk(); });
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->code, -2015);

    // Two requests in total: neither refusal led to a time measurement or a second attempt.
    EXPECT_EQ(paths_of(exchange.requests()),
              (std::vector<std::string>{"POST /fapi/v1/leverage", "GET /fapi/v3/positionRisk"}));
}

}  // namespace
