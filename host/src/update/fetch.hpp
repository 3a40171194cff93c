#pragma once
// HTTPS requests for the updater, through libcurl. Only HTTPS is spoken, and
// redirects are followed only to HTTPS addresses. Server certificates are
// checked against the system's store unless a test gives its own authority.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace corvane_sync::update {

struct Trust {
    // A PEM file of authorities to trust instead of the system's store. Only
    // test programs set it; the application leaves it empty.
    std::optional<std::string> ca_file;
};

// The body of a GET, refused past `limit` bytes.
std::expected<std::string, std::string> fetch_text(const std::string& url, const Trust& trust, std::size_t limit);

struct DownloadHandler {
    // Once the final response's head is in, before any chunk; the announced
    // length when there is one.
    std::function<void(std::optional<std::uint64_t> length)> started;
    // Each chunk as it arrives; an error ends the download with that text.
    std::function<std::expected<void, std::string>(std::span<const std::uint8_t> chunk)> chunk;
};

// Streams the body of a GET to the handler, never holding it whole.
std::expected<void, std::string> download(const std::string& url, const Trust& trust, DownloadHandler& handler);

namespace fetch_text_of {
inline constexpr std::string_view not_https = "Updates are only fetched over HTTPS.";
inline constexpr std::string_view unreachable = "The update server could not be reached.";
inline constexpr std::string_view untrusted = "The update server's identity could not be verified.";
inline constexpr std::string_view insecure_redirect = "The update server redirected to an address that is not HTTPS.";
inline constexpr std::string_view too_large = "The update server sent more data than expected.";
}  // namespace fetch_text_of

}  // namespace corvane_sync::update
