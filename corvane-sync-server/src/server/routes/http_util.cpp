/*
 * Writes and reads HTTP dates, and resolves a range header against a file length. The date parser
 * tries three layouts in turn, each from position 0, with small readers that move a shared
 * position past what they match; a layout counts only if it uses up the whole text. The range
 * parser sorts its input into one of four outcomes, and a header it can't understand counts as no
 * range rather than as an error.
 */
#include "server/routes/http_util.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>


namespace corvane_sync_server::server {

// Day and month names are written and read from our own tables: strftime and
// strptime follow the process locale, which a GUI toolkit sets, and a
// localised date is no HTTP date.
namespace {

// Indexed by weekday number with Sunday as 0, the order c_encoding gives.
constexpr std::string_view short_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view long_days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `width` digits at `pos` (a leading space stands for a zero
// when `space_padded`), advancing `pos`.
std::optional<int> read_number(std::string_view s, std::size_t& pos, std::size_t width, bool space_padded = false) {
    // The position never exceeds the size, because the readers move it only over text they
    // matched; substr in read_literal would throw on a position past the end.
    if (pos + width > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        char c = s[pos + i];
        // A padded " 6" gives 6; a space in the second place is refused.
        if (space_padded && i == 0 && c == ' ') continue;
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += width;
    return value;
}

bool read_literal(std::string_view s, std::size_t& pos, std::string_view literal) {
    if (s.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

template <std::size_t N>
std::optional<int> read_name(std::string_view s, std::size_t& pos, const std::string_view (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        // A prefix match is enough, since no name in a table begins another in the same table.
        // "Sunday" against the short names takes "Sun", and the literal after it then fails.
        if (read_literal(s, pos, names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
}

// "08:49:37"
bool read_time(std::string_view s, std::size_t& pos, std::tm& tm) {
    auto h = read_number(s, pos, 2);
    if (!h || !read_literal(s, pos, ":")) return false;
    auto m = read_number(s, pos, 2);
    if (!m || !read_literal(s, pos, ":")) return false;
    auto sec = read_number(s, pos, 2);
    if (!sec) return false;
    tm.tm_hour = *h;
    tm.tm_min = *m;
    tm.tm_sec = *sec;
    // 60 is let through for a leap second; timegm carries it into the next minute.
    return *h < 24 && *m < 60 && *sec <= 60;
}

std::optional<std::time_t> to_time(std::tm tm) {
    static constexpr int days_in_month[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month comes from read_name, so it is within 0 to 11 and a valid index here.
    if (tm.tm_mday < 1 || tm.tm_mday > days_in_month[tm.tm_mon]) return std::nullopt;
    // timegm takes the fields as UTC, whatever the process time zone.
    return ::timegm(&tm);
}

}  // namespace

std::string format_http_date(std::time_t t) {
    // The calendar from arithmetic, not gmtime_r: the C library's converter
    // takes a lock every thread shares, and every file answer has a date.
    using namespace std::chrono;
    const sys_seconds at{seconds{t}};
    // Rounds down rather than towards zero: for a time before 1970 this picks the earlier
    // midnight, so the time of day is not negative. -1 becomes 31 Dec 1969, 23:59:59.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    // Written into place: every file answer has one, and a general
    // formatter costs more than the rest of the head.
    std::string out = "Thu, 01 Jan 1970 00:00:00 GMT";
    // Writes two digits at a fixed offset of the template above; the year 1994 goes in as 19 at 12
    // and 94 at 14.
    const auto two = [&out](std::size_t at, unsigned v) {
        out[at] = static_cast<char>('0' + v / 10 % 10);
        out[at + 1] = static_cast<char>('0' + v % 10);
    };
    out.replace(0, 3, short_days[weekday{day}.c_encoding()]);
    two(5, static_cast<unsigned>(date.day()));
    out.replace(8, 3, months[static_cast<unsigned>(date.month()) - 1]);
    // HTTP dates have four-digit years; the clamp keeps the text well formed
    // for a file stamped outside them.
    const unsigned y = static_cast<unsigned>(std::clamp(static_cast<int>(date.year()), 0, 9999));
    two(12, y / 100);
    two(14, y % 100);
    two(17, static_cast<unsigned>(time.hours().count()));
    two(20, static_cast<unsigned>(time.minutes().count()));
    two(23, static_cast<unsigned>(time.seconds().count()));
    return out;
}

std::string_view DateText::now() {
    const std::time_t now = std::time(nullptr);
    if (now != made_for_) {
        text_ = format_http_date(now);
        // Set after the text, so that a throw while formatting leaves this second unmarked and the
        // next call tries again.
        made_for_ = now;
    }
    return text_;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        std::size_t pos = 0;
        std::tm tm{};
        std::optional<int> day, month, year;
        if (read_name(text, pos, short_days) && read_literal(text, pos, ", ") && (day = read_number(text, pos, 2)) &&
            read_literal(text, pos, " ") && (month = read_name(text, pos, months)) && read_literal(text, pos, " ") &&
            (year = read_number(text, pos, 4)) && read_literal(text, pos, " ") && read_time(text, pos, tm) &&
            read_literal(text, pos, " GMT") && pos == text.size()) {
            tm.tm_mday = *day;
            tm.tm_mon = *month;
            tm.tm_year = *year - 1900;
            return to_time(tm);
        }
    }
    // Obsolete RFC 850 form: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit
    // year below 70 is read as 20xx.
    {
        std::size_t pos = 0;
        std::tm tm{};
        std::optional<int> day, month, year;
        if (read_name(text, pos, long_days) && read_literal(text, pos, ", ") && (day = read_number(text, pos, 2)) &&
            read_literal(text, pos, "-") && (month = read_name(text, pos, months)) && read_literal(text, pos, "-") &&
            (year = read_number(text, pos, 2)) && read_literal(text, pos, " ") && read_time(text, pos, tm) &&
            read_literal(text, pos, " GMT") && pos == text.size()) {
            tm.tm_mday = *day;
            tm.tm_mon = *month;
            // tm_year counts from 1900: 94 stays 94 for 1994, and 06 becomes 106 for 2006.
            tm.tm_year = *year < 70 ? *year + 100 : *year;
            return to_time(tm);
        }
    }
    // Obsolete asctime form: "Sun Nov  6 08:49:37 1994"
    {
        std::size_t pos = 0;
        std::tm tm{};
        std::optional<int> day, month, year;
        if (read_name(text, pos, short_days) && read_literal(text, pos, " ") && (month = read_name(text, pos, months)) &&
            read_literal(text, pos, " ") && (day = read_number(text, pos, 2, true)) && read_literal(text, pos, " ") &&
            read_time(text, pos, tm) && read_literal(text, pos, " ") && (year = read_number(text, pos, 4)) &&
            pos == text.size()) {
            tm.tm_mday = *day;
            tm.tm_mon = *month;
            tm.tm_year = *year - 1900;
            return to_time(tm);
        }
    }
    return std::nullopt;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The digits must fill the whole text: "12x" stops early, a sign is not accepted for an
    // unsigned type, and a value beyond 64 bits sets ec.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// For a file of 1000 bytes, "bytes=900-2000" gives 900 to 999, "bytes=500-" gives 500 to 999,
// "bytes=1000-" is unsatisfiable and "bytes=5-2" is no range.
RangeRequest parse_range(std::string_view header, std::uint64_t length) {
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    // The size is checked first because a string_view need not end in a NUL, and strncasecmp could
    // read past its end.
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
        // Of 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to 1000 and gives 0 to 999.
        // The test above keeps length - 1 from wrapping.
        std::uint64_t take = std::min(*n, length);
        return ByteRange{length - take, length - 1};
    }
    auto first = parse_u64(a);
    if (!first) return NoRange{};
    // The 0 for an empty file only avoids wrapping; no ByteRange comes of it, as any first
    // position is then >= length.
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
