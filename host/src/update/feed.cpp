/*
 * Reads the update feed's JSON into a release and decides whether that release should be offered
 * to the installed version on a given platform. Parsing is strict: a wrong type in a field it
 * reads rejects the whole feed with one general sentence, and the version is kept both as text and
 * in parsed form. The offer step works on that parsed release, comparing versions first and
 * looking at packages only when the release is newer. An offer carries what the download needs,
 * while its JSON form passes on only the versions, date and notes.
 */
#include "feed.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace corvane_sync::update {

namespace json = boost::json;

namespace {

// Tells whether n ASCII digits start at the given position. Text that ends too early gives false,
// so callers may ask about positions past the end.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Works only on a range that digits has accepted, since it neither checks bounds nor characters.
// For "2025-02-01" at 5 with length 2 it goes from 0 to 0 to 2.
int number(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Separates two outcomes: an absent or null member is a success holding an empty optional, while a
// member of another type is an error.
Result<std::optional<std::string>> optional_string(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(Error(std::string(feed_text::unreadable)));
    return std::optional<std::string>(std::string(v->get_string()));
}

}  // namespace

// The length test comes before the first direct index into the text. Twenty characters is the
// shortest valid form, as in "2025-02-01T10:00:00Z", and covers every fixed position up to the
// seconds.
bool is_rfc3339(std::string_view s) {
    // date-time = full-date "T" partial-time time-offset
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) {
        return false;
    }
    if (s[10] != 'T' && s[10] != 't') return false;
    if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
    const int month = number(s, 5, 2), day = number(s, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    // Seconds up to 60 for a leap second.
    if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
    // The seconds end at index 18, so a fraction or the offset starts here. A dot must be followed
    // by at least one digit.
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        std::size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == start) return false;
    }
    std::string_view offset = s.substr(at);
    if (offset == "Z" || offset == "z") return true;
    // A numeric offset is exactly six characters, such as "+05:30". The size test comes first so
    // that the indexing after it stays in range, and it also refuses trailing text.
    return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(offset, 1, 2) &&
           offset[3] == ':' && digits(offset, 4, 2) && number(offset, 1, 2) <= 23 && number(offset, 4, 2) <= 59;
}

Result<Release> parse_feed(std::string_view json_text) {
    const auto unreadable = std::unexpected(Error(std::string(feed_text::unreadable)));
    boost::system::error_code ec;
    json::value doc = json::parse(json_text, ec);
    if (ec || !doc.is_object()) return unreadable;
    const json::object& root = doc.get_object();

    Release release;
    const json::value* version = root.if_contains("version");
    if (!version || !version->is_string()) return unreadable;
    release.version = std::string(version->get_string());
    // A version that can't be parsed rejects the feed here, so offer_for can compare without
    // checking the release's side again.
    auto parsed = parse_version(release.version);
    if (!parsed) return unreadable;
    release.parsed_version = std::move(*parsed);

    auto released = optional_string(root, "released");
    if (!released) return std::unexpected(released.error());
    // The first star opens the Result and the second the optional. The date is checked only when
    // present, and its text is kept unchanged.
    if (*released && !is_rfc3339(**released)) return unreadable;
    release.released = std::move(*released);
    auto notes = optional_string(root, "notes");
    if (!notes) return std::unexpected(notes.error());
    release.notes = std::move(*notes);

    const json::value* packages = root.if_contains("packages");
    if (!packages || !packages->is_object()) return unreadable;
    // One malformed entry rejects the whole feed, even if it belongs to a platform other than the
    // one running.
    for (const auto& [platform, entry] : packages->get_object()) {
        const json::object* fields = entry.if_object();
        if (!fields) return unreadable;
        PackageEntry package;
        const json::value* url = fields->if_contains("url");
        if (!url || !url->is_string()) return unreadable;
        package.url = std::string(url->get_string());
        // A missing signature is kept as empty: it is that package's fault,
        // not the feed's, and is reported when the package is asked for.
        const json::value* signature = fields->if_contains("signature");
        // A null signature is refused here, unlike a null date or null notes, because only a
        // missing member counts as absent.
        if (signature && !signature->is_string()) return unreadable;
        if (signature) package.signature = std::string(signature->get_string());
        release.packages.emplace(std::string(platform), std::move(package));
    }
    return release;
}

std::string package_file_name(std::string_view version, std::string_view platform) {
    std::string name = "CorvaneSync-";
    name += version;
    name += '-';
    name += platform;
    name += ".tar.gz";
    return name;
}

std::string_view this_platform() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
    return "darwin-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
    return "darwin-x86_64";
#elif defined(_WIN32) && defined(_M_X64)
    return "windows-x86_64";
#else
    // With a feed that lists no package under this name, offer_for answers a newer release with
    // its "has no package" sentence.
    return "unknown";
#endif
}

Result<std::optional<Offer>> offer_for(const Release& release, std::string_view current,
                                                           std::string_view platform) {
    auto installed = parse_version(current);
    if (!installed) return std::unexpected(Error("This build's version \"" + std::string(current) + "\" is not valid."));
    // Comes before the package lookup, so a release that is not newer gives an empty offer and no
    // error even when it lacks a package for this platform.
    if (compare(release.parsed_version, *installed) != std::strong_ordering::greater) {
        return std::optional<Offer>();
    }
    // The map's transparent comparator lets the string_view be looked up without building a
    // string.
    auto package = release.packages.find(platform);
    if (package == release.packages.end()) {
        return std::unexpected(Error("Version " + release.version + " has no package for " + std::string(platform) + "."));
    }
    // Only the chosen platform's address is checked, so a plain HTTP address for another platform
    // does not block this offer.
    if (!package->second.url.starts_with("https://")) return std::unexpected(Error(std::string(feed_text::not_https)));
    Offer offer;
    offer.current_version = std::string(current);
    offer.version = release.version;
    offer.date = release.released;
    offer.body = release.notes;
    offer.platform = std::string(platform);
    offer.url = package->second.url;
    offer.signature = package->second.signature;
    // Built from the version and platform, never taken from the address, so the feed's URL cannot
    // choose the name the signature is checked against.
    offer.file_name = package_file_name(release.version, platform);
    return std::optional<Offer>(std::move(offer));
}

std::string offer_json(const Offer& offer) {
    json::object o;
    o["currentVersion"] = offer.current_version;
    o["version"] = offer.version;
    // The date and body keys are written even when empty, as null, so the reader finds the same
    // four keys each time.
    o["date"] = offer.date ? json::value(*offer.date) : json::value(nullptr);
    o["body"] = offer.body ? json::value(*offer.body) : json::value(nullptr);
    return json::serialize(o);
}

}  // namespace corvane_sync::update
