#pragma once
// The updater as the app runs it: its own thread for the calls that wait on
// the update server and the disk (never the async runtime or the blocking
// pool, so a stalled server holds up nothing else), the page's updater
// commands, and what a version does once its page first comes up.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "calls/table.hpp"
#include "updater.hpp"

namespace corvane_sync::update {

class Service {
public:
    // `warn` shows the user a warning (title, text); it is called on the
    // thread that delivers the page's messages.
    Service(Settings settings, std::function<void(std::string title, std::string text)> warn);
    // Ends a request under way at once and joins the service's thread.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // "updater.check" and "updater.download_and_install". A check pressed
    // while one is under way gets that check's answer, not a second request.
    std::vector<calls::Command> commands();

    // This version got its page up (called once): an update on trial has started, and the
    // version it replaced is no longer needed. A version that was put back
    // after an update that never started says so.
    void page_came_up();

private:
    void check(const calls::Reply& reply);
    void download_and_install(const boost::json::object& args, const calls::Reply& reply);

    std::function<void(std::string, std::string)> warn_;
    Updater updater_;
    // A copy that no package put in place (a build tree) has nothing to
    // replace, so it asks no server either.
    const bool packaged_;
    std::mutex mutex_;
    std::vector<calls::Reply> checks_waiting_;
    boost::asio::thread_pool thread_{1};
};

}  // namespace corvane_sync::update
