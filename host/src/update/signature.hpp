#pragma once
// Checking an update package against a minisign signature, without I/O: the
// key and the signature come in as text, the package as chunks of bytes.
//
// A package passes when the signature was made by the built-in key (its key
// id matches), the signature over the package (BLAKE2b-512 prehashed "ED" or
// the legacy whole-file "Ed") verifies, the global signature over the
// signature and its trusted comment verifies, and the trusted comment names
// the file this update must be.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace corvane_sync::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignedAs { prehashed, legacy };

struct PackageSignature {
    SignedAs algorithm = SignedAs::prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The built-in key: base64 of the public key file's text.
Result<PublicKey> parse_public_key(std::string_view base64_file);

// The feed's signature: base64 of the .minisig file's text.
Result<PackageSignature> parse_signature(std::string_view base64_file);

// The value of "file:" in a trusted comment (up to the next tab), if any.
std::optional<std::string> signed_file_name(std::string_view trusted_comment);

// The signature's own checks, before a byte of the package is fetched: the
// key id, the global signature over signature and trusted comment, and the
// file name it carries against `expected_file_name`.
Result<void> check_signature(const PublicKey& key, const PackageSignature& sig,
                                                 std::string_view expected_file_name);

// Takes the package in chunks as it arrives and says at the end whether the
// signature covers exactly these bytes. The legacy algorithm signs the whole
// file, so those bytes are kept (up to a bound); prehashed packages cost only
// the running hash.
class PackageVerifier {
public:
    PackageVerifier(const PublicKey& key, const PackageSignature& sig);
    ~PackageVerifier();
    PackageVerifier(const PackageVerifier&) = delete;
    PackageVerifier& operator=(const PackageVerifier&) = delete;

    Result<void> add(std::span<const std::uint8_t> bytes);
    Result<void> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Sentences the updater shows.
namespace signature_text {
inline constexpr std::string_view unreadable = "The update's signature could not be read.";
inline constexpr std::string_view other_key = "The update was signed with a key this version does not trust.";
inline constexpr std::string_view comment_altered = "The update's signature comment has been altered.";
inline constexpr std::string_view other_file = "The update's signature belongs to a different package.";
inline constexpr std::string_view package_altered = "The downloaded update does not match its signature.";
inline constexpr std::string_view bad_key = "This build's update key is not valid.";
inline constexpr std::string_view legacy_too_large = "The update package is too large for its signature type.";
}  // namespace signature_text

}  // namespace corvane_sync::update
