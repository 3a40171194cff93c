/*
 * Runs the blocking updater work on one worker thread and answers the page through its replies.
 * Commands check their preconditions on the calling thread and then post a job, so a check posted
 * behind a running install waits for that install. Replies to checks collect in a list guarded by
 * the mutex, and a single job answers the whole list.
 */
#include "service.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "feed.hpp"
#include "install.hpp"

namespace corvane_sync::update {

namespace asio = boost::asio;

Service::Service(Settings settings, std::function<void(std::string, std::string)> warn)
    : warn_(std::move(warn)), updater_(std::move(settings)), packaged_(is_packaged(updater_.installation())) {}

// Cancelling comes first because the join waits for jobs that use this object, and a stalled
// request would hold it up.
Service::~Service() {
    updater_.cancel();
    thread_.join();
}

std::vector<calls::Command> Service::commands() {
    using calls::Facility;
    using calls::Runs;
    return {
        {"updater.check", Facility::updater, Runs::dispatcher,
         [this](const boost::json::object&, const calls::Reply& reply) { check(reply); }},
        {"updater.download_and_install", Facility::updater, Runs::dispatcher,
         [this](const boost::json::object& args, const calls::Reply& reply) { download_and_install(args, reply); }},
    };
}

void Service::check(const calls::Reply& reply) {
    if (!packaged_) return reply.fail(Error(std::string(install_text::not_installed)));
    {
        std::lock_guard lock(mutex_);
        checks_waiting_.push_back(reply);
        // Three presses before the swap below leave three replies but one job: only the press that
        // found the list empty posts.
        if (checks_waiting_.size() > 1) return;  // joins the check under way
    }
    asio::post(thread_, [this] {
        const auto offer = updater_.check();
        std::vector<calls::Reply> waiting;
        {
            std::lock_guard lock(mutex_);
            // Emptying the list under the lock lets a later press start a new check, and the
            // replies then go out with the mutex free.
            waiting.swap(checks_waiting_);
        }
        for (const auto& r : waiting) {
            if (!offer) r.fail(offer.error());
            else r.ok(*offer ? offer_json(**offer) : std::string("null"));
        }
    });
}

void Service::download_and_install(const boost::json::object& args, const calls::Reply& reply) {
    const auto channel = calls::integer_arg(args, "channel");
    if (!channel) return reply.fail(channel.error());
    if (!packaged_) return reply.fail(Error(std::string(install_text::not_installed)));
    // The job runs after this call has returned, so it keeps its own copies of the reply and the
    // channel number.
    asio::post(thread_, [this, reply, channel = static_cast<std::uint64_t>(*channel)] {
        const auto installed = updater_.download_and_install(
            [&](const ProgressEvent& event) { reply.progress(channel, progress_json(event)); });
        if (!installed) return reply.fail(installed.error());
        reply.ok("null");
    });
}

void Service::page_came_up() {
    if (!packaged_) return;
    const auto installation = updater_.installation();
    if (auto failed = take_rollback_note(installation)) {
        warn_(std::string(install_text::rolled_back_title), install_text::rolled_back(*failed, updater_.current_version()));
    }
    asio::post(thread_, [installation] {
        if (check_updatable(installation)) started_once(installation);
    });
}

}  // namespace corvane_sync::update
