#pragma once
// Text helpers an embedding program needs as well as the library.

#include <string>
#include <string_view>

namespace corvane_sync_server::text {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Percent-decoding as the download routes need it: "%" and two hex digits
// become that byte, any other "%" stays, "+" stays "+".
std::string percent_decode_lenient(std::string_view text);

}  // namespace corvane_sync_server::text
