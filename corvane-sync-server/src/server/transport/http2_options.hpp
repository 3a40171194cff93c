#pragma once
// The time limits of an HTTP/2 connection, adjustable so that tests need not
// wait a full idle period.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/transport/connections.hpp"
#include "server/transport/limits.hpp"
#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

struct Http2Options {
    // A connection with no response in progress for this long gets GOAWAY
    // and is closed.
    std::chrono::steady_clock::duration idle_timeout = limits::idle_timeout;
    // After our last byte we keep reading (and dropping) what the peer still
    // sends for at most this long before closing: closing with unread data
    // makes the kernel reset the connection, and the peer may lose the tail
    // of a body it has not read yet.
    std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
};

// `serve_http2` with explicit time limits.
boost::asio::awaitable<void> serve_http2_with(boost::asio::ip::tcp::socket socket, std::string initial,
                                              RequestHandler handler, ConnectionSet& connections,
                                              Http2Options options);

}  // namespace corvane_sync_server::server
