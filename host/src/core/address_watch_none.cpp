// Systems without a watch of their own yet: the address is chosen at start
// and whenever the page asks, as before.
#include "core/address_watch.hpp"

namespace corvane_sync::core {

std::unique_ptr<AddressWatch> AddressWatch::start(boost::asio::any_io_executor, Changed, std::chrono::milliseconds,
                                                  Choose) {
    return nullptr;
}

}  // namespace corvane_sync::core
