#include <fcntl.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "data/canonical.hpp"
#include "data/path_text.hpp"
#include "common/path.hpp"
#include "corvane_sync_server/descriptor.hpp"

namespace corvane_sync_server::data {

namespace {

using common::ComponentKind;

Error rejected(std::string_view text) { return Error(std::string(text)); }

}  // namespace

namespace detail {

std::optional<std::string> path_of_descriptor(int fd) {
#ifdef __linux__
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    // A file removed meanwhile gets a suffix; let realpath decide then.
    if (n > 0 && n < static_cast<ssize_t>(sizeof buf) && buf[0] == '/') {
        std::string out(buf, static_cast<std::size_t>(n));
        if (!out.ends_with(" (deleted)")) return out;
    }
#else
    (void)fd;
#endif
    return std::nullopt;
}

Result<std::string> real_path(const std::string& path) {
    // realpath("") fails with ENOENT, which is what an empty root must give.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(Error::from_errno(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

namespace {

// Opens `relative` below the folder only if no symbolic link lies on the
// way; -1 when it can't (a link, no such file, no system support).
int open_below_without_links(int folder_fd, const std::string& relative, int flags) {
#if defined(__linux__) && defined(SYS_openat2)
    if (folder_fd < 0 || relative.empty()) return -1;
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return static_cast<int>(::syscall(SYS_openat2, folder_fd, relative.c_str(), &how, sizeof how));
#else
    (void)folder_fd;
    (void)relative;
    (void)flags;
    return -1;
#endif
}

}  // namespace

Result<std::string> canonicalize(const std::string& path) {
#ifdef __linux__
    if (!path.empty()) {
        int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) return std::unexpected(Error::from_errno(errno));
        auto known = path_of_descriptor(fd);
        ::close(fd);
        if (known) return std::move(*known);
    }
#endif
    return real_path(path);
}

bool is_within(std::string_view canonical_root, std::string_view canonical_file) {
    if (canonical_root == "/") return !canonical_file.empty() && canonical_file[0] == '/';
    return canonical_file.size() > canonical_root.size() && canonical_file.starts_with(canonical_root) &&
           canonical_file[canonical_root.size()] == '/';
}

}  // namespace detail

bool via_top_level_directory_symlink(const std::filesystem::path& root, std::string_view requested_path) {
    auto parts = common::components(requested_path);
    if (parts.empty() || parts.front().kind != ComponentKind::normal) return false;
    std::string joined = root.native();
    common::push_component(joined, parts.front().text);
    struct stat st;
    if (::lstat(joined.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::stat(joined.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Library ---------------------------------------------------------------

namespace {

using FolderPtr = std::shared_ptr<const Library::Folder>;

// Opens the folder the root text leads to now; nothing when it can't, so that
// the caller falls back to canonicalising by name (which gives the reason).
FolderPtr open_folder(const std::string& root) {
#ifdef __linux__
    if (root.empty()) return nullptr;
    auto folder = std::make_shared<Library::Folder>();
    folder->fd = Descriptor(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder->fd) return nullptr;
    struct stat st;
    if (::fstat(folder->fd.fd(), &st) != 0) return nullptr;
    folder->dev = st.st_dev;
    folder->ino = st.st_ino;
    if (auto known = detail::path_of_descriptor(folder->fd.fd())) {
        folder->canonical = std::move(*known);
    } else if (auto canonical = detail::real_path(root)) {
        folder->canonical = std::move(*canonical);
    } else {
        return nullptr;
    }
    return folder;
#else
    (void)root;
    return nullptr;
#endif
}

}  // namespace

Library::Library(std::string root, bool allow_top_level_directory_symlinks)
    : root_(std::move(root)), allow_links_(allow_top_level_directory_symlinks), opened_(open_folder(root_)) {}

Result<std::shared_ptr<const Library::Folder>> Library::folder_now() const {
    // The root may have been moved, or a link on its way retargeted, since
    // the run began: then its text leads to another folder, which is what
    // must be served. One stat tells; while it keeps telling the opened
    // folder, it is made again only after a quarter of a second, so that a
    // phone's burst of requests costs one stat, not one each.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto confirmed = confirmed_at_.load(std::memory_order_relaxed);
    if (opened_ && confirmed != 0 && now - confirmed < recheck_after.count()) return opened_;
    struct stat st;
    const bool reachable = !root_.empty() && ::stat(root_.c_str(), &st) == 0;
    if (reachable && opened_ && opened_->dev == st.st_dev && opened_->ino == st.st_ino) {
        confirmed_at_.store(now, std::memory_order_relaxed);
        return opened_;
    }
    if (reachable) {
        if (auto fresh = open_folder(root_)) return fresh;
    }
    auto canonical = detail::canonicalize(root_);
    if (!canonical) return std::unexpected(canonical.error());
    auto folder = std::make_shared<Folder>();
    folder->canonical = std::move(*canonical);
    return folder;
}

bool Library::first_report_of(const std::string& folder) const {
    std::lock_guard lock(reported_mutex_);
    return reported_.insert(folder).second;
}

// ---- The gate ------------------------------------------------------------------

namespace {

constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

enum class Shortcut { opened, not_a_file, unknown };

// A reader's short way through the rules for a plain file below the root:
// opened below the root folder with no link on the way, the file exists, its
// type is known from the descriptor, and its canonical path is the root's
// joined with the request, inside the root by construction. Anything else (a
// link on the way, no such file, no system support) is left to the long way,
// which gives the exact reason.
Shortcut open_without_links(const Library::Folder& folder, const std::string& relative, OpenedFile& opened,
                            std::string& canonical) {
    if (!folder.fd) return Shortcut::unknown;
    int fd = detail::open_below_without_links(folder.fd.fd(), relative, read_flags);
    if (fd < 0) return Shortcut::unknown;
    opened.file = std::make_shared<Descriptor>(fd);
    if (::fstat(fd, &opened.st) != 0) {
        opened.file.reset();
        return Shortcut::unknown;
    }
    if (!S_ISREG(opened.st.st_mode)) {
        opened.file.reset();
        return Shortcut::not_a_file;
    }
    canonical = folder.canonical;
    common::push_component(canonical, relative);
    return Shortcut::opened;
}

// The rules in their order. With `opened` set, the file is opened for
// reading once it is known to be a regular file, and the canonical path is
// that of the opened file; the caller then owns the descriptor.
Result<std::string> gate(const Library& library, std::string_view requested_path, OpenedFile* opened) {
    const std::string& root = library.root();
    auto& events = log::data();
    const bool trace = events.should_log(spdlog::level::debug);
    if (trace) events.debug("resolving path: {}", log::quoted(requested_path));

    if (requested_path.empty()) {
        if (trace) events.debug("rejected: path is empty");
        return std::unexpected(rejected(rule::empty));
    }

    // The system reads a name only up to its first NUL, so a text holding one
    // would be checked as one name ("a.txt\0.mp3" passes as an .mp3) and
    // opened as another ("a.txt"). No file has such a name.
    if (requested_path.find('\0') != std::string_view::npos) {
        if (trace) events.debug("rejected: path holds a NUL byte: {}", log::quoted(requested_path));
        return std::unexpected(rejected(rule::not_a_file));
    }

    auto parts = common::components(requested_path);
    for (const auto& c : parts) {
        if (c.kind == ComponentKind::normal && c.text[0] == '.') {
            if (trace) events.debug("rejected: path has hidden component: {}", log::quoted(requested_path));
            return std::unexpected(rejected(rule::hidden));
        }
    }

    std::string candidate;
    candidate.reserve(root.size() + requested_path.size() + 1);
    candidate = root;
    std::string relative;
    relative.reserve(requested_path.size());
    for (const auto& c : parts) {
        if (c.kind != ComponentKind::normal) {
            if (trace) {
                events.debug("rejected: non-normal path component {} in {}", log::quoted(c.text),
                             log::quoted(requested_path));
            }
            return std::unexpected(rejected(rule::not_relative));
        }
        common::push_component(candidate, c.text);
        common::push_component(relative, c.text);
    }

    Result<std::shared_ptr<const Library::Folder>> folder = std::unexpected(Error(""));
    if (opened != nullptr && detail::is_syncable_path(candidate)) {
        folder = library.folder_now();
        std::string canonical;
        if (folder) {
            switch (open_without_links(**folder, relative, *opened, canonical)) {
                case Shortcut::opened:
                    if (trace) events.debug("resolved ok: {}", log::quoted(canonical));
                    return canonical;
                case Shortcut::not_a_file:
                    if (trace) events.debug("rejected: not a file on disk: {}", log::quoted(candidate));
                    return std::unexpected(rejected(rule::not_a_file));
                case Shortcut::unknown:
                    break;
            }
        }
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

    if (!folder) folder = library.folder_now();
    if (!folder) return std::unexpected(folder.error());
    const std::string& canonical_root = (*folder)->canonical;

    Result<std::string> canonical_file = std::unexpected(Error(""));
    if (opened == nullptr) {
        canonical_file = detail::canonicalize(candidate);
    } else {
        // Non-blocking, so that a file swapped for a pipe since the check
        // above can't hold the caller; fstat then sees it is no file. The
        // checks below are made on what was opened, so a folder on the way
        // swapped for a link after them changes nothing that is read.
        int fd = ::open(candidate.c_str(), read_flags);
        if (fd < 0) return std::unexpected(Error::from_errno(errno));
        opened->file = std::make_shared<Descriptor>(fd);
        if (::fstat(fd, &opened->st) != 0) return std::unexpected(Error::from_errno(errno));
        if (!S_ISREG(opened->st.st_mode)) return std::unexpected(rejected(rule::not_a_file));
        auto known = detail::path_of_descriptor(fd);
        canonical_file = known ? Result<std::string>(std::move(*known)) : detail::real_path(candidate);
    }
    if (!canonical_file) return std::unexpected(canonical_file.error());

    if (!detail::is_within(canonical_root, *canonical_file) &&
        !(library.allow_top_level_directory_symlinks() && via_top_level_directory_symlink(root, requested_path))) {
        if (trace) {
            events.debug("rejected: canonical path {} escapes shared dir {}", log::quoted(*canonical_file),
                         log::quoted(canonical_root));
        }
        if (opened != nullptr) opened->file.reset();
        return std::unexpected(rejected(rule::outside));
    }

    if (!detail::is_syncable_path(*canonical_file)) {
        if (trace) events.debug("rejected: canonical path not syncable: {}", log::quoted(*canonical_file));
        if (opened != nullptr) opened->file.reset();
        return std::unexpected(rejected(rule::not_syncable));
    }

    if (trace) events.debug("resolved ok: {}", log::quoted(*canonical_file));
    return canonical_file;
}

}  // namespace

Result<std::filesystem::path> resolve_syncable_file_path(const Library& library, std::string_view requested_path) {
    auto canonical = gate(library, requested_path, nullptr);
    if (!canonical) return std::unexpected(canonical.error());
    return std::filesystem::path(std::move(*canonical));
}

Result<std::filesystem::path> resolve_syncable_file_path_with_options(const std::filesystem::path& root,
                                                                     std::string_view requested_path,
                                                                     bool allow_top_level_directory_symlinks) {
    return resolve_syncable_file_path(Library(root.native(), allow_top_level_directory_symlinks), requested_path);
}

Result<OpenedFile> open_syncable_file(const Library& library, std::string_view requested_path) {
    OpenedFile opened;
    auto canonical = gate(library, requested_path, &opened);
    if (!canonical) return std::unexpected(canonical.error());
    opened.canonical = std::move(*canonical);
    return opened;
}

}  // namespace corvane_sync_server::data
