#include <array>
#include <cstdint>
#include <utility>

#include "corvane_sync_server/data.hpp"
#include "data/path_text.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace corvane_sync_server::data {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> content_types{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"m4a", "audio/mp4"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"lrc", "text/plain; charset=utf-8"},
}};

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text after the last ".", provided something precedes that ".".
std::optional<std::string_view> extension(std::string_view name) {
    if (name.empty() || name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool lowered_starts_with(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(name[i]) != prefix[i]) return false;
    }
    return true;
}

// Up to four bytes as one number, the first in the lowest byte.
constexpr std::uint32_t packed(std::string_view text) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < text.size(); ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    return v;
}

std::optional<std::string_view> content_type_of_name(std::string_view name) {
    auto ext = extension(name);
    // No UTF-8 check needed: a byte that is not ASCII matches no extension.
    if (!ext || ext->empty() || ext->size() > 4) return std::nullopt;
    // Every file answer asks this: one comparison of numbers per entry
    // rather than a text comparison.
    char lowered[4];
    for (std::size_t i = 0; i < ext->size(); ++i) lowered[i] = ascii_lower((*ext)[i]);
    static constexpr auto keys = [] {
        std::array<std::uint32_t, content_types.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = packed(content_types[i].first);
        return out;
    }();
    const std::uint32_t key = packed(std::string_view(lowered, ext->size()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return content_types[i].second;
    }
    return std::nullopt;
}

bool name_is_syncable(std::string_view name) {
    if (!name.empty() && common::is_valid_utf8(name)) {
        if (name[0] == '.') return false;
        if (lowered_starts_with(name, "albumartsmall") || lowered_starts_with(name, "albumart_{")) return false;
    }
    return content_type_of_name(name).has_value();
}

}  // namespace

bool detail::is_syncable_path(std::string_view path) { return name_is_syncable(common::file_name(path)); }

std::optional<std::string_view> syncable_content_type(std::string_view path) {
    return content_type_of_name(common::file_name(path));
}

bool file_is_syncable(const std::filesystem::path& path) { return detail::is_syncable_path(path.native()); }

bool path_has_hidden_component(std::string_view path) {
    // The names between the slashes, without building the component list:
    // every file request asks this. "." and ".." are no names.
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.size() > 0 && part[0] == '.' && part != "." && part != ".." && common::is_valid_utf8(part)) {
            return true;
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace corvane_sync_server::data
