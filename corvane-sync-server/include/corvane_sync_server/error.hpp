#pragma once
// Errors are values: an outermost message for whoever shows or logs it, and
// optionally the error that caused it.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane_sync_server {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The operating system's text for an errno value, which it keeps.
    static Error from_errno(int errnum);

    // The text to show or log: the outermost message alone.
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The errno value of an error made by from_errno, else 0.
    int system_error() const { return errno_; }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace corvane_sync_server
