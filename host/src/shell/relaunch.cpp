/*
 * Finds the program's path, lists its open sockets and replaces the process by execv.
 */
#include "relaunch.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace corvane_sync::shell {

std::string start_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : path.native();
}

std::string start_again(const std::string& executable, const std::vector<std::string>& argv) {
    // execv discards unwritten stdio buffers. Descriptors from 3 up are then marked close-on-exec
    // rather than closed, so they still work here if execv fails.
    std::fflush(nullptr);
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    std::vector<char*> args;
    // execv takes non-const pointers but does not write through them; they point into argv, which
    // outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(executable.c_str(), args.data());
    return std::strerror(errno);
}

std::string open_sockets() {
    std::string found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code unreadable;
        const auto link = std::filesystem::read_symlink(it->path(), unreadable);
        // A descriptor closed since the listing has no link any more.
        if (unreadable || !link.native().starts_with("socket:")) continue;
        if (!found.empty()) found.push_back(' ');
        found += link.native();
    }
    // An error also ends the loop, so ec tells a broken listing from a finished one.
    if (ec) return "not known (" + ec.message() + ")";
    return found.empty() ? "none" : found;
}

}  // namespace corvane_sync::shell
