// Boost's assertions in the fuzz build (BOOST_ENABLE_ASSERT_HANDLER): stop
// the run like a crash, so the fuzzer keeps the input, except for one that
// is wrong in the Boost we build with.

#include <boost/assert.hpp>
#include <boost/version.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
#if BOOST_VERSION < 108600
    // Beast's chunk parser asserts that the last chunk, looked at again
    // while its trailer is still to come, is at least five bytes long. A
    // peer that sends "0\r\n" and then one more byte makes it four; the code
    // after the assertion asks for more bytes, as it should, and release
    // builds (no assertions) behave. Beast corrected the assertion in 2024.
    if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr) return;
#endif
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
    std::abort();
}

}  // namespace boost
