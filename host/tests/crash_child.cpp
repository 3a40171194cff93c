// Installs the crash handlers, then dies the way its argument says, so that
// the tests can look at what it left behind. The crash folder comes from
// XDG_STATE_HOME, as in the app.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

#include "crash/client.hpp"

// Built with the sanitizers (the debug preset), the fatal signals are ours,
// not the address sanitizer's: it would report them and exit with a status
// of its own where the handler under test has to see them and die by them.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

namespace crash_fixture {

volatile int* volatile nowhere = nullptr;

// The faults are made on purpose, so the undefined-behaviour sanitizer must
// not stop them first.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void write_through_null_pointer() {
    *nowhere = 42;
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

[[gnu::noinline]] void throw_where_nobody_catches() {
    throw std::runtime_error("nobody catches this");
}

volatile int zero = 0;

[[gnu::noinline, gnu::no_sanitize("undefined")]] int divide_by(int divisor) { return 1000 / divisor; }

// The signal of a fault, sent by hand: nothing re-runs an instruction, so the
// handler has to deliver it again itself.
[[gnu::noinline]] void send_myself_a_fault() {
    ::kill(::getpid(), SIGSEGV);
    asm volatile("" ::: "memory");
}

}  // namespace crash_fixture

int main(int argc, char** argv) {
    // A dying child should not leave a core file behind in the test's folder.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);

    corvane_sync::crash::Client client;
    client.start("", "corvane-sync@3.11.0");
    client.delivery().wait();

    const std::string_view how = argc > 1 ? argv[1] : "";
    if (how == "segv") crash_fixture::write_through_null_pointer();
    if (how == "terminate") crash_fixture::throw_where_nobody_catches();
    if (how == "sent") {
        crash_fixture::send_myself_a_fault();
        return 0;  // only when the handler swallowed the signal
    }
    if (how == "fpe") return crash_fixture::divide_by(crash_fixture::zero);
    if (how == "exit") {
        client.close();
        return 0;
    }
    std::fprintf(stderr, "crash child: unknown way to end: %s\n", how.data());
    return 2;
}
