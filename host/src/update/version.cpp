/*
 * Parses version strings by the Semantic Versioning rules and orders the results. parse_version
 * cuts the text into build metadata, pre-release and three numbers, and returns nothing if one of
 * them is malformed. compare relies on that validation: it takes pre-release identifiers to be
 * non-empty and free of leading zeros. Build metadata is checked but not stored, so it has no
 * effect on the order.
 */
#include "version.hpp"

#include <charconv>

namespace corvane_sync::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string as well, so callers rule that out separately.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// Accepts "0" but not "01", an empty part or a sign. A number too large for the type makes
// from_chars report an error and is refused rather than wrapped.
std::optional<unsigned long long> parse_number(std::string_view s) {
    if (s.empty() || !all_digits(s)) return std::nullopt;
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Splits on '.', keeping empty parts so that "1..2" is caught.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The flag is set for pre-release identifiers, where "01" is refused but "0" and "0a" pass. Build
// metadata goes without it, so "+001" is valid.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    for (std::string_view id : split_dots(s)) {
        if (id.empty()) return false;
        for (char c : id) {
            if (!is_identifier_char(c)) return false;
        }
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
        // Equal-length digit strings without leading zeros order as text.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens, so "1.0.0-1" comes before
    // "1.0.0-alpha".
    if (a_num) return std::strong_ordering::less;
    if (b_num) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::string_view core = text;
    // The plus is looked for before the hyphen because build metadata may contain hyphens:
    // "1.0.0+a-b" has no pre-release.
    if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(core.substr(plus + 1), false)) return std::nullopt;
        core = core.substr(0, plus);
    }
    std::string_view pre;
    bool has_pre = false;
    // Only the first hyphen separates, so "1.0.0-x-y" has the single identifier "x-y". A hyphen
    // with nothing after it leaves one empty identifier and is refused.
    if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        has_pre = true;
        if (!valid_identifiers(pre, true)) return std::nullopt;
        core = core.substr(0, dash);
    }
    auto numbers = split_dots(core);
    if (numbers.size() != 3) return std::nullopt;
    Version v;
    auto major = parse_number(numbers[0]);
    auto minor = parse_number(numbers[1]);
    auto patch = parse_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (has_pre) {
        for (std::string_view id : split_dots(pre)) v.pre_release.emplace_back(id);
    }
    return v;
}

// The first difference decides, from major down to patch, and only equal numbers bring the
// pre-release parts into play.
std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // A release outranks any pre-release of the same numbers.
        return b.pre_release.size() == 0 ? (a.pre_release.empty() ? std::strong_ordering::equal
                                                                   : std::strong_ordering::less)
                                         : std::strong_ordering::greater;
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    // When the shared identifiers are equal, the longer list ranks higher: "1.0.0-alpha" comes
    // before "1.0.0-alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace corvane_sync::update
