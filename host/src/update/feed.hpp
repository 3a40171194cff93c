#pragma once
// The update feed (docs/updates.md) and the offer made from it, without I/O.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "version.hpp"

#include "result.hpp"

namespace corvane_sync::update {

struct PackageEntry {
    std::string url;
    std::string signature;  // base64 of the .minisig file's text
};

struct Release {
    std::string version;
    Version parsed_version;
    std::optional<std::string> released;  // RFC 3339
    std::optional<std::string> notes;
    std::map<std::string, PackageEntry, std::less<>> packages;  // by platform target
};

// What the page is offered, and what download_and_install then fetches.
struct Offer {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::string platform;
    std::string url;
    std::string signature;
    std::string file_name;  // the name the signature's trusted comment must carry
};

Result<Release> parse_feed(std::string_view json_text);

// "CorvaneSync-3.12.0-linux-x86_64.tar.gz": the only name a package of that
// version for that target may be signed under.
std::string package_file_name(std::string_view version, std::string_view platform);

// The target this program was built for ("linux-x86_64", "darwin-aarch64",
// "windows-x86_64", ...).
std::string_view this_platform();

// The offer when the release is newer than `current`, nothing when it is not
// (an equal or older release is never offered), a sentence when a newer
// release can't be installed here.
Result<std::optional<Offer>> offer_for(const Release& release, std::string_view current,
                                                           std::string_view platform);

// {"currentVersion", "version", "date", "body"} as the page reads it.
std::string offer_json(const Offer& offer);

// True when `text` is an RFC 3339 date-time ("2025-02-01T10:00:00Z").
bool is_rfc3339(std::string_view text);

namespace feed_text {
inline constexpr std::string_view unreadable = "The update information could not be read.";
inline constexpr std::string_view not_https = "The update package's address must use HTTPS.";
}  // namespace feed_text

}  // namespace corvane_sync::update
