// Systems without a watch of their own yet: the folder's state is checked
// when it is shared, as before.
#include "share/folder_watch.hpp"

namespace corvane_sync::share {

std::unique_ptr<FolderWatch> FolderWatch::start(boost::asio::any_io_executor, const std::string&, Changed,
                                                std::chrono::milliseconds) {
    return nullptr;
}

}  // namespace corvane_sync::share
