#pragma once
// HTTPS requests for the updater, through libcurl. Only HTTPS is spoken, and
// redirects are followed only to HTTPS addresses. Server certificates are
// checked against the system's store unless a test gives its own authority.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"

namespace corvane_sync::update {

struct Trust {
    // A PEM file of authorities to trust instead of the system's store. Only
    // test programs set it; the application leaves it empty.
    std::optional<std::string> ca_file;
};

// How long a request may take. A server that stops sending is caught by the
// minimum speed; one that trickles a few bytes a second, which keeps any
// minimum speed of a few bytes happy, by the deadline.
struct Pace {
    // The whole of a small request (the feed), or the time a download gets
    // beyond what its length needs at `bytes_per_second`.
    std::chrono::milliseconds deadline{30'000};
    // The slowest average a download may keep: a slow real connection
    // passes easily, a trickle does not.
    std::uint64_t bytes_per_second = 16 * 1024;
    // Bytes a download may announce or bring.
    std::uint64_t max_length = 2ull * 1024 * 1024 * 1024;
    // Set by whoever owns the request to end it now (the app quitting).
    const std::atomic<bool>* cancelled = nullptr;
};

// The body of a GET, refused past `limit` bytes or past `pace.deadline`.
Result<std::string> fetch_text(const std::string& url, const Trust& trust, std::size_t limit,
                                                   const Pace& pace = {});

struct DownloadHandler {
    // Once the final response's head is in, before any chunk; the announced
    // length when there is one.
    std::function<void(std::optional<std::uint64_t> length)> started;
    // Each chunk as it arrives; an error ends the download with that text.
    std::function<Result<void>(std::span<const std::uint8_t> chunk)> chunk;
};

// Streams the body of a GET to the handler, never holding it whole. A length
// announced over `pace.max_length` is refused before the first byte; the
// download must end within `pace.deadline` plus the time its length takes at
// `pace.bytes_per_second`.
Result<void> download(const std::string& url, const Trust& trust, DownloadHandler& handler,
                                          const Pace& pace = {});

namespace fetch_text_of {
inline constexpr std::string_view not_https = "Updates are only fetched over HTTPS.";
inline constexpr std::string_view unreachable = "The update server could not be reached.";
inline constexpr std::string_view untrusted = "The update server's identity could not be verified.";
inline constexpr std::string_view insecure_redirect = "The update server redirected to an address that is not HTTPS.";
inline constexpr std::string_view too_large = "The update server sent more data than expected.";
inline constexpr std::string_view cancelled = "The update was stopped because Corvane Sync is quitting.";
inline constexpr std::string_view too_slow =
    "The update server is sending too slowly, so the update was stopped. Try again later.";
}  // namespace fetch_text_of

}  // namespace corvane_sync::update
