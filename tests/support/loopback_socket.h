#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The few socket calls the test helpers make, over POSIX sockets or Winsock.
namespace support::net {

#ifdef _WIN32
using socket_t = std::uintptr_t;  // SOCKET
#else
using socket_t = int;
#endif

// Starts Winsock once per process (nothing to do elsewhere).
void start_sockets();

// Waits for the socket to become readable (or writable); false on timeout or error.
bool wait_readable(socket_t sock, int timeout_ms);
bool wait_writable(socket_t sock, int timeout_ms);
// -1 on error, 0 on timeout, 1 when readable.
int poll_readable(socket_t sock, int timeout_ms);

// Bytes received (0 when the peer closed, negative on error); `peek` leaves them queued.
long receive(socket_t sock, char* buffer, std::size_t size, bool peek = false);
// Bytes sent, negative on error; a closed peer is an error, never a signal.
long send(socket_t sock, const char* data, std::size_t size);

void shutdown_and_close(socket_t sock);
void close(socket_t sock);
void listen(socket_t sock);

// The peer's or the socket's own IPv4 address and port; false when the socket has none.
bool peer_address(socket_t sock, std::string& ip, int& port);
bool local_address(socket_t sock, std::string& ip, int& port);

// A loopback socket bound to an ephemeral port, and that port; throws when that fails.
socket_t bind_loopback(int& port);

}  // namespace support::net
