/*
 * Turns the base64 text of a minisign key and signature into fixed-size fields and verifies a
 * package against them with libsodium. The parsers accept only the exact line counts and blob
 * sizes, so later steps can rely on the fields being filled. check_signature then vets the
 * signature and its comment, which needs no package bytes. PackageVerifier takes the package
 * itself: construct it, add the chunks in order, then call finish once for the verdict.
 */
#include "signature.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace corvane_sync::update {

namespace {

// Whole-file signatures keep the package in memory; past this the package is
// refused rather than the machine strained.
constexpr std::size_t legacy_limit = 64u * 1024 * 1024;

bool sodium_ready() {
    // sodium_init returns 0 on the first success and 1 when the library is already initialised, so
    // only a negative value is a failure. The static keeps the first outcome.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Four characters hold three bytes, and the extra 3 covers a last group that is not full: 56
    // characters get 45 bytes of room for at most 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored, so decoding stops at a space or line break. Comparing the end
    // pointer with the end of the text refuses such input instead of accepting the part before it.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// Lines of a key or signature file; a trailing line break and CRs before
// line breaks are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b", while a blank line in the middle or an extra one at the end counts as a line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The space after the colon is part of the prefix, so cutting it off leaves exactly the comment
// text that the global signature covers.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return std::unexpected(Error(std::string(signature_text::bad_key)));
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return std::unexpected(Error(std::string(signature_text::bad_key)));
    }
    auto blob = base64_decode(lines[1]);
    // The blob is a two-byte algorithm tag, 8 bytes of key id and 32 of key, 42 in all. The size
    // is tested first so that the tag reads and the copies from offsets 2 and 10 stay in bounds.
    if (!blob || blob->size() != 2 + 8 + 32 || (*blob)[0] != 'E' || (*blob)[1] != 'd') {
        return std::unexpected(Error(std::string(signature_text::bad_key)));
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), blob->data() + 2, 8);
    std::memcpy(key.key.data(), blob->data() + 10, 32);
    return key;
}

Result<PackageSignature> parse_signature(std::string_view base64_file) {
    const auto unreadable = std::unexpected(Error(std::string(signature_text::unreadable)));
    auto file = base64_decode(base64_file);
    if (!file) return unreadable;
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = lines_of(text);
    // The four lines are the untrusted comment, the signature blob, the trusted comment and the
    // global signature. The first is checked for its prefix only and its text is not kept.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
        return unreadable;
    }
    auto blob = base64_decode(lines[1]);
    if (!blob || blob->size() != 2 + 8 + 64 || (*blob)[0] != 'E') return unreadable;
    PackageSignature sig;
    // The case of the second tag letter decides what was signed: "ED" the hash of the package,
    // "Ed" the package bytes themselves. PackageVerifier branches on this choice throughout.
    if ((*blob)[1] == 'D') {
        sig.algorithm = SignedAs::prehashed;
    } else if ((*blob)[1] == 'd') {
        sig.algorithm = SignedAs::legacy;
    } else {
        return unreadable;
    }
    std::memcpy(sig.key_id.data(), blob->data() + 2, 8);
    std::memcpy(sig.signature.data(), blob->data() + 10, 64);
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return unreadable;
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

// Returns the first matching field: "timestamp:1\tfile:app.tar.gz" gives "app.tar.gz", while the
// "file:" inside "profile:x" is passed over. The value runs to the next tab, so a name may contain
// spaces.
std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
    constexpr std::string_view key = "file:";
    std::size_t at = 0;
    while ((at = trusted_comment.find(key, at)) != std::string_view::npos) {
        // Only a field of its own: at the start or after a tab or space.
        if (at == 0 || trusted_comment[at - 1] == '\t' || trusted_comment[at - 1] == ' ') {
            std::string_view rest = trusted_comment.substr(at + key.size());
            return std::string(rest.substr(0, rest.find('\t')));
        }
        at += key.size();
    }
    return std::nullopt;
}

Result<void> check_signature(const PublicKey& key, const PackageSignature& sig,
                                                 std::string_view expected_file_name) {
    if (!sodium_ready()) return std::unexpected(Error(std::string(signature_text::unreadable)));
    // The key id only says which key was used and gives a clearer message on a mismatch; the proof
    // is the verification below.
    if (sig.key_id != key.key_id) return std::unexpected(Error(std::string(signature_text::other_key)));
    // The signed message is the 64 signature bytes followed directly by the comment text, so a
    // 30-byte comment makes 94 bytes. This ties the comment to this one signature.
    std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(Error(std::string(signature_text::comment_altered)));
    }
    // Only now is the comment trusted; it must name this very package, so a
    // package signed for an older version can't be offered as a newer one.
    auto name = signed_file_name(sig.trusted_comment);
    if (!name || *name != expected_file_name) return std::unexpected(Error(std::string(signature_text::other_file)));
    return {};
}

// Either the running hash or the kept bytes are in use, depending on the signature's algorithm;
// the other member is left alone.
struct PackageVerifier::State {
    PublicKey key;
    PackageSignature sig;
    crypto_generichash_state hash;
    std::vector<std::uint8_t> whole;  // legacy only
};

PackageVerifier::PackageVerifier(const PublicKey& key, const PackageSignature& sig)
    : state_(std::make_unique<State>()) {
    sodium_ready();
    state_->key = key;
    state_->sig = sig;
    if (sig.algorithm == SignedAs::prehashed) {
        crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    }
}

// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// delete it.
PackageVerifier::~PackageVerifier() = default;

Result<void> PackageVerifier::add(std::span<const std::uint8_t> bytes) {
    if (state_->sig.algorithm == SignedAs::prehashed) {
        crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
        return {};
    }
    // Tested before the insert, so the buffer never grows past the limit; a package of exactly 64
    // MiB still passes.
    if (state_->whole.size() + bytes.size() > legacy_limit) {
        return std::unexpected(Error(std::string(signature_text::legacy_too_large)));
    }
    state_->whole.insert(state_->whole.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> PackageVerifier::finish() {
    int verdict;
    if (state_->sig.algorithm == SignedAs::prehashed) {
        // The digest has the same length that the hash was initialised with, and the signature is
        // verified over these 64 bytes, not over the package. Finalising ends the hash, so no
        // chunk can be added afterwards.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state_->hash, digest.data(), digest.size());
        verdict = crypto_sign_verify_detached(state_->sig.signature.data(), digest.data(), digest.size(),
                                              state_->key.key.data());
    } else {
        verdict = crypto_sign_verify_detached(state_->sig.signature.data(), state_->whole.data(),
                                              state_->whole.size(), state_->key.key.data());
    }
    if (verdict != 0) return std::unexpected(Error(std::string(signature_text::package_altered)));
    return {};
}

}  // namespace corvane_sync::update
