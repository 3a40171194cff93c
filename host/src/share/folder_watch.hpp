#pragma once
// Watching the shared folder: renamed away, deleted, its drive unplugged, its
// permissions changed, or back again. The system tells of each change to the
// folder itself and to every folder on its way from the root, so a folder
// that is not there yet is noticed when it (or a folder above it) appears.
// After a burst has settled the owner is told that the folder may stand
// otherwise now; what it stands as is the owner's to check.
//
// The watching itself is the platform's: inotify on Linux. Other systems get
// their own start().

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace corvane_sync::share {

class FolderWatch {
public:
    using Changed = std::function<void()>;

    // Starts watching `folder` on `executor` (it never blocks there), where
    // `changed` runs too. Nothing when the system offers no way to watch.
    static std::unique_ptr<FolderWatch> start(boost::asio::any_io_executor executor, const std::string& folder,
                                              Changed changed,
                                              std::chrono::milliseconds settle = std::chrono::milliseconds(150));

    // Stops watching without waiting for anything.
    virtual ~FolderWatch() = default;
};

}  // namespace corvane_sync::share
