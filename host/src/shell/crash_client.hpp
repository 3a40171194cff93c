#pragma once
// STAND-IN: the crash and error reporting client. It records nothing and
// sends nothing yet; start-up already starts and closes it at the right
// points, and the real client takes its place behind the same two calls.

#include <string_view>

namespace corvane_sync::shell {

class CrashClient {
public:
    void start(std::string_view /*dsn*/, std::string_view /*release*/) { started_ = true; }
    void close() { started_ = false; }
    bool started() const { return started_; }

private:
    bool started_ = false;
};

}  // namespace corvane_sync::shell
