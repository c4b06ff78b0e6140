/*
 * Runs an HTTP server on a thread of its own and lets a test script its answers and inspect what
 * it received. The constructor binds a loopback port, starts the listening thread and returns once
 * it runs. LoopbackServer then serves a connection on a pool worker, where Impl::serve records the
 * request, Impl::answer checks its signature and picks a reply, and serve sends, delays or drops
 * it. Test and worker threads share the routes, recorded requests and fixed time under one mutex.
 * A drop travels back to the connection loop through a thread-local flag.
 */
#include "support/fake_exchange.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/loopback_socket.h"

namespace fake {

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Returns -1 for a non-hex character, which percent_decode takes as "not an escape".
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Form decoding as the exchange's servers do it: %XX escapes, and "+" for a blank.
std::string percent_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or malformed escape such as "%4" or "%zz" is copied through unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit(text[i + 1]);
            int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2B" gives 2 * 16 + 11 = 43, a literal "+". Skipping both digits keeps that "+"
                // from being turned into a blank below.
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

// Splits without decoding, since an escaped "&" or "=" must not act as a separator. "a=1&&b&c=x=y"
// gives (a, 1), (b, "") and (c, "x=y"): empty pieces are skipped, and the first "=" divides a
// pair.
std::vector<std::pair<std::string, std::string>> split_pairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (eq == std::string::npos) {
                pairs.emplace_back(pair, "");
            } else {
                pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
            }
        }
        start = end + 1;
    }
    return pairs;
}

// Computed here with OpenSSL directly, so that a mistake in the gateway's own signing cannot
// be mirrored by the fake and go unnoticed.
std::string hmac_sha256_hex(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Two lowercase digits per byte, high half first: 0xa7 becomes "a7". A SHA-256 digest has 32
    // bytes, so the result has 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

long long now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Set by a handler that answers with a dropped connection; read by the connection loop on
// the same worker thread once the request is handled.
thread_local bool drop_connection = false;

// A plain socket stream with a small read buffer (the request parser reads header lines one
// byte at a time).
class LoopbackStream : public httplib::Stream {
  public:
    explicit LoopbackStream(socket_t sock) : sock_(sock) {}

    // Bytes left in the buffer count as readable, because the socket may have nothing more to
    // report for them.
    bool is_readable() const override {
        return start_ < end_ || support::net::wait_readable(sock_, 5000);
    }
    bool is_writable() const override { return support::net::wait_writable(sock_, 5000); }

    ssize_t read(char* ptr, std::size_t size) override {
        // The socket is touched only when the buffer is used up. On a timeout or a failed receive
        // both indexes stay equal, so a later read tries the socket again.
        if (start_ == end_) {
            if (!support::net::wait_readable(sock_, 5000))
                return -1;
            const long got = support::net::receive(sock_, buffer_, sizeof buffer_);
            if (got <= 0)
                return got;
            start_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        // May return fewer bytes than asked for; the rest of the buffer waits for the next call.
        const std::size_t n = std::min(size, end_ - start_);
        std::copy(buffer_ + start_, buffer_ + start_ + n, ptr);
        start_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        // A dropped answer sends nothing at all: the client sees an empty reply.
        if (drop_connection)
            return static_cast<ssize_t>(size);
        // A send may take just part of the data, so the loop continues from the unsent remainder.
        std::size_t sent = 0;
        while (sent < size) {
            if (!support::net::wait_writable(sock_, 5000))
                return -1;
            const long n = support::net::send(sock_, ptr + sent, size - sent);
            if (n <= 0)
                return -1;
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        support::net::peer_address(sock_, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        support::net::local_address(sock_, ip, port);
    }
    socket_t socket() const override { return sock_; }
    bool has_buffered_bytes() const { return start_ < end_; }

  private:
    socket_t sock_;
    char buffer_[4096];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// httplib's own connection loop waits out its whole keep-alive time before it notices a
// stop, so a test whose client outlived the fake would hang for seconds. This loop serves a
// connection until the client closes it or the server stops, and counts connections.
class LoopbackServer : public httplib::Server {
  public:
    // Atomic because pool workers raise it while a test thread reads it.
    std::atomic<int> accepted{0};

  private:
    bool process_and_close_socket(socket_t sock) override {
        ++accepted;
        bool ok = true;
        LoopbackStream stream(sock);
        // The buffer is checked first: a read may have pulled in the start of the next request,
        // and polling the socket would then wait for bytes that have already arrived.
        while (ok && (stream.has_buffered_bytes() || wait_for_request(sock))) {
            bool closed = false;
            // Cleared before every request, so the flag can be set only by the request handled
            // next.
            drop_connection = false;
            ok = process_request(stream, false, closed, nullptr) && !closed && !drop_connection;
        }
        // The worker thread goes on to serve other connections, which must not inherit the flag.
        drop_connection = false;
        support::net::shutdown_and_close(sock);
        return ok;
    }

    bool wait_for_request(socket_t sock) const {
        using namespace std::chrono;
        const auto idle_limit = steady_clock::now() + seconds(60);
        while (svr_sock_ != INVALID_SOCKET && steady_clock::now() < idle_limit) {
            // The short 10 ms poll lets the loop notice a stopped server soon, even on an idle
            // connection.
            const int ready = support::net::poll_readable(sock, 10);
            if (ready < 0)
                return false;
            if (ready > 0) {
                // Readable with nothing to read: the client closed the connection.
                char byte;
                // This byte is thrown away here, so it has to remain in the socket for the stream
                // to read as the start of the request.
                return support::net::receive(sock, &byte, 1, true) > 0;
            }
        }
        return false;
    }
};

}  // namespace

// Names are returned as sent, undecoded and with duplicates kept, unlike param(), which decodes
// before comparing.
std::vector<std::string> RecordedRequest::param_names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : split_pairs(param_text()))
        names.push_back(name);
    return names;
}

// The first match wins when a name is repeated. A name sent without a value yields an empty
// string, not nothing.
std::optional<std::string> RecordedRequest::param(const std::string& name) const {
    for (const auto& [key, value] : split_pairs(param_text())) {
        if (percent_decode(key) == name)
            return percent_decode(value);
    }
    return std::nullopt;
}

std::string RecordedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    // The map orders names case-sensitively, so a lookup that ignores case has to scan all
    // entries. The first match is returned.
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted)
            return value;
    }
    return "";
}

Reply Reply::json(const Json& body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

Reply Reply::error(int status, long long code, const std::string& msg) {
    return json(Json{{"code", code}, {"msg", msg}}, status);
}

Reply Reply::raw(int status, const std::string& body, const std::string& content_type) {
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.content_type = content_type;
    return reply;
}

Reply Reply::empty(int status) {
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::dropped() {
    Reply reply;
    reply.drop = true;
    return reply;
}

// Works on a copy, so one reply can be reused with different delays.
Reply Reply::after(std::chrono::milliseconds d) const {
    Reply reply = *this;
    reply.delay = d;
    return reply;
}

// The key and secret are const and the port is set before the thread starts, so workers need no
// lock for them.
struct FakeExchange::Impl {
    Impl(const std::string& key, const std::string& secret) : api_key(key), api_secret(secret) {}

    Reply answer(const RecordedRequest& request);
    void serve(const httplib::Request& req, httplib::Response& res);

    const std::string api_key;
    const std::string api_secret;
    LoopbackServer server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;  // guards routes, recorded and server_time
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> recorded;
    std::optional<long long> server_time;
};

Reply FakeExchange::Impl::answer(const RecordedRequest& request) {
    // A request without a signature parameter skips both checks. For signed ones the key is tested
    // first, so a wrong key gives 401 even if the signature is bad too.
    if (request.param("signature")) {
        if (request.header("X-MBX-APIKEY") != api_key) {
            return Reply::error(401, -2015, "Invalid API-key, IP, or permissions for action.");
        }
        const std::string& text = request.param_text();
        std::string signed_text;
        std::string signature;
        // The signature covers the raw text before it, so it has to be the last parameter. In
        // "symbol=X&signature=ab" the match is at 8: the signed text is "symbol=X" and the
        // signature starts at 8 + 11 = 19. Parameters after it would become part of the signature
        // and fail the comparison.
        const std::size_t at = text.rfind("&signature=");
        if (at != std::string::npos) {
            signed_text = text.substr(0, at);
            signature = text.substr(at + 11);
        } else if (text.rfind("signature=", 0) == 0) {
            // With the signature as the first parameter, the signed text stays empty and the HMAC
            // is taken over nothing.
            signature = text.substr(10);
        }
        // Compared as exact text, so uppercase hex digits are refused.
        if (signature != hmac_sha256_hex(api_secret, signed_text)) {
            return Reply::error(400, -1022, "Signature for this request is not valid.");
        }
    }

    Handler handler;
    std::optional<long long> fixed_time;
    {
        // The handler is copied out and run after the lock is released. It may therefore call on()
        // or requests() on the same fake without deadlock, and a slow one does not hold up other
        // requests.
        std::lock_guard lock(mutex);
        auto it = routes.find({request.method, request.path});
        if (it != routes.end())
            handler = it->second;
        fixed_time = server_time;
    }
    // Scripted routes come before the defaults, so a test can also replace ping and the time
    // routes.
    if (handler)
        return handler(request);

    if (request.method == "GET" && request.path == "/api/v3/ping") {
        return Reply::json(Json::object());
    }
    if (request.method == "GET" &&
        (request.path == "/api/v3/time" || request.path == "/fapi/v1/time")) {
        return Reply::json(Json{{"serverTime", fixed_time ? *fixed_time : now_millis()}});
    }
    return Reply::error(404, -1, "no route: " + request.method + " " + request.path);
}

void FakeExchange::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = req.method;
    // Split from the raw target because the signature is calculated over undecoded text.
    // "/a?x=1%2C2" gives path "/a" and query "x=1%2C2"; without "?" the whole target is the path.
    const std::size_t question = req.target.find('?');
    request.path = req.target.substr(0, question);
    if (question != std::string::npos)
        request.query = req.target.substr(question + 1);
    request.body = req.body;
    for (const auto& [name, value] : req.headers) {
        // httplib adds the peer's address as a header of its own; it was not sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        request.headers.emplace(name, value);
    }
    {
        // Recorded before answering, so refused, delayed and dropped requests are visible to the
        // test as well.
        std::lock_guard lock(mutex);
        recorded.push_back(request);
    }

    Reply reply = answer(request);
    // Sleeps without holding the mutex, so just this connection's worker waits.
    if (reply.delay.count() > 0)
        std::this_thread::sleep_for(reply.delay);
    if (reply.drop) {
        // The response is left unfilled: the stream discards what the library writes for it, and
        // the connection loop then closes the socket.
        drop_connection = true;
        return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
}

// impl_ is declared first and so initialised first; it must take copies of the strings before the
// later members move them away.
FakeExchange::FakeExchange(std::string api_key, std::string api_secret)
    : impl_(std::make_unique<Impl>(api_key, api_secret)),
      api_key_(std::move(api_key)),
      api_secret_(std::move(api_secret)) {
    Impl& impl = *impl_;
    auto& server = impl.server;
    // Without it every answer on a kept-alive connection waits ~40 ms for delayed ACKs.
    server.set_tcp_nodelay(true);
    // The default announces a close after 5 requests, which would hide whether the client
    // really reuses its connections.
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(60);
    // Each kept-alive connection holds one worker thread for as long as it stays open.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The library listens with a backlog of 5; remember the socket to widen it after the bind,
    // so a burst of concurrent connects is not stalled by SYN retransmits.
    socket_t listen_socket = INVALID_SOCKET;
    server.set_socket_options([&listen_socket](socket_t sock) {
        httplib::default_socket_options(sock);
        listen_socket = sock;
    });

    auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.serve(req, res);
    };
    // One handler takes all paths, so unscripted requests are recorded too and get their 404 from
    // answer().
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);

    // The port is known before the thread starts, so base_url() and port() can read it without a
    // lock.
    impl.port = server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0)
        throw std::runtime_error("fake exchange: cannot bind 127.0.0.1");
    if (listen_socket != INVALID_SOCKET)
        support::net::listen(listen_socket);
    // The earlier callback refers to a local variable that ends with this constructor, so it must
    // not stay installed.
    server.set_socket_options(httplib::default_socket_options);

    impl.thread = std::thread([&server] { server.listen_after_bind(); });
    // Waiting until the server runs means that even a fake destroyed right after construction has
    // a running server to stop.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeExchange::~FakeExchange() {
    // The thread uses the server inside impl_, so it has to be stopped and joined before impl_ is
    // destroyed.
    impl_->server.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::string FakeExchange::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeExchange::port() const {
    return impl_->port;
}

void FakeExchange::on(const std::string& method, const std::string& path, Reply reply) {
    // The explicit Handler selects the other overload. The reply is captured by value and copied
    // for each request.
    on(method, path, Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeExchange::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // A request that has already copied the old handler still finishes with it.
    impl_->routes[{method, path}] = std::move(handler);
}

void FakeExchange::on_sequence(const std::string& method, const std::string& path,
                               std::vector<Reply> replies) {
    // The handler indexes the list without a check, so it must hold at least one reply.
    if (replies.empty())
        throw std::invalid_argument("on_sequence needs at least one reply");
    struct Sequence {
        std::mutex mutex;  // guards next
        std::vector<Reply> replies;
        std::size_t next = 0;
    };
    // answer() copies the handler for each request; the shared pointer makes all copies advance
    // the same position. It needs its own mutex because handlers run outside the fake's lock.
    auto sequence = std::make_shared<Sequence>();
    sequence->replies = std::move(replies);
    on(method, path, Handler([sequence](const RecordedRequest&) {
           std::lock_guard lock(sequence->mutex);
           Reply reply = sequence->replies[sequence->next];
           // Stops at the last index: with two replies the positions used are 0, 1, 1 and so on.
           if (sequence->next + 1 < sequence->replies.size())
               ++sequence->next;
           return reply;
       }));
}

void FakeExchange::set_server_time(long long millis) {
    std::lock_guard lock(impl_->mutex);
    // Affects just the built-in time answers; a scripted time route still takes precedence.
    impl_->server_time = millis;
}

// Returns a copy taken under the lock, so requests arriving later do not change it.
std::vector<RecordedRequest> FakeExchange::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> FakeExchange::requests(const std::string& method,
                                                    const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> matching;
    for (const auto& request : impl_->recorded) {
        if (request.method == method && request.path == path)
            matching.push_back(request);
    }
    return matching;
}

std::size_t FakeExchange::count(const std::string& method, const std::string& path) const {
    return requests(method, path).size();
}

// Routes, sequence positions, the fixed time and the connection count are kept.
void FakeExchange::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

// Counts connections, not requests: several requests on one kept-alive connection add one. A
// connection is counted when a worker takes it up.
int FakeExchange::connections_accepted() const {
    return impl_->server.accepted.load();
}

}  // namespace fake
