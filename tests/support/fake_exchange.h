#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace fake {

// One request as the fake exchange received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw query string, without "?"
    std::string body;   // raw body
    std::multimap<std::string, std::string> headers;

    // The parameter text: the query for GET, the body otherwise.
    const std::string& param_text() const { return method == "GET" ? query : body; }
    // Parameter names in the order sent.
    std::vector<std::string> param_names() const;
    // A parameter's (percent-decoded) value, or nothing when it was not sent.
    std::optional<std::string> param(const std::string& name) const;
    std::string header(const std::string& name) const;  // empty when absent
};

// A scripted answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection without an answer

    static Reply json(const Json& body, int status = 200);
    static Reply error(int status, long long code, const std::string& msg);  // {"code","msg"}
    static Reply raw(int status, const std::string& body,
                     const std::string& content_type = "text/html");
    static Reply empty(int status = 200);
    static Reply dropped();
    Reply after(std::chrono::milliseconds d) const;  // the same reply, sent after a delay
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A loopback stand-in for the exchange's REST API, on 127.0.0.1 with an ephemeral port. It
// records every request, checks signed calls against its key and secret (refusing a bad
// signature with -1022 and a wrong key with -2015, as the exchange does) and answers from
// scripted routes. Unscripted routes answer 404 with code -1 and the path; ping and the server
// times answer by default.
class FakeExchange {
  public:
    explicit FakeExchange(std::string api_key = "test-key", std::string api_secret = "test-secret");
    ~FakeExchange();
    FakeExchange(const FakeExchange&) = delete;
    FakeExchange& operator=(const FakeExchange&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    int port() const;
    const std::string& api_key() const { return api_key_; }
    const std::string& api_secret() const { return api_secret_; }

    // Routes are matched on method and exact path; a later call replaces an earlier route.
    void on(const std::string& method, const std::string& path, Reply reply);
    void on(const std::string& method, const std::string& path, Handler handler);
    // One reply per call in order; the last one repeats.
    void on_sequence(const std::string& method, const std::string& path,
                     std::vector<Reply> replies);

    // The server time that /api/v3/time and /fapi/v1/time report (default: the real clock).
    void set_server_time(long long millis);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const;
    void clear_requests();

    // TCP connections accepted since start.
    int connections_accepted() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string api_key_;
    std::string api_secret_;
};

}  // namespace fake
