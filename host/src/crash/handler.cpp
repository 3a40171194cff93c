#include "handler.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <typeinfo>

#include <cxxabi.h>
#include <fcntl.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/stacktrace/safe_dump_to.hpp>

namespace corvane_sync::crash {
namespace {

// A signal handler can reach nothing but globals: everything it uses is laid
// out here when the handlers are installed, in fixed-size storage.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t max_frames = 128;
constexpr std::size_t path_capacity = 4096;
constexpr std::size_t release_capacity = 128;
constexpr std::size_t alt_stack_bytes = 64 * 1024;

struct Installed {
    char folder[path_capacity] = {};
    std::size_t folder_length = 0;
    char release[release_capacity] = {};
    std::size_t release_length = 0;
    struct sigaction previous[std::size(fatal_signals)] = {};
    std::terminate_handler previous_terminate = nullptr;
    stack_t previous_alt_stack = {};
    bool alt_stack_set = false;
};

Installed g_installed;
std::atomic<bool> g_active{false};
// Set by the first thread that starts writing a report: a second fatal
// signal (another thread, or abort() after our terminate handler) does not
// write again and goes straight on to die.
std::atomic<bool> g_writing{false};
alignas(16) char g_alt_stack[alt_stack_bytes];
void* g_frames[max_frames];

// ---- Output that is safe inside a signal handler ----------------------------

class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    void text(const char* s, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, s, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            s += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    void text(const char* s) { text(s, std::strlen(s)); }
    void decimal(std::int64_t v) {
        char buf[24];
        std::size_t i = sizeof buf;
        const bool negative = v < 0;
        std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        do {
            buf[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative) buf[--i] = '-';
        text(buf + i, sizeof buf - i);
    }
    void hex(std::uintptr_t v) {
        char buf[2 + 2 * sizeof v];
        std::size_t i = sizeof buf;
        do {
            buf[--i] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        buf[--i] = 'x';
        buf[--i] = '0';
        text(buf + i, sizeof buf - i);
    }

private:
    int fd_;
};

// Writes the decimal digits of v, left-padded with zeros to `width`, into
// `out`; returns the number of characters written.
std::size_t padded(char* out, std::uint64_t v, std::size_t width) {
    char buf[24];
    std::size_t n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) buf[n++] = '0';
    for (std::size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
    return n;
}

// "<seconds, 20 digits>-<nanoseconds, 9 digits>-<pid>.crash" in the folder:
// names sort by time, and two threads or processes never pick the same one.
int open_new_report(const timespec& now) {
    char path[path_capacity + 64];
    if (g_installed.folder_length + 64 > sizeof path) return -1;
    std::memcpy(path, g_installed.folder, g_installed.folder_length);
    std::size_t n = g_installed.folder_length;
    path[n++] = '/';
    n += padded(path + n, static_cast<std::uint64_t>(now.tv_sec), 20);
    path[n++] = '-';
    n += padded(path + n, static_cast<std::uint64_t>(now.tv_nsec), 9);
    path[n++] = '-';
    n += padded(path + n, static_cast<std::uint64_t>(::getpid()), 1);
    std::memcpy(path + n, raw_report_extension.data(), raw_report_extension.size());
    n += raw_report_extension.size();
    path[n] = '\0';
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

void copy_memory_map(Writer& out) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.text(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
}

std::uintptr_t interrupted_pc(void* context) {
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

struct Reason {
    int signal = 0;
    const siginfo_t* info = nullptr;
    void* context = nullptr;
    const char* exception_type = nullptr;  // mangled, from a terminate
};

// The raw report: line-oriented text, numbers in decimal or 0x-hex. The
// reader is `parse_raw_report`; keep the two in step.
void write_report(const Reason& why) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int fd = open_new_report(now);
    if (fd < 0) return;
    Writer out(fd);
    out.text("corvane-sync raw crash report 1\nrelease ");
    out.text(g_installed.release, g_installed.release_length);
    out.text("\ntime ");
    out.decimal(now.tv_sec);
    out.text("\npid ");
    out.decimal(::getpid());
    if (why.signal != 0) {
        out.text("\nsignal ");
        out.decimal(why.signal);
        // Only a fault has an address; a signal someone sent carries their pid there.
        if (why.info && why.info->si_code > 0 && (why.signal == SIGSEGV || why.signal == SIGBUS)) {
            out.text("\nfault-address ");
            out.hex(reinterpret_cast<std::uintptr_t>(why.info->si_addr));
        }
        if (const std::uintptr_t pc = interrupted_pc(why.context); pc != 0) {
            out.text("\npc ");
            out.hex(pc);
        }
    } else {
        out.text("\nterminate");
        if (why.exception_type) {
            out.text("\nexception ");
            out.text(why.exception_type);
        }
    }
    out.text("\nframes\n");
    const std::size_t count = boost::stacktrace::safe_dump_to(0, g_frames, sizeof g_frames);
    for (std::size_t i = 0; i < count && i < max_frames; ++i) {
        out.hex(reinterpret_cast<std::uintptr_t>(g_frames[i]));
        out.text("\n");
    }
    out.text("maps\n");
    copy_memory_map(out);
    ::fsync(fd);
    ::close(fd);
}

std::size_t signal_slot(int sig) {
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
        if (fatal_signals[i] == sig) return i;
    return 0;
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (!g_writing.exchange(true)) write_report({.signal = sig, .info = info, .context = context});
    // Die as we would have: put back what was there before and deliver the
    // signal again. It stays blocked until this handler returns; a fault
    // that the hardware raised happens again when the instruction re-runs.
    ::sigaction(sig, &g_installed.previous[signal_slot(sig)], nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    if (!g_writing.exchange(true)) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        write_report({.exception_type = type ? type->name() : nullptr});
    }
    // The previous handler (the runtime's, which names the exception on
    // standard error) ends the process as it always would; our SIGABRT
    // handler sees the report already written and lets the abort through.
    if (g_installed.previous_terminate) g_installed.previous_terminate();
    std::abort();
}

}  // namespace

Result<void> install_handlers(const std::filesystem::path& folder, std::string_view release) {
    if (g_active.load()) return std::unexpected(Error("crash handlers are already installed"));
    const std::string folder_text = folder.string();
    if (folder_text.empty() || folder_text.size() + 64 > path_capacity)
        return std::unexpected(Error("the crash folder's path is empty or too long"));
    if (release.size() >= release_capacity) return std::unexpected(Error("the release name is too long"));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(Error("could not create the crash folder " + folder_text, Error::from_errno(ec.value())));

    std::memcpy(g_installed.folder, folder_text.data(), folder_text.size());
    g_installed.folder[folder_text.size()] = '\0';
    g_installed.folder_length = folder_text.size();
    std::memcpy(g_installed.release, release.data(), release.size());
    g_installed.release_length = release.size();
    g_writing.store(false);

    // The unwinder may load the runtime's unwinding library on first use;
    // do that now, not inside a dying process.
    (void)boost::stacktrace::safe_dump_to(0, g_frames, sizeof g_frames);

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    g_installed.alt_stack_set = ::sigaltstack(&alt, &g_installed.previous_alt_stack) == 0;

    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
        ::sigaction(fatal_signals[i], &action, &g_installed.previous[i]);
    g_installed.previous_terminate = std::set_terminate(on_terminate);
    g_active.store(true);
    return {};
}

void remove_handlers() {
    if (!g_active.exchange(false)) return;
    std::set_terminate(g_installed.previous_terminate);
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
        ::sigaction(fatal_signals[i], &g_installed.previous[i], nullptr);
    if (g_installed.alt_stack_set) ::sigaltstack(&g_installed.previous_alt_stack, nullptr);
    g_installed.alt_stack_set = false;
}

}  // namespace corvane_sync::crash
