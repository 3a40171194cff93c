#pragma once
// Cleartext HTTP/2 with prior knowledge, driven by nghttp2.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/transport/connections.hpp"
#include "server/routes/message.hpp"

namespace corvane_sync_server::server {

// Serves one connection that opened with the HTTP/2 client preface. `initial`
// holds the bytes already read from the socket (the preface, perhaps more).
// The socket's executor is the connection's strand; every nghttp2 call runs
// there. Each stream's handler runs in a coroutine of its own on that strand.
// A connection with no answer in progress for `limits::idle_timeout` gets
// GOAWAY; a request head over `limits::max_header_bytes` is answered 431.
// Registers itself in `connections` while it runs; on shutdown it sends
// GOAWAY and finishes the streams already started. Never throws; returns
// once the connection is closed and every handler it started has returned.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                         RequestHandler handler, ConnectionSet& connections);

}  // namespace corvane_sync_server::server
