#pragma once
// Protections every connection gets. None of them may cut a response that is
// being sent: they only bound how long a peer may keep a connection without
// asking for anything.

#include <chrono>
#include <cstddef>

namespace corvane_sync_server::server::limits {

// Time to send the first bytes (to tell HTTP/1.1 from HTTP/2) and, on
// HTTP/1.1, the whole request head.
inline constexpr std::chrono::seconds request_head_timeout{10};
// Time a connection may sit with no request (HTTP/1.1 keep-alive) or no open
// stream (HTTP/2) before we close it.
inline constexpr std::chrono::seconds idle_timeout{60};
// Largest request head (request line or pseudo-headers plus headers).
inline constexpr std::size_t max_header_bytes = 16 * 1024;

}  // namespace corvane_sync_server::server::limits
