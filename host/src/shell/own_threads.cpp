/*
 * Names threads through pthread and finds them again by reading their names under /proc/self/task.
 * The name prefix is the only mark of ownership, so a thread of ours named otherwise goes unseen.
 */
#include "own_threads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::shell {

// pthread_setname_np refuses a name over 15 bytes, and the thread then keeps the one it had.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

NameNewThreads::NameNewThreads(const char* name) {
    // Read before the renaming, as the destructor puts this name back; 16 bytes hold the longest
    // name and its terminator.
    pthread_getname_np(pthread_self(), previous_, sizeof previous_);
    name_this_thread(name);
}

NameNewThreads::~NameNewThreads() { name_this_thread(previous_); }

namespace {

std::string read_name(const std::string& task) {
    char name[32];
    const int fd = ::open(("/proc/self/task/" + task + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};  // ended since the folder was read
    const ssize_t n = ::read(fd, name, sizeof name);
    ::close(fd);
    if (n <= 0) return {};
    std::string text(name, static_cast<std::size_t>(n));
    // The kernel ends the name with a newline, which would otherwise show up in the report.
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

std::vector<std::string> list_once() {
    std::vector<std::string> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return found;
    const std::string self = std::to_string(::gettid());
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string task = entry->d_name;
        // Skips "." and ".." as well as the calling thread, which is by nature still running.
        if (task.starts_with('.') || task == self) continue;
        const std::string name = read_name(task);
        if (name.starts_with(own_thread_prefix)) found.push_back(name + " (" + task + ")");
    }
    ::closedir(tasks);
    return found;
}

}  // namespace

std::vector<std::string> own_threads_running(std::chrono::milliseconds settle) {
    const auto deadline = std::chrono::steady_clock::now() + settle;
    // Listed once before the clock is looked at, so a settle of zero still gives one true listing.
    auto found = list_once();
    while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        found = list_once();
    }
    return found;
}

void report_own_threads_left(std::string_view moment) {
    const auto left = own_threads_running();
    if (left.empty()) return;
    std::string names;
    for (const auto& t : left) names += (names.empty() ? "" : ", ") + t;
    corvane_sync_server::log::plain(stderr, "threads of ours still running at {}: {}", moment, names);
}

}  // namespace corvane_sync::shell
