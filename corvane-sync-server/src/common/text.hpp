#pragma once
// Byte and text helpers for protocol and path text. Never locale-dependent:
// inside the app a GUI toolkit sets the process locale, and header names,
// dates and file names must stay byte-exact whatever it is.

#include <string>
#include <string_view>

namespace corvane_sync_server::common {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string to_utf8_lossy(std::string_view bytes);

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace corvane_sync_server::common
