#include "server/transport/connections.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace corvane_sync_server::server {

void ConnectionSet::add(const std::shared_ptr<Connection>& c) {
    bool tell;
    {
        std::lock_guard lock(mutex_);
        live_.insert(c);
        tell = shutting_down_;
    }
    if (tell) c->request_shutdown();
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
