#include "commands.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_sync_server/log.hpp"
#include "corvane_sync_server/network.hpp"
#include "corvane_sync_server/oneshot.hpp"
#include "corvane_sync_server/text.hpp"

namespace corvane_sync::core {

namespace asio = boost::asio;
namespace network = corvane_sync_server::network;
namespace oneshot = corvane_sync_server::oneshot;
using corvane_sync_server::Error;

namespace {

constexpr std::string_view unavailable_on_network = "Private LAN sharing is unavailable on this network";
constexpr std::string_view cant_list = "can't list files";
constexpr std::string_view too_large =
    "This folder holds more than a million files and folders, too many to list. Choose the folder that holds your "
    "music.";
constexpr std::string_view system_view =
    "This folder is the system's own view of the computer (/proc, /sys or /dev), not a folder of files. Choose the "
    "folder that holds your music.";

// Whether the folder is one of the kernel's virtual file systems: walking
// them never ends well (endless files, reads that block), and nothing in
// them is music.
bool is_kernel_view(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(path, ec).native();
    for (std::string_view top : {"/proc", "/sys", "/dev"}) {
        if (!ec && canonical.starts_with(top) && (canonical.size() == top.size() || canonical[top.size()] == '/'))
            return true;
    }
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    constexpr long proc_magic = 0x9fa0, sysfs_magic = 0x62656572, debugfs_magic = 0x64626720,
                   cgroup_magic = 0x27e0eb, cgroup2_magic = 0x63677270, devpts_magic = 0x1cd1;
    for (long magic : {proc_magic, sysfs_magic, debugfs_magic, cgroup_magic, cgroup2_magic, devpts_magic}) {
        if (static_cast<long>(fs.f_type) == magic) return true;
    }
    return false;
}


}  // namespace

bool AppState::retire_run() {
    std::vector<server::Run> still_draining;
    for (auto& r : draining) {
        if (!r.has_ended()) still_draining.push_back(std::move(r));
    }
    draining = std::move(still_draining);
    const bool heard = run && run->stop();
    if (heard) draining.push_back(std::move(*run));
    run.reset();
    return heard;
}

void AppState::cut_runs() {
    if (run) run->abort();
    for (auto& r : draining) r.abort();
}

std::string get_path(AppStateWrapper& state) {
    return state.lock()->path;
}

void AppStateWrapper::listing_started(const std::shared_ptr<std::atomic<bool>>& stop) {
    std::lock_guard lock(listings_mutex_);
    listings_.push_back(stop);
}

void AppStateWrapper::listing_ended(const std::shared_ptr<std::atomic<bool>>& stop) {
    std::lock_guard lock(listings_mutex_);
    std::erase(listings_, stop);
}

std::size_t AppStateWrapper::listings_under_way() {
    std::lock_guard lock(listings_mutex_);
    return listings_.size();
}

std::uint64_t AppStateWrapper::take_ticket() {
    std::lock_guard lock(tickets_mutex_);
    return ++last_ticket_;
}

std::optional<oneshot::Receiver<CommandResult<void>>> AppStateWrapper::overtaken(std::uint64_t ticket) {
    std::lock_guard lock(tickets_mutex_);
    if (ticket >= last_ticket_) return std::nullopt;
    auto [tx, rx] = oneshot::channel<CommandResult<void>>();
    if (last_done_ > ticket) {
        tx.send(last_outcome_);
    } else {
        followers_.emplace_back(ticket, std::move(tx));
    }
    return std::move(rx);
}

void AppStateWrapper::finished(std::uint64_t ticket, const CommandResult<void>& outcome) {
    std::vector<oneshot::Sender<CommandResult<void>>> told;
    {
        std::lock_guard lock(tickets_mutex_);
        if (ticket < last_done_) return;
        last_done_ = ticket;
        last_outcome_ = outcome;
        for (auto it = followers_.begin(); it != followers_.end();) {
            if (it->first < ticket) {
                told.push_back(std::move(it->second));
                it = followers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& tx : told) tx.send(outcome);
}

void AppStateWrapper::stop_listings() {
    std::lock_guard lock(listings_mutex_);
    for (auto& stop : listings_) *stop = true;
}

namespace {

// The outcome of the newer call that overtook this one.
asio::awaitable<CommandResult<void>> follow(oneshot::Receiver<CommandResult<void>> newer) {
    auto outcome = co_await newer.async_receive(asio::use_awaitable);
    if (!outcome) co_return std::unexpected(Error(std::string(unavailable_on_network)));
    co_return std::move(*outcome);
}

asio::awaitable<CommandResult<void>> apply_paths(AppStateWrapper& state, std::uint64_t ticket, std::string path,
                                                 std::vector<std::string> selected_roots);
// Puts the folder and selection in place and waits for the new run's report;
// nothing when a newer call had already put its own in place.
asio::awaitable<std::optional<CommandResult<void>>> put_in_place(AppStateWrapper& state, std::uint64_t ticket,
                                                                 std::string path,
                                                                 std::vector<std::string> selected_roots);

// What putting a folder in place came to: refused, moot (a newer call's
// folder is in place), or a run whose report is to be awaited.
struct Placement {
    std::optional<CommandResult<void>> refused;
    bool moot = false;
    asio::awaitable<server::Listening> listening;
};
Placement place(AppStateWrapper& state, std::uint64_t ticket, std::string path, std::vector<std::string> selected_roots,
                const asio::any_io_executor& runtime);

}  // namespace

asio::awaitable<CommandResult<void>> set_paths(AppStateWrapper& state, std::string path,
                                               std::vector<std::string> selected_roots) {
    // The ticket is taken now, when the call is made, not when the task
    // first runs: calls take effect in the order they were made.
    return apply_paths(state, state.take_ticket(), std::move(path), std::move(selected_roots));
}

namespace {

asio::awaitable<CommandResult<void>> apply_paths(AppStateWrapper& state, std::uint64_t ticket, std::string path,
                                                 std::vector<std::string> selected_roots) {
    // A newer call already on its way makes this one moot.
    if (auto newer = state.overtaken(ticket)) co_return co_await follow(std::move(*newer));
    auto outcome = co_await put_in_place(state, ticket, std::move(path), std::move(selected_roots));
    // Overtaken meanwhile: the newer call's outcome is the one that counts
    // (its run replaced this one's, which may have failed for that reason).
    if (auto newer = state.overtaken(ticket)) co_return co_await follow(std::move(*newer));
    if (!outcome) co_return CommandResult<void>{};
    state.finished(ticket, *outcome);
    co_return std::move(*outcome);
}

asio::awaitable<std::optional<CommandResult<void>>> put_in_place(AppStateWrapper& state, std::uint64_t ticket,
                                                                 std::string path,
                                                                 std::vector<std::string> selected_roots) {
    const auto runtime = co_await asio::this_coro::executor;
    // The folder's checks and opening may wait on a disk, and the state's
    // lock on a listing: on the blocking pool when there is one.
    Placement placed;
    if (const auto& blocking = state.run_settings().blocking) {
        placed = co_await asio::co_spawn(
            blocking,
            [&]() -> asio::awaitable<Placement> {
                co_return place(state, ticket, std::move(path), std::move(selected_roots), runtime);
            },
            asio::use_awaitable);
    } else {
        placed = place(state, ticket, std::move(path), std::move(selected_roots), runtime);
    }
    if (placed.refused) co_return std::move(*placed.refused);
    if (placed.moot) co_return std::nullopt;

    auto outcome = co_await std::move(placed.listening);
    if (outcome) co_return CommandResult<void>{};
    if (outcome.error().kind() == corvane_sync_server::ErrorKind::stopped) {
        corvane_sync_server::log::plain(stdout, "failed to receive ready signal from server");
        co_return CommandResult<void>(std::unexpected(Error(std::string(unavailable_on_network))));
    }
    corvane_sync_server::log::plain(stdout, "server failed to start: " + outcome.error().message());
    co_return CommandResult<void>(std::unexpected(std::move(outcome.error())));
}

Placement place(AppStateWrapper& state, std::uint64_t ticket, std::string path, std::vector<std::string> selected_roots,
                const asio::any_io_executor& runtime) {
    Placement placed;
    // Refused before anything changes: the folder served and shown stay.
    if (is_kernel_view(path)) {
        corvane_sync_server::log::plain(stdout, "server failed to start: " + std::string(system_view));
        placed.refused = CommandResult<void>(std::unexpected(Error(std::string(system_view))));
        return placed;
    }
    // A listing of the old folder is of no use any more, and it holds the
    // lock this call needs.
    state.stop_listings();
    // Taken while the run is in place, awaited once the lock is let go: the
    // wait holds the run, whatever a newer call does with it meanwhile.
    {
        auto locked = state.lock();
        // A newer call took the lock first: what it put in place stays.
        if (locked->applied > ticket) {
            placed.moot = true;
            return placed;
        }
        locked->applied = ticket;
        locked->selected_roots = selected_roots;
        locked->path = path;
        locked->library = std::make_shared<const data::Library>(path, false);

        auto config = server::ServerConfig::make(path).with_selected_roots(std::move(selected_roots));
        config.observer = locked->observer;
        config.library = locked->library;
        // A run that can't listen within the wait (another program holding
        // the port keeps it retrying) gives up and leaves nothing open.
        if (!locked->retire_run()) corvane_sync_server::log::plain(stdout, "error shutting down old server: true");
        server::RunOptions options{state.run_settings().choose_address, state.run_settings().ready_wait};
        locked->run.emplace(runtime, std::move(config), std::move(options));
        placed.listening = locked->run->async_listening(asio::use_awaitable);
    }
    return placed;
}

}  // namespace

CommandResult<std::vector<data::FileInfo>> list_files(AppStateWrapper& state) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    state.listing_started(stop);
    CommandResult<std::vector<data::FileInfo>> listing = std::unexpected(Error(""));
    {
        auto locked = state.lock();
        // The folder the run serves; a path given before any set_paths is
        // opened for this listing alone.
        if (locked->library && locked->library->root() == locked->path) {
            listing = data::list_files(*locked->library, stop.get());
        } else {
            listing = data::list_files(data::Library(locked->path, false), stop.get());
        }
    }
    state.listing_ended(stop);
    // The scan's own words go to the log; the page gets the sentence for
    // its kind, with the scan's error as the cause.
    return corvane_sync_server::or_else(std::move(listing), [](Error&& scan) -> CommandResult<std::vector<data::FileInfo>> {
        corvane_sync_server::log::plain(stdout, scan.message());
        const bool too_many = scan.kind() == corvane_sync_server::ErrorKind::too_large;
        return std::unexpected(Error(std::string(too_many ? too_large : cant_list), std::move(scan)));
    });
}

std::string get_hostname() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return corvane_sync_server::text::to_utf8_lossy(std::string_view(names.nodename));
}

CommandResult<std::string> get_ip_address() {
    return corvane_sync_server::transform(network::preferred_bind_ip(), [](const auto& ip) { return ip.to_string(); });
}

FolderState folder_state(const std::string& path) {
    if (path.empty()) return FolderState::missing;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // A part of the path that is a file, or a link to nowhere, leaves
        // nothing there all the same.
        return errno == ENOENT || errno == ENOTDIR ? FolderState::missing : FolderState::unreadable;
    }
    if (!S_ISDIR(info.st_mode)) return FolderState::not_a_folder;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return FolderState::unreadable;
    ::closedir(dir);
    return FolderState::ok;
}

std::string_view folder_state_name(FolderState state) {
    switch (state) {
        case FolderState::ok: return "ok";
        case FolderState::missing: return "missing";
        case FolderState::unreadable: return "unreadable";
        case FolderState::not_a_folder: return "not-a-folder";
    }
    return "unreadable";
}

}  // namespace corvane_sync::core
