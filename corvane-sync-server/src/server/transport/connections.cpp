#include "server/transport/connections.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "corvane_sync_server/log.hpp"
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

bool Connection::answering() {
    int state = waiting;
    return state_.compare_exchange_strong(state, busy) || state == busy;
}

void Connection::answered() {
    // Stamped before it can be chosen again, so that the choice sees it.
    quiet_since_.store(Clock::now().time_since_epoch().count());
    int state = busy;
    state_.compare_exchange_strong(state, waiting);
}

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

// A full run closes a connection that holds a slot without a response in
// progress (one that has not sent a whole request head yet, or sits idle
// between requests) rather than turn the newcomer away: otherwise any device
// that gives itself a few more addresses of the LAN could hold every slot
// and shut the phone out. The choice is made among the connections of the
// address holding the most of them: a device that crowds the run, however
// fast it reopens what is closed, then closes only its own, while the
// phone's connection, new or idle, stays.
std::shared_ptr<Connection> ConnectionSet::take_room() {
    struct Peer {
        std::size_t waiting = 0;
        const std::shared_ptr<Connection>* oldest = nullptr;
        Connection::Clock::rep since = 0;
    };
    while (true) {
        std::unordered_map<std::string_view, Peer> peers;
        for (const auto& [c, peer] : live_) {
            if (c->state_.load() != Connection::waiting) continue;
            Peer& p = peers[peer];
            ++p.waiting;
            const auto since = c->quiet_since_.load();
            if (!p.oldest || since < p.since) {
                p.oldest = &c;
                p.since = since;
            }
        }
        const Peer* chosen = nullptr;
        for (const auto& [address, p] : peers) {
            if (!chosen || p.waiting > chosen->waiting || (p.waiting == chosen->waiting && p.since < chosen->since)) {
                chosen = &p;
            }
        }
        if (!chosen) return nullptr;
        std::shared_ptr<Connection> victim = *chosen->oldest;
        // It may have begun answering since it was looked at: then it stays,
        // and the choice is made again.
        int state = Connection::waiting;
        if (victim->state_.compare_exchange_strong(state, Connection::evicted)) {
            live_.erase(victim);
            return victim;
        }
    }
}

ConnectionSet::Admission ConnectionSet::add(const std::shared_ptr<Connection>& c, const std::string& peer) {
    bool tell;
    bool crowded;
    std::shared_ptr<Connection> room;
    {
        std::lock_guard lock(mutex_);
        if (aborted_) return Admission::refused;
        if (live_.size() >= max_connections_) {
            room = take_room();
            if (!room) return Admission::refused;
        }
        live_.emplace(c, peer);
        tell = shutting_down_;
        crowded = live_.size() * 4 > max_connections_ * limits::crowded_quarters;
    }
    if (room) {
        log::server().debug("the run is full: closing a connection with nothing in progress for one from {}", peer);
        room->abort();
    }
    if (tell) c->request_shutdown();
    return crowded ? Admission::crowded : Admission::admitted;
}

void ConnectionSet::replace(const std::shared_ptr<Connection>& previous, const std::shared_ptr<Connection>& next) {
    bool tell_shutdown;
    bool tell_abort;
    {
        std::lock_guard lock(mutex_);
        next->quiet_since_.store(previous->quiet_since_.load());
        // Closed for room already: so is the socket in its new hands.
        const bool evicted = previous->state_.load() == Connection::evicted;
        if (evicted) next->state_.store(Connection::evicted);
        std::string peer;
        if (auto it = live_.find(previous); it != live_.end()) {
            peer = std::move(it->second);
            live_.erase(it);
        }
        if (!evicted) live_.emplace(next, std::move(peer));
        tell_shutdown = shutting_down_;
        tell_abort = aborted_ || evicted;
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
        for (const auto& entry : live_) all.push_back(entry.first);
    }
    for (auto& c : all) c->request_shutdown();
}

void ConnectionSet::abort_all() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        for (const auto& entry : live_) all.push_back(entry.first);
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
