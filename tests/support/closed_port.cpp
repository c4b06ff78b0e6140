/*
 * Binding fills in the port before the nested call closes the socket.
 */
#include "support/closed_port.h"

#include "support/loopback_socket.h"

int closed_loopback_port() {
    int port = 0;
    support::net::close(support::net::bind_loopback(port));
    return port;
}
