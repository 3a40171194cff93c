#pragma once
// The program's own threads, told apart from the rest by their names.
//
// Ours start with "sync-": the async runtime's, the blocking pool's, the
// updater's and the crash reports' (and whatever those start in turn). All
// other threads of the process belong to the libraries under the window
// (GLib's gmain and pool-…, the web engine's, the graphics driver's); the
// program neither starts nor joins them. A thread nobody names carries the
// name of the thread that started it, which for anything the main thread
// starts is the program's own name: it says nothing about who owns it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_sync::shell {

inline constexpr std::string_view own_thread_prefix = "sync-";

// Names the calling thread. `name` starts with own_thread_prefix and has at
// most 15 bytes, the kernel's limit.
void name_this_thread(const char* name);

// While it lives, the threads the calling thread starts carry `name`: a new
// thread starts out with the name its starter has at that moment. This
// names the threads of parts that start theirs in a constructor and leave
// them unnamed. The calling thread gets its own name back at the end.
class NameNewThreads {
public:
    explicit NameNewThreads(const char* name);
    ~NameNewThreads();
    NameNewThreads(const NameNewThreads&) = delete;
    NameNewThreads& operator=(const NameNewThreads&) = delete;

private:
    char previous_[16] = {};
};

// The threads of ours still running besides the calling one, each as
// "name (thread id)". A thread whose join has just returned may still be
// listed for a moment while the kernel finishes it off, so a list that is
// not empty is taken again until it is, or until `settle` has passed.
std::vector<std::string> own_threads_running(std::chrono::milliseconds settle = std::chrono::milliseconds(50));

// For the moment the process ends or replaces itself with a new version
// (`moment`: "quit", "relaunch"): every thread of ours should have been
// joined by then, and execv would end one that was not without a trace.
// Writes one line naming those still running on standard error; nothing
// when there are none.
void report_own_threads_left(std::string_view moment);

}  // namespace corvane_sync::shell
