/*
 * Puts one set of blocking-style socket helpers over Winsock and POSIX sockets, with the platform
 * differences settled once by aliases, constants and two small wrappers. A listener starts at
 * bind_loopback, which picks the port, and accepts connections only after listen. The waits all go
 * through a single-descriptor poll, and both address queries share one formatter. Nothing here
 * keeps a socket: the caller owns each handle and must close it.
 */
#include "support/loopback_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>
#include <stdexcept>

namespace support::net {

namespace {

#ifdef _WIN32
using native_socket = SOCKET;
using address_length = int;
// Windows has no SIGPIPE, so a failed write needs no flag to suppress it.
constexpr int send_flags = 0;
constexpr int shutdown_both = SD_BOTH;
int poll_one(pollfd* fd, int timeout_ms) {
    return ::WSAPoll(fd, 1, timeout_ms);
}
void close_native(native_socket sock) {
    ::closesocket(sock);
}
#else
using native_socket = int;
using address_length = socklen_t;
// A write to a connection the peer has closed must fail, not raise SIGPIPE.
constexpr int send_flags = MSG_NOSIGNAL;
constexpr int shutdown_both = SHUT_RDWR;
int poll_one(pollfd* fd, int timeout_ms) {
    return ::poll(fd, 1, timeout_ms);
}
void close_native(native_socket sock) {
    ::close(sock);
}
#endif

native_socket native(socket_t sock) {
    return static_cast<native_socket>(sock);
}

int poll_for(socket_t sock, short events, int timeout_ms) {
    pollfd fd{};
    fd.fd = native(sock);
    fd.events = events;
    return poll_one(&fd, timeout_ms);
}

// The address is a reference, so it is read only after the query in the caller's argument list has
// filled it. On failure ip and port keep their old values.
bool describe(int result, const sockaddr_in& address, std::string& ip, int& port) {
    if (result != 0)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(address.sin_port);
    return true;
}

}  // namespace

void start_sockets() {
#ifdef _WIN32
    // If the startup throws, the flag stays unset and the next call tries again.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
    });
#endif
}

bool wait_readable(socket_t sock, int timeout_ms) {
    // Poll also counts a hang-up or socket error as an event, so true can mean that the next
    // receive reports the end or a failure rather than data.
    return poll_for(sock, POLLIN, timeout_ms) > 0;
}

bool wait_writable(socket_t sock, int timeout_ms) {
    return poll_for(sock, POLLOUT, timeout_ms) > 0;
}

int poll_readable(socket_t sock, int timeout_ms) {
    const int ready = poll_for(sock, POLLIN, timeout_ms);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

long receive(socket_t sock, char* buffer, std::size_t size, bool peek) {
    return static_cast<long>(
        ::recv(native(sock), buffer, static_cast<int>(size), peek ? MSG_PEEK : 0));
}

long send(socket_t sock, const char* data, std::size_t size) {
    // The count can be smaller than size, so a caller with more to send must continue from there.
    return static_cast<long>(::send(native(sock), data, static_cast<int>(size), send_flags));
}

void shutdown_and_close(socket_t sock) {
    ::shutdown(native(sock), shutdown_both);
    close_native(native(sock));
}

void close(socket_t sock) {
    close_native(native(sock));
}

void listen(socket_t sock) {
    ::listen(native(sock), SOMAXCONN);
}

bool peer_address(socket_t sock, std::string& ip, int& port) {
    sockaddr_in address{};
    address_length length = sizeof address;
    return describe(::getpeername(native(sock), reinterpret_cast<sockaddr*>(&address), &length),
                    address, ip, port);
}

bool local_address(socket_t sock, std::string& ip, int& port) {
    sockaddr_in address{};
    address_length length = sizeof address;
    return describe(::getsockname(native(sock), reinterpret_cast<sockaddr*>(&address), &length),
                    address, ip, port);
}

socket_t bind_loopback(int& port) {
    start_sockets();
    const native_socket sock = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
    // SOCKET is unsigned, so a test for a negative value would never match here.
    if (sock == INVALID_SOCKET)
#else
    if (sock < 0)
#endif
        throw std::runtime_error("bind_loopback: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which local_address reads back after the bind.
    address.sin_port = 0;
    std::string ip;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !local_address(static_cast<socket_t>(sock), ip, port)) {
        close_native(sock);
        throw std::runtime_error("bind_loopback: cannot bind 127.0.0.1");
    }
    return static_cast<socket_t>(sock);
}

}  // namespace support::net
