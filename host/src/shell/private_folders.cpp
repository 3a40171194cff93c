/*
 * Works out the app's folders from the environment and closes them to other users. Failures are
 * not reported, so callers can't tell which folders were made.
 */
#include "private_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace corvane_sync::shell {

namespace {

std::filesystem::path home_of(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    // Only an absolute value counts, as the XDG rules ask. Without HOME the fallback stays
    // relative, which make_private skips.
    if (set && set[0] == '/') return set;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / fallback;
}

}  // namespace

std::vector<std::filesystem::path> app_folders() {
    return {
        home_of("XDG_STATE_HOME", ".local/state") / "CorvaneSync",
        home_of("XDG_DATA_HOME", ".local/share") / "CorvaneSync",
        home_of("XDG_CACHE_HOME", ".cache") / "CorvaneSync",
        home_of("XDG_CONFIG_HOME", ".config") / "CorvaneSync",
    };
}

void make_private(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        if (folder.is_relative()) continue;  // no home to put it in
        std::error_code ec;
        // Makes the parents only. The folder itself comes from mkdir with mode 0700, so it is
        // never open to others, even briefly.
        std::filesystem::create_directories(folder.parent_path(), ec);
        ::mkdir(folder.c_str(), 0700);
        struct stat st;
        // Only a real folder of ours, never what a link points to.
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) != 0700) {
            ::chmod(folder.c_str(), 0700);
        }
    }
}

}  // namespace corvane_sync::shell
