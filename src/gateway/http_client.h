#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct HttpResponse {
    long status = 0;
    std::string body;
};

// One HTTPS client for every thread of the program. Each call checks out an easy handle of its
// own from a pool, so no call waits for another, and each handle keeps its own connection
// alive across calls: N concurrent callers open at most N connections. (A connection cache
// shared between handles is not thread-safe in the libcurl we build against.)
// TLS certificates are always verified.
class HttpClient {
  public:
    explicit HttpClient(std::chrono::seconds timeout = std::chrono::seconds(30));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Throws ExchangeTransportError when no answer arrives. `description` names the call in
    // that error (never the query string: it may be signed).
    HttpResponse send(const std::string& method, const std::string& url,
                      const std::vector<std::string>& headers, const std::string& body,
                      const std::string& description);

  private:
    struct Handle;
    std::unique_ptr<Handle> checkout();
    void give_back(std::unique_ptr<Handle> handle);

    const std::chrono::seconds timeout_;
    std::mutex mutex_;  // guards idle_
    std::vector<std::unique_ptr<Handle>> idle_;
};
