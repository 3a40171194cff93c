#include "server/routes/http_util.hpp"

#include <charconv>
#include <cstring>

namespace corvane_sync_server::server {

std::string format_http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::string s(text);
    // strftime/strptime month and day names are those of the C locale, which
    // is what a server process runs with.
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = ::strptime(s.c_str(), format, &tm);
        if (end != nullptr && *end == '\0') return ::timegm(&tm);
    }
    return std::nullopt;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string percent_decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

RangeRequest parse_range(std::string_view header, std::uint64_t length) {
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size() || strncasecmp(header.data(), unit.data(), unit.size()) != 0) return NoRange{};
    std::string_view spec = trim(header.substr(unit.size()));
    if (spec.find(',') != std::string_view::npos) return SeveralRanges{};

    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return NoRange{};
    std::string_view a = trim(spec.substr(0, dash));
    std::string_view b = trim(spec.substr(dash + 1));

    if (a.empty()) {
        // A suffix: the last N bytes.
        auto n = parse_u64(b);
        if (!n) return NoRange{};
        if (*n == 0 || length == 0) return Unsatisfiable{};
        std::uint64_t take = std::min(*n, length);
        return ByteRange{length - take, length - 1};
    }
    auto first = parse_u64(a);
    if (!first) return NoRange{};
    std::uint64_t last = length == 0 ? 0 : length - 1;
    if (!b.empty()) {
        auto l = parse_u64(b);
        if (!l || *l < *first) return NoRange{};
        last = std::min(*l, last);
    }
    if (*first >= length) return Unsatisfiable{};
    return ByteRange{*first, last};
}

}  // namespace corvane_sync_server::server
