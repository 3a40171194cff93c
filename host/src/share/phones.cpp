#include "share/phones.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "corvane_sync_server/text.hpp"

namespace corvane_sync::share {

namespace {

// "/file/Album/01%20Song.mp3" or "/file-by-path?path=…" → "01 Song.mp3":
// the file's own name is all the card shows.
std::string file_name(std::string_view path) {
    std::string_view rest = path;
    if (rest.starts_with("/file-by-path?")) {
        const auto q = rest.find("path=");
        rest = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 5);
        rest = rest.substr(0, rest.find('&'));
    } else {
        rest = rest.substr(0, rest.find('?'));
    }
    std::string out = corvane_sync_server::text::percent_decode_lenient(rest);
    if (const auto slash = out.rfind('/'); slash != std::string::npos) out.erase(0, slash + 1);
    return corvane_sync_server::text::to_utf8_lossy(out);
}

}  // namespace

class Phones::Watch final : public corvane_sync_server::server::BodyWatch {
public:
    Watch(std::weak_ptr<Phones> phones, std::string peer, std::uint64_t id)
        : phones_(std::move(phones)), peer_(std::move(peer)), id_(id) {}
    ~Watch() override {
        if (auto p = phones_.lock()) p->ended(peer_, id_);
    }
    void sent(std::uint64_t bytes) override {
        if (auto p = phones_.lock()) p->sent(peer_, id_, bytes);
    }

private:
    std::weak_ptr<Phones> phones_;
    std::string peer_;
    std::uint64_t id_;
};

class Phones::QuickWatch final : public corvane_sync_server::server::BodyWatch {
public:
    QuickWatch(std::weak_ptr<Phones> phones, const std::string& peer, std::uint64_t total)
        : phones_(std::move(phones)), peer_(peer), total_(total) {}
    ~QuickWatch() override {
        if (auto p = phones_.lock()) p->quick_ended(peer_, sent_, total_);
    }
    void sent(std::uint64_t bytes) override { sent_ += bytes; }

private:
    std::weak_ptr<Phones> phones_;
    std::string peer_;
    std::uint64_t total_;
    std::uint64_t sent_ = 0;
};

void Phones::connection_opened(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto& phone = phones_[peer];
    ++phone.connections;
    phone.last_seen = now_();
    changed_ = true;
}

void Phones::connection_closed(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto& phone = phones_[peer];
    phone.connections = std::max(0, phone.connections - 1);
    changed_ = true;
}

std::shared_ptr<corvane_sync_server::server::BodyWatch> Phones::answered(const std::string& peer,
                                                                         std::string_view path, unsigned status,
                                                                         std::uint64_t bytes) {
    const bool download = (path.starts_with("/file-by-path?") || path.starts_with("/file/")) &&
                          (status == 200 || status == 206) && bytes > 0;
    if (download && bytes <= quick_body) return std::make_shared<QuickWatch>(weak_from_this(), peer, bytes);
    // Worked out before the lock: every request of every phone takes it.
    std::string name = download ? file_name(path) : std::string();
    std::lock_guard lock(mutex_);
    auto& phone = phones_[peer];
    phone.last_seen = now_();
    changed_ = true;
    if (!download) return nullptr;
    const std::uint64_t id = ++next_id_;
    phone.downloads[id] = Download{std::move(name), 0, bytes};
    return std::make_shared<Watch>(weak_from_this(), peer, id);
}

void Phones::sent(const std::string& peer, std::uint64_t id, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    auto& phone = phones_[peer];
    auto it = phone.downloads.find(id);
    if (it == phone.downloads.end()) return;
    it->second.sent += bytes;
    phone.bytes += bytes;
    changed_ = true;
}

void Phones::ended(const std::string& peer, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto& phone = phones_[peer];
    auto it = phone.downloads.find(id);
    if (it == phone.downloads.end()) return;
    // A file counts once it all went; a cut one counts only its bytes.
    if (it->second.sent >= it->second.total) ++phone.files;
    phone.downloads.erase(it);
    phone.last_seen = now_();
    changed_ = true;
}

void Phones::quick_ended(const std::string& peer, std::uint64_t sent, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    auto& phone = phones_[peer];
    phone.bytes += sent;
    if (sent >= total) ++phone.files;
    phone.last_seen = now_();
    changed_ = true;
}

std::string Phones::summary_json() const {
    namespace json = boost::json;
    std::vector<std::pair<std::string, Phone>> shown;
    {
        std::lock_guard lock(mutex_);
        const auto cutoff = now_() - remembered;
        for (const auto& [peer, phone] : phones_) {
            if (phone.connections > 0 || phone.last_seen >= cutoff) shown.emplace_back(peer, phone);
        }
    }
    std::sort(shown.begin(), shown.end(),
              [](const auto& a, const auto& b) { return a.second.last_seen > b.second.last_seen; });
    json::array phones;
    for (const auto& [peer, phone] : shown) {
        json::array downloads;
        for (const auto& [id, d] : phone.downloads) {
            downloads.push_back(json::object{{"name", d.name}, {"sent", d.sent}, {"total", d.total}});
        }
        json::object entry{
            {"address", peer},
            {"connected", phone.connections > 0},
            {"lastSeen", std::chrono::duration_cast<std::chrono::milliseconds>(phone.last_seen.time_since_epoch()).count()},
            {"files", phone.files},
            {"bytes", phone.bytes},
            {"downloads", std::move(downloads)},
        };
        if (!phone.name.empty()) entry["name"] = phone.name;
        phones.push_back(std::move(entry));
    }
    return json::serialize(json::object{{"phones", std::move(phones)}});
}

std::vector<std::string> Phones::take_unnamed() {
    std::vector<std::string> peers;
    std::lock_guard lock(mutex_);
    for (auto& [peer, phone] : phones_) {
        if (!std::exchange(phone.name_looked_for, true)) peers.push_back(peer);
    }
    return peers;
}

void Phones::set_name(const std::string& peer, std::string name) {
    std::lock_guard lock(mutex_);
    auto it = phones_.find(peer);
    if (it == phones_.end()) return;
    it->second.name = std::move(name);
    changed_ = true;
}

bool Phones::take_changed() {
    std::lock_guard lock(mutex_);
    return std::exchange(changed_, false);
}

}  // namespace corvane_sync::share
