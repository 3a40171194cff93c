#include "bridge.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "address_watch.hpp"
#include "capability.hpp"
#include "codec.hpp"
#include "commands.hpp"
#include "peer_names.hpp"
#include "phones.hpp"
#include "spare_memory.hpp"
#include "config.hpp"
#include "corvane_sync_server/log.hpp"
#include "update/updater.hpp"

namespace corvane_sync::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view log_target = "corvane_sync::bridge";
// Events for a page that never becomes ready are not kept without end.
constexpr std::size_t max_queued_events = 100;

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger(log_target);
    return l;
}

// Reading arguments: the value, or the reason for the bridge's error text.
using ArgResult = std::expected<void, std::string>;

std::expected<std::string, std::string> string_arg(const json::object& args, std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (!v) return std::unexpected("missing \"" + std::string(name) + "\"");
    if (!v->is_string()) return std::unexpected("\"" + std::string(name) + "\" must be a string");
    return std::string(v->get_string());
}

std::expected<std::optional<std::string>, std::string> optional_string_arg(const json::object& args,
                                                                          std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected("\"" + std::string(name) + "\" must be a string");
    return std::optional<std::string>(std::string(v->get_string()));
}

std::expected<std::int64_t, std::string> integer_arg(const json::object& args, std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (!v) return std::unexpected("missing \"" + std::string(name) + "\"");
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::unexpected("\"" + std::string(name) + "\" must be an integer");
}

ArgResult optional_bool_arg(const json::object& args, std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (v && !v->is_bool()) return std::unexpected("\"" + std::string(name) + "\" must be true or false");
    return {};
}

std::expected<std::vector<std::string>, std::string> string_list_arg(const json::object& args,
                                                                    std::string_view name) {
    const json::value* v = args.if_contains(name);
    if (!v) return std::unexpected("missing \"" + std::string(name) + "\"");
    const std::string wrong = "\"" + std::string(name) + "\" must be an array of strings";
    const json::array* array = v->if_array();
    if (!array) return std::unexpected(wrong);
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& item : *array) {
        if (!item.is_string()) return std::unexpected(wrong);
        out.emplace_back(item.get_string());
    }
    return out;
}

std::expected<DialogText, std::string> dialog_text(const json::object& args) {
    auto message = string_arg(args, "message");
    if (!message) return std::unexpected(message.error());
    auto title = optional_string_arg(args, "title");
    if (!title) return std::unexpected(title.error());
    auto kind = optional_string_arg(args, "kind");
    if (!kind) return std::unexpected(kind.error());
    DialogText text;
    text.message = std::move(*message);
    text.title = title->value_or(std::string(config::window_title));
    if (!*kind || **kind == "info") {
        text.kind = DialogKind::info;
    } else if (**kind == "warning") {
        text.kind = DialogKind::warning;
    } else if (**kind == "error") {
        text.kind = DialogKind::error;
    } else {
        return std::unexpected(std::string("\"kind\" must be \"info\", \"warning\" or \"error\""));
    }
    return text;
}

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
    Impl(ShellPort& s, AppStateWrapper& st, asio::any_io_executor rt, asio::any_io_executor bl,
         asio::any_io_executor up, update::Settings updates)
        : shell(s),
          state(st),
          runtime(std::move(rt)),
          blocking(std::move(bl)),
          updates(std::move(up)),
          updater(std::make_shared<update::Updater>(std::move(updates))),
          packaged(update::is_packaged(updater->installation())) {}

    ShellPort& shell;
    AppStateWrapper& state;
    asio::any_io_executor runtime;
    asio::any_io_executor blocking;
    asio::any_io_executor updates;
    // Its calls block on the network and the disk, so they run on the
    // blocking pool.
    std::shared_ptr<update::Updater> updater;
    // A copy that no package put in place (a build tree) has nothing to
    // replace, so it asks no server either.
    const bool packaged;

    std::mutex mutex;
    std::uint64_t load = 0;  // counts page loads, so that old calls' answers are dropped
    bool page_ready = false;
    std::deque<std::string> queued_events;
    std::uint64_t last_subscription = 0;
    bool started_once = false;
    // Calls of updater.check waiting for the one check under way: a second
    // press of the menu's entry gets the same answer, not a second request.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> checks_waiting;  // (load, id)

    // Answers a call of the given load; the page of a later load never sees it
    // (its ids start again at 1).
    void answer(std::uint64_t call_load, std::uint64_t id, bool ok, std::string_view json_text) {
        std::string script = codec::settle_script(id, ok, json_text);
        std::lock_guard lock(mutex);
        if (call_load != load) {
            logger().debug("dropped the answer to call {} of an earlier page", id);
            return;
        }
        shell.run_script(std::move(script));
    }
    void succeed(std::uint64_t call_load, std::uint64_t id, std::string_view json_text) {
        answer(call_load, id, true, json_text);
    }
    void fail(std::uint64_t call_load, std::uint64_t id, std::string_view text) {
        answer(call_load, id, false, codec::json_string(text));
    }

    void progress(std::uint64_t call_load, std::uint64_t channel, std::string_view json_text) {
        std::string script = codec::progress_script(channel, json_text);
        std::lock_guard lock(mutex);
        if (call_load == load) shell.run_script(std::move(script));
    }

    std::uint64_t current_load() {
        std::lock_guard lock(mutex);
        return load;
    }

    void page_is_ready() {
        bool first;
        {
            std::lock_guard lock(mutex);
            page_ready = true;
            while (!queued_events.empty()) {
                shell.run_script(std::move(queued_events.front()));
                queued_events.pop_front();
            }
            first = !std::exchange(started_once, true);
        }
        if (first && packaged) version_started();
    }

    // This version got its page up: an update on trial has started, and the
    // version it replaced is no longer needed. A version that was put back
    // after an update that never started says so.
    void version_started() {
        const auto installation = updater->installation();
        if (auto failed = update::take_rollback_note(installation)) {
            shell.message(DialogText{std::string(update::install_text::rolled_back_title),
                                     update::install_text::rolled_back(*failed, config::version),
                                     DialogKind::warning},
                          [] {});
        }
        asio::post(updates, [installation] {
            if (update::check_updatable(installation)) update::started_once(installation);
        });
    }

    void emit(std::string script) {
        std::lock_guard lock(mutex);
        if (page_ready) {
            shell.run_script(std::move(script));
            return;
        }
        if (queued_events.size() == max_queued_events) queued_events.pop_front();
        queued_events.push_back(std::move(script));
    }

    void dispatch(codec::Call call);
    void run_app_command(std::uint64_t call_load, codec::Call& call);
    void run_facility(std::uint64_t call_load, codec::Call& call);

    // The two commands that run as tasks on the runtime. They hold the bridge
    // weakly: a bridge gone by the time they end has no page to answer.
    static asio::awaitable<void> set_paths_task(std::weak_ptr<Impl> bridge, std::uint64_t load, std::uint64_t id,
                                                asio::awaitable<CommandResult<void>> call);
    static void list_files_task(const std::weak_ptr<Impl>& bridge, AppStateWrapper& state, std::uint64_t load,
                                std::uint64_t id);
};

asio::awaitable<void> Bridge::Impl::set_paths_task(std::weak_ptr<Impl> bridge, std::uint64_t load, std::uint64_t id,
                                                   asio::awaitable<CommandResult<void>> call) {
    std::optional<std::string> json_text;
    std::string failure;
    try {
        auto result = co_await std::move(call);
        if (result) {
            json_text = "null";
        } else {
            failure = std::move(result.error());
        }
    } catch (const std::exception& e) {
        failure = std::string("set_paths failed: ") + e.what();
    }
    auto impl = bridge.lock();
    if (!impl) co_return;
    if (json_text) {
        impl->succeed(load, id, *json_text);
    } else {
        impl->fail(load, id, failure);
    }
}

void Bridge::Impl::list_files_task(const std::weak_ptr<Impl>& bridge, AppStateWrapper& state, std::uint64_t load,
                                   std::uint64_t id) {
    auto listing = list_files(state);
    auto impl = bridge.lock();
    if (!impl) return;
    if (!listing) {
        impl->fail(load, id, listing.error());
        return;
    }
    // The listing, its JSON and the script that carries it are each as big
    // as the library: never more than two of them at once.
    std::string json = data::to_json(*listing);
    std::vector<data::FileInfo>().swap(*listing);
    impl->succeed(load, id, json);
    std::string().swap(json);
    give_back_spare_memory();
}

void Bridge::Impl::dispatch(codec::Call call) {
    const std::uint64_t call_load = current_load();
    if (capability::is_app_command(call.cmd)) {
        run_app_command(call_load, call);
        return;
    }
    // Facility commands are namespaced; anything else is no command of ours.
    if (call.cmd.find('.') == std::string::npos) {
        fail(call_load, call.id, codec::unknown_command(call.cmd));
        return;
    }
    if (!capability::is_granted(call.cmd)) {
        fail(call_load, call.id, codec::not_allowed(call.cmd));
        return;
    }
    run_facility(call_load, call);
}

void Bridge::Impl::run_app_command(std::uint64_t call_load, codec::Call& call) {
    const std::string& cmd = call.cmd;
    if (cmd == "get_path") {
        succeed(call_load, call.id, codec::json_string(get_path(state)));
    } else if (cmd == "get_hostname") {
        succeed(call_load, call.id, codec::json_string(get_hostname()));
    } else if (cmd == "get_ip_address") {
        auto ip = get_ip_address();
        if (ip) {
            succeed(call_load, call.id, codec::json_string(*ip));
        } else {
            fail(call_load, call.id, ip.error());
        }
    } else if (cmd == "set_paths") {
        auto path = string_arg(call.args, "path");
        if (!path) return fail(call_load, call.id, codec::invalid_arguments(cmd, path.error()));
        auto roots = string_list_arg(call.args, "selectedRoots");
        if (!roots) return fail(call_load, call.id, codec::invalid_arguments(cmd, roots.error()));
        // The call is made here, in the order the page's messages arrive,
        // so that it takes effect in that order whenever its task runs.
        asio::co_spawn(runtime,
                       set_paths_task(weak_from_this(), call_load, call.id,
                                      set_paths(state, std::move(*path), std::move(*roots))),
                       asio::detached);
    } else if (cmd == "list_files") {
        asio::post(blocking, [bridge = weak_from_this(), &state = state, call_load, id = call.id] {
            list_files_task(bridge, state, call_load, id);
        });
    } else if (cmd == "folder_state") {
        auto path = string_arg(call.args, "path");
        if (!path) return fail(call_load, call.id, codec::invalid_arguments(cmd, path.error()));
        // A stat can hang on a network mount that went away: never on the
        // runtime or the shell's thread.
        asio::post(blocking, [bridge = weak_from_this(), call_load, id = call.id, path = std::move(*path)] {
            const auto answer = codec::json_string(folder_state_name(folder_state(path)));
            if (auto impl = bridge.lock()) impl->succeed(call_load, id, answer);
        });
    }
}

void Bridge::Impl::run_facility(std::uint64_t call_load, codec::Call& call) {
    const std::string& cmd = call.cmd;
    const std::uint64_t id = call.id;
    auto invalid = [&](const std::string& what) { fail(call_load, id, codec::invalid_arguments(cmd, what)); };
    auto weak = weak_from_this();

    if (cmd == "app.version") {
        succeed(call_load, id, codec::json_string(config::version));
    } else if (cmd == "event.listen") {
        auto event = string_arg(call.args, "event");
        if (!event) return invalid(event.error());
        std::uint64_t subscription;
        {
            std::lock_guard lock(mutex);
            subscription = ++last_subscription;
        }
        succeed(call_load, id, std::to_string(subscription));
    } else if (cmd == "event.unlisten") {
        // Events go to the whole page, which drops those nobody listens to;
        // there is nothing to take back here.
        auto event = string_arg(call.args, "event");
        if (!event) return invalid(event.error());
        auto subscription = integer_arg(call.args, "id");
        if (!subscription) return invalid(subscription.error());
        succeed(call_load, id, "null");
    } else if (cmd == "dialog.open_folder") {
        if (auto r = optional_bool_arg(call.args, "directory"); !r) return invalid(r.error());
        if (auto r = optional_bool_arg(call.args, "multiple"); !r) return invalid(r.error());
        shell.open_folder([weak, call_load, id](std::optional<std::string> folder) {
            auto impl = weak.lock();
            if (!impl) return;
            impl->succeed(call_load, id, folder ? codec::json_string(*folder) : std::string("null"));
        });
    } else if (cmd == "dialog.message") {
        auto text = dialog_text(call.args);
        if (!text) return invalid(text.error());
        shell.message(std::move(*text), [weak, call_load, id] {
            if (auto impl = weak.lock()) impl->succeed(call_load, id, "null");
        });
    } else if (cmd == "dialog.ask") {
        auto text = dialog_text(call.args);
        if (!text) return invalid(text.error());
        auto ok_label = string_arg(call.args, "okLabel");
        if (!ok_label) return invalid(ok_label.error());
        auto cancel_label = string_arg(call.args, "cancelLabel");
        if (!cancel_label) return invalid(cancel_label.error());
        shell.ask(std::move(*text), std::move(*ok_label), std::move(*cancel_label), [weak, call_load, id](bool ok) {
            if (auto impl = weak.lock()) impl->succeed(call_load, id, ok ? "true" : "false");
        });
    } else if (cmd == "process.relaunch") {
        // The shell ends the process; the answer only goes out when it could not.
        shell.relaunch();
        succeed(call_load, id, "null");
    } else if (cmd == "process.exit") {
        auto code = integer_arg(call.args, "code");
        if (!code) return invalid(code.error());
        shell.exit(static_cast<int>(*code));
        succeed(call_load, id, "null");
    } else if (cmd == "updater.check") {
        if (!packaged) return fail(call_load, id, update::install_text::not_installed);
        {
            std::lock_guard lock(mutex);
            checks_waiting.emplace_back(call_load, id);
            if (checks_waiting.size() > 1) return;  // joins the check under way
        }
        asio::post(updates, [weak, updater = updater] {
            auto offer = updater->check();
            auto impl = weak.lock();
            if (!impl) return;
            std::vector<std::pair<std::uint64_t, std::uint64_t>> waiting;
            {
                std::lock_guard lock(impl->mutex);
                waiting.swap(impl->checks_waiting);
            }
            for (const auto& [load, call] : waiting) {
                if (!offer) impl->fail(load, call, offer.error());
                else impl->succeed(load, call, *offer ? update::offer_json(**offer) : std::string("null"));
            }
        });
    } else if (cmd == "updater.download_and_install") {
        auto channel = integer_arg(call.args, "channel");
        if (!channel) return invalid(channel.error());
        if (!packaged) return fail(call_load, id, update::install_text::not_installed);
        asio::post(updates, [weak, updater = updater, call_load, id, channel = static_cast<std::uint64_t>(*channel)] {
            auto installed = updater->download_and_install([&](const update::ProgressEvent& event) {
                if (auto impl = weak.lock()) impl->progress(call_load, channel, update::progress_json(event));
            });
            auto impl = weak.lock();
            if (!impl) return;
            if (!installed) return impl->fail(call_load, id, installed.error());
            impl->succeed(call_load, id, "null");
        });
    } else {
        // Granted to the page, but nothing the page uses: not built.
        fail(call_load, id, codec::unknown_command(cmd));
    }
}

// The phones' summary, sent to the page as "phones-changed" at most four
// times a second and only when something changed.
// A phone's name is looked for once, from the system's name server; the
// card shows the address alone until (and unless) it answers.
//
// It also gives back the memory a phone's listing used: its scan's pieces are
// freed by whichever thread drops the listing last, so the heap is trimmed
// (on the blocking pool) two ticks after a listing went out.
struct PhonesFeed : std::enable_shared_from_this<PhonesFeed> {
    PhonesFeed(asio::any_io_executor ex, std::function<void(std::string)> emit,
               std::optional<asio::ip::udp::endpoint> name_server, asio::any_io_executor blocking)
        : strand(asio::make_strand(ex)), timer(strand), emit(std::move(emit)), name_server(name_server),
          blocking(std::move(blocking)) {}
    asio::any_io_executor strand;
    asio::steady_timer timer;
    std::function<void(std::string)> emit;
    std::optional<asio::ip::udp::endpoint> name_server;
    asio::any_io_executor blocking;
    std::shared_ptr<std::atomic<bool>> listing_sent = std::make_shared<std::atomic<bool>>(false);
    int trim_in = 0;  // ticks until the trim; 0: none due
    std::shared_ptr<Phones> phones = std::make_shared<Phones>();
    bool stopped = false;

    static constexpr std::chrono::milliseconds name_patience{500};

    void tick() {
        timer.expires_after(std::chrono::milliseconds(250));
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->stopped) return;
            if (self->listing_sent->exchange(false)) self->trim_in = 2;
            if (self->trim_in > 0 && --self->trim_in == 0) asio::post(self->blocking, give_back_spare_memory);
            if (self->name_server) {
                for (auto& peer : self->phones->take_unnamed()) self->look_up(peer);
            }
            if (self->phones->take_changed()) self->emit(codec::emit_script("phones-changed", self->phones->summary_json()));
            self->tick();
        });
    }
    void look_up(const std::string& peer) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(peer, ec);
        if (ec || address.is_loopback()) return;
        asio::co_spawn(strand, reverse_lookup(address, *name_server, name_patience),
                       [phones = phones, peer](std::exception_ptr, std::optional<std::string> name) {
                           if (name) phones->set_name(peer, std::move(*name));
                       });
    }
    void stop() {
        asio::post(strand, [self = shared_from_this()] {
            self->stopped = true;
            self->timer.cancel();
        });
    }
};

// Passes what the runs see on to the phones' summary, and notes that a
// listing went out to a phone.
class ListingsNoted final : public server::Observer {
public:
    ListingsNoted(std::shared_ptr<Phones> phones, std::shared_ptr<std::atomic<bool>> listing_sent)
        : phones_(std::move(phones)), listing_sent_(std::move(listing_sent)) {}

    void connection_opened(const std::string& peer) override { phones_->connection_opened(peer); }
    void connection_closed(const std::string& peer) override { phones_->connection_closed(peer); }
    std::shared_ptr<server::BodyWatch> answered(const std::string& peer, std::string_view target, unsigned status,
                                                std::uint64_t bytes) override {
        if (status == 200 && (target == "/files" || target.starts_with("/files?"))) *listing_sent_ = true;
        return phones_->answered(peer, target, status, bytes);
    }

private:
    std::shared_ptr<Phones> phones_;
    std::shared_ptr<std::atomic<bool>> listing_sent_;
};

update::Settings built_in_update_settings() {
    update::Settings settings;
    settings.endpoint = std::string(config::update_endpoint());
    settings.public_key = std::string(config::update_public_key());
    settings.current_version = std::string(config::version);
    settings.installation = update::running_installation();
    return settings;
}

Bridge::Bridge(ShellPort& shell, AppStateWrapper& state, asio::any_io_executor runtime, update::Settings updates)
    : blocking_(std::make_unique<asio::thread_pool>(2)), updates_(std::make_unique<asio::thread_pool>(1)) {
    impl_ = std::make_shared<Impl>(shell, state, runtime, blocking_->get_executor(), updates_->get_executor(),
                                   std::move(updates));
    std::optional<asio::ip::udp::endpoint> name_server;
    if (std::ifstream conf("/etc/resolv.conf"); conf) {
        name_server = first_name_server(std::string(std::istreambuf_iterator<char>(conf), {}));
    }
    phones_ = std::make_shared<PhonesFeed>(runtime, [weak = std::weak_ptr<Impl>(impl_)](std::string script) {
        if (auto impl = weak.lock()) impl->emit(std::move(script));
    }, name_server, blocking_->get_executor());
    state.lock()->observer = std::make_shared<ListingsNoted>(phones_->phones, phones_->listing_sent);
    asio::post(phones_->strand, [feed = phones_] { feed->tick(); });
}

void Bridge::follow_network() {
    network_ = AddressWatch::start(impl_->runtime, [weak = std::weak_ptr<Impl>(impl_)](
                                                       const CommandResult<std::string>& address) {
        auto impl = weak.lock();
        if (!impl) return;
        json::object payload;
        if (address) payload["address"] = *address;
        else payload["error"] = address.error();
        impl->emit(codec::emit_script("lan-address-changed", json::serialize(payload)));
        std::string path;
        std::vector<std::string> roots;
        {
            auto locked = impl->state.lock();
            path = locked->path;
            roots = locked->selected_roots;
        }
        if (path.empty()) return;
        // The same share on the new address; with none, the run that tries
        // ends at once, and the next address brings it back.
        asio::co_spawn(impl->runtime, set_paths(impl->state, std::move(path), std::move(roots)),
                       [](std::exception_ptr, CommandResult<void> outcome) {
                           if (!outcome) logger().info("sharing did not move: {}", outcome.error());
                       });
    });
    if (!network_) logger().warn("the system offers no way to follow address changes");
}

Bridge::~Bridge() {
    // Address changes are no longer followed, nor the phones.
    network_.reset();
    phones_->stop();
    impl_->state.lock()->observer.reset();
    // A request to the update server ends at once; a scan at its next
    // folder.
    impl_->updater->cancel();
    impl_->state.stop_listings();
    updates_->join();
    blocking_->join();
}

void Bridge::on_message(std::string_view text) {
    auto message = codec::parse_message(text);
    if (std::holds_alternative<codec::ReadyNotice>(message)) {
        impl_->page_is_ready();
    } else if (auto* bad = std::get_if<codec::Malformed>(&message)) {
        if (bad->id) {
            impl_->fail(impl_->current_load(), *bad->id, bad->what);
        } else {
            logger().warn("ignored a page message: {}", bad->what);
        }
    } else {
        impl_->dispatch(std::move(std::get<codec::Call>(message)));
    }
}

void Bridge::on_page_load_started() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->load;
    impl_->page_ready = false;
}

void Bridge::emit(std::string_view name, std::string_view payload_json) {
    impl_->emit(codec::emit_script(name, payload_json));
}

}  // namespace corvane_sync::core
