#include "reports/account_sampler.h"

#include <gtest/gtest.h>

#include <thread>

#include "reports/report_fixture.h"
#include "scanner/symbol_monitor.h"
#include "support/fake_exchange.h"
#include "support/strategy_harness.h"

using namespace reports_test;
using fake::Reply;

namespace {

Json account(const std::string& margin, const std::string& wallet, const std::string& unrealized,
             Json multi_assets = false) {
    return Json{{"totalWalletBalance", wallet},
                {"totalUnrealizedProfit", unrealized},
                {"totalMarginBalance", margin},
                {"multiAssetsMargin", multi_assets}};
}

const char* kAccountPath = "/fapi/v2/account";

std::string diagnostic(const std::string& wallet, const std::string& margin,
                       const std::string& unrealized, const std::string& multi) {
    return "[blue] 🔍 账户诊断：钱包余额(不含浮盈亏)=" + wallet +
           " USDT, 保证金余额(含浮盈亏)=" + margin + " USDT, 未实现盈亏=" + unrealized +
           " USDT, 联合保证金模式=" + multi +
           "（如果这里是True但网页看的是\"统一账户\"，经典合约接口查到的可能不是真实数据，"
           "需要换用统一账户接口）";
}

struct Fixture {
    TempFolder folder;
    fake::FakeExchange exchange;
    std::shared_ptr<SecureBinanceClient> client = fake::gateway_for(exchange);
    ManualClock time{local_time(2025, 3, 7, 12, 0, 0)};  // a Friday
    TaggedLines lines;
    std::mutex labels_mutex;
    std::vector<std::string> labels;
    AccountSampler sampler{
        folder.logs(), lines.log(),
        [this](AccountLabel label, const std::string& text, const std::string& colour) {
            std::lock_guard lock(labels_mutex);
            labels.push_back(std::to_string(static_cast<int>(label)) + " " + text + " " + colour);
        },
        time.clock()};
    AccountDiagnosticMarker marker;
    std::shared_ptr<SymbolMonitor> monitor;

    Fixture() { answer(account("1000.0", "990.0", "10.0")); }
    void make_monitor() {
        monitor = std::make_shared<SymbolMonitor>(nullptr, nullptr, nullptr, nullptr, folder.logs(),
                                                  time.clock());
    }
    void answer(const Json& body) { exchange.on("GET", kAccountPath, Reply::json(body)); }
    void sample(const std::string& market = "future") {
        sampler.update_account_stats(client, market, monitor, marker);
    }
    Json daily() {
        std::lock_guard lock(monitor->guard);
        return monitor->daily_stats;
    }
    Json week() {
        std::lock_guard lock(monitor->guard);
        return monitor->week_stats;
    }
    Json state_file() { return Json::parse(file_bytes(folder.logs() / "monitor_state.json")); }
    std::vector<std::string> rows_of(const char* file, std::size_t sheet = 0) {
        std::vector<std::string> firsts;
        const Workbook book = read_workbook(folder.logs() / file);
        for (const WorkbookRow& row : book.sheets.at(sheet).rows)
            firsts.push_back(shown(row.at(0)) + (row.size() > 1 ? " " + shown(row.at(1)) : ""));
        return firsts;
    }
};

Json day_stats(const std::string& date, double start, double profit, double profit_balance,
               double loss, double loss_balance) {
    return Json{{"date", date},
                {"start_balance", start},
                {"max_floating_profit", profit},
                {"max_floating_profit_balance", profit_balance},
                {"max_floating_loss", loss},
                {"max_floating_loss_balance", loss_balance},
                {"stop_loss_count", 0},
                {"stop_loss_amount", 0.0},
                {"take_profit_count", 0},
                {"take_profit_amount", 0.0}};
}

}  // namespace

// The four labels with their signs and colours, in this order; no monitor needed.
TEST(AccountSampler, LabelsCarrySignsAndColours) {
    struct Case {
        Json account;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {account("1012.345", "1000", "12.345"),
         {"0 账户余额: 1000.00 USDT ", "1 保证金余额: 1012.35 USDT ",
          "2 未实现盈亏: +12.35 USDT green", "3 盈利率: +1.22% green"}},
        {account("0", "5", "0"),
         {"0 账户余额: 5.00 USDT ", "1 保证金余额: 0.00 USDT ", "2 未实现盈亏: +0.00 USDT green",
          "3 盈利率: +0.00% green"}},
        {account("100", "100.004", "-0.004"),
         {"0 账户余额: 100.00 USDT ", "1 保证金余额: 100.00 USDT ", "2 未实现盈亏: -0.00 USDT red",
          "3 盈利率: -0.00% red"}},
        {Json::object(),
         {"0 账户余额: 0.00 USDT ", "1 保证金余额: 0.00 USDT ", "2 未实现盈亏: +0.00 USDT green",
          "3 盈利率: +0.00% green"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account.dump());
        Fixture f;
        f.answer(c.account);
        f.sample();
        EXPECT_EQ(f.labels, c.labels);
    }
    // Without a monitor the diagnostic still comes, once after the connect.
    Fixture f;
    f.sample();
    f.sample();
    EXPECT_EQ(f.lines.lines(),
              std::vector<std::string>{diagnostic("990.00", "1000.00", "+10.00", "False")});
}

// Spot mode or no gateway: no request, no label, no statistics, no save, no line.
TEST(AccountSampler, SpotModeOrNoGatewayDoesNothing) {
    Fixture f;
    f.make_monitor();
    f.sample("spot");
    f.sampler.update_account_stats(nullptr, "future", f.monitor, f.marker);
    EXPECT_EQ(f.exchange.count("GET", kAccountPath), 0u);
    EXPECT_TRUE(f.labels.empty());
    EXPECT_TRUE(f.lines.lines().empty());
    EXPECT_TRUE(!f.marker.has_value());
    EXPECT_FALSE(std::filesystem::exists(f.folder.logs() / "monitor_state.json"));
    EXPECT_TRUE(f.week().is_null());
}

// On a fresh day the first sample sets the start balance and the extremes it reaches; an equal
// value refreshes the balance beside it. The week opens without a report; the state is saved.
TEST(AccountSampler, SameDaySampleKeepsTheExtremes) {
    struct Case {
        const char* unrealized;
        Json expected;
    };
    const Case cases[] = {
        {"0", day_stats("2025-03-07", 1000.0, 0.0, 1000.0, 0.0, 1000.0)},
        {"5", day_stats("2025-03-07", 1000.0, 5.0, 1000.0, 0.0, 0.0)},
        {"-3", day_stats("2025-03-07", 1000.0, 0.0, 0.0, -3.0, 1000.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unrealized);
        Fixture f;
        f.make_monitor();
        f.answer(account("1000", "1000", c.unrealized));
        f.sample();
        EXPECT_EQ(f.daily(), c.expected);
        EXPECT_EQ(f.week(), (Json{{"week_start", "2025-03-03"}, {"start_balance", 1000.0}}));
        EXPECT_EQ(f.state_file()["daily_stats"], c.expected);
        EXPECT_FALSE(std::filesystem::exists(f.folder.logs() / "fund_stats.xlsx"));
        EXPECT_FALSE(std::filesystem::exists(f.folder.logs() / "weekly_report.xlsx"));
    }
}

// The first sample after midnight closes the day with that sample's figures and opens the new
// one at them; on a Monday the week closes after the day, and the state file holds both.
TEST(AccountSampler, MidnightAndMondayRollOver) {
    Fixture f;
    f.time.set(local_time(2025, 3, 9, 23, 59, 58));  // Sunday
    f.make_monitor();
    f.answer(account("1000", "1000", "4"));
    f.sample();
    f.answer(account("1020", "1000", "-2.5"));
    f.time.set(local_time(2025, 3, 10, 0, 0, 3));  // Monday
    f.lines.clear();
    f.sample();

    EXPECT_EQ(f.daily(), day_stats("2025-03-10", 1020.0, -2.5, 1020.0, -2.5, 1020.0));
    EXPECT_EQ(f.week(), (Json{{"week_start", "2025-03-10"}, {"start_balance", 1020.0}}));
    const Json state = f.state_file();
    EXPECT_EQ(state["daily_stats"], f.daily());
    EXPECT_EQ(state["week_stats"], f.week());
    EXPECT_EQ(f.rows_of("fund_stats.xlsx"),
              (std::vector<std::string>{"'日期 '保证金余额(USDT)", "'2025-03-09 1020.0"}));
    const Workbook fund = read_workbook(f.folder.logs() / "fund_stats.xlsx");
    EXPECT_EQ(shown(fund.sheets[0].rows[1][4]), "4.0");  // the closed day's profit extreme
    EXPECT_EQ(f.rows_of("weekly_report.xlsx"),
              (std::vector<std::string>{"'起始日期 '结束日期", "'2025-03-03 '2025-03-09"}));
    const std::filesystem::path folder = std::filesystem::absolute(f.folder.logs());
    EXPECT_EQ(
        f.lines.lines(),
        (std::vector<std::string>{
            "[blue] 📊 已将 2025-03-09 的资金统计写入 " + (folder / "fund_stats.xlsx").string(),
            "[blue] 📑 已将本周（2025-03-03 ~ 2025-03-09，共0笔交易明细）追加写入固定周报表: " +
                (folder / "weekly_report.xlsx").string()}));
}

// A clock set back a day closes the stored day too and opens the earlier date; a week's
// report covers the stored Monday up to the current one after a long pause.
TEST(AccountSampler, ClockSetBackAndLongPause) {
    Fixture f;
    f.make_monitor();
    f.sample();
    f.time.set(local_time(2025, 3, 6, 12, 0, 0));
    f.sample();
    EXPECT_EQ(f.daily()["date"], "2025-03-06");
    EXPECT_EQ(f.rows_of("fund_stats.xlsx").back(), "'2025-03-07 1000.0");

    f.time.set(local_time(2025, 3, 26, 9, 0, 0));  // a Wednesday, weeks later
    f.sample();
    EXPECT_EQ(f.rows_of("fund_stats.xlsx").size(), 3u);
    EXPECT_EQ(f.rows_of("fund_stats.xlsx").back(), "'2025-03-06 1000.0");
    EXPECT_EQ(f.rows_of("weekly_report.xlsx"),
              (std::vector<std::string>{"'起始日期 '结束日期", "'2025-03-03 '2025-03-23"}));
    EXPECT_EQ(f.week()["week_start"], "2025-03-24");
}

// A failed query logs the red line and changes nothing: no label, no statistics, no save, the
// diagnostic stays armed and comes at the next good sample; a connect re-arms it.
TEST(AccountSampler, FailedQueryAndTheOneShotDiagnostic) {
    Fixture f;
    f.make_monitor();
    const Json before = f.daily();
    f.exchange.on("GET", kAccountPath, Reply::error(400, -2015, "Invalid API-key"));
    f.sample();
    EXPECT_EQ(f.lines.lines(),
              std::vector<std::string>{
                  "[red] ⚠️ 刷新账户统计失败（界面可能停留在旧数据上）: "
                  "获取合约账户失败: APIError(code=-2015): Invalid API-key"});
    EXPECT_TRUE(f.labels.empty());
    EXPECT_EQ(f.daily(), before);
    EXPECT_FALSE(std::filesystem::exists(f.folder.logs() / "monitor_state.json"));
    EXPECT_TRUE(!f.marker.has_value());

    f.lines.clear();
    f.answer(account("1000.0", "990.0", "10.0", true));
    f.sample();
    f.sample();
    f.marker.reset();
    f.answer(account("1000.0", "990.0", "-1.5", Json()));
    f.sample();
    EXPECT_EQ(f.lines.lines(),
              (std::vector<std::string>{diagnostic("990.00", "1000.00", "+10.00", "True"),
                                        diagnostic("990.00", "1000.00", "-1.50", "None")}));
}

// A writer that raises while preparing leaves the day open: the red line, the day unchanged,
// no save; once the cause is gone the next sample closes it.
TEST(AccountSampler, RaisingWriterKeepsTheDayOpen) {
    Fixture f;
    f.make_monitor();
    {
        std::lock_guard lock(f.monitor->guard);
        f.monitor->daily_stats = day_stats("2025-03-06", 900.0, 0.0, 0.0, 0.0, 0.0);
        f.monitor->daily_stats["stop_loss_amount"] = "abc";
    }
    f.marker.set_if_empty(0, 0);
    f.sample();
    EXPECT_EQ(f.lines.lines(),
              std::vector<std::string>{
                  "[red] ⚠️ 刷新账户统计失败（界面可能停留在旧数据上）: "
                  "[json.exception.type_error.302] type must be number, but "
                  "is string"});
    EXPECT_EQ(f.daily()["date"], "2025-03-06");
    EXPECT_FALSE(std::filesystem::exists(f.folder.logs() / "monitor_state.json"));

    {
        std::lock_guard lock(f.monitor->guard);
        f.monitor->daily_stats["stop_loss_amount"] = -5.0;
    }
    f.sample();
    EXPECT_EQ(f.daily()["date"], "2025-03-07");
    EXPECT_EQ(f.rows_of("fund_stats.xlsx").back(), "'2025-03-06 1000.0");
}

// A day whose workbook cannot be written is closed all the same and lands at a later sample,
// without waiting for the next close.
TEST(AccountSampler, PendingDayLandsAtALaterSample) {
    Fixture f;
    f.time.set(local_time(2025, 3, 6, 23, 0, 0));
    f.make_monitor();
    f.sample();
    const auto in_the_way = f.folder.logs() / "fund_stats.xlsx";
    std::filesystem::create_directories(in_the_way / "folder");
    f.time.set(local_time(2025, 3, 7, 0, 0, 5));
    f.lines.clear();
    f.sample();
    f.sample();
    EXPECT_EQ(f.daily()["date"], "2025-03-07");
    EXPECT_EQ(f.sampler.fund_stats().pending_days(), std::vector<std::string>{"2025-03-06"});
    EXPECT_TRUE(std::filesystem::exists(in_the_way / "folder"));

    std::filesystem::remove_all(in_the_way);
    f.sample();
    const std::string path = std::filesystem::absolute(in_the_way).string();
    EXPECT_EQ(f.lines.lines(),
              (std::vector<std::string>{
                  "[red] ⚠️ 写入资金统计Excel失败: " + path + ": Is a directory",
                  "[blue] 📊 之前未能写入的资金统计（2025-03-06）已补写入 " + path}));
    EXPECT_TRUE(f.sampler.fund_stats().pending_days().empty());
    EXPECT_EQ(f.rows_of("fund_stats.xlsx").back(), "'2025-03-06 1000.0");
}

// A day and a week whose rows could not be written when the program ended are in their own
// small files; the first sample after the next start writes them, and the files go.
TEST(AccountSampler, RowsPendingAtTheEndLandAfterTheNextStart) {
    TempFolder folder;
    ManualClock time(local_time(2025, 3, 9, 23, 0, 0));  // a Sunday
    fake::FakeExchange exchange;
    std::shared_ptr<SecureBinanceClient> client = fake::gateway_for(exchange);
    exchange.on("GET", kAccountPath, Reply::json(account("1000.0", "990.0", "10.0")));
    const auto fund = folder.logs() / "fund_stats.xlsx";
    const auto weekly = folder.logs() / "weekly_report.xlsx";
    // One run of the program: its sampler and monitor.
    struct Run {
        TaggedLines lines;
        AccountSampler sampler;
        std::shared_ptr<SymbolMonitor> monitor;
        AccountDiagnosticMarker marker;
        Run(const TempFolder& folder, ManualClock& time)
            : sampler(folder.logs(), lines.log(), {}, time.clock()),
              monitor(std::make_shared<SymbolMonitor>(nullptr, nullptr, nullptr, nullptr,
                                                      folder.logs(), time.clock())) {}
        void sample(const std::shared_ptr<SecureBinanceClient>& client) {
            sampler.update_account_stats(client, "future", monitor, marker);
        }
    };
    {
        Run first(folder, time);
        first.sample(client);
        for (const auto& in_the_way : {fund, weekly})
            std::filesystem::create_directories(in_the_way / "folder");
        time.set(local_time(2025, 3, 10, 0, 0, 5));  // Monday: a day and a week close
        first.sample(client);
        EXPECT_EQ(first.sampler.fund_stats().pending_days(),
                  std::vector<std::string>{"2025-03-09"});
    }  // the program ends
    EXPECT_EQ(file_bytes(folder.logs() / "fund_stats_pending.json"),
              R"([{"label":"2025-03-09","rows":[["2025-03-09",1000.0,10.0,0.0,10.0,1000.0,0.0,)"
              R"(0.0,0.0,0.0,0.0,0.0]]}])");
    EXPECT_TRUE(std::filesystem::exists(folder.logs() / "weekly_report_pending.json"));
    for (const auto& in_the_way : {fund, weekly})
        std::filesystem::remove_all(in_the_way);

    Run next(folder, time);
    next.sample(client);
    EXPECT_EQ(next.lines.lines().at(0), "[blue] 📊 之前未能写入的资金统计（2025-03-09）已补写入 " +
                                            std::filesystem::absolute(fund).string());
    EXPECT_EQ(next.lines.lines().at(1),
              "[blue] 📑 之前未能写入的周报表（2025-03-03 ~ 2025-03-09）已补写入 " +
                  std::filesystem::absolute(weekly).string());
    const Workbook days = read_workbook(fund);
    ASSERT_EQ(days.sheets[0].rows.size(), 2u);
    EXPECT_EQ(shown(days.sheets[0].rows[1][0]), "'2025-03-09");
    const Workbook weeks = read_workbook(weekly);
    ASSERT_EQ(weeks.sheets[0].rows.size(), 2u);
    EXPECT_EQ(shown(weeks.sheets[0].rows[1][0]), "'2025-03-03");
    EXPECT_FALSE(std::filesystem::exists(folder.logs() / "fund_stats_pending.json"));
    EXPECT_FALSE(std::filesystem::exists(folder.logs() / "weekly_report_pending.json"));
}

// Trades recorded on another thread while samples close the week: each trade is in the
// report whole or not at all, and the history and the state file stay sound.
TEST(AccountSampler, RollOverAndRecordedTradesDoNotInterleave) {
    Fixture f;
    ManualClock trade_time(local_time(2025, 3, 9, 23, 59, 59));
    f.time.set(local_time(2025, 3, 9, 23, 59, 59));
    f.monitor = std::make_shared<SymbolMonitor>(nullptr, nullptr, nullptr, nullptr, f.folder.logs(),
                                                trade_time.clock());
    f.sample();
    const PositionRecord position(Json{{"side", "BUY"}, {"entry_price", 100.0}, {"quantity", 2.0}});
    const auto after_midnight = local_time(2025, 3, 10, 0, 0, 1);
    std::thread recorder([&] {
        for (int i = 0; i < 40; ++i)
            f.monitor->record_trade("BTCUSDT", 110.0, "止盈", position);
    });
    f.time.set(after_midnight);
    for (int i = 0; i < 5; ++i)
        f.sample();
    recorder.join();

    const Workbook report = read_workbook(f.folder.logs() / "weekly_report.xlsx");
    ASSERT_EQ(report.sheets.size(), 2u);
    EXPECT_EQ(report.sheets[0].rows.size(), 2u);
    EXPECT_LE(report.sheets[1].rows.size(), 41u);
    // Each detail row is whole: the position had no entry time, so that cell alone is empty.
    const std::vector<std::string> whole = {
        "'2025-03-03 ~ 2025-03-09", "'BTCUSDT", "'多", "100.0", "110.0", "2.0", "20.0", "",
        "'2025-03-09 23:59:59",     "'止盈"};
    const auto details = shown(report.sheets[1]);
    for (std::size_t r = 1; r < details.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(details[r], whole);
    }
    EXPECT_EQ(f.state_file()["trade_history"].size(), 40u);
}
