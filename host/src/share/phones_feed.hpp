#pragma once
// The phones' summary on its way to the page: "phones-changed" at most four
// times a second, and only when something changed. A phone's name is looked
// for once, from the system's name server; the card shows the address alone
// until (and unless) it answers. It also gives back the memory a phone's
// listing used, two ticks after the listing went out.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "corvane_sync_server/server.hpp"
#include "share/phones.hpp"

namespace corvane_sync::share {

class PhonesFeed {
public:
    using Emit = std::function<void(std::string_view name, std::string_view payload_json)>;

    // `blocking` is where the heap is trimmed.
    PhonesFeed(boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking);
    // Posts nothing (the runtime may be going): its owner calls stop().
    ~PhonesFeed();
    PhonesFeed(const PhonesFeed&) = delete;
    PhonesFeed& operator=(const PhonesFeed&) = delete;

    // Starts sending the summary to `emit`.
    void send_to(Emit emit);
    // What every run is given to watch its phones.
    std::shared_ptr<corvane_sync_server::server::Observer> observer() const { return observer_; }
    // No summary goes out any more; waits for nothing.
    void stop();

private:
    struct Ticking;
    std::shared_ptr<Ticking> ticking_;
    std::shared_ptr<corvane_sync_server::server::Observer> observer_;
};

}  // namespace corvane_sync::share
