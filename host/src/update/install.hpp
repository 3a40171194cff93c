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

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_sync::update {

inline constexpr std::string_view executable_name = "CorvaneSync";
// Marks a folder as an installation the updater may replace; a folder
// without it (a build tree, ~/bin) is never swapped.
inline constexpr std::string_view installation_marker = "corvane-sync.installation";

// The steps of an install, for tests that make one of them fail.
enum class InstallStep { unpack, check, swap, keep_previous };
using StepHook = std::function<std::expected<void, std::string>(InstallStep)>;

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
std::expected<void, std::string> check_updatable(const std::filesystem::path& installation);

// A file for the download, beside the installation so that unpacking never
// crosses file systems. Removed when destroyed.
class DownloadFile {
public:
    static std::expected<DownloadFile, std::string> create(const std::filesystem::path& installation);
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;
    ~DownloadFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    std::expected<void, std::string> write(const void* data, std::size_t size);

private:
    DownloadFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// Unpacks the package (a gzip-compressed tar whose entries all sit in one
// top folder, the installation's contents) from the open file and exchanges
// it with the installation.
std::expected<void, std::string> install_package(int package_fd, const std::filesystem::path& installation,
                                                 const StepHook& hook = {});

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
inline constexpr std::string_view shared_folder =
    "Corvane Sync can only update itself in a folder that holds nothing but its own files, and its folder holds "
    "other files too. Download the new version and unpack it into a folder of its own.";
}  // namespace install_text

}  // namespace corvane_sync::update
