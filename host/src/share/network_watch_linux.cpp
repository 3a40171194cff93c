#include "share/network_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>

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

// The watch's state, shared with its pending operations, all on one strand.
struct Watching : std::enable_shared_from_this<Watching> {
    Watching(asio::any_io_executor ex, int fd, NetworkWatch::Changed changed, std::chrono::milliseconds settle,
             NetworkWatch::Choose choose)
        : strand(asio::make_strand(ex)),
          socket(strand, fd),
          timer(strand),
          on_change(std::move(changed)),
          settle(settle),
          choose(std::move(choose)) {}

    asio::any_io_executor strand;
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    NetworkWatch::Changed on_change;
    std::chrono::milliseconds settle;
    NetworkWatch::Choose choose;
    std::array<char, 8192> buffer{};
    corvane_sync_server::Result<std::string> last;
    bool stopped = false;

    void read() {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec,
                                                                                std::size_t) {
            if (ec || self->stopped) return;
            // Any change at all: the choice runs again once the burst is over.
            self->timer.expires_after(self->settle);
            self->timer.async_wait([self](boost::system::error_code waited) {
                if (!waited && !self->stopped) self->recheck();
            });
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
            w->socket.close(ignored);
        });
    }

private:
    std::shared_ptr<Watching> watching_;
};

}  // namespace

std::unique_ptr<NetworkWatch> NetworkWatch::start(asio::any_io_executor executor, Changed on_change,
                                                  std::chrono::milliseconds settle, Choose choose) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl where{};
    where.nl_family = AF_NETLINK;
    where.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto watching = std::make_shared<Watching>(std::move(executor), fd, std::move(on_change), settle, std::move(choose));
    // What the address is now: only a change from it is news.
    watching->last = watching->choose();
    asio::post(watching->strand, [watching] { watching->read(); });
    return std::make_unique<NetlinkWatch>(std::move(watching));
}

}  // namespace corvane_sync::share
