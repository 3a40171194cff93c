/*
 * Runs crash reporting for one process run. Starting installs the handlers first, then works out
 * where reports may go, then hands the earlier reports to a worker thread that publishes its
 * result through a shared future. Closing stops that worker before taking the handlers out.
 */
#include "client.hpp"

#include <cstdlib>

#include "corvane_sync_server/log.hpp"
#include "handler.hpp"

namespace corvane_sync::crash {
namespace {

spdlog::logger& log() { return corvane_sync_server::log::logger("corvane_sync::crash"); }

}  // namespace

std::filesystem::path default_folder() {
    std::filesystem::path base;
    // A relative XDG_STATE_HOME is ignored and HOME is tried instead.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "state";
    } else {
        return {};
    }
    return base / "CorvaneSync" / "crashes";
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() { close(); }

void Client::start(std::string_view dsn, std::string_view release) {
    // A second start does nothing until close() has run.
    if (worker_.joinable() || handlers_) return;
    if (options_.folder.empty()) {
        log().warn("crash reports are off: there is no home folder to keep them in");
        return;
    }
    if (auto installed = install_handlers(options_.folder, release); installed) {
        // Handlers are process-wide, so this records that they are ours to remove.
        handlers_ = true;
    } else {
        log().warn("crash reports are off: {}", installed.error().message());
        return;
    }

    // Left empty for a missing or unreadable DSN; the background pass still runs.
    std::optional<Endpoint> to;
    if (!dsn.empty()) {
        if (auto parsed = parse_dsn(dsn, options_.allow_loopback_http)) {
            to = std::move(*parsed);
        } else {
            log().warn("crash reports stay on this computer: {}", parsed.error().message());
        }
    }

    std::promise<Delivery> done;
    delivery_ = done.get_future().share();
    // close() leaves the flag set, so a restart must clear it before the thread can read it.
    stop_.store(false);
    worker_ = std::thread([this, to = std::move(to), done = std::move(done)]() mutable {
        Delivery d = deliver_pending(options_.folder, to, reports_kept, stop_);
        for (const auto& p : d.problems) log().warn("crash report: {}", p);
        if (d.symbolised + d.sent + d.dropped > 0)
            log().info("crash reports: {} new, {} sent, {} kept, {} dropped", d.symbolised, d.sent, d.kept, d.dropped);
        done.set_value(std::move(d));
    });
}

void Client::close() {
    // Set before joining, or the join would wait for the whole pass.
    stop_.store(true);
    if (worker_.joinable()) worker_.join();
    if (handlers_) remove_handlers();
    handlers_ = false;
}

}  // namespace corvane_sync::crash
