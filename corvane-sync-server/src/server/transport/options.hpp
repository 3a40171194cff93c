#pragma once
// The time limits of one connection, adjustable so that tests need not wait
// the real ones.

#include <chrono>

#include "server/transport/limits.hpp"

namespace corvane_sync_server::server {

struct ConnectionOptions {
    using Duration = std::chrono::steady_clock::duration;
    // From accept to the end of the first request head (protocol sniffing
    // included); on HTTP/1.1 also from the first byte of a later request to
    // the end of its head.
    Duration head_timeout = limits::request_head_timeout;
    // The first head's limit instead, for a connection that arrives while
    // the run is crowded.
    Duration crowded_head_timeout = limits::crowded_head_timeout;
    // No request in progress for this long: the connection is closed (HTTP/2
    // says GOAWAY first).
    Duration idle_timeout = limits::idle_timeout;
    // How long we drain the peer's input after our last answer before closing.
    Duration linger_timeout = limits::linger_timeout;
    // A response whose peer takes nothing of it for this long is cut.
    Duration send_stall_timeout = limits::send_stall_timeout;
};

}  // namespace corvane_sync_server::server
