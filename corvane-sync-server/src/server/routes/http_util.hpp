#pragma once

#include "corvane_sync_server/text.hpp"
// Small pieces of HTTP that no library of ours offers in the form we need.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane_sync_server::server {

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t t);
// The current time as an answer's "date" header writes it, made again at
// most once a second. Each connection keeps its own; the text is valid
// until the next call.
class DateText {
public:
    std::string_view now();

private:
    std::time_t made_for_ = -1;
    std::string text_;
};
// Accepts the three date forms HTTP allows; nothing for anything else.
std::optional<std::time_t> parse_http_date(std::string_view text);

using text::percent_decode_lenient;

// The outcome of a "range" header against a file of a given length.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};
struct NoRange {};           // absent or not understood: send the whole file
struct Unsatisfiable {};     // 416 with "bytes */{length}"
struct SeveralRanges {};     // 416: we do not send multipart bodies
using RangeRequest = std::variant<NoRange, ByteRange, Unsatisfiable, SeveralRanges>;

RangeRequest parse_range(std::string_view header, std::uint64_t length);

}  // namespace corvane_sync_server::server
