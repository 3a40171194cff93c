#pragma once
// What the phones are doing, for the console's Next step card: which phones
// asked lately, when, what they have downloaded since the app started, and
// the downloads under way. Fed by the server runs (one Observer for all of
// them), read as a JSON summary. Kept in memory only; no request path leaves
// the machine or reaches a disk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane_sync_server/server.hpp"

namespace corvane_sync::share {

class Phones final : public corvane_sync_server::server::Observer,
                     public std::enable_shared_from_this<Phones> {
public:
    using Clock = std::chrono::system_clock;
    // Phones that neither are connected nor asked within this long drop out
    // of the summary.
    static constexpr std::chrono::minutes remembered{10};
    // A body this small goes out with its head in one write: it is counted
    // when it is done and never shown as a download under way (it would not
    // be on screen for a frame), which spares every small request of every
    // phone two trips through the lock, the name and the bookkeeping.
    static constexpr std::uint64_t quick_body = 64 * 1024;

    // `now` is the clock the summary reads; tests give their own.
    explicit Phones(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    void connection_opened(const std::string& peer) override;
    void connection_closed(const std::string& peer) override;
    std::shared_ptr<corvane_sync_server::server::BodyWatch> answered(const std::string& peer, std::string_view target,
                                                                     unsigned status, std::uint64_t bytes) override;

    // {"phones":[{"address","name" (when known),"connected","lastSeen" (ms since the epoch),
    // "files","bytes","downloads":[{"name","sent","total"}]}]}, the phone
    // that asked last first.
    std::string summary_json() const;
    // Whether anything changed since the last call; clears the mark.
    bool take_changed();

    // The phones whose name has not been looked for yet, each given once.
    std::vector<std::string> take_unnamed();
    // The name `peer` goes by on the LAN, shown beside its address.
    void set_name(const std::string& peer, std::string name);

private:
    struct Download {
        std::string name;
        std::uint64_t sent = 0;
        std::uint64_t total = 0;
    };
    struct Phone {
        int connections = 0;
        Clock::time_point last_seen{};
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        std::map<std::uint64_t, Download> downloads;
        bool name_looked_for = false;
        std::string name;
    };
    class Watch;
    class QuickWatch;
    void sent(const std::string& peer, std::uint64_t id, std::uint64_t bytes);
    void ended(const std::string& peer, std::uint64_t id);
    void quick_ended(const std::string& peer, std::uint64_t sent, std::uint64_t total);

    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Phone> phones_;
    std::uint64_t next_id_ = 0;
    bool changed_ = false;
};

}  // namespace corvane_sync::share
