// The connect to the exchange and the balance query, against the fake exchange.

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "desk/desk_fixture.h"
#include "gateway/secure_binance_client.h"
#include "support/fake_exchange.h"

using namespace desk_test;
using fake::FakeExchange;
using fake::Reply;

namespace {

// The connect's lines after the window's start (the view shows them once the loop runs).
std::vector<ViewLine> lines_after_start(Desk& desk, std::size_t count) {
    // A view still short by then fails the caller's comparison.
    (void)QTest::qWaitFor([&] { return desk.view().size() >= count; });
    return desk.view();
}

}  // namespace

// Each private slot is a test of its own. A fake exchange, where one is used, comes first, then
// the settings, then the window, because the window connects while it is being built and needs its
// keys and bases by then. Destruction runs the other way, so the window is gone before the
// settings and the exchange are.
class ConnectTest : public QObject {
    Q_OBJECT

  private slots:
    void connects_to_the_environment_its_settings_choose();
    void blank_keys_make_no_gateway();
    void a_failed_connect_is_logged_and_the_window_still_stands();
    void the_balance_of_either_market();
    void the_balance_without_a_connection();
};

void ConnectTest::connects_to_the_environment_its_settings_choose() {
    struct Case {
        const char* name;
        std::optional<std::string> use_testnet;
        const char* account_mode;
        int environment;  // index into the base tables: production, testnet, demo
        ViewLine environment_line;
    };
    const Case cases[] = {
        {"demo",
         std::nullopt,
         "demo",
         2,
         {"[09:15:02] 🧪 使用模拟账户(Demo)环境", "#0066cc"}},
        {"testnet wins over the real account",
         "true",
         "live",
         1,
         {"[09:15:02] 🌐 使用测试网环境", "#0066cc"}},
        {"production",
         "false",
         "live",
         0,
         {"[09:15:02] 💰 使用真实账户(Live)环境，将使用真实资金交易！", "#cc0000"}},
    };
    // QVERIFY and QCOMPARE return from the slot when they fail, so a failed case also skips the
    // cases after it.
    for (const Case& c : cases) {
        // One exchange per environment: exchange i answers both the spot and the futures base of
        // environment i, so its request counts tell which environment was chosen.
        FakeExchange exchanges[3];
        DeskEnvironment env;
        for (int i = 0; i < 3; ++i) {
            env.set(kSpotBases[i], exchanges[i].base_url());
            env.set(kFuturesBases[i], exchanges[i].base_url());
        }
        env.set("USE_TESTNET", c.use_testnet);
        env.set("ACCOUNT_MODE", c.account_mode);
        env.set("BINANCE_API_KEY", "  test-key ");  // the blanks around it do not count
        env.set("BINANCE_API_SECRET", "test-secret");
        Desk desk;
        QVERIFY2(desk.app->client != nullptr, c.name);
        const std::vector<ViewLine> expected = {{"[09:15:02] ✅ API连接成功", "#00aa00"},
                                                c.environment_line};
        QCOMPARE(lines_after_start(desk, 2), expected);
        for (int i = 0; i < 3; ++i) {
            const std::size_t calls = exchanges[i].count("GET", "/api/v3/time") +
                                      exchanges[i].count("GET", "/fapi/v1/time");
            // A connect asks the chosen environment for the time twice, spot and futures calls
            // added up. In the demo case exchange 2 must have 2 calls and exchanges 0 and 1 none.
            // The count has to come before the second connect below, which would add to it.
            QCOMPARE(calls, std::size_t(i == c.environment ? 2 : 0));
        }
        // The offset is measured, so signed calls carry it; the inputs keep their text.
        QCOMPARE(desk.app->inputs->api_key.text(), std::string("  test-key "));

        // Every successful connect re-arms the account diagnostic and replaces the gateway.
        desk.app->_last_account_diag = std::make_pair(1.0, 2.0);
        const auto first = desk.app->client;
        QVERIFY(desk.app->connect_binance());
        QVERIFY(!desk.app->_last_account_diag.has_value());
        QVERIFY(desk.app->client != first);
    }
}

void ConnectTest::blank_keys_make_no_gateway() {
    FakeExchange exchange;
    DeskEnvironment env;
    env.point_all_bases_at(exchange.base_url());
    Desk desk;
    // DeskEnvironment clears both keys, so the connect at the window's start stops before any
    // request goes out.
    QVERIFY(desk.app->client == nullptr);
    QCOMPARE(exchange.requests().size(), std::size_t(0));

    desk.app->inputs->api_key.set_text("test-key");
    desk.app->inputs->api_secret.set_text("test-secret");
    QVERIFY(desk.app->connect_binance());
    const auto connected = desk.app->client;
    // A text of blanks counts as empty. The refused connect must leave the working gateway in
    // place, which the comparison with connected checks.
    desk.app->inputs->api_secret.set_text(" \t ");
    QVERIFY(!desk.app->connect_binance());
    QCOMPARE(desk.app->client, connected);
    QTRY_COMPARE(desk.last_view_line(), (ViewLine{"[09:15:02] ❌ API密钥为空", "#cc0000"}));
}

void ConnectTest::a_failed_connect_is_logged_and_the_window_still_stands() {
    struct Case {
        const char* name;
        bool reachable;
        std::string line;
    };
    const Case cases[] = {
        {"the exchange refuses the time", true,
         "[09:15:02] ❌ API连接失败: 获取服务器时间失败: APIError(code=-1001): 维护中"},
        {"no connection could be made", false, "[09:15:02] ❌ API连接失败: 客户端未初始化"},
    };
    for (const Case& c : cases) {
        FakeExchange exchange;
        // Set in both cases, but the second one leaves the bases at the refusing port, so there
        // this reply is not asked for.
        exchange.on("GET", "/api/v3/time", Reply::error(503, -1001, "维护中"));
        DeskEnvironment env;
        if (c.reachable)
            env.point_all_bases_at(exchange.base_url());
        env.set("BINANCE_API_KEY", "test-key");
        env.set("BINANCE_API_SECRET", "test-secret");
        Desk desk;
        QVERIFY2(desk.app->client != nullptr, c.name);  // the new gateway stays
        QCOMPARE(lines_after_start(desk, 1), (std::vector<ViewLine>{{c.line, "#cc0000"}}));
        QVERIFY(desk.app->start_btn->isEnabled());

        // A marker value: a successful connect clears it, so finding it still there shows that the
        // failed one left the diagnostic alone.
        desk.app->_last_account_diag = std::make_pair(1.0, 2.0);
        QVERIFY(!desk.app->connect_binance());
        QVERIFY(desk.app->_last_account_diag.has_value());
    }
}

void ConnectTest::the_balance_of_either_market() {
    struct Case {
        const char* name;
        const char* market;
        Json answer;
        std::vector<ViewLine> lines;
        std::string label;
    };
    // Of the two USDT entries the first one counts, so 1234.567 is shown as 1234.57 and the 1.0
    // after it is ignored.
    const Json futures = {{"assets",
                           {{{"asset", "BNB"}, {"walletBalance", "3.0"}},
                            {{"asset", "USDT"}, {"walletBalance", "1234.567"}},
                            {{"asset", "USDT"}, {"walletBalance", "1.0"}}}}};
    const Json spot = {
        {"balances", {{{"asset", "BTC"}, {"free", "0.1"}}, {{"asset", "USDT"}, {"free", "88.5"}}}}};
    // Holds both shapes, so the same answer serves the futures and the spot case without a USDT
    // entry.
    const Json no_usdt = {{"assets", {{{"asset", "BNB"}, {"walletBalance", "3.0"}}}},
                          {"balances", {{{"asset", "BTC"}, {"free", "0.1"}}}}};
    const Case cases[] = {
        {"futures",
         "future",
         futures,
         {{"[09:15:02] 📊 合约账户: 1234.57 USDT", "#0066cc"}},
         "账户余额:  1234.57 USDT"},
        {"spot",
         "spot",
         spot,
         {{"[09:15:02] 📊 现货账户: 88.50 USDT", "#0066cc"}},
         "账户余额:  88.50 USDT"},
        {"any other market text is spot",
         "Future",
         spot,
         {{"[09:15:02] 📊 现货账户: 88.50 USDT", "#0066cc"}},
         "账户余额:  88.50 USDT"},
        {"no USDT entry in futures", "future", no_usdt, {}, "账户余额: --"},
        {"no USDT entry in spot", "spot", no_usdt, {}, "账户余额: --"},
        {"the futures query fails",
         "future",
         Json(),
         {{"[09:15:02] ❌ 查询余额失败: 获取合约账户失败: APIError(code=-1001): 维护中", "#cc0000"}},
         "账户余额: --"},
    };
    for (const Case& c : cases) {
        FakeExchange exchange;
        if (c.answer.is_null()) {
            exchange.on("GET", "/fapi/v2/account", Reply::error(503, -1001, "维护中"));
        } else {
            // Both paths give the same answer, but futures and spot answers use different keys,
            // assets and balances, so a query to the wrong market would find no USDT.
            exchange.on("GET", "/fapi/v2/account", Reply::json(c.answer));
            exchange.on("GET", "/api/v3/account", Reply::json(c.answer));
        }
        DeskEnvironment env;
        env.point_all_bases_at(exchange.base_url());
        env.set("BINANCE_API_KEY", "test-key");
        env.set("BINANCE_API_SECRET", "test-secret");
        // The window starts with spot in each case, so the futures cases pass only if the query
        // reads the input changed below.
        env.set("DEFAULT_MARKET", "spot");
        Desk desk;
        // Both connect lines must be in the view first, because the test skips exactly two lines
        // to get at those of the query.
        QTRY_COMPARE(desk.view().size(), std::size_t(2));  // connected
        // The market input is read as it stands at the query.
        desk.app->inputs->market_type.set_text(c.market);
        desk.app->check_balance();
        QCoreApplication::processEvents();
        const std::vector<ViewLine> view = desk.view();
        const std::vector<ViewLine> after(view.begin() + 2, view.end());
        QCOMPARE(after, c.lines);
        QCOMPARE(desk.app->balance_label->text().toStdString(), c.label);
        QCOMPARE(desk.boxes->calls().size(), std::size_t(0));
    }
}

void ConnectTest::the_balance_without_a_connection() {
    DeskEnvironment env;  // every base refuses
    Desk desk;
    desk.app->check_balance();
    // With no gateway at all the user gets a box, while the failures further down go to the log
    // view.
    QCOMPARE(desk.boxes->calls(), (std::vector<BoxCall>{{"notice", "提示", "请先连接API"}}));

    // A gateway whose connection could not be made reports it, in either market, and the
    // label keeps its text.
    env.set("BINANCE_API_KEY", "test-key");
    env.set("BINANCE_API_SECRET", "test-secret");
    desk.app->inputs->api_key.set_text("test-key");
    desk.app->inputs->api_secret.set_text("test-secret");
    QVERIFY(!desk.app->connect_binance());
    // The failed connect still sets a gateway, whose own client is null. This is what sets the
    // next queries apart from the first one, which had no gateway.
    QVERIFY(desk.app->client != nullptr && desk.app->client->client == nullptr);
    // One line is from the start, when the keys were blank, and one from the connect just made;
    // the first balance query wrote none.
    QTRY_COMPARE(desk.view().size(), std::size_t(2));  // the two connects' lines
    for (const char* market : {"spot", "future"}) {
        // Each query writes its own line: the view grows by one.
        const std::size_t before = desk.view().size();
        desk.app->inputs->market_type.set_text(market);
        desk.app->check_balance();
        QTRY_COMPARE(desk.view().size(), before + 1);
        QCOMPARE(desk.last_view_line(),
                 (ViewLine{"[09:15:02] ❌ 查询余额失败: 客户端未初始化", "#cc0000"}));
        QCOMPARE(desk.app->balance_label->text(), QString::fromUtf8("账户余额: --"));
    }
    // One more round of events lets a surplus line show up before the final count: two connect
    // lines plus one for each of the two markets make four.
    QCoreApplication::processEvents();
    QCOMPARE(desk.view().size(), std::size_t(4));
    QCOMPARE(desk.boxes->calls().size(), std::size_t(1));
}

// Supplies main and runs the slots. The class with Q_OBJECT is defined in this source file, so its
// moc output has to be included below.
QTEST_MAIN(ConnectTest)
#include "connect_qtest.moc"
