#pragma once
// The "/files" scans of one run, shared. A scan walks the whole library and
// may take seconds; one per request would let a burst of requests (or of
// HTTP/2 streams opened and reset at once) keep the pool busy for minutes
// while the phone's own request waits behind them.
//
// So requests share scans: a request that arrives while no scan runs starts
// one; requests that arrive while a scan runs wait for the next one, which
// all of them share and which starts when the running one ends. Every answer
// comes from a walk that began after its request arrived, so it shows every
// file that was there before the request. At most two scans exist at a time,
// and the number of waiting requests is bounded for the run and for each
// peer, so one device can't hold the rest out.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/oneshot.hpp"

namespace corvane_sync_server::server {

class ListingRounds {
public:
    using Listing = std::shared_ptr<const Result<std::vector<data::FileInfo>>>;

    struct Limits {
        std::size_t waiting_per_run = 256;
        std::size_t waiting_per_peer = 8;
    };

    // `owner` is what holds the library and the flag: each scan keeps it
    // alive until the scan has returned, so that whoever waits for the
    // owner to go knows no scan still reads the library. Empty: the caller
    // outlives every scan by other means.
    ListingRounds(const data::Library& library, boost::asio::any_io_executor blocking,
                  const std::atomic<bool>& stopping, Limits limits, std::weak_ptr<const void> owner = {});
    ListingRounds(const data::Library& library, boost::asio::any_io_executor blocking,
                  const std::atomic<bool>& stopping)
        : ListingRounds(library, std::move(blocking), stopping, Limits{}) {}

    // The whole library's listing from a scan that began after this call;
    // null when too many requests already wait (for the run, or from `peer`).
    boost::asio::awaitable<Listing> fresh(std::string peer);

    // Scans started so far: what lets a test see that requests shared them.
    std::size_t scans_started() const;

private:
    struct Round {
        std::vector<oneshot::Sender<Listing>> waiters;
    };
    void start();  // with the mutex held, for `running_`
    void finished(Listing listing);                    // on the pool
    void leave(const std::string& peer);

    const data::Library& library_;
    boost::asio::any_io_executor blocking_;
    const std::atomic<bool>& stopping_;
    const Limits limits_;
    const std::weak_ptr<const void> owner_;

    mutable std::mutex mutex_;
    std::shared_ptr<Round> running_;
    std::shared_ptr<Round> next_;
    std::size_t waiting_ = 0;
    std::map<std::string, std::size_t, std::less<>> waiting_by_peer_;
    std::size_t scans_started_ = 0;
};

}  // namespace corvane_sync_server::server
