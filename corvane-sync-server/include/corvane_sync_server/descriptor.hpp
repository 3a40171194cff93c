/*
 * Closes a file descriptor when its owner goes away. Moving hands the number over and leaves -1,
 * the empty state, so the moved-from object closes nothing.
 */
#pragma once
// Ownership of an open file descriptor.

#include <unistd.h>

#include <utility>

namespace corvane_sync_server {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this check, self-assignment would close the descriptor being kept.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace corvane_sync_server
