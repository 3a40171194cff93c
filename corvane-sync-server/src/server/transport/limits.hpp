#pragma once
// Protections every connection gets. Only one of them may cut a response,
// and only one that its peer has stopped taking: the rest bound how long a
// peer may keep a connection without asking for anything, and how much of
// our memory and descriptors it holds.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane_sync_server::server::limits {

// Time from the start of a connection to the end of its first request head,
// telling HTTP/1.1 from HTTP/2 included; on HTTP/1.1, also the time from the
// first byte of each later request to the end of its head.
inline constexpr std::chrono::seconds request_head_timeout{10};
// The first-head limit instead of `request_head_timeout` for a connection
// that arrives while the run is crowded (see `crowded_quarters`): a slot
// held by a peer that asks nothing is soon free again.
inline constexpr std::chrono::seconds crowded_head_timeout{2};
// Time a connection may sit with no request (HTTP/1.1 keep-alive) or no open
// stream (HTTP/2) before we close it.
inline constexpr std::chrono::seconds idle_timeout{60};
// A response whose peer takes none of it for this long is cut: on HTTP/1.1
// the socket accepted no byte, on HTTP/2 the stream sent nothing (its window
// stayed shut, or the socket full). Far beyond any pause of a phone that is
// still listening; it only frees what a peer that went away still holds.
inline constexpr std::chrono::seconds send_stall_timeout{60};
// After our last answer we keep reading (and dropping) what the peer still
// sends for at most this long before closing: closing with unread data makes
// the kernel reset the connection, and the peer may lose the tail of a body
// it has not read yet.
inline constexpr std::chrono::seconds linger_timeout{2};

// Largest request head, counted by `HeadSize` the same way on both protocols.
inline constexpr std::size_t max_header_bytes = 16 * 1024;
// What each field costs beyond its name and value: the figure HTTP/2 uses to
// size a header list, so that many tiny fields can't slip under the cap.
inline constexpr std::size_t header_field_overhead = 32;

// Request bodies mean nothing to our routes; small ones are read and dropped.
inline constexpr std::uint64_t max_request_body = 64 * 1024;

// Streams one HTTP/2 connection may have open at once.
inline constexpr std::uint32_t max_concurrent_streams = 32;
// File bytes an HTTP/2 connection may hold read ahead of the sender, all its
// streams together; each stream also holds no more than its send window.
inline constexpr std::size_t http2_read_ahead_per_connection = 512 * 1024;

// Open connections of one run, so that the app keeps descriptors for the
// files it serves and its own use; lowered further where the process may
// open few descriptors. A run that is full makes room for a new connection
// by closing one that has no response in progress; only when every one has,
// is the new one closed at once.
inline constexpr std::size_t max_connections = 512;
// A run holding more than this many quarters of its cap is crowded.
inline constexpr std::size_t crowded_quarters = 3;
// Open connections from one address. A phone needs a handful; without this
// one device could fill the run's cap with idle connections and keep every
// other device out.
inline constexpr std::size_t max_connections_per_peer = 32;

// The head of one request, summed as it arrives: the request line (or the
// pseudo-header fields) and every field, each at its name and value plus
// `header_field_overhead`.
class HeadSize {
public:
    // False once the head is over `max_header_bytes`; it stays over.
    bool add(std::size_t name_size, std::size_t value_size) {
        bytes_ += name_size + value_size + header_field_overhead;
        return !over();
    }
    bool over() const { return bytes_ > max_header_bytes; }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_ = 0;
};

}  // namespace corvane_sync_server::server::limits
