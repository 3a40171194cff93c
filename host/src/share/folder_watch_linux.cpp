#include "share/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace corvane_sync::share {

namespace asio = boost::asio;

namespace {

// What each watch stands for: the folder itself, or a folder on its way
// whose entry `next` leads on towards it.
struct Watched {
    bool is_folder = false;
    std::string next;
};

constexpr std::uint32_t self_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr std::uint32_t folder_mask = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t way_mask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Watching : std::enable_shared_from_this<Watching> {
    Watching(asio::any_io_executor ex, int fd, FolderWatch::Changed changed, std::chrono::milliseconds settle)
        : strand(asio::make_strand(ex)), stream(strand, fd), timer(strand), changed(std::move(changed)), settle(settle) {}

    asio::any_io_executor strand;
    asio::posix::stream_descriptor stream;
    asio::steady_timer timer;
    FolderWatch::Changed changed;
    std::chrono::milliseconds settle;
    std::map<int, Watched> watches;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    bool stopped = false;

    // Whether an event on watch `wd` (with the entry `name`, if any) may
    // change how the folder stands.
    bool matters(int wd, std::uint32_t mask, std::string_view name) const {
        if (mask & IN_Q_OVERFLOW) return true;
        const auto it = watches.find(wd);
        if (it == watches.end()) return false;
        if (mask & self_events) return true;
        // The folder's own entries come and go all the time: only the folder
        // itself (its permissions) counts.
        if (it->second.is_folder) return name.empty();
        return name == it->second.next;
    }

    void read() {
        stream.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec,
                                                                                std::size_t n) {
            if (ec || self->stopped) return;
            bool relevant = false;
            for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
                inotify_event event;
                std::memcpy(&event, self->buffer.data() + at, sizeof event);
                std::string_view name;
                if (event.len > 0) name = std::string_view(self->buffer.data() + at + sizeof event).substr(0, event.len);
                name = name.substr(0, name.find('\0'));
                relevant = relevant || self->matters(event.wd, event.mask, name);
                at += sizeof(inotify_event) + event.len;
            }
            if (relevant) {
                self->timer.expires_after(self->settle);
                self->timer.async_wait([self](boost::system::error_code waited) {
                    if (!waited && !self->stopped) self->changed();
                });
            }
            self->read();
        });
    }
};

class InotifyWatch final : public FolderWatch {
public:
    explicit InotifyWatch(std::shared_ptr<Watching> w) : watching_(std::move(w)) {}
    ~InotifyWatch() override {
        asio::post(watching_->strand, [w = watching_] {
            w->stopped = true;
            boost::system::error_code ignored;
            w->timer.cancel();
            w->stream.close(ignored);
        });
    }

private:
    std::shared_ptr<Watching> watching_;
};

// The folders on the way to `folder`, from the root down, each with the
// entry that leads on.
std::vector<std::pair<std::string, std::string>> way_to(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> way;
    std::string at = folder;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    while (true) {
        const auto slash = at.rfind('/');
        if (slash == std::string::npos) break;
        std::string parent = slash == 0 ? "/" : at.substr(0, slash);
        way.emplace_back(parent, at.substr(slash + 1));
        if (slash == 0) break;
        at = std::move(parent);
    }
    return way;
}

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::start(asio::any_io_executor executor, const std::string& folder,
                                                Changed changed, std::chrono::milliseconds settle) {
    if (folder.empty() || folder.front() != '/') return nullptr;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    auto watching = std::make_shared<Watching>(std::move(executor), fd, std::move(changed), settle);
    // A folder (or a folder on its way) that is not there now can't be
    // watched; the nearest one above it that is tells when it appears.
    const int own = ::inotify_add_watch(fd, folder.c_str(), folder_mask);
    if (own >= 0) watching->watches[own] = Watched{true, {}};
    for (auto& [parent, next] : way_to(folder)) {
        const int wd = ::inotify_add_watch(fd, parent.c_str(), way_mask);
        if (wd >= 0) watching->watches[wd] = Watched{false, std::move(next)};
    }
    asio::post(watching->strand, [watching] { watching->read(); });
    return std::make_unique<InotifyWatch>(std::move(watching));
}

}  // namespace corvane_sync::share
