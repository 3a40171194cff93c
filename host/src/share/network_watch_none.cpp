// Systems without a watch of their own yet: the address is chosen at start
// and whenever the page asks, as before.
#include "share/network_watch.hpp"

namespace corvane_sync::share {

std::unique_ptr<NetworkWatch> NetworkWatch::start(boost::asio::any_io_executor, Changed, std::chrono::milliseconds,
                                                  Choose) {
    return nullptr;
}

}  // namespace corvane_sync::share
