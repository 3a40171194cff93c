#pragma once
// Which files of the library may be offered, how a requested path is checked,
// and the scan that lists the library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server::data {

// ---- Syncable file rules -------------------------------------------------

// The content type of the path's extension when it is one we sync.
std::optional<std::string_view> syncable_content_type(const std::filesystem::path& path);

// True when the path's file name may be offered to the phone.
bool file_is_syncable(const std::filesystem::path& path);

// True when some ordinary name of the path begins with ".".
bool path_has_hidden_component(const std::filesystem::path& path);

// ---- Download path resolution --------------------------------------------

// The rule texts of the resolution.
namespace rule {
inline constexpr std::string_view empty = "path cannot be empty";
inline constexpr std::string_view hidden = "hidden paths are not syncable";
inline constexpr std::string_view not_relative = "path must be a relative child of the shared directory";
inline constexpr std::string_view not_a_file = "path does not point to a file";
inline constexpr std::string_view not_syncable = "path is not syncable";
inline constexpr std::string_view outside = "path must stay inside the shared directory";
}  // namespace rule

// The one gate for a path the phone asks for: the canonical path of the file
// on disk, or the rule it broke. Callers open the returned path.
Result<std::filesystem::path> resolve_syncable_file_path_with_options(
    const std::filesystem::path& root, std::string_view requested_path,
    bool allow_top_level_directory_symlinks);

// True when the first component of the requested path names, directly in the
// root, a symbolic link that leads to a directory.
bool via_top_level_directory_symlink(const std::filesystem::path& root, std::string_view requested_path);

// ---- Library scan ---------------------------------------------------------

struct FileInfo {
    std::string path;            // relative to the root, "/" between components
    std::uint64_t size = 0;      // bytes
    std::uint64_t last_modified = 0;  // ms since the epoch, whole seconds

    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// The record of one file below the root.
Result<FileInfo> file_info(const std::filesystem::path& root, const std::filesystem::path& file);

// Every syncable file below the root, in walk order.
Result<std::vector<FileInfo>> list_files_with_options(std::string root, bool allow_top_level_directory_symlinks);
Result<std::vector<FileInfo>> list_files(std::string root);

// Keeps the records whose path begins, byte for byte, with one of the
// selected roots; an empty selection keeps everything.
std::vector<FileInfo> filter_selected_roots(std::vector<FileInfo> files, std::span<const std::string> selected_roots);

// The compact JSON array of a listing.
std::string to_json(std::span<const FileInfo> files);

}  // namespace corvane_sync_server::data
