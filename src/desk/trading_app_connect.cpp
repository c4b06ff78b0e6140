/*
 * Builds the exchange client from the operator's inputs and reads the USDT balance through it.
 * connect_binance puts a new object in the shared `client`; check_balance needs one there and
 * picks the futures or the spot query by the market type. In both, a std::exception from the
 * exchange ends as a red log line.
 */
#include <exception>
#include <string>

#include "common/json.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "desk/trading_app.h"
#include "gateway/config.h"
#include "gateway/secure_binance_client.h"

namespace {

// The amount of the first entry of `rows` whose `asset` is "USDT", read from `field`.
std::optional<double> usdt_amount(const Json& rows, const char* field) {
    // A reply without the list arrives here as the null default of the caller's value() and counts
    // as no amount found.
    if (!rows.is_array())
        return std::nullopt;
    for (const Json& row : rows) {
        if (!row.is_object() || row.value("asset", Json()) != "USDT")
            continue;
        const Json& amount = row.at(field);
        if (amount.is_number())
            return amount.get<double>();
        // An amount sent as text, such as "12.50", becomes 12.5; text that does not parse throws,
        // and check_balance logs the error.
        const std::optional<double> value = parse_double(amount.get<std::string>());
        if (!value)
            throw std::runtime_error("无法读取 USDT 余额: " + amount.dump());
        return value;
    }
    return std::nullopt;
}

}  // namespace

bool TradingApp::connect_binance() {
    const std::string key(trim(inputs->api_key.text()));
    const std::string secret(trim(inputs->api_secret.text()));
    if (key.empty() || secret.empty()) {
        log("❌ API密钥为空", LogTag::red);
        return false;
    }
    try {
        // Every text but this exact one selects the demo account, so the choice in the parameter
        // panel must be spelled the same.
        const bool demo = inputs->account_mode.text() != "真实账户";
        const bool testnet = Config::is_testnet();
        // Assigned before the server is asked: if the next call throws, `client` stays the new
        // object and check_balance no longer asks for a connection.
        client = std::make_shared<SecureBinanceClient>(key, secret, testnet, demo,
                                                       BaseAddresses::from_settings(), clock_);
        client->get_server_time();
        // Signed calls carry the measured offset from now on; a failed measurement is silent.
        client->resync_server_time();
        _last_account_diag.reset();
        log("✅ API连接成功", LogTag::green);
        if (testnet) {
            log("🌐 使用测试网环境", LogTag::blue);
        } else if (demo) {
            log("🧪 使用模拟账户(Demo)环境", LogTag::blue);
        } else {
            log("💰 使用真实账户(Live)环境，将使用真实资金交易！", LogTag::red);
        }
        return true;
    } catch (const std::exception& error) {
        log(std::string("❌ API连接失败: ") + error.what(), LogTag::red);
        return false;
    }
}

void TradingApp::check_balance() {
    if (!client) {
        boxes().notice("提示", "请先连接API");
        return;
    }
    try {
        std::optional<double> amount;
        std::string line;
        if (inputs->market_type.text() == "future") {
            amount =
                usdt_amount(client->futures_get_account().value("assets", Json()), "walletBalance");
            line = "📊 合约账户: ";
        } else {
            // The spot query goes to the connection itself, so it checks the connection as
            // the gateway's own operations do.
            client->_require();
            amount =
                usdt_amount(client->client->get_spot_account().value("balances", Json()), "free");
            line = "📊 现货账户: ";
        }
        // Without a USDT entry the label and the log stay as they were.
        if (!amount)
            return;
        const std::string text = format_fixed(*amount, 2) + " USDT";
        update_balance(" " + text);
        log(line + text, LogTag::blue);
    } catch (const std::exception& error) {
        log(std::string("❌ 查询余额失败: ") + error.what(), LogTag::red);
    }
}
