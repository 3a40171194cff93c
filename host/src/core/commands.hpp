#pragma once
// The host's shared state and the commands the page calls. Toolkit-free: the
// bridge (or a test) calls these directly.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/error.hpp"
#include "corvane_sync_server/oneshot.hpp"
#include "corvane_sync_server/server.hpp"

namespace corvane_sync::core {

namespace server = corvane_sync_server::server;
namespace data = corvane_sync_server::data;
namespace oneshot = corvane_sync_server::oneshot;

// The root folder the user chose and the server runs serving it.
struct AppState {
    std::string path;
    // The selection served with the path, kept to serve the same again on
    // another address when the network changes.
    std::vector<std::string> selected_roots;
    // The folder opened for the path: the current run serves it and
    // list_files walks it. Empty before the first set_paths.
    std::shared_ptr<const data::Library> library;
    // The set_paths call whose folder and selection are in place: an older
    // call that reaches the lock later never undoes a newer one.
    std::uint64_t applied = 0;
    // Who watches the phones of every run started from now on.
    std::shared_ptr<server::Observer> observer;
    // The run set_paths started last; none before the first.
    std::optional<server::Run> run;
    // Runs a newer one replaced, finishing the answers they had in progress.
    // Held until they end (dropping a run would cut it), and cut on quitting.
    std::vector<server::Run> draining;

    // Asks the current run to finish its answers in progress and let go,
    // and moves it to `draining`: nothing waits for it, and the next run
    // tries the port until it is free. False when there was no run left to
    // ask (none yet, or it had ended).
    bool retire_run();
    // Ends every run now, open downloads cut (quitting). Their ends are the
    // runtime's last work: its owner lets it run out before it goes.
    void cut_runs();
};

// How set_paths starts its runs. The application uses the defaults; tests
// give a loopback address and a short wait.
struct RunSettings {
    // Where a run listens. Empty: the private LAN address with the
    // configuration's port, as the application serves.
    server::AddressChooser choose_address;
    // How long a run may take to listen before set_paths gives up on it
    // (another program holding the port keeps a run retrying).
    std::chrono::milliseconds ready_wait{10'000};
    // Where set_paths opens the folder and takes the state's lock (a disk or
    // a listing may keep it waiting). Empty: on the caller's executor.
    boost::asio::any_io_executor blocking;
};

// A command's outcome. A failure's message is the sentence the page shows;
// what caused it, when known, is its cause.
template <class T>
using CommandResult = corvane_sync_server::Result<T>;

// The one AppState of the process, behind its mutex. Never copied: the
// bridge hands a reference to every command that needs it.
class AppStateWrapper {
public:
    explicit AppStateWrapper(AppState initial, RunSettings settings = {})
        : state_(std::move(initial)), settings_(std::move(settings)) {}
    AppStateWrapper(const AppStateWrapper&) = delete;
    AppStateWrapper& operator=(const AppStateWrapper&) = delete;

    // The state, locked for as long as the guard lives.
    class Locked {
    public:
        AppState* operator->() const { return state_; }
        AppState& operator*() const { return *state_; }

    private:
        friend class AppStateWrapper;
        Locked(std::mutex& m, AppState& s) : lock_(m), state_(&s) {}
        std::unique_lock<std::mutex> lock_;
        AppState* state_;
    };
    Locked lock() { return Locked(mutex_, state_); }

    const RunSettings& run_settings() const { return settings_; }

    // The stop flags of the listings under way. A newer set_paths ends them
    // without waiting for the state's lock, which a listing holds for its
    // whole scan.
    void listing_started(const std::shared_ptr<std::atomic<bool>>& stop);
    void listing_ended(const std::shared_ptr<std::atomic<bool>>& stop);
    void stop_listings();
    std::size_t listings_under_way();

    // set_paths calls in the order they arrived. A call's ticket is taken
    // when it is made; a call overtaken by a newer one ends with the outcome
    // of the newer call that took effect.
    std::uint64_t take_ticket();
    // Nothing when `ticket` is the newest call, else the outcome of a newer
    // call, now or once one ends.
    std::optional<oneshot::Receiver<CommandResult<void>>> overtaken(std::uint64_t ticket);
    // A call took effect and ended with `outcome`: calls older than it that
    // wait learn it.
    void finished(std::uint64_t ticket, const CommandResult<void>& outcome);

private:
    std::mutex tickets_mutex_;
    std::uint64_t last_ticket_ = 0;
    std::uint64_t last_done_ = 0;
    CommandResult<void> last_outcome_;
    std::vector<std::pair<std::uint64_t, oneshot::Sender<CommandResult<void>>>> followers_;
    std::mutex listings_mutex_;
    std::vector<std::shared_ptr<std::atomic<bool>>> listings_;
    std::mutex mutex_;
    AppState state_;
    RunSettings settings_;
};

// The stored root folder ("" before the first set_paths).
std::string get_path(AppStateWrapper& state);

// Stores the root, stops the previous run, starts a new one for the root and
// selection and completes once it listens (success) or can't (the text for
// the user). Run it on the multi-threaded runtime itself (not on a strand):
// the new server run is started on the same executor.
boost::asio::awaitable<CommandResult<void>> set_paths(AppStateWrapper& state, std::string path,
                                                      std::vector<std::string> selected_roots);

// Every syncable file under the stored root, selection not applied. Blocks
// for the whole scan, holding the state's lock; a set_paths sent meanwhile
// ends it ("can't list files"), and a folder with more entries than a scan
// reads fails with a sentence saying so.
CommandResult<std::vector<data::FileInfo>> list_files(AppStateWrapper& state);

// The machine's node name, invalid UTF-8 replaced by U+FFFD.
std::string get_hostname();

// The private LAN address in dotted decimal, or the address choice's
// outermost message.
CommandResult<std::string> get_ip_address();

// How the folder at `path` stands for sharing: there and readable, or why
// not. A folder that is gone (a typed path, an unplugged drive) is otherwise
// served as an empty library without a word. One stat and one open of the
// folder: it may block on a slow mount, so the share runs it on its
// blocking pool.
enum class FolderState { ok, missing, unreadable, not_a_folder };
FolderState folder_state(const std::string& path);
// The word the page gets: "ok", "missing", "unreadable" or "not-a-folder".
std::string_view folder_state_name(FolderState state);

}  // namespace corvane_sync::core
