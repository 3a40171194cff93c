/*
 * Moves requests through two slots, the round being scanned and the one queued behind it. A
 * request joins a round under the mutex and then waits on a oneshot channel. The pool thread that
 * ends a scan promotes the queued round, posts its scan, and sends one shared listing to the
 * waiters of the finished round.
 */
#include "server/routes/listing_rounds.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane_sync_server::server {

ListingRounds::ListingRounds(const data::Library& library, boost::asio::any_io_executor blocking,
                             const std::atomic<bool>& stopping, Limits limits, std::weak_ptr<const void> owner)
    : library_(library), blocking_(std::move(blocking)), stopping_(stopping), limits_(limits), owner_(std::move(owner)) {}

boost::asio::awaitable<ListingRounds::Listing> ListingRounds::fresh(std::string peer) {
    auto [tx, rx] = oneshot::channel<Listing>();
    {
        std::lock_guard lock(mutex_);
        auto& mine = waiting_by_peer_[peer];
        if (waiting_ >= limits_.waiting_per_run || mine >= limits_.waiting_per_peer) {
            // The lookup above made an entry of 0 for a new peer; without this erase, refused
            // peers would pile up in the map.
            if (mine == 0) waiting_by_peer_.erase(peer);
            co_return nullptr;
        }
        ++waiting_;
        ++mine;
        if (!running_) {
            running_ = std::make_shared<Round>();
            // The sender goes in before the scan is posted, and finished needs the mutex held
            // here, so the round can't end without this waiter.
            running_->waiters.push_back(std::move(tx));
            start();
        } else {
            if (!next_) next_ = std::make_shared<Round>();
            next_->waiters.push_back(std::move(tx));
        }
    }
    auto listing = co_await rx.async_receive(boost::asio::use_awaitable);
    leave(peer);
    // A sender is never dropped unsent while the run lives; a run torn down
    // under a waiting request answers it as stopped.
    if (!listing) {
        co_return std::make_shared<const Result<std::vector<data::FileInfo>>>(
            std::unexpected(Error(std::string(data::scan_stopped), ErrorKind::stopped)));
    }
    co_return std::move(*listing);
}

void ListingRounds::start() {
    ++scans_started_;
    // A scan starts while a request or the scan before it holds the owner.
    boost::asio::post(blocking_, [this, owner = owner_.lock()] {
        finished(std::make_shared<const Result<std::vector<data::FileInfo>>>(
            data::list_shared_files(library_, &stopping_)));
    });
}

void ListingRounds::finished(Listing listing) {
    std::shared_ptr<Round> done;
    {
        std::lock_guard lock(mutex_);
        // The queued round becomes the running one and its slot is emptied. With none queued,
        // running_ becomes null and the next request starts a scan itself.
        done = std::exchange(running_, std::exchange(next_, nullptr));
        if (running_) start();
    }
    // Sent with the mutex free, since each woken request takes it in leave.
    for (auto& waiter : done->waiters) waiter.send(listing);
}

void ListingRounds::leave(const std::string& peer) {
    std::lock_guard lock(mutex_);
    --waiting_;
    auto it = waiting_by_peer_.find(peer);
    if (it != waiting_by_peer_.end() && --it->second == 0) waiting_by_peer_.erase(it);
}

std::size_t ListingRounds::scans_started() const {
    std::lock_guard lock(mutex_);
    return scans_started_;
}

}  // namespace corvane_sync_server::server
