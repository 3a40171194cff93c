#include "server/transport/delivery.hpp"

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>

#include <boost/asio/post.hpp>

namespace corvane_sync_server::server {

void SocketDelivery::ask(std::function<void(std::uint64_t, bool)> done) {
    if (over_.load(std::memory_order_acquire)) {
        done(final_.load(std::memory_order_relaxed), true);
        return;
    }
    boost::asio::post(executor_, [self = shared_from_this(), done = std::move(done)] {
        if (!self->over_.load(std::memory_order_relaxed)) {
            if (auto owner = self->owner_.lock(); owner && self->socket_.is_open()) {
                done(self->measure(), false);
                return;
            }
            self->final_.store(self->last_, std::memory_order_relaxed);
            self->over_.store(true, std::memory_order_release);
        }
        done(self->final_.load(std::memory_order_relaxed), true);
    });
}

void SocketDelivery::closing() {
    if (over_.load(std::memory_order_relaxed)) return;
    if (socket_.is_open()) measure();
    final_.store(last_, std::memory_order_relaxed);
    over_.store(true, std::memory_order_release);
}

std::uint64_t SocketDelivery::measure() {
    std::uint64_t acknowledged = handed_;
#ifdef __linux__
    // What the socket still holds: handed over but not yet acknowledged
    // (sent or not). A closing socket counts its FIN too, so the count may
    // lag by one byte until the peer acknowledges that.
    int held = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &held) == 0 &&
        held > 0) {
        const auto h = static_cast<std::uint64_t>(held);
        acknowledged = handed_ > h ? handed_ - h : 0;
    }
#endif
    last_ = std::max(last_, acknowledged);
    return last_;
}

}  // namespace corvane_sync_server::server
