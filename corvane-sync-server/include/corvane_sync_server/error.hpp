#pragma once
// Errors are values: a kind for code that must tell failures apart, an
// outermost message for whoever shows or logs it, and optionally the error
// that caused it.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane_sync_server {

// What callers act on; the message says the rest.
enum class ErrorKind {
    failed,     // anything else
    stopped,    // the work was asked to stop (shutdown, a newer request)
    too_large,  // more than the work will take on
    invalid,    // what the caller gave was wrong (a command's arguments)
    unavailable,  // the shared folder itself is missing, is no folder, or can't be read
    // Why a server run did not come to listen (besides `stopped`: ended
    // before it listened, and `failed`: the address could not be bound):
    no_lan_address,  // the address choice found no private LAN address
    port_taken,      // another program held the port as long as the run was let wait
};

class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::failed)
        : message_(std::move(message)), kind_(kind) {}
    // Wrapping keeps the cause's kind: a stopped scan is still stopped
    // whatever the message around it says.
    Error(std::string message, Error cause)
        : message_(std::move(message)), kind_(cause.kind_), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The operating system's text for an errno value, which it keeps.
    static Error from_errno(int errnum);

    // The text to show or log: the outermost message alone.
    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    const Error* cause() const { return cause_.get(); }
    // The errno value of an error made by from_errno, else 0.
    int system_error() const { return errno_; }

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::failed;
    std::shared_ptr<const Error> cause_;
    int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Chaining Results. The standard library we build with has std::expected
// without its and_then/transform/or_else members; these are the same steps
// as free functions.

// The next step on the value; an error passes through untouched.
template <class T, class F>
    requires(!std::is_void_v<T>)
auto and_then(Result<T> r, F&& f) -> std::invoke_result_t<F, T&&> {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::invoke(std::forward<F>(f), std::move(*r));
}

// The value made into another; an error passes through untouched.
template <class T, class F>
    requires(!std::is_void_v<T>)
auto transform(Result<T> r, F&& f) -> Result<std::invoke_result_t<F, T&&>> {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::invoke(std::forward<F>(f), std::move(*r));
}

// What to do with an error (say it otherwise, log it, recover); a value
// passes through untouched.
template <class T, class F>
Result<T> or_else(Result<T> r, F&& f) {
    if (r) return r;
    return std::invoke(std::forward<F>(f), std::move(r.error()));
}

}  // namespace corvane_sync_server
