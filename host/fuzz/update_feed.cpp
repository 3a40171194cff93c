// What the update server sends, and what a feed's signature field carries.
// Each input is read four ways:
//
//   - as the feed's JSON: a release read from it must hold a valid version
//     and date, an offer is made only for a newer release with an HTTPS
//     package, and the page's offer JSON carries the offer's values;
//   - as a version: the order of versions must be a total order;
//   - as the text of a .minisig file (the feed carries it in base64): a
//     signature that passes our checks must name the package it covers;
//   - as the text of a public key file, and as a trusted comment.
//
// The seeds' signatures are made with a key of their own, built in here, so
// that the checks past the key id are reached.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "update/feed.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"

namespace {

namespace json = boost::json;
using namespace corvane_sync::update;

[[noreturn]] void fail(const char* what, std::string_view about = {}) {
    std::fprintf(stderr, "update_feed: %s: %.*s\n", what, static_cast<int>(about.size()), about.data());
    std::abort();
}

// The seeds' key, and the package its seed signatures cover.
constexpr std::string_view seed_key_file =
    "untrusted comment: Corvane Sync fuzz seed key\n"
    "RWS9/I4L4AqmQKi1vPJCm7Frzq2Ih+3cMdyifBdjumUsOTgwG6LarXTb\n";
constexpr std::string_view seed_package = "Corvane Sync test package 3.12.0\n";

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += digits[(v >> s) & 63];
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (left == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += left == 2 ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

const PublicKey& seed_key() {
    static const PublicKey key = [] {
        auto parsed = parse_public_key(base64(seed_key_file));
        if (!parsed) fail("the seed key does not read", parsed.error().message());
        return *parsed;
    }();
    return key;
}

// A signature that passes the checks for `file_name` names that file, and
// then decides on the package bytes alone.
void check_signature_text(std::string_view base64_file, const std::string& file_name) {
    auto sig = parse_signature(base64_file);
    if (!sig) {
        if (sig.error().message() != signature_text::unreadable) fail("a signature refused with another sentence", sig.error().message());
        return;
    }
    if (sig->trusted_comment.find('\n') != std::string::npos) fail("a trusted comment spans lines");
    auto checked = check_signature(seed_key(), *sig, file_name);
    if (!checked) return;
    if (signed_file_name(sig->trusted_comment) != file_name) fail("passed a signature for another file", file_name);
    PackageVerifier verifier(seed_key(), *sig);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(seed_package.data());
    if (!verifier.add(std::span(bytes, seed_package.size()))) fail("a small package is refused");
    (void)verifier.finish();
}

const std::initializer_list<std::string_view> known_versions = {
    "0.1.0", "3.11.0-alpha", "3.11.0-alpha.1", "3.11.0-alpha.beta", "3.11.0-beta.2", "3.11.0-beta.11",
    "3.11.0-rc.1", "3.11.0", "3.11.1", "3.12.0-1", "3.12.0",
};

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

void check_version(std::string_view text) {
    const auto v = parse_version(text);
    if (!v) return;
    for (char c : text) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                             c == '-' || c == '+';
        if (!allowed) fail("a version with a character versions don't have", text);
    }
    if (compare(*v, *v) != std::strong_ordering::equal) fail("a version differs from itself", text);
    for (std::string_view a_text : known_versions) {
        const Version a = *parse_version(a_text);
        const auto va = compare(*v, a);
        if (compare(a, *v) != reversed(va)) fail("the order is not antisymmetric", a_text);
        for (std::string_view b_text : known_versions) {
            const Version b = *parse_version(b_text);
            const auto ab = compare(a, b);
            // v < a <= b, or v > a >= b, must put v on the same side of b.
            if (va < 0 && ab <= 0 && compare(*v, b) >= 0) fail("the order is not transitive", b_text);
            if (va > 0 && ab >= 0 && compare(*v, b) <= 0) fail("the order is not transitive", b_text);
        }
    }
}

void check_offer(const Release& release, std::string_view current, std::string_view platform) {
    const auto installed = parse_version(current);
    const bool newer = compare(release.parsed_version, *installed) == std::strong_ordering::greater;
    auto offer = offer_for(release, current, platform);
    if (!offer) {
        if (!newer) fail("a release that is not newer was refused instead of passed over", release.version);
        return;
    }
    if (!*offer) {
        if (newer) fail("a newer release was passed over", release.version);
        return;
    }
    const Offer& o = **offer;
    if (!newer) fail("offered a release that is not newer", release.version);
    if (!o.url.starts_with("https://")) fail("offered a package that is not on HTTPS", o.url);
    if (o.version != release.version || o.current_version != current || o.platform != platform) {
        fail("the offer is not the release's", release.version);
    }
    if (o.file_name != package_file_name(release.version, platform)) fail("the offer names another file", o.file_name);

    boost::system::error_code ec;
    const json::value page = json::parse(offer_json(o), ec);
    if (ec || !page.is_object()) fail("the page's offer is no JSON object");
    const json::object& p = page.get_object();
    const auto text_is = [&](std::string_view key, const std::optional<std::string>& want) {
        const json::value* v = p.if_contains(key);
        if (!v) return false;
        if (!want) return v->is_null();
        return v->is_string() && v->get_string() == *want;
    };
    if (!text_is("currentVersion", o.current_version) || !text_is("version", o.version) || !text_is("date", o.date) ||
        !text_is("body", o.body)) {
        fail("the page's offer does not carry the offer's values");
    }
}

void check_feed(std::string_view text) {
    auto release = parse_feed(text);
    if (!release) {
        if (release.error().message() != feed_text::unreadable) fail("a feed refused with another sentence", release.error().message());
        return;
    }
    const auto again = parse_version(release->version);
    if (!again || compare(*again, release->parsed_version) != std::strong_ordering::equal) {
        fail("the release's version is not the one it was read as", release->version);
    }
    if (release->released && !is_rfc3339(*release->released)) fail("a release date that is no date", *release->released);

    for (const auto& [platform, package] : release->packages) {
        check_signature_text(package.signature, package_file_name(release->version, platform));
        for (std::string_view current : {"3.11.0", "3.12.0-beta.1", "0.1.0"}) check_offer(*release, current, platform);
    }
    check_offer(*release, "3.11.0", this_platform());
}

void check_date(std::string_view text) {
    if (!is_rfc3339(text)) return;
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't')) {
        fail("a date that is not laid out as one", text);
    }
}

void check_comment(std::string_view comment) {
    const auto name = signed_file_name(comment);
    if (!name) return;
    if (name->find('\t') != std::string::npos) fail("a signed file name runs past its field", *name);
    if (comment.find("file:" + *name) == std::string_view::npos) fail("a signed file name the comment doesn't hold");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_feed(text);
    check_version(text);
    check_date(text);
    check_comment(text);
    const std::string encoded = base64(text);
    check_signature_text(encoded, "CorvaneSync-3.12.0-linux-x86_64.tar.gz");
    if (auto key = parse_public_key(encoded); !key && key.error().message() != signature_text::bad_key) {
        fail("a key refused with another sentence", key.error().message());
    }
    return 0;
}
