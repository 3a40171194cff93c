/*
 * Helpers that let tests build throwaway file trees, capture log output and wait for changes made
 * elsewhere. TempTree's paths hang off one root created by its constructor and removed with
 * everything in it by its destructor. LogCapture swaps a logger's sinks for its own and puts them
 * back when it goes. Watch and wait_for_bytes() both sleep until told of a change, then look at
 * the state again, the first by condition variable, the second by inotify.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "corvane_sync_server/log.hpp"

namespace test_support {

namespace fs = std::filesystem;

TempTree::TempTree() {
    // mkdtemp() overwrites the X's in place, so tmpl holds the real path only after the call.
    std::string tmpl = (fs::temp_directory_path() / "corvane-test-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
}

TempTree::~TempTree() {
    std::error_code ec;
    // Folders a test made unreadable must be opened up again to be removed.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Done before increment(), which is what opens the folder, so locked folders inside locked
        // folders are reached too. Links are skipped because permissions() would follow them and
        // change their target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
}

fs::path TempTree::file(std::string_view relative, std::string_view content) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

fs::path TempTree::dir(std::string_view relative) {
    fs::path p = root_ / relative;
    fs::create_directories(p);
    return p;
}

fs::path TempTree::link(std::string_view relative, const fs::path& target) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
}

void TempTree::set_mtime(std::string_view relative, long long seconds, long nanoseconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only times[1], the modification time, is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanoseconds;
    if (::utimensat(AT_FDCWD, (root_ / relative).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed");
    }
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> messages;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Copied, because the payload is a view that lasts only for this call.
        messages.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

LogCapture::LogCapture(std::string_view target) : sink_(std::make_shared<Sink>()), target_(target) {
    auto& l = corvane_sync_server::log::logger(target_);
    saved_ = std::move(l.sinks());
    l.sinks() = {sink_};
    l.set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    auto& l = corvane_sync_server::log::logger(target_);
    l.sinks() = std::move(saved_);
    l.set_level(spdlog::level::off);
}

std::vector<std::string> LogCapture::messages() const {
    return sink_->messages;
}

std::size_t threads_of_this_process() {
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        (void)task;
        ++count;
    }
    return count;
}

// Xorshift generator: the same seed gives the same bytes. Seed 1 becomes 0x2001, stays so after
// the right shift, then becomes 0x42021, so the first byte is 0x21. Seed 0 would yield only zeros.
std::string patterned_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

void Watch::notify() {
    // Taking the lock orders this change after a waiter's last look at the
    // state, so the notice can't fall between that look and its wait.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

bool Watch::wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Checks `done` before sleeping, so an earlier change counts, and once more at the limit. It
    // runs with mutex_ held, so it must not call notify() on this Watch.
    return changed_.wait_for(lock, limit, done);
}

bool wait_for_bytes(const fs::path& path, std::chrono::milliseconds limit) {
    const auto has_bytes = [&] {
        std::error_code ec;
        // For a missing file file_size() returns the largest value, not 0, so the error code must
        // be checked too.
        return fs::file_size(path, ec) > 0 && !ec;
    };
    const int notices = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notices < 0) throw std::runtime_error("inotify_init1 failed");
    // Watched before the first look, so no change is missed in between.
    ::inotify_add_watch(notices, path.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
    const auto until = std::chrono::steady_clock::now() + limit;
    bool found = has_bytes();
    while (!found) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{notices, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char drain[4096];
            // Emptied until the non-blocking read fails, or the next poll() would return at once
            // for old notices. Looking at the file after this means a later write raises a fresh
            // notice.
            while (::read(notices, drain, sizeof drain) > 0) {
            }
        }
        found = has_bytes();
    }
    ::close(notices);
    return found;
}

}  // namespace test_support
