#include "install.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::update {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::update");
    return l;
}

Result<void> run_hook(const StepHook& hook, InstallStep step) {
    if (!hook) return {};
    return hook(step);
}

// Folders the system's package manager owns; never replaced from here, even
// by a user who could write them.
bool under_system_prefix(const fs::path& folder) {
    for (std::string_view prefix : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/etc/"}) {
        std::string text = folder.string() + "/";
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// An entry name that stays inside the folder: relative, no "..", no empty
// components except a leading "./".
std::optional<std::string> inside_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name.empty() || name == "." || name.starts_with('/')) return std::nullopt;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                  : slash - start);
        if (part == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(name);
}

// In a folder being unpacked until it is whole.
constexpr std::string_view unpacking_mark = ".corvane-sync.unpacking";

// The manifest: the marker's lines after the version.
struct Manifest {
    std::string version;
    std::vector<std::string> entries;
};

std::optional<Manifest> read_manifest(const fs::path& installation) {
    std::FILE* f = std::fopen((installation / installation_marker).c_str(), "re");
    if (!f) return std::nullopt;
    Manifest m;
    char* line = nullptr;
    std::size_t cap = 0;
    bool first = true;
    for (ssize_t n; (n = ::getline(&line, &cap, f)) > 0;) {
        std::string text(line, static_cast<std::size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (first) {
            m.version = std::move(text);
            first = false;
        } else if (!text.empty()) {
            m.entries.push_back(std::move(text));
        }
    }
    std::free(line);
    std::fclose(f);
    return m;
}

Result<void> write_manifest(const fs::path& folder, const Manifest& m) {
    std::string text = m.version + "\n";
    std::vector<std::string> sorted = m.entries;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& e : sorted) text += e + "\n";
    const fs::path marker = folder / installation_marker;
    std::FILE* f = std::fopen(marker.c_str(), "we");
    if (!f) return std::unexpected(Error(std::string(install_text::no_space)));
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) return std::unexpected(Error(std::string(install_text::no_space)));
    return {};
}

// Every entry below `folder`, links not followed, relative, folders with a
// trailing "/"; the marker is left out.
std::vector<std::string> entries_below(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // By name alone: resolving would turn a link to a folder inside
        // into the folder's own name.
        std::string name = it->path().lexically_relative(folder).string();
        if (name == installation_marker) continue;
        if (it->is_directory(ec) && !it->is_symlink(ec)) name += '/';
        out.push_back(std::move(name));
    }
    // A folder we can't read fully can't be shown to hold only our files.
    if (ec) out.push_back("?");
    return out;
}

// A link named `name` (relative to the installation) with `target` stays
// inside the installation: a relative target whose ".." never climbs above it.
bool link_stays_inside(std::string_view name, const char* target_text) {
    if (target_text == nullptr) return false;
    std::string_view target = target_text;
    if (target.empty() || target.starts_with('/')) return false;
    int depth = static_cast<int>(std::count(name.begin(), name.end(), '/'));  // the link's folder
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = target.find('/', start);
        const std::string_view part = target.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                          : slash - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

Result<void> unpack(int package_fd, const fs::path& into, const UnpackLimits& limits) {
    const auto bad = [&](const char* what, archive* a) {
        logger().warn("update package: {}: {}", what, a && archive_error_string(a) ? archive_error_string(a) : "");
        return std::unexpected(Error(std::string(install_text::bad_package)));
    };
    if (lseek(package_fd, 0, SEEK_SET) != 0) return bad("can't rewind", nullptr);
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_fd(in.get(), package_fd, 64 * 1024) != ARCHIVE_OK) return bad("not an archive", in.get());

    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    archive_entry* entry = nullptr;
    std::string top;
    std::uint64_t unpacked = 0;
    std::size_t entries = 0;
    while (true) {
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return bad("damaged entry", in.get());
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
            return bad("an entry that is no file, folder or symbolic link", nullptr);
        }
        std::string_view raw = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        auto full = inside_name(raw);
        if (!full) return bad("an entry outside the folder", nullptr);
        // Every entry sits in the package's one top folder, whose name is the
        // release's; its contents are the installation's.
        const std::string_view first = std::string_view(*full).substr(0, full->find('/'));
        if (top.empty()) top = first;
        if (first != top) return bad("entries outside the package's folder", nullptr);
        if (full->size() <= top.size() + 1) {
            if (type == AE_IFDIR) continue;  // the top folder itself
            return bad("an entry beside the package's folder", nullptr);
        }
        auto name = inside_name(std::string_view(*full).substr(top.size() + 1));
        if (!name) return bad("an entry outside the folder", nullptr);
        while (name->ends_with('/')) name->pop_back();
        // Even a signed package gets no set-id program and nothing others
        // may write, whoever runs the install.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (type == AE_IFLNK && !link_stays_inside(*name, archive_entry_symlink(entry))) {
            return bad("a link leading out of the folder", nullptr);
        }
        if (++entries > limits.entries) return bad("too many entries", nullptr);
        const std::string target = (into / *name).string();
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return bad("can't create entry", out.get());
        const void* block;
        size_t size;
        la_int64_t offset;
        while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            unpacked += size;
            if (unpacked > limits.bytes) return bad("more bytes than any version needs", nullptr);
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                return bad("can't write entry", out.get());
            }
        }
        if (r != ARCHIVE_EOF) return bad("damaged data", in.get());
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return bad("can't finish entry", out.get());
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return bad("can't finish", out.get());
    if (top.empty()) return bad("an empty package", nullptr);
    return {};
}

Result<void> check_unpacked(const fs::path& folder) {
    struct stat st{};
    const fs::path exe = folder / executable_name;
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0 ||
        ::lstat((folder / installation_marker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        logger().warn("update package lacks {} or {}", executable_name, installation_marker);
        return std::unexpected(Error(std::string(install_text::incomplete_package)));
    }
    return {};
}

// Every link among `entries` of `folder`, followed as the system follows it
// (through other links too), ends inside `folder`. Each link's own text was
// checked as it was unpacked, but links can be chained: `s -> .` and then
// `up -> s/s/../..` reads as staying inside and lands two folders above.
bool links_stay_inside(const fs::path& folder, const std::vector<std::string>& entries) {
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool inside = true;
    for (const auto& e : entries) {
        struct stat st{};
        if (::fstatat(dir, e.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH;
        const int fd = static_cast<int>(::syscall(SYS_openat2, dir, e.c_str(), &how, sizeof how));
        if (fd >= 0) {
            ::close(fd);
        } else if (errno == EXDEV || errno == ELOOP) {
            // (A link to nothing inside is harmless and stays; a circle is refused.)
            logger().warn("update package: the link {} leads out of the folder or round in a circle", e);
            inside = false;
            break;
        }
    }
    ::close(dir);
    return inside;
}

bool exchange(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

fs::path running_installation() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

fs::path previous_folder(const fs::path& installation) {
    return installation.parent_path() / ("." + installation.filename().string() + ".previous");
}

bool is_superseded(const fs::path& installation) {
    const std::string name = installation.filename().string();
    return name.starts_with('.') && name.ends_with(".previous");
}

bool is_packaged(const fs::path& installation) {
    struct stat st{};
    return !installation.empty() &&
           (under_system_prefix(installation) ||
            (::lstat((installation / installation_marker).c_str(), &st) == 0 && S_ISREG(st.st_mode)));
}

Result<void> check_updatable(const fs::path& installation) {
    if (installation.empty() || !installation.is_absolute() || installation.parent_path() == installation) {
        return std::unexpected(Error(std::string(install_text::not_installed)));
    }
    if (is_superseded(installation)) return std::unexpected(Error(std::string(install_text::superseded)));
    if (under_system_prefix(installation)) return std::unexpected(Error(std::string(install_text::package_manager)));
    if (::access(installation.c_str(), W_OK) != 0 || ::access(installation.parent_path().c_str(), W_OK) != 0) {
        return std::unexpected(Error(std::string(install_text::read_only)));
    }
    struct stat st{};
    if (::lstat((installation / installation_marker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(Error(std::string(install_text::not_installed)));
    }
    auto foreign = foreign_entries(installation);
    if (!foreign || !foreign->empty()) {
        logger().warn("not updating {}: {}", installation.string(),
                      foreign ? "it holds " + std::to_string(foreign->size()) + " entries no package put there"
                              : std::string("its marker lists no entries"));
        return std::unexpected(Error(std::string(install_text::shared_folder)));
    }
    return {};
}

std::optional<std::vector<std::string>> foreign_entries(const fs::path& installation) {
    auto manifest = read_manifest(installation);
    if (!manifest || manifest->entries.empty()) return std::nullopt;
    std::vector<std::string> listed = manifest->entries;
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> foreign;
    for (auto& e : entries_below(installation)) {
        if (!std::binary_search(listed.begin(), listed.end(), e)) foreign.push_back(std::move(e));
    }
    return foreign;
}

namespace {

fs::path beside(const fs::path& installation, std::string_view what) {
    return installation.parent_path() / ("." + installation.filename().string() + "." + std::string(what));
}

std::optional<std::string> read_small(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return std::nullopt;
    char buf[256];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    return std::string(buf, n);
}

bool write_small(const fs::path& file, std::string_view text) {
    std::FILE* f = std::fopen(file.c_str(), "we");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// Removes a folder's manifest entries, then the folder if that empties it.
void remove_by_manifest(const fs::path& folder) {
    auto manifest = read_manifest(folder);
    if (!manifest || manifest->entries.empty()) {
        logger().warn("left {} as it is: it lists no entries of its own", folder.string());
        return;
    }
    // Files and links first, then folders from the deepest up; a folder
    // that still holds something not listed stays.
    std::vector<std::string> entries = manifest->entries;
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) { return a > b; });
    for (const auto& e : entries) {
        if (!inside_name(e)) continue;
        const fs::path p = folder / e;
        if (e.ends_with('/')) ::rmdir(p.c_str());
        else ::unlink(p.c_str());
    }
    ::unlink((folder / installation_marker).c_str());
    if (::rmdir(folder.c_str()) == 0) {
        logger().info("removed {}", folder.string());
    } else {
        logger().warn("{} holds files it did not bring; left in place", folder.string());
    }
}

}  // namespace

StartVerdict on_start(const fs::path& installation) {
    const fs::path trial = beside(installation, "trial");
    auto text = read_small(trial);
    if (!text) return StartVerdict::go_on;
    if (*text == "0") {
        write_small(trial, "1");
        return StartVerdict::go_on;
    }
    logger().warn("the new version never started; putting the previous version back");
    ::unlink(trial.c_str());
    return roll_back(installation) ? StartVerdict::start_previous : StartVerdict::go_on;
}

void started_once(const fs::path& installation) {
    ::unlink(beside(installation, "trial").c_str());
    forget_previous(installation);
    clean_leftovers(installation);
}

bool roll_back(const fs::path& installation) {
    const fs::path previous = previous_folder(installation);
    struct stat st{};
    if (::lstat(previous.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !read_manifest(previous)) return false;
    const auto failed = read_manifest(installation);
    if (!exchange(previous, installation)) {
        logger().error("putting the previous version back failed: {}", std::strerror(errno));
        return false;
    }
    ::unlink(beside(installation, "trial").c_str());
    remove_by_manifest(previous);  // now the version that failed
    // For the version put back to tell the user.
    write_small(beside(installation, "rolled-back"), failed ? failed->version : std::string("?"));
    return true;
}

std::optional<std::string> take_rollback_note(const fs::path& installation) {
    const fs::path note = beside(installation, "rolled-back");
    auto text = read_small(note);
    if (text) ::unlink(note.c_str());
    return text;
}

Result<InstallLock> InstallLock::take(const fs::path& installation) {
    // The folder that holds the installation: it stays the same folder
    // through the exchange, and locking it leaves no file behind.
    int fd = ::open(installation.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        logger().warn("can't open {}: {}", installation.parent_path().string(), std::strerror(errno));
        return std::unexpected(Error(std::string(install_text::no_space)));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::unexpected(Error(std::string(install_text::another_install)));
    }
    return InstallLock(fd);
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

void clean_leftovers(const fs::path& installation) {
    const std::string prefix = "." + installation.filename().string() + ".";
    std::error_code ec;
    // Not while another process is installing: what it has beside the
    // installation is work in progress.
    auto lock = InstallLock::take(installation);
    if (!lock) return;
    for (const auto& entry : fs::directory_iterator(installation.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view kind = std::string_view(name).substr(prefix.size());
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (kind.starts_with("download-") && S_ISREG(st.st_mode)) {
            logger().info("removing an interrupted download {}", entry.path().string());
            ::unlink(entry.path().c_str());
        } else if (kind.starts_with("incoming-") && S_ISDIR(st.st_mode)) {
            if (::lstat((entry.path() / unpacking_mark).c_str(), &st) == 0) {
                // Cut while unpacking: everything in it came from the package.
                logger().info("removing an interrupted unpack {}", entry.path().string());
                fs::remove_all(entry.path(), ec);
            } else if (read_manifest(entry.path()) && !fs::exists(previous_folder(installation))) {
                // Cut between the exchange and setting the old version aside,
                // or before the exchange: either way a whole installation,
                // kept as the previous version so that nothing is lost; the
                // next successful start removes it by its manifest.
                logger().info("keeping {} as the previous version", entry.path().string());
                ::rename(entry.path().c_str(), previous_folder(installation).c_str());
            }
        }
    }
}

Result<DownloadFile> DownloadFile::create(const fs::path& installation) {
    std::string pattern = (installation.parent_path() / ("." + installation.filename().string() + ".download-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        logger().warn("can't create the download file {}: {}", pattern, std::strerror(errno));
        return std::unexpected(Error(std::string(install_text::no_space)));
    }
    return DownloadFile(fs::path(pattern), fd);
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.path_.clear();
}

DownloadFile::~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> DownloadFile::write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            logger().warn("writing {} failed: {}", path_.string(), std::strerror(errno));
            return std::unexpected(Error(std::string(install_text::no_space)));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> install_package(int package_fd, const fs::path& installation,
                                                 const StepHook& hook, const UnpackLimits& limits) {
    std::string pattern = (installation.parent_path() / ("." + installation.filename().string() + ".incoming-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        logger().warn("can't create {}: {}", pattern, std::strerror(errno));
        return std::unexpected(Error(std::string(install_text::no_space)));
    }
    const fs::path staging(pattern);
    // Marks the folder as half-unpacked until it is whole, for the cleanup
    // after a cut.
    if (int mark = ::open((staging / unpacking_mark).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); mark >= 0) {
        ::close(mark);
    }
    // Whatever is left at `staging` when this returns is not the installation.
    struct Sweep {
        const fs::path& folder;
        ~Sweep() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } sweep{staging};

    if (auto r = run_hook(hook, InstallStep::unpack); !r) return r;
    if (auto r = unpack(package_fd, staging, limits); !r) return r;

    if (auto r = run_hook(hook, InstallStep::check); !r) return r;
    if (auto r = check_unpacked(staging); !r) return r;
    // The manifest says what this install put there: what unpacking left on
    // disk, whatever the package's own marker claims. Read from the disk,
    // not the package's entries, so that it names the folders a package
    // made without entries of their own, and every link as a link.
    // (The half-unpacked mark stays until the manifest is written.)
    auto shipped = read_manifest(staging);
    std::vector<std::string> on_disk = entries_below(staging);
    std::erase(on_disk, std::string(unpacking_mark));
    if (std::find(on_disk.begin(), on_disk.end(), "?") != on_disk.end()) {
        logger().warn("can't read back what was unpacked into {}", staging.string());
        return std::unexpected(Error(std::string(install_text::bad_package)));
    }
    if (!links_stay_inside(staging, on_disk)) return std::unexpected(Error(std::string(install_text::bad_package)));
    if (auto r = write_manifest(staging, Manifest{shipped ? shipped->version : std::string(), on_disk}); !r) return r;
    ::unlink((staging / unpacking_mark).c_str());
    struct stat st{};
    if (::stat(installation.c_str(), &st) == 0) ::chmod(staging.c_str(), st.st_mode & 07777);
    // The new files reach the disk before the folder that names them does.
    if (int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::syncfs(dir);
        ::close(dir);
    }

    // A predecessor still waiting from an earlier update has had its chance.
    forget_previous(installation);

    if (auto r = run_hook(hook, InstallStep::swap); !r) return r;
    if (!exchange(staging, installation)) {
        logger().warn("exchanging {} with {} failed: {}", staging.string(), installation.string(), std::strerror(errno));
        return std::unexpected(Error(std::string(install_text::swap_failed)));
    }

    // From here `staging` holds the old installation.
    auto keep = run_hook(hook, InstallStep::keep_previous);
    if (keep && ::rename(staging.c_str(), previous_folder(installation).c_str()) != 0) {
        logger().warn("keeping the previous version failed: {}", std::strerror(errno));
        keep = std::unexpected(Error(std::string(install_text::swap_failed)));
    }
    if (!keep) {
        if (!exchange(staging, installation)) {
            logger().error("putting back {} failed: {}", installation.string(), std::strerror(errno));
        }
        return keep;
    }
    // On trial until the new version's page is up (on_start, started_once).
    write_small(beside(installation, "trial"), "0");
    logger().info("installed a new version into {}", installation.string());
    return {};
}

void forget_previous(const fs::path& installation) {
    const fs::path previous = previous_folder(installation);
    struct stat st{};
    if (::lstat(previous.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    remove_by_manifest(previous);
}

}  // namespace corvane_sync::update
