// Errors keep their kind and cause through wrapping and through the chaining
// steps, which run only on the side they are for.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "corvane_sync_server/error.hpp"

namespace corvane_sync_server {
namespace {

// Pins down what an Error still knows after it is wrapped, and which side of a Result each
// chaining step sees. The chaining test gets both sides from one helper, which turns text into a
// number and empty text into an error, and a shared counter tells how many steps ran.
Result<int> parsed(const std::string& text) {
    if (text.empty()) return std::unexpected(Error("nothing to read", ErrorKind::invalid));
    return std::stoi(text);
}

TEST(Errors, WrappingKeepsTheKindAndTheCause) {
    Error scan("stopped at /music/b", ErrorKind::stopped);
    Error shown("can't list files", std::move(scan));
    EXPECT_EQ(shown.message(), "can't list files");
    EXPECT_EQ(shown.kind(), ErrorKind::stopped);
    ASSERT_NE(shown.cause(), nullptr);
    EXPECT_EQ(shown.cause()->message(), "stopped at /music/b");

    const Error system = Error::from_errno(ENOENT);
    EXPECT_EQ(system.system_error(), ENOENT);
    // The errno survives in the inner error, while the wrapper shows the general kind failed:
    // ENOENT brings no kind of its own.
    EXPECT_EQ(Error("outer", system).kind(), ErrorKind::failed);
}

TEST(Errors, ChainingRunsEachStepOnlyOnItsSide) {
    int steps = 0;
    const auto twice = [&](int n) -> Result<int> { ++steps; return n * 2; };
    const auto text = [&](int n) { ++steps; return std::to_string(n); };
    const auto recover = [&](Error) -> Result<int> { ++steps; return 0; };

    EXPECT_EQ(and_then(parsed("21"), twice), 42);
    EXPECT_EQ(transform(parsed("7"), text), "7");
    EXPECT_EQ(or_else(parsed("5"), recover), 5);
    // One for twice and one for text; recover was passed over because 5 was already a value.
    EXPECT_EQ(steps, 2);

    steps = 0;
    const auto failed = and_then(parsed(""), twice);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "nothing to read");
    EXPECT_EQ(failed.error().kind(), ErrorKind::invalid);
    EXPECT_FALSE(transform(parsed(""), text));
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(or_else(parsed(""), recover), 0);
    EXPECT_EQ(steps, 1);
}

}  // namespace
}  // namespace corvane_sync_server
