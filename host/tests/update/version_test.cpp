// Version order and feed reading, without I/O.

#include <gtest/gtest.h>

#include "error_of.hpp"
#include "update/feed.hpp"
#include "update/version.hpp"

namespace corvane_sync::update {
namespace {

// An entry's index is its expected rank, so a new version must go in at its exact place, with no
// two entries of equal precedence. The last major number is 2^64 - 1, the largest that 64 unsigned
// bits can hold.
TEST(Version, PrecedenceAlongAnAscendingChain) {
    const char* chain[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.2.0",       "1.10.0",       "3.11.0-rc.1",
        "3.11.0",      "3.12.0-0",      "3.12.0-alpha",     "3.12.0",      "10.0.0",       "18446744073709551615.0.0",
    };
    // Runs over all ordered pairs, so each comparison is checked in both directions and each
    // version against itself.
    for (std::size_t i = 0; i < std::size(chain); ++i) {
        for (std::size_t j = 0; j < std::size(chain); ++j) {
            auto a = parse_version(chain[i]);
            auto b = parse_version(chain[j]);
            ASSERT_TRUE(a && b) << chain[i] << " / " << chain[j];
            // Comparing the indices gives the expected ordering directly: "1.0.0-beta.2" at 4 and
            // "1.0.0-beta.11" at 5 must give less, whereas comparing them as text would put 11
            // first.
            EXPECT_EQ(compare(*a, *b), i <=> j) << chain[i] << " vs " << chain[j];
        }
    }
}

// Equal here means equal precedence, not equal text: both versions parse, yet their build parts
// differ.
TEST(Version, BuildMetadataTakesNoPartInTheOrder) {
    auto a = parse_version("3.12.0+build.7");
    auto b = parse_version("3.12.0+other");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::equal);
}

TEST(Version, RefusesWhatIsNoSemanticVersion) {
    // A lone zero is a valid pre-release number, as in "3.12.0-0" above, but "01" is not. The
    // twenty nines exceed 2^64 - 1, so the parser must refuse overflow rather than wrap.
    for (const char* text : {"", "3.12", "3.12.0.1", "v3.12.0", "03.12.0", "3.012.0", "3.12.0-", "3.12.0-rc..1",
                             "3.12.0-01", "3.12.0+", "3.12.0-rc_1", " 3.12.0", "3.12.x", "-1.0.0",
                             "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
    }
}

TEST(Feed, DatesAreRfc3339) {
    // Covers lower-case separators, a fraction, a leap second and a numeric offset.
    for (const char* good : {"2025-02-01T10:00:00Z", "2025-02-01t10:00:00.123z", "2025-12-31T23:59:60+05:30"}) {
        EXPECT_TRUE(is_rfc3339(good)) << good;
    }
    // Each entry has one defect, such as a missing zone, hour 24, a point without digits after it
    // or an offset without its colon.
    for (const char* bad : {"2025-02-01", "2025-02-01 10:00:00Z", "2025-13-01T10:00:00Z", "2025-02-01T10:00:00",
                            "2025-02-01T24:00:00Z", "2025-02-01T10:00:00.Z", "2025-02-01T10:00:00+0530"}) {
        EXPECT_FALSE(is_rfc3339(bad)) << bad;
    }
}

TEST(Feed, OfferCarriesWhatThePageShowsAndTheNameTheSignatureMustCarry) {
    auto release = parse_feed(R"({"version":"3.12.0-rc.2","released":"2025-02-01T10:00:00Z","notes":"Faster scans",
        "packages":{"linux-x86_64":{"url":"https://updates.example/CorvaneSync.tar.gz","signature":"c2ln"}}})");
    ASSERT_TRUE(release) << release.error().message();
    auto offer = offer_for(*release, "3.11.0", "linux-x86_64");
    // The result has two layers: the outer one tells success from an error, the inner one whether
    // there is an offer. Both are checked before the double dereference below.
    ASSERT_TRUE(offer && *offer);
    // The name is built from the version and platform, not taken from the URL, which ends in
    // CorvaneSync.tar.gz.
    EXPECT_EQ((*offer)->file_name, "CorvaneSync-3.12.0-rc.2-linux-x86_64.tar.gz");
    // The match is on exact text, so key order and spacing count; the package URL and signature
    // stay out of this JSON.
    EXPECT_EQ(offer_json(**offer),
              R"({"currentVersion":"3.11.0","version":"3.12.0-rc.2","date":"2025-02-01T10:00:00Z","body":"Faster scans"})");
}

TEST(Feed, RefusesFeedsMissingWhatAnOfferNeeds) {
    // Wrong shape, missing fields, wrong types and truncated JSON all end in the same error.
    // Leaving out "released" and "notes" is allowed, as the next test's feed shows.
    for (const char* text : {
             R"([])",
             R"({"packages":{}})",
             R"({"version":"3.12","packages":{}})",
             R"({"version":"3.12.0"})",
             R"({"version":"3.12.0","released":"yesterday","packages":{}})",
             R"({"version":"3.12.0","notes":7,"packages":{}})",
             R"({"version":"3.12.0","packages":{"linux-x86_64":{"signature":"c2ln"}}})",
             R"({"version":"3.12.0","packages":{"linux-x86_64":{"url":"https://a/b","signature":5}}})",
             R"({"version":"3.12.0","packages":)",
         }) {
        EXPECT_EQ(error_of(parse_feed(text)), feed_text::unreadable) << text;
    }
}

TEST(Feed, PackageAddressMustBeHttps) {
    auto release = parse_feed(
        R"({"version":"3.12.0","packages":{"linux-x86_64":{"url":"http://updates.example/p.tar.gz","signature":"c2ln"}}})");
    // An http address still parses; the refusal comes only when an offer is made for that
    // platform.
    ASSERT_TRUE(release);
    EXPECT_EQ(error_of(offer_for(*release, "3.11.0", "linux-x86_64")), feed_text::not_https);
}

}  // namespace
}  // namespace corvane_sync::update
