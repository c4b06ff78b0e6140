#include "gateway/http_client.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "gateway/exchange_errors.h"

namespace {

std::once_flag curl_initialised;

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// libcurl quietly sends a request again on a fresh connection when a reused one closes before
// any answer arrived. For an order that could place it twice, and every call is meant to be
// exactly one exchange, so a second attempt within one call is refused here.
int allow_first_attempt_only(void* attempts, char*, char*, int, int) {
    return ++*static_cast<int*>(attempts) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Frees the per-call header list however the call ends.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

struct HttpClient::Handle {
    Handle() : easy(curl_easy_init()) {}
    ~Handle() {
        if (easy)
            curl_easy_cleanup(easy);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    CURL* easy;
    char error[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(std::chrono::seconds timeout) : timeout_(timeout) {
    // curl_global_init is not thread-safe itself; once per process is all it needs.
    std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::checkout() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // The most recently returned handle is the one whose connection is still warm.
            auto handle = std::move(idle_.back());
            idle_.pop_back();
            return handle;
        }
    }
    auto handle = std::make_unique<Handle>();
    if (!handle->easy)
        throw ExchangeTransportError("网络请求失败: 无法创建HTTP连接");
    return handle;
}

void HttpClient::give_back(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(handle));
}

HttpResponse HttpClient::send(const std::string& method, const std::string& url,
                              const std::vector<std::string>& headers, const std::string& body,
                              const std::string& description) {
    std::unique_ptr<Handle> handle = checkout();
    struct GiveBack {
        HttpClient& client;
        std::unique_ptr<Handle>& handle;
        ~GiveBack() { client.give_back(std::move(handle)); }
    } give_back_on_exit{*this, handle};

    CURL* easy = handle->easy;
    // A reset keeps the handle's live connections, so the next call reuses them; only the
    // options of the previous call are forgotten.
    curl_easy_reset(easy);
    handle->error[0] = '\0';

    HeaderList header_list;
    for (const auto& header : headers) {
        header_list.list = curl_slist_append(header_list.list, header.c_str());
    }
    // Without this, a larger body waits a round trip for "100 Continue".
    header_list.list = curl_slist_append(header_list.list, "Expect:");

    HttpResponse response;
    const long timeout_ms = static_cast<long>(timeout_.count()) * 1000;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Signals are no way to time out a call in a program with many threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // Windows has no CA bundle where libcurl would look: the trusted roots are the system's
    // own certificate store.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error);
    int attempts = 0;
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, allow_first_attempt_only);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &attempts);

    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (method == "POST" || !body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        }
    }

    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
        // The error buffer names the host and port at most, never the signed query.
        std::string cause = handle->error[0] ? handle->error : curl_easy_strerror(result);
        if (result == CURLE_ABORTED_BY_CALLBACK && attempts > 1) {
            cause = "连接在收到应答前被关闭";
        }
        throw ExchangeTransportError("网络请求失败（" + description + "）: " + cause);
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}
