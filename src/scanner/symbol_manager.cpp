/*
 * Builds the list of USDT symbols to scan and turns 24-hour tickers into ranked pairs.
 * load_symbols has to run first: it fills `symbols` from the exchange catalogue and, for futures,
 * lets filter_by_leverage narrow it. get_usdt_pairs then keeps only ticker rows named in that
 * list, so it returns nothing while the list is empty. An answer of the wrong overall shape
 * throws, whereas an unreadable ticker figure or leverage tier only skips its own row or entry.
 */
#include "scanner/symbol_manager.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "common/json_number.h"
#include "common/number_parse.h"
#include "strategy/strategy_support.h"

namespace {

using strategy_support::answer_field;

// The length test comes first because size() - 4 is unsigned and would wrap for a name like "BTC",
// making compare throw.
bool ends_with_usdt(const std::string& name) {
    return name.size() >= 4 && name.compare(name.size() - 4, 4, "USDT") == 0;
}

// A catalogue entry's name: every entry must carry one.
std::string entry_name(const Json& entry) {
    // Throwing here fails the whole load instead of skipping one entry.
    if (!entry.is_object())
        throw std::runtime_error("交易所信息中的品种条目不是对象");
    const Json name = answer_field(entry, "symbol");
    if (!name.is_string())
        throw std::runtime_error("交易所信息中的品种条目缺少 symbol");
    return name.get<std::string>();
}

bool passes_catalogue_tests(const Json& entry, const std::string& name, bool futures) {
    // Tested before the status, so an entry outside USDT may lack that field without failing the
    // load.
    if (!ends_with_usdt(name))
        return false;
    if (!entry.contains("status"))
        throw std::runtime_error("交易所信息中的品种 " + name + " 缺少 status");
    // Reading a const object with [] needs the key to exist, which the check above ensures. A
    // status that is not text compares unequal and is skipped.
    if (entry["status"] != "TRADING")
        return false;
    if (futures)
        return answer_field(entry, "contractType") == "PERPETUAL";
    // Compared with a JSON boolean, so the text "true" or the number 1 does not pass.
    return answer_field(entry, "isSpotTradingAllowed") == true;
}

// A tier's leverage as a whole number: missing is 0, a number is cut toward zero, a text must
// hold a whole number. Empty when it cannot be read that way.
std::optional<long long> tier_leverage(const Json& tier) {
    if (!tier.is_object())
        return std::nullopt;
    if (!tier.contains("initialLeverage"))
        return 0;
    return whole_number(tier.at("initialLeverage"));
}

// The highest leverage over all tiers, or empty when the entry must be skipped.
std::optional<long long> highest_leverage(const Json& brackets) {
    if (!brackets.is_array() || brackets.empty())
        return std::nullopt;
    std::optional<long long> highest;
    for (const Json& tier : brackets) {
        const std::optional<long long> leverage = tier_leverage(tier);
        // One unreadable tier discards the entry, as a maximum over the remaining tiers could be
        // too low.
        if (!leverage)
            return std::nullopt;
        highest = highest ? std::max(*highest, *leverage) : *leverage;
    }
    return highest;
}

// A ticker figure as a decimal: missing is 0; a number or a decimal text, else empty.
std::optional<double> ticker_figure(const Json& row, const char* key) {
    // The row must already be known to be an object. A field that is present but null is not taken
    // as 0: it ends in the empty result.
    const auto it = row.find(key);
    if (it == row.end())
        return 0.0;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string())
        return parse_double(it->get<std::string>());
    return std::nullopt;
}

}  // namespace

// A null client is accepted here and reported only when a query is attempted.
SymbolManager::SymbolManager(std::shared_ptr<SecureBinanceClient> client, std::string market_type)
    : client(std::move(client)), market_type(std::move(market_type)) {}

std::vector<std::string> SymbolManager::load_symbols(std::optional<long long> min_leverage,
                                                     const LogCallback& log_callback) {
    try {
        if (!client)
            throw std::runtime_error("客户端未初始化");
        const Json catalogue =
            futures() ? client->futures_exchange_info() : client->get_exchange_info();
        std::vector<std::string> loaded;
        // A null value loops zero times below, so it yields an empty list and no error.
        const Json& entries = answer_field(catalogue, "symbols");
        if (!entries.is_null() && !entries.is_array())
            throw std::runtime_error("交易所信息中的 symbols 不是列表");
        for (const Json& entry : entries) {
            const std::string name = entry_name(entry);
            if (passes_catalogue_tests(entry, name, futures()))
                loaded.push_back(name);
        }
        // Replaced only after every entry was read, so a failure up to here leaves the former list
        // in place.
        symbols = std::move(loaded);

        // Spot mode, no minimum and a minimum of 0 all skip the tier query.
        if (futures() && min_leverage && *min_leverage != 0) {
            // Taken now because the next line overwrites the list. If the filter falls back to
            // unfiltered, the log shows equal counts.
            const std::size_t before = symbols.size();
            symbols = filter_by_leverage(symbols, *min_leverage, log_callback);
            if (log_callback)
                log_callback("⚙️ 按杠杆过滤：" + std::to_string(before) + " -> " +
                             std::to_string(symbols.size()) + " 个品种（仅保留支持" +
                             std::to_string(*min_leverage) + "X及以上杠杆的品种）");
        }
        return symbols;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("加载品种失败: ") + e.what());
    }
}

// The parameter hides the member of the same name, so this works on the list passed in and changes
// no member.
std::vector<std::string> SymbolManager::filter_by_leverage(const std::vector<std::string>& symbols,
                                                           long long min_leverage,
                                                           const LogCallback& log_callback) {
    Json answer;
    try {
        if (!client)
            throw std::runtime_error("客户端未初始化");
        // Only this query and the client check fail softly. Shape errors in the answer are thrown
        // below, outside the try, and reach the caller.
        answer = client->futures_leverage_bracket();
    } catch (const std::exception& e) {
        if (log_callback)
            log_callback(
                std::string("⚠️ 获取杠杆分层信息失败，跳过杠杆过滤: ") +
                e.what());
        return symbols;
    }
    if (!answer.is_null() && !answer.is_array())
        throw std::runtime_error("杠杆分层信息不是列表");

    std::set<std::string> allowed;
    for (const Json& entry : answer) {
        if (!entry.is_object())
            throw std::runtime_error("杠杆分层信息中的条目不是对象");
        const Json name = answer_field(entry, "symbol");
        if (!name.is_string() || name.get<std::string>().empty())
            continue;
        const std::optional<long long> highest = highest_leverage(answer_field(entry, "brackets"));
        // The limit is inclusive: tiers of 50, 20 and 10 give 50, which passes a minimum of 50 but
        // not 51.
        if (highest && *highest >= min_leverage)
            allowed.insert(name.get<std::string>());
    }
    // This concerns the answer alone. If it qualifies only symbols absent from the list passed in,
    // the result is empty.
    if (allowed.empty())
        return symbols;
    std::vector<std::string> kept;
    // Walking the input rather than the set keeps the catalogue's order instead of an alphabetical
    // one.
    for (const std::string& symbol : symbols)
        if (allowed.count(symbol))
            kept.push_back(symbol);
    return kept;
}

std::vector<ScanPair> SymbolManager::get_usdt_pairs(double min_volume, double min_price) {
    std::vector<ScanPair> pairs;
    try {
        if (!client)
            throw std::runtime_error("客户端未初始化");
        const Json tickers = futures() ? client->futures_24hr_ticker() : client->get_24hr_ticker();
        if (!tickers.is_array())
            throw std::runtime_error("24h数据不是列表");
        // Built anew on each call, so it matches the current list, and gives a quick lookup per
        // ticker row.
        const std::unordered_set<std::string> universe(symbols.begin(), symbols.end());
        for (const Json& row : tickers) {
            if (!row.is_object())
                throw std::runtime_error("24h数据中的条目不是对象");
            const Json name = answer_field(row, "symbol");
            if (!name.is_string() || !universe.count(name.get<std::string>()))
                continue;
            const std::optional<double> volume = ticker_figure(row, "volume");
            const std::optional<double> price = ticker_figure(row, "lastPrice");
            if (!volume || !price)
                continue;
            // Base volume times price: 2000000 at 0.6 is 1200000, above the default minimum of
            // 1000000.
            const double quote_volume = *volume * *price;
            // Written as a negated >= so that a NaN fails the test and is skipped; NaN volumes
            // would also break the ordering the sort relies on.
            if (!(quote_volume >= min_volume && *price >= min_price))
                continue;
            // Read only for rows that passed the limits. A missing change counts as 0, an
            // unreadable one drops the row.
            const std::optional<double> change = ticker_figure(row, "priceChangePercent");
            if (!change)
                continue;
            pairs.push_back({name.get<std::string>(), *price, quote_volume, *change});
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("获取USDT交易对失败: ") + e.what());
    }
    // The comparison must stay strict, since >= would not be a valid sort order for equal volumes.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const ScanPair& a, const ScanPair& b) { return a.volume > b.volume; });
    return pairs;
}
