#pragma once
// Replacing the installation folder with a verified package in one step.
//
// An installation is a folder of its own holding the executable and a marker
// file. The marker is also the installation's manifest: its first line is the
// version, every further line an entry the package put there ("share/",
// "share/icons/x.png"). A folder holding anything else is not replaced: it is
// not ours alone (a release unpacked straight into ~/Downloads), and
// exchanging it would take the user's files with it.
//
// A package is unpacked beside the installation, the two folders are
// exchanged with one rename, and the old folder is kept beside the new one
// until the new version has started once; then exactly the entries of its
// manifest are removed. Any failure before the exchange leaves the
// installation as it was; a failure after it exchanges the folders back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace corvane_sync::update {

inline constexpr std::string_view executable_name = "CorvaneSync";
// Marks a folder as an installation the updater may replace; a folder
// without it (a build tree, ~/bin) is never swapped.
inline constexpr std::string_view installation_marker = "corvane-sync.installation";

// The steps of an install, for tests that make one of them fail.
enum class InstallStep { unpack, check, swap, keep_previous };
using StepHook = std::function<Result<void>(InstallStep)>;

// The folder of the running executable, found once at start-up: after an
// exchange the kernel's link to the running file names the old folder.
std::filesystem::path running_installation();

// Where the previous version waits until the new one has started.
std::filesystem::path previous_folder(const std::filesystem::path& installation);

// True for a copy that a package put in place: an installation carrying the
// marker, or one under the system's folders. Anything else (a build tree, a
// test program) has no update feed to ask.
bool is_packaged(const std::filesystem::path& installation);

// True for the folder an install moved aside: a program still running from
// it was replaced, and its next start is the new version.
bool is_superseded(const std::filesystem::path& installation);

// Nothing when this updater may replace the installation, else the sentence
// saying why not. Asked before anything is downloaded.
Result<void> check_updatable(const std::filesystem::path& installation);

// Held for a whole install, from the download to the exchange, so that two
// windows (or a start-up offer and the menu) never install at once: the
// second would report success while the folders were exchanged back.
class InstallLock {
public:
    static Result<InstallLock> take(const std::filesystem::path& installation);
    InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstallLock& operator=(InstallLock&&) = delete;
    ~InstallLock();

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// ---- The first start of a new version -----------------------------------
//
// An install leaves a trial mark beside the installation. Each start of the
// installation counts an attempt in it; the first start that gets its page
// up (started_once) removes it together with the previous version. A start
// that finds an attempt already counted knows the new version never got
// that far: it exchanges the previous version back and starts that instead,
// which then tells the user.

enum class StartVerdict {
    go_on,          // no update on trial, or its first attempt: start as usual
    start_previous  // the update never started: the previous version is back
};
StartVerdict on_start(const std::filesystem::path& installation);

// The page is up: the version on trial has started.
void started_once(const std::filesystem::path& installation);

// Puts the previous version back in place of the installation (the new one
// could not be started at all) and removes the new one by its manifest.
// False when there is no previous version to put back.
bool roll_back(const std::filesystem::path& installation);

// The version an update was rolled back from, once: the note is removed as
// it is read. Nothing when no rollback happened.
std::optional<std::string> take_rollback_note(const std::filesystem::path& installation);

// Removes what an interrupted update left beside the installation: downloads
// and half-unpacked folders carrying the updater's names, and a folder
// exchanged out but never set aside, which becomes the previous version.
// Never touches anything without the updater's names and marks.
void clean_leftovers(const std::filesystem::path& installation);

// A file for the download, beside the installation so that unpacking never
// crosses file systems. Removed when destroyed.
class DownloadFile {
public:
    static Result<DownloadFile> create(const std::filesystem::path& installation);
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;
    ~DownloadFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    Result<void> write(const void* data, std::size_t size);

private:
    DownloadFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// Unpacks the package (a gzip-compressed tar whose entries all sit in one
// top folder, the installation's contents) from the open file and exchanges
// it with the installation.
// What one version may unpack to: far more than the app needs, far less than
// a disk, so that a small package that unpacks without end is stopped.
struct UnpackLimits {
    std::uint64_t bytes = 1024ull * 1024 * 1024;
    std::size_t entries = 20'000;
};

Result<void> install_package(int package_fd, const std::filesystem::path& installation,
                                                 const StepHook& hook = {}, const UnpackLimits& limits = {});

// The new version runs: the previous one is no longer needed. Removes what
// its manifest lists and nothing else; a previous folder that holds more
// stays, with the extra files in it.
void forget_previous(const std::filesystem::path& installation);

// The entries in `installation` that its manifest does not list, as paths
// relative to it (folders with a trailing "/"); nothing when it lists no
// entries at all (a marker that names only a version).
std::optional<std::vector<std::string>> foreign_entries(const std::filesystem::path& installation);

namespace install_text {
inline constexpr std::string_view package_manager =
    "This copy of Corvane Sync is managed by the system; it is updated through the system's package manager.";
inline constexpr std::string_view not_installed =
    "This copy of Corvane Sync was not installed from an update package, so it can't update itself.";
inline constexpr std::string_view superseded =
    "A newer version of Corvane Sync is already installed. Quit and start Corvane Sync again to use it.";
inline constexpr std::string_view no_space = "The update could not be saved next to the installed version.";
inline constexpr std::string_view bad_package = "The update package could not be unpacked.";
inline constexpr std::string_view incomplete_package = "The update package does not contain the application.";
inline constexpr std::string_view swap_failed = "The new version could not be put in place; the installed version is unchanged.";
inline constexpr std::string_view read_only =
    "Corvane Sync can't update itself because its folder is read-only for you. Ask whoever put it there to "
    "update it, or unpack the new version into a folder of your own.";
inline constexpr std::string_view another_install = "Another Corvane Sync window is installing an update right now.";
inline constexpr std::string_view rolled_back_title = "Update Undone";
inline std::string rolled_back(std::string_view failed, std::string_view running) {
    return "Version " + std::string(failed) + " did not start, so Corvane Sync went back to version " +
           std::string(running) + ". Your settings are as they were.";
}
inline constexpr std::string_view shared_folder =
    "Corvane Sync can only update itself in a folder that holds nothing but its own files, and its folder holds "
    "other files too. Download the new version and unpack it into a folder of its own.";
}  // namespace install_text

}  // namespace corvane_sync::update
