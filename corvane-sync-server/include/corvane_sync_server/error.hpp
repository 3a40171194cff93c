#pragma once
// Errors are values: a kind for code that must tell failures apart, an
// outermost message for whoever shows or logs it, and optionally the error
// that caused it.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane_sync_server {

// What callers act on; the message says the rest.
enum class ErrorKind {
    failed,     // anything else
    stopped,    // the work was asked to stop (shutdown, a newer request)
    too_large,  // more than the work will take on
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

}  // namespace corvane_sync_server
