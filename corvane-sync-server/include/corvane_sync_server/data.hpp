#pragma once
// Which files of the library may be offered, how a requested path is checked,
// and the scan that lists the library.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_sync_server/descriptor.hpp"
#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server::data {

// ---- Syncable file rules -------------------------------------------------

// The content type of the path's extension when it is one we sync.
std::optional<std::string_view> syncable_content_type(std::string_view path);

// True when the path's file name may be offered to the phone.
bool file_is_syncable(const std::filesystem::path& path);

// True when some ordinary name of the path begins with ".".
bool path_has_hidden_component(std::string_view path);

// ---- The shared folder of one run -----------------------------------------

// The root folder a server run shares, opened once for the run and closed
// with it, so that a request costs one open below it instead of a walk of the
// root's path, and nothing of the run keeps the drive busy after it ends.
class Library {
public:
    // The folder as the root text led to it at some moment.
    struct Folder {
        Descriptor fd;  // O_PATH descriptor of the folder; empty when the system offers none
        std::string canonical;
        dev_t dev = 0;
        ino_t ino = 0;
    };

    // Opens the root. Never fails: a root that can't be opened now (missing,
    // not a folder) is looked up by name on every use, and refused there.
    Library(std::string root, bool allow_top_level_directory_symlinks);
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::string& root() const { return root_; }
    bool allow_top_level_directory_symlinks() const { return allow_links_; }

    // The folder the root text leads to now: the one opened with the library
    // while the text still leads there (one stat), else the folder opened
    // afresh, held by the result alone. A root moved away and replaced by a
    // new folder at its name is thus served as that new folder.
    Result<std::shared_ptr<const Folder>> folder_now() const;

    // True the first time a folder below the root is named here: a folder
    // that can't be read is reported once for the library's life, not on
    // every listing a device asks for.
    bool first_report_of(const std::string& folder) const;

private:
    std::string root_;
    bool allow_links_;
    std::shared_ptr<const Folder> opened_;  // null when the root couldn't be opened
    // When the root text last led to the opened folder (steady clock ticks;
    // 0: not yet).
    static constexpr std::chrono::steady_clock::duration recheck_after = std::chrono::milliseconds(250);
    mutable std::atomic<std::chrono::steady_clock::rep> confirmed_at_{0};
    mutable std::mutex reported_mutex_;
    mutable std::unordered_set<std::string> reported_;
};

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

// The same gate over a run's library.
Result<std::filesystem::path> resolve_syncable_file_path(const Library& library, std::string_view requested_path);

// A file that passed the gate, opened on the way: what is read is exactly the
// file that was checked, never the same name looked up again.
struct OpenedFile {
    std::shared_ptr<Descriptor> file;  // opened for reading; closed when the last holder lets go
    std::string canonical;
    struct stat st {};
};

// The gate for callers that read the file. A name that is no regular file
// (a folder, a pipe) is refused without ever blocking on it.
Result<OpenedFile> open_syncable_file(const Library& library, std::string_view requested_path);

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

// Folder entries one scan reads at most. A music folder holds far fewer; a
// root such as "/" holds millions, and its walk would take minutes and
// gigabytes for a listing nobody can use.
inline constexpr std::size_t max_scan_entries = 1'000'000;

// The scan of a run's library. When `stop` becomes true the scan ends early
// with an error (a run that shuts down doesn't wait for a long walk); so
// does a scan that has read more than `max_entries` folder entries. A shared
// folder that is missing, is no folder or can't be read holds nothing: the
// listing is empty.
Result<std::vector<FileInfo>> list_files(const Library& library, const std::atomic<bool>* stop = nullptr,
                                         std::size_t max_entries = max_scan_entries);

// The same scan for a listing that something acts on: a shared folder that
// is missing, is no folder or can't be read (found so by this very scan)
// fails with `unavailable` instead. A device that mirrors the listing must
// never be told "nothing" about a folder that is merely away, or it would
// delete its copies of every file.
Result<std::vector<FileInfo>> list_shared_files(const Library& library, const std::atomic<bool>* stop = nullptr,
                                                std::size_t max_entries = max_scan_entries);

// The text of a scan ended by `stop`.
inline constexpr std::string_view scan_stopped = "scan stopped";
// The text of a scan that passed its budget of entries.
inline constexpr std::string_view scan_too_large = "the folder holds too many entries to list";

// Whether a file's relative path is in the selection: it begins, byte for
// byte, with one of the selected roots, or the selection is empty.
bool is_selected(std::string_view path, std::span<const std::string> selected_roots);

// Keeps the records whose path begins, byte for byte, with one of the
// selected roots; an empty selection keeps everything.
std::vector<FileInfo> filter_selected_roots(std::vector<FileInfo> files, std::span<const std::string> selected_roots);

// The compact JSON array of a listing.
std::string to_json(std::span<const FileInfo> files);

}  // namespace corvane_sync_server::data
