#pragma once
// Cleartext HTTP/2 with prior knowledge: the Asio driver of an `Http2Session`.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/routes/message.hpp"
#include "server/transport/connections.hpp"
#include "server/transport/options.hpp"

namespace corvane_sync_server::server {

// Serves one connection that opened with the HTTP/2 client preface. `initial`
// holds the bytes already read from the socket (the preface, perhaps more).
// The socket's executor is the connection's strand; every session call runs
// there, each stream's handler in a coroutine of its own on it, and file
// reads on the threads behind it. A connection with no request in progress
// for `options.idle_timeout` gets GOAWAY and is closed. An answer whose peer
// takes nothing of it for `options.send_stall_timeout` is cut: its stream is
// reset, or, when the socket took nothing, the connection closed.
//
// Registers itself in `connections` (in the place of `replaces`, when the
// caller registered the socket already; if the set is full it closes the
// socket and returns). On shutdown it sends GOAWAY and finishes the streams
// already started; with none it closes at once. Never throws; returns once
// the connection is closed and every handler it started has returned.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                         RequestHandler handler, ConnectionSet& connections,
                                         ConnectionOptions options = {},
                                         std::shared_ptr<Connection> replaces = nullptr);

}  // namespace corvane_sync_server::server
