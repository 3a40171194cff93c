/*
 * Keeps one record per device address, all under a single mutex, and turns the records into the
 * JSON the console shows. A request comes in through answered(), which hands back a watch when a
 * file body is to be followed; the watch reports bytes as they go and, by its destruction, the end
 * of the body. What the device really got comes by another path: ask_deliveries() questions the
 * connections, and their answers move the figures in acknowledged(). Whatever alters the summary
 * sets changed_, so a caller polls take_changed() and builds summary_json() when it says so.
 */
#include "share/phones.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "corvane_sync_server/text.hpp"

namespace corvane_sync::share {

namespace {

// "/file/Album/01%20Song.mp3" or "/file-by-path?path=…" → "Album/01 Song.mp3".
std::string file_path(std::string_view target) {
    // Cut at '&' or '?' before decoding, so an escaped %26 or %3F in a file's name stays part of
    // the name.
    std::string_view rest = target;
    if (rest.starts_with("/file-by-path?")) {
        const auto q = rest.find("path=");
        rest = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 5);
        rest = rest.substr(0, rest.find('&'));
    } else {
        rest = rest.substr(0, rest.find('?'));
        rest.remove_prefix(std::min(rest.size(), std::string_view("/file/").size()));
    }
    return corvane_sync_server::text::percent_decode_lenient(rest);
}

// The file's own name is all the card shows.
std::string file_name(const std::string& path) {
    // Percent-decoding can yield bytes that are not UTF-8, which JSON text may not hold; hence the
    // lossy conversion. A path without a slash is taken whole.
    const auto slash = path.rfind('/');
    return corvane_sync_server::text::to_utf8_lossy(slash == std::string::npos ? path : path.substr(slash + 1));
}

// Made from the decoded path, so "/file/Album/01%20Song.mp3" and
// "/file-by-path?path=Album/01%20Song.mp3" give one key and count as one file. std::hash promises
// equal values only within one run of the program, so the key must not be stored.
std::uint64_t file_key(const std::string& path) { return std::hash<std::string>{}(path); }

bool asks_for_file(std::string_view target) {
    return target.starts_with("/file-by-path?") || target.starts_with("/file/");
}

// Matched exactly or up to '?', so a longer path such as "/filesystem" is no listing.
bool asks_for_listing(std::string_view target) { return target == "/files" || target.starts_with("/files?"); }

std::int64_t epoch_ms(Phones::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Follows one body above quick_body; the id finds its Download again. Its destructor is the
// end-of-body signal, whether the body went out whole or not. The weak pointer lets a response
// outlive the Phones, its reports then going nowhere. Both calls take mutex_, so a Watch must not
// be destroyed by code that holds it.
class Phones::Watch final : public corvane_sync_server::server::BodyWatch {
public:
    Watch(std::weak_ptr<Phones> phones, std::string peer, std::uint64_t id)
        : phones_(std::move(phones)), peer_(std::move(peer)), id_(id) {}
    ~Watch() override {
        if (auto p = phones_.lock()) p->ended(peer_, id_);
    }
    void sent(std::uint64_t bytes, std::uint64_t through, const std::shared_ptr<Delivery>& delivery) override {
        if (auto p = phones_.lock()) p->sent(peer_, id_, bytes, through, delivery);
    }

private:
    std::weak_ptr<Phones> phones_;
    std::string peer_;
    std::uint64_t id_;
};

// A small body goes whole in one write; what the socket took of it counts.
class Phones::QuickWatch final : public corvane_sync_server::server::BodyWatch {
public:
    QuickWatch(std::weak_ptr<Phones> phones, const std::string& peer, std::uint64_t file, std::uint64_t total)
        : phones_(std::move(phones)), peer_(peer), file_(file), total_(total) {}
    // The bytes were summed here without the lock; this is the one report, so a small body has no
    // entry in the phone's downloads.
    ~QuickWatch() override {
        if (auto p = phones_.lock()) p->quick_ended(peer_, file_, sent_, total_);
    }
    void sent(std::uint64_t bytes, std::uint64_t, const std::shared_ptr<Delivery>&) override { sent_ += bytes; }

private:
    std::weak_ptr<Phones> phones_;
    std::string peer_;
    std::uint64_t file_;
    std::uint64_t total_;
    std::uint64_t sent_ = 0;
};

// The reference stays good while other addresses come and go, since std::map does not move its
// nodes, but only as long as the lock is held: another call may erase the record.
Phones::Phone& Phones::phone_at(const std::string& peer) {
    auto it = phones_.find(peer);
    if (it != phones_.end()) return it->second;
    if (phones_.size() >= addresses_kept) {
        // The one that left longest ago, with nothing under way.
        auto oldest = phones_.end();
        for (auto p = phones_.begin(); p != phones_.end(); ++p) {
            if (p->second.connections > 0 || !p->second.downloads.empty()) continue;
            if (oldest == phones_.end() || p->second.last_seen < oldest->second.last_seen) oldest = p;
        }
        // When every record has a connection or a download, none is dropped and the map grows past
        // addresses_kept. A dropped phone loses its totals and name, and starts afresh if it
        // returns.
        if (oldest != phones_.end()) phones_.erase(oldest);
    }
    return phones_[peer];
}

void Phones::connection_opened(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto& phone = phone_at(peer);
    ++phone.connections;
    phone.last_seen = now_();
    // A device that has asked for nothing is left out of the summary, so its coming and going is
    // no change.
    changed_ = changed_ || phone.asked;
}

void Phones::connection_closed(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto& phone = phone_at(peer);
    // last_seen stays where the last request or finished body put it: a phone idle for 11 minutes
    // on an open connection leaves the summary as soon as that connection closes.
    phone.connections = std::max(0, phone.connections - 1);
    changed_ = changed_ || phone.asked;
}

std::shared_ptr<corvane_sync_server::server::BodyWatch> Phones::answered(const std::string& peer,
                                                                         std::string_view target, unsigned status,
                                                                         std::uint64_t bytes) {
    const bool wants_file = asks_for_file(target);
    // Not the library's business: the device is no phone for it (its
    // connection was noted when it came), and costs no trip through the lock.
    if (!wants_file && !asks_for_listing(target)) return nullptr;
    // An error answer or an empty body still marks the phone as having asked, but there is nothing
    // to follow.
    const bool download = wants_file && (status == 200 || status == 206) && bytes > 0;
    // Worked out before the lock: every request of every phone takes it.
    std::string path = download ? file_path(target) : std::string();
    const std::uint64_t file = download ? file_key(path) : 0;
    std::string name = download && bytes > quick_body ? file_name(path) : std::string();
    std::lock_guard lock(mutex_);
    auto& phone = phone_at(peer);
    phone.asked = true;
    phone.last_seen = now_();
    changed_ = true;
    if (!download) return nullptr;
    // A body of exactly 65536 bytes is still quick; 65537 gets a Download.
    if (bytes <= quick_body) return std::make_shared<QuickWatch>(weak_from_this(), peer, file, bytes);
    // Ids rise across all phones, so each phone's map runs in the order its downloads began and
    // the summary names the oldest ones.
    const std::uint64_t id = ++next_id_;
    Download d;
    d.name = std::move(name);
    d.file = file;
    d.total = bytes;
    // The starting point for the speed. It also keeps samples from being empty, which
    // summary_json() relies on when it reads the front.
    d.samples.emplace_back(phone.last_seen, 0);
    phone.downloads.emplace(id, std::move(d));
    return std::make_shared<Watch>(weak_from_this(), peer, id);
}

// `through` counts the connection's bytes, `bytes` only this body's. The entry may be gone
// already, when acknowledged() learned that the connection was over; the report is then dropped.
void Phones::sent(const std::string& peer, std::uint64_t id, std::uint64_t bytes, std::uint64_t through,
                  const std::shared_ptr<Delivery>& delivery) {
    std::lock_guard lock(mutex_);
    auto p = phones_.find(peer);
    if (p == phones_.end()) return;
    auto it = p->second.downloads.find(id);
    if (it == p->second.downloads.end()) return;
    Download& d = it->second;
    d.handed += bytes;
    d.through = through;
    if (!d.delivery) d.delivery = delivery;
    // A connection that can't tell what arrived: what it took counts.
    if (!d.delivery) receive(p->second, d, through);
}

void Phones::ended(const std::string& peer, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto p = phones_.find(peer);
    if (p == phones_.end()) return;
    auto it = p->second.downloads.find(id);
    if (it == p->second.downloads.end()) return;
    it->second.handing = false;
    // What is still on its way is counted as the phone acknowledges it.
    if (it->second.received >= it->second.handed) finish(p->second, it);
}

void Phones::quick_ended(const std::string& peer, std::uint64_t file, std::uint64_t sent, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    auto& phone = phone_at(peer);
    const auto now = now_();
    // A body cut short adds its bytes but no file: 40000 sent of 50000 raises bytes by 40000 and
    // leaves files alone.
    phone.bytes += sent;
    if (sent >= total) {
        phone.files.insert(file);
        phone.last_synced = now;
    }
    phone.last_seen = now;
    changed_ = true;
}

void Phones::ask_deliveries() {
    std::vector<std::shared_ptr<Delivery>> ask;
    {
        std::lock_guard lock(mutex_);
        for (auto& [peer, phone] : phones_) {
            for (auto& [id, d] : phone.downloads) {
                // asking_ holds the connections whose answer is still due: downloads sharing a
                // connection cause one question, and a slow one is not asked again until it has
                // answered.
                if (d.delivery && asking_.insert(d.delivery.get()).second) ask.push_back(d.delivery);
            }
        }
    }
    // Outside the lock: a connection that is over answers at once.
    for (auto& delivery : ask) {
        // The answer may come inside this very call and acknowledged() locks mutex_, so asking
        // under the lock would deadlock. The raw pointer serves as a key to compare, and is not
        // followed.
        delivery->ask([weak = weak_from_this(), which = delivery.get()](std::uint64_t count, bool over) {
            if (auto self = weak.lock()) self->acknowledged(which, count, over);
        });
    }
}

// One answer covers a whole connection, so every download that was sent over it is updated.
void Phones::acknowledged(const Delivery* delivery, std::uint64_t count, bool over) {
    std::lock_guard lock(mutex_);
    asking_.erase(delivery);
    for (auto& [peer, phone] : phones_) {
        for (auto it = phone.downloads.begin(); it != phone.downloads.end();) {
            // Stepped past before finish() can erase the entry; erasing from a std::map leaves the
            // other iterators valid.
            auto here = it++;
            Download& d = here->second;
            if (d.delivery.get() != delivery) continue;
            receive(phone, d, count);
            // Done once all it was given arrived; when the connection is
            // over, what arrived is all there will be.
            if (over || (!d.handing && d.received >= d.handed)) finish(phone, here);
        }
    }
}

void Phones::receive(Phone& phone, Download& d, std::uint64_t count) {
    // Everything the connection took after `count` is unacknowledged; at
    // most all of it is this body's, so what is left of the body arrived
    // (exactly so when the body is the only one under way).
    const std::uint64_t unacknowledged = d.through > count ? d.through - count : 0;
    const std::uint64_t received = d.handed > unacknowledged ? d.handed - unacknowledged : 0;
    // The figure only rises. That keeps the unsigned difference below from wrapping and counts no
    // byte twice.
    if (received <= d.received) return;
    phone.bytes += received - d.received;
    d.received = received;
    const auto now = now_();
    // The trim keeps the newest sample at least rate_window old as the front. With samples at 0,
    // 3, 5 and 9 s, at 9 s the limit is 5 s: those at 0 and 3 go, and the speed is measured from
    // 5.
    d.samples.emplace_back(now, received);
    while (d.samples.size() > 2 && d.samples[1].first <= now - rate_window) d.samples.pop_front();
    changed_ = true;
}

void Phones::finish(Phone& phone, std::map<std::uint64_t, Download>::iterator it) {
    const auto now = now_();
    // A download broken off keeps the bytes it added but does not count as a file. The key is read
    // before the erase, which ends `it` and any reference to the download.
    if (it->second.received >= it->second.total) {
        phone.files.insert(it->second.file);
        phone.last_synced = now;
    }
    phone.downloads.erase(it);
    phone.last_seen = now;
    changed_ = true;
}

std::string Phones::summary_json() {
    namespace json = boost::json;
    // A copy of what is shown, so that sorting and writing the JSON happen without holding up the
    // requests that need the lock.
    struct Shown {
        std::string address;
        std::string name;
        bool connected;
        Clock::time_point last_seen, last_synced;
        std::size_t files;
        std::uint64_t bytes;
        json::array downloads;
        std::size_t more;
    };
    std::vector<Shown> shown;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        const auto cutoff = now - remembered;
        for (auto it = phones_.begin(); it != phones_.end();) {
            auto& [peer, phone] = *it;
            // Tested before `asked`, so addresses that only ever connected are cleared out as
            // well.
            const bool gone = phone.connections == 0 && phone.downloads.empty() && phone.last_seen < cutoff;
            if (gone) {
                it = phones_.erase(it);
                continue;
            }
            ++it;
            if (!phone.asked) continue;
            json::array downloads;
            for (const auto& [id, d] : phone.downloads) {
                if (downloads.size() == downloads_named) break;
                const auto& [then, had] = d.samples.front();
                const double seconds = std::chrono::duration<double>(now - then).count();
                // Measured up to now rather than to the last sample, so a stalled download's rate
                // sinks: 4000000 bytes over 4 s give 1000000, over 8 s half that. Under half a
                // second the divisor is too small for a steady figure, and 0 is given.
                const double rate = seconds >= 0.5 ? static_cast<double>(d.received - had) / seconds : 0.0;
                downloads.push_back(json::object{{"name", d.name},
                                                 {"received", d.received},
                                                 {"total", d.total},
                                                 {"rate", static_cast<std::uint64_t>(rate)}});
            }
            // The last field is the count left unnamed: 5 downloads give 5 - 3 = 2, and 2 give 2 -
            // 2 = 0.
            shown.push_back(Shown{peer, phone.name, phone.connections > 0, phone.last_seen, phone.last_synced,
                                  phone.files.size(), phone.bytes, std::move(downloads),
                                  phone.downloads.size() - std::min(phone.downloads.size(), downloads_named)});
        }
    }
    std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.last_seen > b.last_seen; });
    json::array phones;
    for (auto& s : shown) {
        json::object entry{
            {"address", s.address},
            {"connected", s.connected},
            {"lastSeen", epoch_ms(s.last_seen)},
            {"files", s.files},
            {"bytes", s.bytes},
            {"downloads", std::move(s.downloads)},
            {"moreDownloads", s.more},
        };
        // A default time point means no file has arrived whole yet, so the field is left out
        // instead of showing the epoch.
        if (s.last_synced != Clock::time_point{}) entry["lastSynced"] = epoch_ms(s.last_synced);
        if (!s.name.empty()) entry["name"] = s.name;
        phones.push_back(std::move(entry));
    }
    return json::serialize(json::object{{"phones", std::move(phones)}});
}

std::vector<std::string> Phones::take_unnamed() {
    std::vector<std::string> peers;
    std::lock_guard lock(mutex_);
    for (auto& [peer, phone] : phones_) {
        // Marked as it is handed out, not when a name comes back, so a failed lookup is not
        // repeated while the record lasts.
        if (phone.asked && !std::exchange(phone.name_looked_for, true)) peers.push_back(peer);
    }
    return peers;
}

void Phones::set_name(const std::string& peer, std::string name) {
    std::lock_guard lock(mutex_);
    // Looked up with find, not phone_at(): a name that arrives late must not bring back a phone
    // already forgotten.
    auto it = phones_.find(peer);
    if (it == phones_.end()) return;
    it->second.name = std::move(name);
    changed_ = true;
}

// Call it before summary_json(): a change made in between then sets the mark again and at worst
// causes one more summary, whereas clearing afterwards could lose it.
bool Phones::take_changed() {
    std::lock_guard lock(mutex_);
    return std::exchange(changed_, false);
}

}  // namespace corvane_sync::share
