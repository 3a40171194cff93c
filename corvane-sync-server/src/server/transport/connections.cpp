#include "server/transport/connections.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "server/transport/limits.hpp"

namespace corvane_sync_server::server {

namespace {

// Half of the descriptors the process may open, at most `max_connections`:
// the rest stay free for the files being served and for the app itself
// (a GUI process on macOS starts with a soft limit of 256).
std::size_t default_max_connections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return limits::max_connections;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), 1, limits::max_connections);
}

}  // namespace

ConnectionSet::ConnectionSet(std::optional<std::size_t> max_connections, std::size_t max_per_peer)
    : max_connections_(max_connections.value_or(default_max_connections())), max_per_peer_(max_per_peer) {}

bool ConnectionSet::peer_arrived(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto& count = per_peer_[peer];
    if (count >= max_per_peer_) return false;
    ++count;
    return true;
}

void ConnectionSet::peer_left(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

bool ConnectionSet::add(const std::shared_ptr<Connection>& c) {
    bool tell;
    {
        std::lock_guard lock(mutex_);
        if (aborted_ || live_.size() >= max_connections_) return false;
        live_.insert(c);
        tell = shutting_down_;
    }
    if (tell) c->request_shutdown();
    return true;
}

void ConnectionSet::replace(const std::shared_ptr<Connection>& previous, const std::shared_ptr<Connection>& next) {
    bool tell_shutdown;
    bool tell_abort;
    {
        std::lock_guard lock(mutex_);
        live_.erase(previous);
        live_.insert(next);
        tell_shutdown = shutting_down_;
        tell_abort = aborted_;
    }
    if (tell_abort) {
        next->abort();
    } else if (tell_shutdown) {
        next->request_shutdown();
    }
}

void ConnectionSet::remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    live_.erase(c);
}

void ConnectionSet::task_started() {
    std::lock_guard lock(mutex_);
    ++tasks_;
}

void ConnectionSet::task_finished() {
    std::optional<oneshot::Sender<bool>> wake;
    {
        std::lock_guard lock(mutex_);
        if (--tasks_ == 0 && emptied_) wake = std::exchange(emptied_, std::nullopt);
    }
    if (wake) wake->send(true);
}

void ConnectionSet::shutdown_all() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
        all.assign(live_.begin(), live_.end());
    }
    for (auto& c : all) c->request_shutdown();
}

void ConnectionSet::abort_all() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        all.assign(live_.begin(), live_.end());
    }
    for (auto& c : all) c->abort();
}

boost::asio::awaitable<void> ConnectionSet::wait_empty() {
    auto [tx, rx] = oneshot::channel<bool>();
    {
        std::lock_guard lock(mutex_);
        if (tasks_ == 0) co_return;
        emptied_ = std::move(tx);
    }
    co_await rx.async_receive(boost::asio::use_awaitable);
}

}  // namespace corvane_sync_server::server
