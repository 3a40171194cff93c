// The library scan. It gives exactly the listing that resolving every file
// through the download gate would give, but does the work per folder where it
// is the same for every file of that folder: the canonical folder is known
// from its parent unless a link lies on the way, so a plain file costs one
// fstatat relative to its open folder. Links to files, names that are not
// UTF-8, and scans with debug events on take the per-file gate itself.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "data/canonical.hpp"
#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "data/file_record.hpp"
#include "data/path_text.hpp"
#include "common/path.hpp"
#include "common/text.hpp"

namespace corvane_sync_server::data {

namespace {

struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    unsigned char type;
};

// One open folder on the current descent.
struct Folder {
    int fd = -1;
    std::string names;  // all entry names back to back
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::string relative;   // "" for the root, else "a/b/"
    std::string canonical;  // canonical path of the folder, when known
    bool canonical_known = false;
    bool inside = false;          // canonical folder is the root or below it
    bool via_top_level_link = false;  // below a top-level link to a folder
    bool hidden = false;          // some component begins with "."
    bool utf8 = true;             // the relative path is valid UTF-8
    dev_t dev = 0;
    ino_t ino = 0;

    std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

// Why the shared folder itself gives nothing to list.
Error root_unavailable(int err) {
    if (err == ENOENT) return Error("the shared folder is missing", ErrorKind::unavailable);
    if (err == ENOTDIR) return Error("the shared folder is not a folder", ErrorKind::unavailable);
    return Error(std::string("the shared folder can't be read: ") + std::strerror(err), ErrorKind::unavailable);
}

class Scan {
public:
    Scan(const Library& library, const std::atomic<bool>* stop, std::size_t max_entries)
        : library_(library), root_(library.root()), allow_top_level_links_(library.allow_top_level_directory_symlinks()),
          stop_(stop), entries_left_(max_entries) {
        per_file_gate_ = log::data().should_log(spdlog::level::debug);
    }

    ~Scan() {
        for (auto& f : stack_) ::close(f.fd);
    }

    // Whether the root itself could be read is told by the walk that reads
    // it, never by a look beforehand: a folder unplugged in between would
    // otherwise be listed as holding nothing.
    Result<std::vector<FileInfo>> run() {
        int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            // Missing, or not a folder, says itself; anything else is worth a line.
            if (err != ENOENT && err != ENOTDIR) report_unreadable(root_, err);
            return std::unexpected(root_unavailable(err));
        }
        auto folder_now = library_.folder_now();
        if (!folder_now) {
            // Opened a moment ago, gone from its name now: moved away as the
            // walk began. Without its place no file could be told inside.
            ::close(fd);
            const int err = folder_now.error().system_error();
            return std::unexpected(root_unavailable(err != 0 ? err : ENOENT));
        }
        Folder top;
        top.canonical = (*folder_now)->canonical;
        top.canonical_known = true;
        top.inside = true;
        canonical_root_ = top.canonical;
        if (!open_folder(fd, std::move(top), root_)) return std::unexpected(root_unavailable(unreadable_errno_));

        while (!stack_.empty()) {
            if (too_many_) return std::unexpected(Error(std::string(scan_too_large), ErrorKind::too_large));
            Folder& folder = stack_.back();
            // Looked at between folders and every few thousand entries, so
            // that one huge folder can't hold a stop back.
            if ((folder.next == folder.entries.size() || folder.next % 4096 == 4095) && stop_ != nullptr &&
                stop_->load(std::memory_order_relaxed)) {
                return std::unexpected(Error(std::string(scan_stopped), ErrorKind::stopped));
            }
            if (folder.next == folder.entries.size()) {
                ::close(folder.fd);
                stack_.pop_back();
                continue;
            }
            const Entry entry = folder.entries[folder.next++];
            if (auto failed = visit(stack_.size() - 1, entry); !failed) return std::unexpected(failed.error());
        }
        if (too_many_) return std::unexpected(Error(std::string(scan_too_large), ErrorKind::too_large));
        // The gate looks files up by the root's name: a root moved away
        // during the walk made it refuse files that are there.
        if (gate_refused_ && !library_.folder_now()) return std::unexpected(root_unavailable(ENOENT));
        return std::move(files_);
    }

private:
    // Reads and sorts the folder's entries and pushes it on the descent, or
    // reports it and leaves it out when it cannot be read.
    bool open_folder(int fd, Folder folder, const std::string& display_path) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            report_unreadable(display_path, unreadable_errno_ = errno);
            ::close(fd);
            return false;
        }
        // A folder already on the current descent closes a cycle of links.
        for (const auto& f : stack_) {
            if (f.dev == st.st_dev && f.ino == st.st_ino) {
                ::close(fd);
                return false;
            }
        }
        folder.fd = fd;
        folder.dev = st.st_dev;
        folder.ino = st.st_ino;
        const bool read = read_entries(fd, [&](std::string_view name, unsigned char type) {
            if (name == "." || name == "..") return true;
            if (entries_left_ == 0) {
                too_many_ = true;
                return false;
            }
            --entries_left_;
            folder.entries.push_back({static_cast<std::uint32_t>(folder.names.size()),
                                      static_cast<std::uint32_t>(name.size()), type});
            folder.names.append(name);
            return true;
        });
        if (!read) {
            report_unreadable(display_path, unreadable_errno_ = errno);
            ::close(fd);
            return false;
        }
        std::sort(folder.entries.begin(), folder.entries.end(),
                  [&](const Entry& a, const Entry& b) { return folder.name(a) < folder.name(b); });
        stack_.push_back(std::move(folder));
        return true;
    }

    Result<void> visit(std::size_t depth, const Entry& entry) {
        // stack_ may grow below, so copy what we need of the folder first.
        const Folder& folder = stack_[depth];
        const std::string_view name = folder.name(entry);
        const int dirfd = folder.fd;
        unsigned char type = entry.type;
        struct stat st;
        bool have_stat = false;

        if (type == DT_UNKNOWN) {
            if (::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
            have_stat = type != DT_LNK;
        }

        if (type == DT_DIR) {
            enter(depth, name, false);
            return {};
        }
        if (type == DT_LNK) {
            std::string n(name);
            if (::fstatat(dirfd, n.c_str(), &st, 0) != 0) return {};  // dangling
            if (S_ISDIR(st.st_mode)) {
                enter(depth, name, true);
                return {};
            }
            if (!S_ISREG(st.st_mode)) return {};
            if (folder.hidden || name[0] == '.' || !common::is_valid_utf8(name)) return {};
            if (!detail::is_syncable_path(n)) return {};
            return through_gate(folder, name);
        }
        if (type != DT_REG) return {};

        // A plain file.
        if (folder.hidden || name[0] == '.') return {};
        if (!common::is_valid_utf8(name)) return {};  // such a name is not visited as a file
        if (!detail::is_syncable_path(name)) return {};
        if (per_file_gate_ || !folder.utf8 || !folder.canonical_known) return through_gate(folder, name);
        if (!(folder.inside || (allow_top_level_links_ && folder.via_top_level_link))) return {};
        if (!have_stat) {
            if (::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
        }
        if (!S_ISREG(st.st_mode)) return {};
        // The gate names the file by its full path, which the system refuses
        // from PATH_MAX bytes on; such a file is not listed either way.
        if (root_.size() + folder.relative.size() + name.size() + 2 >= PATH_MAX && full_path_too_long(folder, name)) {
            return {};
        }
        scratch_.assign(folder.relative);
        scratch_.append(name);
        auto record = detail::record_from_stat(scratch_, st);
        if (!record) return std::unexpected(record.error());
        files_.push_back(std::move(*record));
        return {};
    }

    // Reads a folder's entries, calling `take(name, type)` until it says
    // stop; false (with errno) when the folder can't be read. Straight from
    // the kernel on Linux: `fdopendir` and `readdir` add a stat and two
    // `fcntl` calls per folder, which a library of small folders (one per
    // album) pays on every listing.
    template <class Take>
    bool read_entries(int fd, Take take) {
#ifdef __linux__
        dents_.resize(32 * 1024);
        while (true) {
            const ssize_t n = ::getdents64(fd, dents_.data(), dents_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            for (ssize_t at = 0; at < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(dents_.data() + at);
                at += d->d_reclen;
                if (!take(std::string_view(d->d_name), d->d_type)) return true;
            }
        }
#else
        // The stream owns the descriptor it is given: it reads a copy.
        const int copy = ::dup(fd);
        DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
        if (dir == nullptr) {
            const int err = errno;
            if (copy >= 0) ::close(copy);
            errno = err;
            return false;
        }
        while (true) {
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (d == nullptr) {
                const int err = errno;
                ::closedir(dir);
                errno = err;
                return err == 0;
            }
            if (!take(std::string_view(d->d_name), d->d_type)) break;
        }
        ::closedir(dir);
        return true;
#endif
    }

    bool full_path_too_long(const Folder& folder, std::string_view name) const {
        std::string full = root_;
        common::push_component(full, folder.relative);
        common::push_component(full, name);
        return full.size() >= PATH_MAX;
    }

    // The per-file algorithm: resolve the relative path, then describe the
    // file by its full path.
    Result<void> through_gate(const Folder& folder, std::string_view name) {
        std::string relative = folder.relative;
        relative.append(name);
        std::string requested = common::to_utf8_lossy(relative);
        if (!resolve_syncable_file_path(library_, requested)) {
            gate_refused_ = true;
            return {};
        }
        std::string full = root_;
        common::push_component(full, relative);
        auto record = file_info(root_, full);
        if (!record) return std::unexpected(record.error());
        files_.push_back(std::move(*record));
        return {};
    }

    void enter(std::size_t depth, std::string_view name, bool is_link) {
        const Folder& parent = stack_[depth];
        Folder child;
        child.relative = parent.relative;
        child.relative.append(name);
        child.relative.push_back('/');
        child.hidden = parent.hidden || name[0] == '.';
        child.utf8 = parent.utf8 && common::is_valid_utf8(name);
        child.via_top_level_link = parent.via_top_level_link || (is_link && depth == 0);

        std::string display = root_;
        common::push_component(display, child.relative);
        display.pop_back();

        // Hidden folders are walked only for their subfolders (nothing there
        // is listed), but their place still decides whether they are walked.
        if (!is_link && parent.canonical_known) {
            child.canonical = parent.canonical;
            common::push_component(child.canonical, name);
            child.canonical_known = true;
            child.inside = parent.inside;
        } else if (auto canonical = detail::canonicalize(display)) {
            child.canonical = std::move(*canonical);
            child.canonical_known = true;
            child.inside = child.canonical == canonical_root_ || detail::is_within(canonical_root_, child.canonical);
        }

        // Nothing in a folder whose canonical place lies outside the root can
        // be offered (unless it hangs below a top-level link the option
        // allows), so such a folder is not walked at all: a link to "/"
        // would otherwise make every listing walk the whole file system.
        if (child.canonical_known && !child.inside && !(allow_top_level_links_ && child.via_top_level_link)) return;

        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_link ? 0 : O_NOFOLLOW);
        int fd = ::openat(parent.fd, std::string(name).c_str(), flags);
        if (fd < 0) {
            if (library_.first_report_of(display)) report_unreadable(display, errno);
            return;
        }
        open_folder(fd, std::move(child), display);
    }

    static void report_unreadable(const std::string& path, int err) {
        log::diagnostic(fmt::format("can't read directory {}: {}", log::quoted(path), std::strerror(err)));
    }

    const Library& library_;
    std::string root_;
    bool allow_top_level_links_;
    const std::atomic<bool>* stop_;
    bool per_file_gate_ = false;
    std::size_t entries_left_;
    bool too_many_ = false;
    bool gate_refused_ = false;  // the gate refused some file the walk met
    int unreadable_errno_ = 0;   // why the last folder that couldn't be read couldn't
    std::string canonical_root_;
    std::vector<Folder> stack_;
    std::vector<FileInfo> files_;
    std::string scratch_;
    std::vector<char> dents_;  // what the kernel last gave of a folder
};

}  // namespace

Result<std::vector<FileInfo>> list_shared_files(const Library& library, const std::atomic<bool>* stop,
                                                std::size_t max_entries) {
    if (library.root().empty()) return std::unexpected(root_unavailable(ENOENT));
    return Scan(library, stop, max_entries).run();
}

Result<std::vector<FileInfo>> list_files(const Library& library, const std::atomic<bool>* stop,
                                         std::size_t max_entries) {
    auto files = list_shared_files(library, stop, max_entries);
    if (!files && files.error().kind() == ErrorKind::unavailable) return std::vector<FileInfo>{};
    return files;
}

Result<std::vector<FileInfo>> list_files_with_options(std::string root, bool allow_top_level_directory_symlinks) {
    if (root.empty()) return std::vector<FileInfo>{};
    return list_files(Library(std::move(root), allow_top_level_directory_symlinks));
}

Result<std::vector<FileInfo>> list_files(std::string root) {
    return list_files_with_options(std::move(root), false);
}

}  // namespace corvane_sync_server::data
