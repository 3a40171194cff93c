#pragma once
// The share: the one owner of what the app serves to the phones. It holds
// the folder, the selection, the folder opened for them, the current run and
// the runs still draining, and publishes one state, after the work is done,
// for the page to show. Every operation runs in the order it arrived on one
// strand; whatever may wait on a disk runs on the workers' blocking pool,
// and nothing holds a lock across it. Toolkit-free.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/error.hpp"
#include "corvane_sync_server/server.hpp"
#include "corvane_sync_server/workers.hpp"
#include "share/folder_state.hpp"

namespace corvane_sync::share {

namespace server = corvane_sync_server::server;
namespace data = corvane_sync_server::data;

// A command's outcome. A failure's message is the sentence the page shows;
// what caused it, when known, is its cause.
template <class T>
using CommandResult = corvane_sync_server::Result<T>;

// What is shared, where, or why not: the one state the page shows.
struct ShareState {
    enum class Phase { idle, starting, serving, not_sharing };
    std::string folder;
    FolderState folder_state = FolderState::none;
    std::vector<std::string> roots;
    Phase phase = Phase::idle;
    // Serving: where the run listens. Idle: where it would. Not sharing: the
    // address it tried, if any.
    std::optional<std::string> address;
    std::uint16_t port = server::default_port;
    // Not sharing, or idle without an address: the sentence that says why.
    std::optional<std::string> why;

    bool operator==(const ShareState&) const = default;
};

std::string_view phase_name(ShareState::Phase phase);
// {"folder","folderState","roots","phase","address","port","why"}.
std::string to_json(const ShareState& state);

struct ShareSettings {
    // Where runs listen. Empty: the private LAN address (as the network watch
    // last saw it) with the default port.
    server::AddressChooser choose_address;
    // How long set_paths waits for a run to listen before it answers with
    // the reason (another program holding the port); the run goes on trying
    // and the state says when it serves.
    std::chrono::milliseconds ready_wait{10'000};
    // Tests only: runs on the blocking pool before a listing's scan.
    std::function<void()> before_scan;
};

class Share {
public:
    // `runtime` is the multi-threaded executor the share's strand and the
    // runs' listeners use; `workers` carry the runs' connections and every
    // wait on a disk. Both outlive the share; its owner awaits stop() before
    // either goes.
    Share(boost::asio::any_io_executor runtime, server::Workers& workers, ShareSettings settings = {});
    // Stops what stop() would, without waiting: the share's own tasks keep
    // what they use alive until they end.
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Where the state and the phones' summary go ("share-changed",
    // "phones-changed"; the payload is JSON text). Callable from any thread.
    using Emit = std::function<void(std::string_view name, std::string_view payload_json)>;
    void send_events_to(Emit emit);

    // Shares `path` with `roots` selected: replaces the current run with one
    // for them and completes once it listens (success) or can't (the text for
    // the user). The call's place in line is taken when it is made, so calls
    // take effect in the order made; one overtaken by a newer call (or a
    // move of the network) completes with the newer one's outcome.
    boost::asio::awaitable<CommandResult<void>> set(std::string path, std::vector<std::string> roots);
    // Every syncable file under the folder, selection not applied. A newer
    // set ends it ("can't list files").
    boost::asio::awaitable<CommandResult<std::vector<data::FileInfo>>> list();
    // The network now offers `address` (or none, and why): the same folder
    // and selection move there.
    boost::asio::awaitable<void> move_to(CommandResult<std::string> address);
    // Quitting: stops following the network and the folder, ends listings,
    // cuts every run and waits for their ends, at most until `deadline`.
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::time_point deadline);

    // The state as it stands (the page asks once at start).
    boost::asio::awaitable<ShareState> state();

    // From now on the network's changes reach move_to. False when the system
    // offers no way to follow them.
    bool follow_network();

    // Where waits on a disk run; the bridge's blocking rows run there too.
    boost::asio::any_io_executor blocking() const;
    // The runtime the share's strand is on.
    boost::asio::any_io_executor runtime() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::atomic<bool> stop_asked_ = false;
};

}  // namespace corvane_sync::share
