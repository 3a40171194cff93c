#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "canonical.hpp"
#include "path_text.hpp"

namespace corvane_sync_server::data {

namespace {

using detail::ComponentKind;

Error rejected(std::string_view text) { return Error(std::string(text)); }

}  // namespace

namespace detail {

Result<std::string> canonicalize(const std::string& path) {
#ifdef __linux__
    // Ask the kernel for the path of the opened file: three system calls
    // where realpath makes one per component. It runs twice per download.
    if (!path.empty()) {
        int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) return std::unexpected(Error::from_errno(errno));
        char buf[PATH_MAX + 1];
        ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        ::close(fd);
        // Without /proc, or for a file removed meanwhile, fall back to realpath.
        if (n > 0 && n < static_cast<ssize_t>(sizeof buf) && buf[0] == '/') {
            std::string out(buf, static_cast<std::size_t>(n));
            if (!out.ends_with(" (deleted)")) return out;
        }
    }
#endif
    // realpath("") fails with ENOENT, which is what an empty root must give.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(Error::from_errno(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool is_within(std::string_view canonical_root, std::string_view canonical_file) {
    if (canonical_root == "/") return !canonical_file.empty() && canonical_file[0] == '/';
    return canonical_file.size() > canonical_root.size() && canonical_file.starts_with(canonical_root) &&
           canonical_file[canonical_root.size()] == '/';
}

}  // namespace detail

bool via_top_level_directory_symlink(const std::filesystem::path& root, std::string_view requested_path) {
    auto parts = detail::components(requested_path);
    if (parts.empty() || parts.front().kind != ComponentKind::normal) return false;
    std::string joined = root.native();
    detail::push_component(joined, parts.front().text);
    struct stat st;
    if (::lstat(joined.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::stat(joined.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::filesystem::path> resolve_syncable_file_path_with_options(const std::filesystem::path& root,
                                                                     std::string_view requested_path,
                                                                     bool allow_top_level_directory_symlinks) {
    auto& events = log::data();
    const bool trace = events.should_log(spdlog::level::debug);
    if (trace) events.debug("resolving path: {}", log::quoted(requested_path));

    if (requested_path.empty()) {
        if (trace) events.debug("rejected: path is empty");
        return std::unexpected(rejected(rule::empty));
    }

    auto parts = detail::components(requested_path);
    for (const auto& c : parts) {
        if (c.kind == ComponentKind::normal && c.text[0] == '.') {
            if (trace) events.debug("rejected: path has hidden component: {}", log::quoted(requested_path));
            return std::unexpected(rejected(rule::hidden));
        }
    }

    std::string candidate = root.native();
    for (const auto& c : parts) {
        if (c.kind != ComponentKind::normal) {
            if (trace) {
                events.debug("rejected: non-normal path component {} in {}", log::quoted(c.text),
                              log::quoted(requested_path));
            }
            return std::unexpected(rejected(rule::not_relative));
        }
        detail::push_component(candidate, c.text);
    }

    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (trace) events.debug("rejected: not a file on disk: {}", log::quoted(candidate));
        return std::unexpected(rejected(rule::not_a_file));
    }

    if (!detail::is_syncable_path(candidate)) {
        if (trace) events.debug("rejected: not a syncable file type: {}", log::quoted(candidate));
        return std::unexpected(rejected(rule::not_syncable));
    }

    auto canonical_root = detail::canonicalize(root.native());
    if (!canonical_root) return std::unexpected(canonical_root.error());
    auto canonical_file = detail::canonicalize(candidate);
    if (!canonical_file) return std::unexpected(canonical_file.error());

    if (!detail::is_within(*canonical_root, *canonical_file) &&
        !(allow_top_level_directory_symlinks && via_top_level_directory_symlink(root, requested_path))) {
        if (trace) {
            events.debug("rejected: canonical path {} escapes shared dir {}", log::quoted(*canonical_file),
                         log::quoted(*canonical_root));
        }
        return std::unexpected(rejected(rule::outside));
    }

    if (!detail::is_syncable_path(*canonical_file)) {
        if (trace) events.debug("rejected: canonical path not syncable: {}", log::quoted(*canonical_file));
        return std::unexpected(rejected(rule::not_syncable));
    }

    if (trace) events.debug("resolved ok: {}", log::quoted(*canonical_file));
    return std::filesystem::path(std::move(*canonical_file));
}

}  // namespace corvane_sync_server::data
