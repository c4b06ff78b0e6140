/*
 * Builds, signs and sends the calls to the exchange's spot and futures interfaces and turns the
 * answers into JSON or exceptions. The constructor checks the credentials, fixes one environment
 * with its two base addresses and pings the exchange. After that, spot_request and futures_request
 * build a path and hand it to request, which gets the parameters from parameter_text, sends them
 * and sorts the outcome. Signing is the last step on the parameter text, so the text must reach
 * the exchange exactly as parameter_text returned it.
 */
#include "gateway/exchange_connection.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/ascii_text.h"
#include "common/json_number.h"
#include "common/number_format.h"
#include "common/number_parse.h"
#include "gateway/config.h"
#include "gateway/exchange_errors.h"

namespace {

// Order ids start with one of these, which tells spot from futures orders. With up to 22 random
// digits an id has at most 27 characters.
constexpr const char* spot_order_id_prefix = "brks-";
constexpr const char* futures_order_id_prefix = "brkf-";

// Some gateways in front of the exchange refuse clients that do not look like a browser.
constexpr const char* user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// ASCII only, whatever locale the window has set.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Leaves out "/", "@", "?" and "#", so an address with a path, a user part or a query is refused.
bool is_host_char(char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.';
}

// "https://host[:port]", or "http://" on a loopback host only: the API key travels in a
// header of every call and must not cross a network in the clear. Returns the address
// without a trailing "/".
std::string checked_base(const std::string& address) {
    const std::string insecure =
        "不安全的交易所地址（只允许 https://，本机回环地址可用 http://）: " + address;
    const std::string malformed = "交易所地址格式不对（应为 https://主机[:端口]）: " + address;
    bool secure;
    std::string rest;
    if (address.rfind("https://", 0) == 0) {
        secure = true;
        rest = address.substr(8);
    } else if (address.rfind("http://", 0) == 0) {
        secure = false;
        rest = address.substr(7);
    } else {
        throw std::invalid_argument(insecure);
    }

    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();

    std::string host;
    std::string port;
    // An IPv6 address has colons of its own, so its brackets mark where the host ends.
    // "[::1]:8080" gives the host "[::1]", brackets included, and the port "8080".
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            throw std::invalid_argument(malformed);
        host = rest.substr(0, close + 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                throw std::invalid_argument(malformed);
            port = after.substr(1);
            if (port.empty())
                throw std::invalid_argument(malformed);
        }
        for (char c : host.substr(1, host.size() - 2)) {
            if (!is_ascii_hex(c) && c != ':' && c != '.') {
                throw std::invalid_argument(malformed);
            }
        }
        if (host.size() <= 2)
            throw std::invalid_argument(malformed);
    } else {
        // Without a colon, substr takes the whole rest as host. An IPv6 address without brackets
        // such as "::1" has its first colon at 0, so its host is empty and it is refused.
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty())
                throw std::invalid_argument(malformed);
        }
        if (host.empty())
            throw std::invalid_argument(malformed);
        for (char c : host) {
            if (!is_host_char(c))
                throw std::invalid_argument(malformed);
        }
    }
    if (!port.empty()) {
        // At most five digits reach stoi, so it cannot overflow; "99999" converts and is then
        // refused by the range test.
        if (port.size() > 5)
            throw std::invalid_argument(malformed);
        for (char c : port) {
            if (!is_ascii_digit(c)) {
                throw std::invalid_argument(malformed);
            }
        }
        const int number = std::stoi(port);
        if (number < 1 || number > 65535)
            throw std::invalid_argument(malformed);
    }

    if (!secure) {
        const std::string name = ascii_lower(host);
        if (name != "127.0.0.1" && name != "[::1]" && name != "localhost")
            throw std::invalid_argument(insecure);
    }
    return (secure ? "https://" : "http://") + rest;
}

// A key or secret pasted with a line break would add a header line to every request (the
// key travels in a header) or sign with bytes the operator never meant. Refused before
// anything is sent; the text names the problem but never the value.
void check_credential(const std::string& value, const char* name) {
    bool line_break = false;
    bool control = false;
    // Unsigned, because a signed char would make bytes from 0x80 up negative and count them as
    // control characters. Tabs are refused; an empty value passes, so a connection without
    // credentials can make unsigned calls.
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n')
            line_break = true;
        else if (c < 0x20 || c == 0x7f)
            control = true;
    }
    if (line_break || control) {
        throw std::invalid_argument(std::string(name) + " 含有" +
                                    (line_break ? "换行符" : "控制字符") +
                                    "，请重新填写（不能带换行或其他控制字符）");
    }
}

// Only the symbol needs escaping: the exchange lists symbols with non-ASCII letters, and
// every other value this program sends is plain ASCII.
std::string percent_encode(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Works on the UTF-8 bytes, not on characters: "é" is C3 A9 and becomes "%C3%A9". Unsigned
    // bytes keep the index into digits between 0 and 15.
    for (unsigned char c : text) {
        if (is_ascii_alnum(static_cast<char>(c)) || c == '_' || c == '.' || c == '-' || c == '~' ||
            c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

// The value's text, or nothing when the parameter is to be left out.
std::optional<std::string> value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return std::nullopt;
        // Empty text counts as absent, like null, whereas 0 and false are sent.
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (text.empty())
                return std::nullopt;
            return text;
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<long long>());
        // Kept apart from signed integers so that a value above the long long range does not turn
        // negative.
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<unsigned long long>());
        case Json::value_t::number_float:
            // Positional only: the exchange refuses "1e-05" as a quantity or price, and may
            // refuse "405.0" where the symbol allows no decimals.
            return format_wire(value.get<double>());
        default:
            return value.dump();
    }
}

// 88 random bits in lower-case hexadecimal without leading zeros.
std::string random_id_digits() {
    static std::mutex mutex;  // guards device
    static std::random_device device;
    unsigned long long low;
    unsigned long long high;
    {
        std::lock_guard lock(mutex);
        low = (static_cast<unsigned long long>(device()) << 32) | device();
        // The low 24 bits make 6 digits and the 64 bits of low make 16, which gives the 22 digits
        // written below.
        high = device() & 0xffffffu;
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int shift = 20; shift >= 0; shift -= 4)
        out += digits[(high >> shift) & 0xf];
    for (int shift = 60; shift >= 0; shift -= 4)
        out += digits[(low >> shift) & 0xf];
    const std::size_t first = out.find_first_not_of('0');
    // "00ab…" is returned from the "a" on; if every digit is zero, one "0" is left, so the result
    // is never empty.
    return first == std::string::npos ? "0" : out.substr(first);
}

// Builds the exception for request to throw. A body that is not JSON, such as a gateway's HTML
// page, gives code 0 and the raw body in the message. JSON without "code" or "msg" leaves that
// field unset, so callers must allow for either being absent.
ExchangeApiError api_error(long status, const std::string& body) {
    const Json decoded = Json::parse(body, nullptr, false);
    if (decoded.is_discarded()) {
        return ExchangeApiError(static_cast<int>(status), 0,
                                "Invalid JSON error message from Binance: " + body);
    }
    std::optional<long long> code;
    std::optional<std::string> message;
    if (decoded.is_object()) {
        if (auto it = decoded.find("code"); it != decoded.end())
            code = whole_number(*it);
        if (auto it = decoded.find("msg"); it != decoded.end() && !it->is_null()) {
            message = it->is_string() ? it->get<std::string>() : it->dump();
        }
    }
    return ExchangeApiError(static_cast<int>(status), code, message);
}

}  // namespace

BaseAddresses BaseAddresses::from_settings() {
    // The six strings go in by position and have the same type, so a swapped pair would still
    // compile and send calls to the wrong address.
    return BaseAddresses{Config::get_production_spot_base(), Config::get_production_futures_base(),
                         Config::get_testnet_spot_base(),    Config::get_testnet_futures_base(),
                         Config::get_demo_spot_base(),       Config::get_demo_futures_base()};
}

// Points all environments at one server, so the choice of environment no longer changes where
// calls go.
BaseAddresses BaseAddresses::all(const std::string& base) {
    return BaseAddresses{base, base, base, base, base, base};
}

// testnet wins when both flags are set. Throws on a bad credential, a bad address or a failed
// ping, so an object that exists has reached the exchange once. The ping is unsigned but carries
// the API key if there is one, which is why the credentials are checked first.
ExchangeConnection::ExchangeConnection(std::string api_key, std::string api_secret, bool testnet,
                                       bool demo, const BaseAddresses& bases, Clock clock)
    : api_key_(std::move(api_key)),
      api_secret_(std::move(api_secret)),
      environment_(testnet ? ExchangeEnvironment::testnet
                   : demo  ? ExchangeEnvironment::demo
                           : ExchangeEnvironment::production),
      clock_(std::move(clock)) {
    check_credential(api_key_, "API Key");
    check_credential(api_secret_, "API Secret");
    // Only the chosen environment's two addresses are checked; a malformed address of another
    // environment goes unnoticed.
    switch (environment_) {
        case ExchangeEnvironment::production:
            spot_base_ = checked_base(bases.production_spot_base);
            futures_base_ = checked_base(bases.production_futures_base);
            break;
        case ExchangeEnvironment::testnet:
            spot_base_ = checked_base(bases.testnet_spot_base);
            futures_base_ = checked_base(bases.testnet_futures_base);
            break;
        case ExchangeEnvironment::demo:
            spot_base_ = checked_base(bases.demo_spot_base);
            futures_base_ = checked_base(bases.demo_futures_base);
            break;
    }
    // The answer is not needed: the ping only proves that the exchange can be reached.
    spot_request("GET", "ping", false);
}

// The plain clock reading; parameter_text adds the offset to it when it signs.
long long ExchangeConnection::local_time_ms() const {
    return epoch_millis(clock_());
}

Json ExchangeConnection::spot_request(const std::string& method, const std::string& endpoint,
                                      bool is_signed, const Params& params) {
    return request(method, spot_base_, "/api/v3/" + endpoint, is_signed, params);
}

// The version becomes part of the path, and parameter_text compares whole paths: a POST to "order"
// gets an automatic id with version 1 but not with another version.
Json ExchangeConnection::futures_request(const std::string& method, const std::string& endpoint,
                                         int version, bool is_signed, const Params& params) {
    return request(method, futures_base_, "/fapi/v" + std::to_string(version) + "/" + endpoint,
                   is_signed, params);
}

Json ExchangeConnection::get_spot_account() {
    return spot_request("GET", "account", true);
}

// A quantity given as text is sent as it stands, a floating-point one goes through format_wire. An
// empty client_order_id is dropped by value_text and replaced by a generated one, which the caller
// then does not know in advance.
Json ExchangeConnection::spot_market_sell(const std::string& symbol, const Json& quantity,
                                          const std::string& client_order_id) {
    return spot_request("POST", "order", true,
                        Params{{"symbol", symbol},
                               {"quantity", quantity},
                               {"side", "SELL"},
                               {"type", "MARKET"},
                               {"newClientOrderId", client_order_id}});
}

// Same form as the ids that parameter_text adds itself, for callers that need to know the id
// before the order is sent.
std::string ExchangeConnection::new_client_order_id(bool futures) {
    return std::string(futures ? futures_order_id_prefix : spot_order_id_prefix) +
           random_id_digits();
}

// Returns the finished "name=value&..." text for the query or the body. Null params mean none; an
// array or a plain value is refused.
std::string ExchangeConnection::parameter_text(const std::string& method, const std::string& path,
                                               const Params& params, bool is_signed) const {
    if (!params.is_null() && !params.is_object()) {
        throw std::invalid_argument("请求参数必须是名称到值的映射");
    }
    // std::map orders names byte by byte, which is the order the exchange signs in.
    std::map<std::string, std::string> texts;
    if (params.is_object()) {
        for (const auto& [name, value] : params.items()) {
            if (auto text = value_text(value))
                texts[name] = *text;
        }
    }

    // Fills in an order id where the caller gave none, counting null and empty text as none. Other
    // POST paths leave id_name null and get no id.
    if (method == "POST") {
        const char* id_name = nullptr;
        const char* prefix = nullptr;
        if (path == "/api/v3/order") {
            id_name = "newClientOrderId";
            prefix = spot_order_id_prefix;
        } else if (path == "/api/v3/orderList/oco") {
            id_name = "listClientOrderId";
            prefix = spot_order_id_prefix;
        } else if (path == "/fapi/v1/order") {
            id_name = "newClientOrderId";
            prefix = futures_order_id_prefix;
        }
        if (id_name && !texts.count(id_name)) {
            texts[id_name] = std::string(prefix) + random_id_digits();
        }
    }

    if (is_signed) {
        if (api_secret_.empty())
            throw ExchangeTransportError("API密钥为空，无法签名");
        // Set after the caller's parameters, so it replaces a timestamp they may contain. It is
        // taken anew for each signed call, which means a signed text cannot be kept and reused
        // later.
        texts["timestamp"] = std::to_string(local_time_ms() + timestamp_offset());
        // Loaded once, so the value tested is the value sent even if another thread changes it.
        // With 0, no window is added here.
        if (const long long window = REQUEST_RECVWINDOW.load(); window != 0) {
            texts["recvWindow"] = std::to_string(window);
        }
    }

    std::string text;
    // {"symbol": "BTCUSDT", "side": "SELL"} becomes "side=SELL&symbol=BTCUSDT". Escaping happens
    // here, before signing, so the signature covers the escaped form that is sent.
    for (const auto& [name, value] : texts) {
        if (!text.empty())
            text += '&';
        text += name;
        text += '=';
        text += name == "symbol" ? percent_encode(value) : value;
    }
    // The signature covers everything before it and has to stay last; a parameter added or changed
    // after this point would make it wrong.
    if (is_signed)
        text += "&signature=" + sign(api_secret_, text);
    return text;
}

namespace {

// Writes two digits for every byte, leading zeros included: 0x0a gives "0a".
std::string lower_hex(const unsigned char* bytes, unsigned int length) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0f];
    }
    return hex;
}

}  // namespace

// HMAC-SHA256 with the secret as key; the 32-byte result becomes 64 hexadecimal digits.
std::string ExchangeConnection::sign(const std::string& secret, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    return lower_hex(digest, length);
}

// The first 16 digits, or 8 bytes, of the key's SHA-256: the same key gives the same digest, so
// keys can be told apart without showing them.
std::string ExchangeConnection::key_digest() const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(api_key_.data(), api_key_.size(), digest, &length, EVP_sha256(), nullptr);
    return lower_hex(digest, length).substr(0, 16);
}

Json ExchangeConnection::request(const std::string& method, const std::string& base,
                                 const std::string& path, bool is_signed, const Params& params) {
    // The branch below treats anything but GET as a call with a form body, so other methods are
    // stopped here.
    if (method != "GET" && method != "POST" && method != "DELETE") {
        throw std::invalid_argument("不支持的请求方法: " + method);
    }
    // Comes before the send, so a bad parameter or an empty secret throws without anything having
    // gone out.
    const std::string text = parameter_text(method, path, params, is_signed);

    std::vector<std::string> headers{"Accept: application/json",
                                     std::string("User-Agent: ") + user_agent};
    if (!api_key_.empty())
        headers.push_back("X-MBX-APIKEY: " + api_key_);
    std::string url = base + path;
    std::string body;
    // GET carries the parameters in the query, POST and DELETE in the form body; the signed text
    // is the same in both cases.
    if (method == "GET") {
        headers.push_back("Content-Type: application/json");
        if (!text.empty())
            url += "?" + text;
    } else {
        headers.push_back("Content-Type: application/x-www-form-urlencoded");
        body = text;
    }

    // The last argument names the call by method and path without the query, which on a signed GET
    // would include the signature.
    const HttpResponse response = http_.send(method, url, headers, body, method + " " + path);

    // Redirects count as failures too, since any status outside 200 to 299 throws.
    if (response.status < 200 || response.status > 299)
        throw api_error(response.status, response.body);
    // Gives an empty object instead of a parse error, so the caller gets JSON for a success
    // without content.
    if (response.body.empty())
        return Json::object();
    Json decoded = Json::parse(response.body, nullptr, false);
    // The status was a success, so a POST that ends here may already have been carried out by the
    // exchange.
    if (decoded.is_discarded())
        throw ExchangeRequestError("Invalid Response: " + response.body);
    return decoded;
}
