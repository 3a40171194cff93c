#include "share/network_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::share {

namespace asio = boost::asio;

namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::network");
    return l;
}

// Room for the system's change notices: a burst of thousands of changes
// must not overflow the socket before the watch reads it.
constexpr int notice_room = 1 << 20;

// A route socket that hears of link, address and route changes; -1 when
// the system gives none.
int open_change_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    // Past the system's usual limit when the app may; else as far as it goes.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &notice_room, sizeof notice_room) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &notice_room, sizeof notice_room);
    }
    sockaddr_nl where{};
    where.nl_family = AF_NETLINK;
    where.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        const int failed = errno;
        ::close(fd);
        errno = failed;
        return -1;
    }
    return fd;
}

// The watch's state, shared with its pending operations, all on one strand.
struct Watching : std::enable_shared_from_this<Watching> {
    Watching(asio::any_io_executor ex, int fd, NetworkWatch::Changed changed, std::chrono::milliseconds settle,
             NetworkWatch::Choose choose)
        : strand(asio::make_strand(ex)),
          socket(strand, fd),
          timer(strand),
          reopen_timer(strand),
          on_change(std::move(changed)),
          settle(settle),
          choose(std::move(choose)) {}

    // A socket that fails again within a few pauses of the last reopening
    // is reopened only after a pause, so that a lasting fault does not spin.
    static constexpr std::chrono::seconds reopen_pause{1};

    asio::any_io_executor strand;
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    asio::steady_timer reopen_timer;
    NetworkWatch::Changed on_change;
    std::chrono::milliseconds settle;
    NetworkWatch::Choose choose;
    std::array<char, 8192> buffer{};
    corvane_sync_server::Result<std::string> last;
    bool stopped = false;
    bool overflow_told = false;
    bool failure_told = false;
    std::optional<std::chrono::steady_clock::time_point> last_reopen;

    void read() {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec,
                                                                                std::size_t) {
            if (self->stopped || ec == asio::error::operation_aborted) return;
            if (ec == asio::error::no_buffer_space) {
                // Notices came faster than they were read and some were
                // lost: which ones is unknown, so the address is looked at
                // again as after any change, and the socket still works.
                if (!std::exchange(self->overflow_told, true)) {
                    logger().info("address changes came faster than they could be read; the address is checked again");
                }
            } else if (ec) {
                return self->reopen(ec);
            }
            // Any change at all: the choice runs again once the burst is over.
            self->recheck_after_settle();
            self->read();
        });
    }

    void recheck_after_settle() {
        timer.expires_after(settle);
        timer.async_wait([self = shared_from_this()](boost::system::error_code waited) {
            if (!waited && !self->stopped) self->recheck();
        });
    }

    // The socket failed for good: a new one takes its place, and since
    // changes may have been missed meanwhile, the address is checked again.
    void reopen(boost::system::error_code ec) {
        if (!std::exchange(failure_told, true)) {
            logger().warn("watching address changes failed ({}); watching again", ec.message());
        } else {
            logger().debug("watching address changes failed again ({})", ec.message());
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        const auto now = std::chrono::steady_clock::now();
        const bool soon_again = last_reopen && now - *last_reopen < 5 * reopen_pause;
        last_reopen = now;
        reopen_timer.expires_after(soon_again ? std::chrono::steady_clock::duration(reopen_pause)
                                              : std::chrono::steady_clock::duration::zero());
        reopen_timer.async_wait([self = shared_from_this()](boost::system::error_code waited) {
            if (waited || self->stopped) return;
            const int fd = open_change_socket();
            if (fd < 0) return self->reopen(boost::system::error_code(errno, boost::system::system_category()));
            boost::system::error_code assigned;
            self->socket.assign(fd, assigned);
            if (assigned) {
                ::close(fd);
                return self->reopen(assigned);
            }
            self->recheck_after_settle();
            self->read();
        });
    }

    void recheck() {
        corvane_sync_server::Result<std::string> now = choose();
        // What the page is told: the address, or why there is none.
        const auto told = [](const corvane_sync_server::Result<std::string>& r) { return r ? *r : "none: " + r.error().message(); };
        if (now.has_value() == last.has_value() && told(now) == told(last)) return;
        logger().info("the address to serve on is now {}", told(now));
        last = now;
        on_change(now);
    }
};

class NetlinkWatch final : public NetworkWatch {
public:
    explicit NetlinkWatch(std::shared_ptr<Watching> w) : watching_(std::move(w)) {}
    ~NetlinkWatch() override {
        // Closed on the strand, where its operations run; nothing waits for
        // that, since the owner may be on the runtime itself.
        asio::post(watching_->strand, [w = watching_] {
            w->stopped = true;
            boost::system::error_code ignored;
            w->timer.cancel();
            w->reopen_timer.cancel();
            w->socket.close(ignored);
        });
    }

private:
    std::shared_ptr<Watching> watching_;
};

}  // namespace

std::unique_ptr<NetworkWatch> NetworkWatch::start(asio::any_io_executor executor, Changed on_change,
                                                  std::chrono::milliseconds settle, Choose choose) {
    const int fd = open_change_socket();
    if (fd < 0) return nullptr;
    auto watching = std::make_shared<Watching>(std::move(executor), fd, std::move(on_change), settle, std::move(choose));
    // What the address is now: only a change from it is news.
    watching->last = watching->choose();
    asio::post(watching->strand, [watching] { watching->read(); });
    return std::make_unique<NetlinkWatch>(std::move(watching));
}

}  // namespace corvane_sync::share
