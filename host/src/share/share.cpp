#include "share/share.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "corvane_sync_server/log.hpp"
#include "corvane_sync_server/oneshot.hpp"
#include "share/commands.hpp"
#include "share/folder_watch.hpp"
#include "share/network_watch.hpp"
#include "share/phones_feed.hpp"

namespace corvane_sync::share {

namespace asio = boost::asio;
namespace json = boost::json;
namespace oneshot = corvane_sync_server::oneshot;
using corvane_sync_server::Error;
using corvane_sync_server::ErrorKind;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view unavailable_on_network = "Private LAN sharing is unavailable on this network";
constexpr std::string_view cant_list = "can't list files";
constexpr std::string_view too_large =
    "This folder holds more than a million files and folders, too many to list. Choose the folder that holds your "
    "music.";
constexpr std::string_view system_view =
    "This folder is the system's own view of the computer (/proc, /sys or /dev), not a folder of files. Choose the "
    "folder that holds your music.";

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::share");
    return l;
}

std::string port_taken(const std::string& address, unsigned port) {
    return "Could not start local sharing on " + address + ":" + std::to_string(port) +
           " because another program is using that port. Quit that program and try again.";
}

CommandResult<void> failure(std::string_view sentence) { return std::unexpected(Error(std::string(sentence))); }

// `f` on `pool`, its value back where the caller awaits it. A named
// coroutine, not a lambda: g++ 12 mishandles lambdas made inside co_await.
template <class R>
asio::awaitable<R> call(std::function<R()> f) {
    co_return f();
}
template <class R>
asio::awaitable<R> on_pool(asio::any_io_executor pool, std::function<R()> f) {
    co_return co_await asio::co_spawn(pool, call<R>(std::move(f)), asio::use_awaitable);
}

}  // namespace

std::string_view phase_name(ShareState::Phase phase) {
    switch (phase) {
        case ShareState::Phase::idle: return "idle";
        case ShareState::Phase::starting: return "starting";
        case ShareState::Phase::serving: return "serving";
        case ShareState::Phase::not_sharing: return "notSharing";
    }
    return "idle";
}

std::string to_json(const ShareState& state) {
    json::object out;
    out["folder"] = state.folder;
    out["folderState"] = folder_state_name(state.folder_state);
    json::array roots;
    for (const auto& r : state.roots) roots.emplace_back(r);
    out["roots"] = std::move(roots);
    out["phase"] = phase_name(state.phase);
    if (state.address) out["address"] = *state.address;
    else out["address"] = nullptr;
    out["port"] = state.port;
    if (state.why) out["why"] = *state.why;
    else out["why"] = nullptr;
    return json::serialize(out);
}

// Everything the share holds. Its tasks hold it too, so that one still
// under way when the share goes finds what it uses.
struct Share::Core : std::enable_shared_from_this<Core> {
    Core(asio::any_io_executor runtime, server::Workers& workers, ShareSettings settings)
        : runtime(runtime),
          strand(asio::make_strand(runtime)),
          workers(workers),
          settings(std::move(settings)),
          phones(runtime, workers.blocking()) {}

    using Ptr = std::shared_ptr<Core>;

    const asio::any_io_executor runtime;
    const asio::any_io_executor strand;
    server::Workers& workers;
    const ShareSettings settings;
    PhonesFeed phones;
    // Taken by each set when it is made, and by each move.
    std::atomic<std::uint64_t> tickets = 0;

    // All below: on the strand only.
    Emit emit;
    bool stopped = false;
    // The newest call that took effect, and a set still checking its folder
    // (a move then only notes the address, which that set will use).
    std::uint64_t generation = 0;
    std::uint64_t preparing = 0;
    bool moved_while_preparing = false;
    // The outcome of the newest call that ended, and the older calls that
    // wait for it.
    std::uint64_t last_done = 0;
    CommandResult<void> last_outcome;
    std::vector<std::pair<std::uint64_t, oneshot::Sender<CommandResult<void>>>> followers;

    std::string folder;
    std::vector<std::string> roots;
    FolderState folder_state = FolderState::none;
    std::shared_ptr<const data::Library> library;
    std::optional<CommandResult<std::string>> lan;
    std::optional<server::Run> run;
    std::uint64_t run_id = 0;
    std::uint64_t runs_made = 0;
    std::vector<std::pair<std::uint64_t, server::Run>> draining;
    std::shared_ptr<std::atomic<bool>> listing_stop = std::make_shared<std::atomic<bool>>(false);
    ShareState state;
    std::optional<ShareState> published;
    std::unique_ptr<NetworkWatch> network;
    std::unique_ptr<FolderWatch> folder_watch;
    // Wakes a stop waiting for the runs' ends.
    std::optional<asio::steady_timer> ends_awaited;

    void publish() {
        state.folder = folder;
        state.folder_state = folder_state;
        state.roots = roots;
        if (published && *published == state) return;
        published = state;
        if (emit) emit("share-changed", to_json(state));
    }

    // Listings of the folder as it was are of no use any more.
    void end_listings() {
        listing_stop->store(true);
        listing_stop = std::make_shared<std::atomic<bool>>(false);
    }

    // A call ended: older calls still waiting learn its outcome.
    void settle(std::uint64_t ticket, const CommandResult<void>& outcome) {
        if (ticket < last_done) return;
        last_done = ticket;
        last_outcome = outcome;
        for (auto it = followers.begin(); it != followers.end();) {
            if (it->first < ticket) {
                it->second.send(outcome);
                it = followers.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Where the next run listens, chosen once: the run is given exactly this.
    server::Listening where() const {
        if (settings.choose_address) return settings.choose_address();
        if (!lan) return corvane_sync_server::transform(get_ip_address(), endpoint_of);
        return corvane_sync_server::transform(*lan, endpoint_of);
    }
    static tcp::endpoint endpoint_of(const std::string& ip) {
        return tcp::endpoint(asio::ip::make_address_v4(ip), server::default_port);
    }

    // How the run's start came out; `nothing` while it still tries a port
    // another program holds.
    CommandResult<void> listened(const std::optional<server::Listening>& outcome) {
        using Phase = ShareState::Phase;
        if (!outcome) {
            const std::string sentence = port_taken(state.address.value_or("?"), state.port);
            corvane_sync_server::log::plain(stdout, "server failed to start: " + sentence);
            state.phase = Phase::not_sharing;
            state.why = sentence;
            publish();
            return std::unexpected(Error(sentence, ErrorKind::port_taken));
        }
        if (*outcome) {
            state.phase = Phase::serving;
            state.address = (*outcome)->address().to_string();
            state.port = (*outcome)->port();
            state.why.reset();
            publish();
            return {};
        }
        state.phase = Phase::not_sharing;
        if (outcome->error().kind() == ErrorKind::stopped) {
            corvane_sync_server::log::plain(stdout, "failed to receive ready signal from server");
            state.why = std::string(unavailable_on_network);
            publish();
            return failure(unavailable_on_network);
        }
        corvane_sync_server::log::plain(stdout, "server failed to start: " + outcome->error().message());
        state.why = outcome->error().message();
        if (outcome->error().kind() == ErrorKind::no_lan_address) state.address.reset();
        publish();
        return std::unexpected(outcome->error());
    }

    // Stops the share's watching of the folder, and watches `folder` from
    // now on; made on the blocking pool, where its look-ups may wait.
    static std::unique_ptr<FolderWatch> make_watch(const std::weak_ptr<Core>& weak, asio::any_io_executor strand,
                                                   const std::string& folder) {
        return FolderWatch::start(strand, folder, [weak] {
            if (auto self = weak.lock()) asio::co_spawn(self->strand, recheck_folder(self), asio::detached);
        });
    }

    struct Prepared {
        std::optional<std::string> refused;
        std::shared_ptr<const data::Library> library;
        FolderState folder_state = FolderState::none;
        std::optional<CommandResult<std::string>> lan;
        std::unique_ptr<FolderWatch> watch;
    };

    static asio::awaitable<CommandResult<void>> newer_outcome(Ptr self, std::uint64_t ticket) {
        if (self->stopped) co_return failure(unavailable_on_network);
        if (self->last_done > ticket) co_return self->last_outcome;
        auto [tx, rx] = oneshot::channel<CommandResult<void>>();
        self->followers.emplace_back(ticket, std::move(tx));
        auto outcome = co_await rx.async_receive(asio::use_awaitable);
        if (!outcome) co_return failure(unavailable_on_network);
        co_return std::move(*outcome);
    }

    static asio::awaitable<CommandResult<void>> set(Ptr self, std::uint64_t ticket, std::string path,
                                                    std::vector<std::string> roots) {
        if (self->stopped) co_return failure(unavailable_on_network);
        if (ticket < self->generation) co_return co_await newer_outcome(self, ticket);
        self->generation = ticket;
        self->preparing = ticket;
        self->end_listings();
        // The folder's checks and opening, and the first choice of address,
        // may each wait on a disk or the system.
        const bool choose_lan = !self->settings.choose_address && !self->lan;
        std::weak_ptr<Core> weak = self;
        // Named, not made inside the co_await (g++ 12 would destroy it twice).
        std::function<Prepared()> prepare = [path, choose_lan, weak, strand = self->strand]() {
                Prepared p;
                if (is_kernel_view(path)) {
                    p.refused = std::string(system_view);
                    return p;
                }
                if (!path.empty()) p.library = std::make_shared<const data::Library>(path, false);
                p.folder_state = share::folder_state(path);
                if (choose_lan) p.lan = get_ip_address();
                p.watch = make_watch(weak, strand, path);
                return p;
            };
        Prepared prepared = co_await on_pool(self->workers.blocking(), std::move(prepare));
        if (self->preparing == ticket) self->preparing = 0;
        const bool moved = std::exchange(self->moved_while_preparing, false);
        if (self->stopped) co_return failure(unavailable_on_network);
        if (self->generation != ticket) co_return co_await newer_outcome(self, ticket);
        if (prepared.lan && !self->lan) self->lan = std::move(*prepared.lan);
        if (prepared.refused) {
            // Refused before anything changes: the folder served and shown
            // stay, on the address the network offers now.
            corvane_sync_server::log::plain(stdout, "server failed to start: " + *prepared.refused);
            CommandResult<void> refused = failure(*prepared.refused);
            self->settle(ticket, refused);
            if (moved && !self->folder.empty()) asio::co_spawn(self->strand, restart(self), asio::detached);
            co_return refused;
        }
        self->folder = std::move(path);
        self->roots = std::move(roots);
        self->library = std::move(prepared.library);
        self->folder_state = prepared.folder_state;
        self->folder_watch = std::move(prepared.watch);
        co_return co_await replace(self, ticket);
    }

    // The current run (if any) asked to finish and let go, and a new one
    // for the folder and selection in place. Completes once it listens or
    // can't, or with the reason once it has tried for the settings' wait.
    static asio::awaitable<CommandResult<void>> replace(Ptr self, std::uint64_t ticket) {
        using Phase = ShareState::Phase;
        bool heard = false;
        if (self->run) {
            heard = self->run->stop();
            if (heard) self->draining.emplace_back(self->run_id, std::move(*self->run));
            self->run.reset();
        }
        if (!heard) corvane_sync_server::log::plain(stdout, "error shutting down old server: true");

        if (self->folder.empty()) {
            // Nothing to serve: no run, and the card shows where the phone
            // would find the share.
            corvane_sync_server::log::plain(stdout, "failed to receive ready signal from server");
            self->state.phase = Phase::idle;
            self->show_lan();
            self->publish();
            CommandResult<void> outcome = failure(unavailable_on_network);
            self->settle(ticket, outcome);
            co_return outcome;
        }

        const server::Listening where = self->where();
        auto config = server::ServerConfig::make(self->folder).with_selected_roots(self->roots);
        config.observer = self->phones.observer();
        config.library = self->library;
        server::RunOptions options;
        options.choose_address = [where] { return where; };
        options.workers = &self->workers;
        self->run.emplace(self->runtime, std::move(config), std::move(options));
        const std::uint64_t id = self->run_id = ++self->runs_made;
        asio::co_spawn(self->strand, await_end(self, id, self->run->async_ended(asio::use_awaitable)),
                       asio::detached);
        self->state.phase = Phase::starting;
        self->state.address = where ? std::optional(where->address().to_string()) : std::nullopt;
        self->state.port = where ? where->port() : server::default_port;
        self->state.why.reset();

        // Nothing is published until the run serves or can't.
        struct Waiting {
            explicit Waiting(asio::any_io_executor ex, std::chrono::milliseconds wait) : timer(ex, wait) {}
            asio::steady_timer timer;
            std::optional<server::Listening> outcome;
            bool answered = false;
        };
        auto waiting = std::make_shared<Waiting>(self->strand, self->settings.ready_wait);
        self->run->async_listening(asio::bind_executor(self->strand, [self, waiting, id](server::Listening outcome) {
            if (waiting->answered) return self->listened_late(id, outcome);
            waiting->outcome = std::move(outcome);
            waiting->timer.cancel();
        }));
        co_await waiting->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        waiting->answered = true;
        if (self->stopped) co_return failure(unavailable_on_network);
        if (self->generation != ticket) co_return co_await newer_outcome(self, ticket);
        CommandResult<void> outcome = self->listened(waiting->outcome);
        self->settle(ticket, outcome);
        co_return outcome;
    }

    // A run that was still trying its port when its call was answered now
    // serves (or gave up, which its end tells).
    void listened_late(std::uint64_t id, const server::Listening& outcome) {
        if (stopped || id != run_id || !run || !outcome) return;
        listened(outcome);
    }

    void show_lan() {
        if (lan && *lan) {
            state.address = **lan;
            state.why.reset();
        } else {
            state.address.reset();
            if (lan) state.why = lan->error().message();
            else state.why.reset();
        }
        state.port = server::default_port;
    }

    static asio::awaitable<void> await_end(Ptr self, std::uint64_t id, asio::awaitable<corvane_sync_server::Result<void>> ended) {
        auto outcome = co_await std::move(ended);
        if (!outcome) corvane_sync_server::log::plain(stderr, "server stopped with error: {}", outcome.error().message());
        std::erase_if(self->draining, [id](const auto& r) { return r.first == id; });
        if (id == self->run_id && self->run) {
            self->run.reset();
            // Ended unasked while serving: the phone is no longer served.
            if (!self->stopped && self->state.phase == ShareState::Phase::serving) {
                self->state.phase = ShareState::Phase::not_sharing;
                self->state.why = outcome ? std::string("Sharing stopped unexpectedly.")
                                          : "Sharing stopped unexpectedly: " + outcome.error().message();
                self->publish();
            }
        }
        if (self->ends_awaited && !self->run && self->draining.empty()) self->ends_awaited->cancel();
    }

    // The same folder and selection again, on the address now known.
    static asio::awaitable<void> restart(Ptr self) {
        if (self->stopped || self->folder.empty()) co_return;
        const std::uint64_t ticket = ++self->tickets;
        self->generation = ticket;
        auto outcome = co_await replace(self, ticket);
        if (!outcome) logger().info("sharing did not move: {}", outcome.error().message());
    }

    static asio::awaitable<void> move(Ptr self, CommandResult<std::string> address) {
        if (self->stopped) co_return;
        if (self->lan && self->lan->has_value() == address.has_value() &&
            (address ? **self->lan == *address : self->lan->error().message() == address.error().message()))
            co_return;
        logger().info("the address to serve on is now {}", address ? *address : "none: " + address.error().message());
        self->lan = std::move(address);
        if (self->preparing != 0) {
            self->moved_while_preparing = true;
            co_return;
        }
        if (self->folder.empty()) {
            self->state.phase = ShareState::Phase::idle;
            self->show_lan();
            self->publish();
            co_return;
        }
        co_await restart(self);
    }

    static asio::awaitable<CommandResult<std::vector<data::FileInfo>>> list(Ptr self) {
        if (self->stopped) co_return std::unexpected(Error(std::string(cant_list)));
        auto library = self->library;
        auto stop = self->listing_stop;
        std::function<CommandResult<std::vector<data::FileInfo>>()> scan =
            [library, folder = self->folder, stop, hook = self->settings.before_scan] {
                if (hook) hook();
                // The folder the run serves; before any folder was set, an
                // empty one, which lists nothing.
                if (library && library->root() == folder) return data::list_files(*library, stop.get());
                return data::list_files(data::Library(folder, false), stop.get());
            };
        auto listing = co_await on_pool(self->workers.blocking(), std::move(scan));
        if (listing) co_return listing;
        // The scan's own words go to the log; the page gets the sentence for
        // its kind, with the scan's error as the cause.
        corvane_sync_server::log::plain(stdout, listing.error().message());
        const bool too_many = listing.error().kind() == ErrorKind::too_large;
        co_return std::unexpected(Error(std::string(too_many ? too_large : cant_list), std::move(listing.error())));
    }

    static asio::awaitable<void> recheck_folder(Ptr self) {
        if (self->stopped || self->folder.empty()) co_return;
        struct Checked {
            FolderState state = FolderState::none;
            std::unique_ptr<FolderWatch> watch;
        };
        const std::string folder = self->folder;
        std::weak_ptr<Core> weak = self;
        std::function<Checked()> check = [folder, weak, strand = self->strand] {
            // Watched afresh: the folders on its way may be others now.
            Checked c;
            c.watch = make_watch(weak, strand, folder);
            c.state = share::folder_state(folder);
            return c;
        };
        Checked checked = co_await on_pool(self->workers.blocking(), std::move(check));
        if (self->stopped || self->folder != folder) co_return;
        self->folder_watch = std::move(checked.watch);
        if (checked.state == self->folder_state) co_return;
        logger().info("the shared folder is now {}", folder_state_name(checked.state));
        self->folder_state = checked.state;
        self->publish();
    }

    static asio::awaitable<ShareState> read_state(Ptr self) {
        self->state.folder = self->folder;
        self->state.folder_state = self->folder_state;
        self->state.roots = self->roots;
        co_return self->state;
    }

    static asio::awaitable<void> stop(Ptr self, std::chrono::steady_clock::time_point deadline) {
        if (!self->stopped) {
            self->stopped = true;
            self->network.reset();
            self->folder_watch.reset();
            self->phones.stop();
            self->listing_stop->store(true);
            // Calls still waiting learn that nothing will come.
            self->followers.clear();
            if (self->run) self->run->abort();
            for (auto& [id, r] : self->draining) r.abort();
        }
        while ((self->run || !self->draining.empty()) && std::chrono::steady_clock::now() < deadline) {
            self->ends_awaited.emplace(self->strand, deadline);
            co_await self->ends_awaited->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        self->ends_awaited.reset();
        if (self->run || !self->draining.empty())
            logger().warn("{} server runs still open at the quit's deadline", self->draining.size() + (self->run ? 1 : 0));
    }
};

Share::Share(asio::any_io_executor runtime, server::Workers& workers, ShareSettings settings)
    : core_(std::make_shared<Core>(std::move(runtime), workers, std::move(settings))) {}

Share::~Share() {
    // Not stopped by its owner: runs still open are cut, and their ends
    // arrive on the runtime, where the core's tasks still hold it. Once
    // stopped, nothing is posted: the runtime may be going.
    if (!stop_asked_)
        asio::co_spawn(core_->strand, Core::stop(core_, std::chrono::steady_clock::now() + std::chrono::seconds(2)),
                       asio::detached);
}

void Share::send_events_to(Emit emit) {
    core_->phones.send_to(emit);
    asio::post(core_->strand, [core = core_, emit = std::move(emit)]() mutable { core->emit = std::move(emit); });
}

// Not coroutines themselves: the ticket is taken when the call is made, and
// the work goes to the strand when it is awaited.
asio::awaitable<CommandResult<void>> Share::set(std::string path, std::vector<std::string> roots) {
    const std::uint64_t ticket = ++core_->tickets;
    return asio::co_spawn(core_->strand, Core::set(core_, ticket, std::move(path), std::move(roots)),
                          asio::use_awaitable);
}

asio::awaitable<CommandResult<std::vector<data::FileInfo>>> Share::list() {
    return asio::co_spawn(core_->strand, Core::list(core_), asio::use_awaitable);
}

asio::awaitable<void> Share::move_to(CommandResult<std::string> address) {
    return asio::co_spawn(core_->strand, Core::move(core_, std::move(address)), asio::use_awaitable);
}

asio::awaitable<void> Share::stop(std::chrono::steady_clock::time_point deadline) {
    stop_asked_ = true;
    return asio::co_spawn(core_->strand, Core::stop(core_, deadline), asio::use_awaitable);
}

asio::awaitable<ShareState> Share::state() {
    return asio::co_spawn(core_->strand, Core::read_state(core_), asio::use_awaitable);
}

bool Share::follow_network() {
    std::weak_ptr<Core> weak = core_;
    auto watch = NetworkWatch::start(core_->runtime, [weak](const CommandResult<std::string>& address) {
        if (auto core = weak.lock()) asio::co_spawn(core->strand, Core::move(core, address), asio::detached);
    }, std::chrono::milliseconds(700), get_ip_address);
    if (!watch) {
        logger().warn("the system offers no way to follow address changes");
        return false;
    }
    // The address as the watch found it is where the share starts from.
    asio::co_spawn(core_->strand, Core::move(core_, get_ip_address()), asio::detached);
    asio::post(core_->strand, [core = core_, watch = std::move(watch)]() mutable {
        if (!core->stopped) core->network = std::move(watch);
    });
    return true;
}

asio::any_io_executor Share::blocking() const { return core_->workers.blocking(); }
asio::any_io_executor Share::runtime() const { return core_->runtime; }

}  // namespace corvane_sync::share
