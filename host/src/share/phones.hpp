#pragma once
// What the phones are doing, for the console's Next step card: which
// devices asked for the library lately, when, what they have received since
// the app started, and the downloads under way with what the phone has
// acknowledged of each. Fed by the server runs (one Observer for all of
// them), read as a JSON summary. Kept in memory only; no request path leaves
// the machine or reaches a disk.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane_sync_server/server.hpp"

namespace corvane_sync::share {

class Phones final : public corvane_sync_server::server::Observer,
                     public std::enable_shared_from_this<Phones> {
public:
    using Clock = std::chrono::system_clock;
    using Delivery = corvane_sync_server::server::Delivery;
    // Phones that neither are connected nor asked within this long drop out
    // of the summary.
    static constexpr std::chrono::minutes remembered{10};
    // A body this small goes out with its head in one write: it is counted
    // when it is done and never shown as a download under way (it would not
    // be on screen for a frame), which spares every small request of every
    // phone two trips through the lock, the name and the bookkeeping.
    static constexpr std::uint64_t quick_body = 64 * 1024;
    // The downloads under way the summary names for each phone; it counts
    // the rest.
    static constexpr std::size_t downloads_named = 3;
    // Addresses kept: past this, one that left and is done makes room for
    // a newcomer.
    static constexpr std::size_t addresses_kept = 512;
    // The speed is what arrived over about this long.
    static constexpr std::chrono::seconds rate_window{4};

    // `now` is the clock the summary reads; tests give their own.
    explicit Phones(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    void connection_opened(const std::string& peer) override;
    void connection_closed(const std::string& peer) override;
    std::shared_ptr<corvane_sync_server::server::BodyWatch> answered(const std::string& peer, std::string_view target,
                                                                     unsigned status, std::uint64_t bytes) override;

    // Asks the connections of the downloads under way what their phones
    // have acknowledged. The answers come back on the connections' threads
    // and mark the summary changed when a figure moved.
    void ask_deliveries();

    // {"phones":[{"address","name" (when known),"connected","lastSeen",
    // "lastSynced" (ms since the epoch; the latter once a file was received
    // whole),"files" (distinct files received whole),"bytes" (acknowledged),
    // "downloads":[{"name","received","total","rate" (bytes/s)}],
    // "moreDownloads"}]}, the phone that asked last first. Only devices that
    // asked for the listing or a file are phones. Forgets the ones gone for
    // long.
    std::string summary_json();
    // Whether anything changed since the last call; clears the mark.
    bool take_changed();

    // The phones whose name has not been looked for yet, each given once.
    std::vector<std::string> take_unnamed();
    // The name `peer` goes by on the LAN, shown beside its address.
    void set_name(const std::string& peer, std::string name);

private:
    struct Download {
        std::string name;
        std::uint64_t file = 0;  // the file, for counting each once
        std::uint64_t total = 0;
        std::uint64_t handed = 0;    // bytes given to the connection
        std::uint64_t through = 0;   // where the last of them lies in the connection's bytes
        std::uint64_t received = 0;  // bytes the phone acknowledged
        bool handing = true;         // the connection still sends it
        std::shared_ptr<Delivery> delivery;
        // (when, received) since about `rate_window` ago, oldest first.
        std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
    };
    struct Phone {
        int connections = 0;
        bool asked = false;  // asked for the listing or a file
        Clock::time_point last_seen{};
        Clock::time_point last_synced{};
        std::unordered_set<std::uint64_t> files;
        std::uint64_t bytes = 0;
        std::map<std::uint64_t, Download> downloads;
        bool name_looked_for = false;
        std::string name;
    };
    class Watch;
    class QuickWatch;
    Phone& phone_at(const std::string& peer);  // with the lock
    void sent(const std::string& peer, std::uint64_t id, std::uint64_t bytes, std::uint64_t through,
              const std::shared_ptr<Delivery>& delivery);
    void ended(const std::string& peer, std::uint64_t id);
    void quick_ended(const std::string& peer, std::uint64_t file, std::uint64_t sent, std::uint64_t total);
    void acknowledged(const Delivery* delivery, std::uint64_t count, bool over);
    // With the lock: the phone has `count` of the connection's bytes.
    void receive(Phone& phone, Download& d, std::uint64_t count);
    // With the lock: the download is over; a file counts once it all arrived.
    void finish(Phone& phone, std::map<std::uint64_t, Download>::iterator it);

    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, Phone> phones_;
    std::unordered_set<const Delivery*> asking_;
    std::uint64_t next_id_ = 0;
    bool changed_ = false;
};

}  // namespace corvane_sync::share
