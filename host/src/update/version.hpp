#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release, optional build
// metadata) and their precedence, which decides whether the feed offers an
// update at all.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_sync::update {

struct Version {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    // Dot-separated pre-release identifiers; empty for a release.
    std::vector<std::string> pre_release;
};

// Null when the text is not a semantic version (leading zeros, empty
// identifiers, a "v" prefix and the like are refused). Build metadata is
// accepted and dropped: it takes no part in the order.
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers compare numerically, a pre-release ranks below its
// release, numeric identifiers below alphanumeric ones, and a shorter list of
// identifiers below a longer one with the same start.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace corvane_sync::update
