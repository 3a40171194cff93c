/*
 * Answers by asking the system afresh on each call and keeps nothing between calls. A FolderState
 * comes from a stat and then a trial open, while the kernel check looks first at the resolved path
 * and then at the file system's type.
 */
#include "share/folder_state.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace corvane_sync::share {

FolderState folder_state(const std::string& path) {
    if (path.empty()) return FolderState::none;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // A part of the path that is a file, or a link to nowhere, leaves
        // nothing there all the same.
        return errno == ENOENT || errno == ENOTDIR ? FolderState::missing : FolderState::unreadable;
    }
    if (!S_ISDIR(info.st_mode)) return FolderState::not_a_folder;
    // stat succeeds without read permission on the folder itself, so only opening it shows whether
    // it can be listed.
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return FolderState::unreadable;
    ::closedir(dir);
    return FolderState::ok;
}

std::string_view folder_state_name(FolderState state) {
    switch (state) {
        case FolderState::none: return "none";
        case FolderState::ok: return "ok";
        case FolderState::missing: return "missing";
        case FolderState::unreadable: return "unreadable";
        case FolderState::not_a_folder: return "not-a-folder";
    }
    return "unreadable";
}

bool is_kernel_view(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    // Links and dots are resolved first, so "/usr/../proc" is caught as "/proc"; on an error
    // statfs alone decides.
    const auto canonical = std::filesystem::weakly_canonical(path, ec).native();
    for (std::string_view top : {"/proc", "/sys", "/dev"}) {
        // The prefix must end at a path part: "/proc/1" matches "/proc", "/process" does not.
        if (!ec && canonical.starts_with(top) && (canonical.size() == top.size() || canonical[top.size()] == '/'))
            return true;
    }
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    constexpr long proc_magic = 0x9fa0, sysfs_magic = 0x62656572, debugfs_magic = 0x64626720,
                   cgroup_magic = 0x27e0eb, cgroup2_magic = 0x63677270, devpts_magic = 0x1cd1;
    // Catches these file systems when mounted outside the three folders above.
    for (long magic : {proc_magic, sysfs_magic, debugfs_magic, cgroup_magic, cgroup2_magic, devpts_magic}) {
        if (static_cast<long>(fs.f_type) == magic) return true;
    }
    return false;
}

}  // namespace corvane_sync::share
