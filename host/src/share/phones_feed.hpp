#pragma once
// The phones' summary on its way to the page: "phones-changed" at most four
// times a second, and only when something changed. A phone's name is looked
// for once, from the system's name server; the card shows the address alone
// until (and unless) it answers. It also gives back the memory a phone's
// listing used, two ticks after the listing went out.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "corvane_sync_server/server.hpp"
#include "share/peer_names.hpp"
#include "share/phones.hpp"

namespace corvane_sync::share {

class PhonesFeed {
public:
    using Emit = std::function<void(std::string_view name, std::string_view payload_json)>;

    // How phones' names are looked for by default: at the system's first
    // name server; nothing when the system names none.
    static std::optional<PeerNames::Settings> system_names();

    // `blocking` is where the heap is trimmed; `names`, how phones' names
    // are looked for (nothing: they aren't).
    PhonesFeed(boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking,
               std::optional<PeerNames::Settings> names = system_names());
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
