/*
 * Takes the page's messages, runs the commands they name and sends scripts back to the page. A
 * call goes from on_message through dispatch to its row's handler, either at once or on the
 * blocking executor, with a Reply that carries the number of the page load it came from. Events
 * are sent directly once the page is ready and wait in a queue before that. One mutex guards the
 * load number, the ready flag and the queue, and stays held during run_script, so the shell must
 * not call back into the bridge from there on the same thread.
 */
#include "bridge.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>

#include "codec.hpp"
#include "config.hpp"
#include "corvane_sync_server/log.hpp"

namespace corvane_sync::core {

namespace asio = boost::asio;

namespace {

// Events for a page that never becomes ready are not kept without end.
constexpr std::size_t max_queued_events = 100;

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::bridge");
    return l;
}

}  // namespace

// Has to be owned by a shared pointer, because dispatch calls weak_from_this for each reply.
struct Bridge::Impl final : calls::Answers, std::enable_shared_from_this<Impl> {
    Impl(ShellPort& s, calls::Table t, asio::any_io_executor bl)
        : shell(s), table(std::move(t)), blocking(std::move(bl)) {}

    ShellPort& shell;
    // Gets its last rows in the Bridge constructor and is read without the mutex afterwards.
    calls::Table table;
    asio::any_io_executor blocking;

    std::mutex mutex;
    std::uint64_t load = 0;  // counts page loads, so that old calls' answers are dropped
    bool page_ready = false;
    std::deque<std::string> queued_events;
    // Not reset by a page load, so a number is not handed out twice; the first is 1.
    std::uint64_t last_subscription = 0;
    bool started_once = false;
    std::function<void()> first_ready;

    // Answers a call of the given load; the page of a later load never sees it
    // (its ids start again at 1).
    void answer(std::uint64_t call_load, std::uint64_t id, bool ok, std::string_view json_text) override {
        // Built before locking, so that escaping a long answer holds up no other thread.
        std::string script = codec::settle_script(id, ok, json_text);
        std::lock_guard lock(mutex);
        // Checked under the same lock as run_script, so no new load can be counted in between. A
        // call taken in load 3 and answered in load 4 would otherwise settle whichever new call
        // has the same id.
        if (call_load != load) {
            logger().debug("dropped the answer to call {} of an earlier page", id);
            return;
        }
        shell.run_script(std::move(script));
    }

    void progress(std::uint64_t call_load, std::uint64_t channel, std::string_view json_text) override {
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
            // The flag and the flush share one lock: an event emitted meanwhile on another thread
            // waits and follows the queued ones, so order is kept.
            page_ready = true;
            while (!queued_events.empty()) {
                shell.run_script(std::move(queued_events.front()));
                queued_events.pop_front();
            }
            // Stays true across reloads, so the hook runs for the first ready page and not for
            // later ones.
            first = !std::exchange(started_once, true);
        }
        // Called with the mutex released, since the hook may emit events and emit takes it.
        if (first && first_ready) first_ready();
    }

    void emit(std::string script) {
        std::lock_guard lock(mutex);
        if (page_ready) {
            shell.run_script(std::move(script));
            return;
        }
        // The oldest event gives way: the 101st pushes out the first, and the newest 100 remain.
        if (queued_events.size() == max_queued_events) queued_events.pop_front();
        queued_events.push_back(std::move(script));
    }

    void dispatch(codec::Call call) {
        // The load is noted before the handler runs, so that a slow answer can later be told from
        // one for the current page.
        calls::Reply reply(weak_from_this(), current_load(), call.id, call.cmd);
        const auto row = table.look_up(call.cmd);
        if (!row) return reply.fail(row.error());
        if ((*row)->runs == calls::Runs::blocking) {
            // The work may run after this function has returned, so it takes its own handler,
            // arguments and reply and refers to neither the call nor the table.
            asio::post(blocking, [handle = (*row)->handle, args = std::move(call.args), reply] {
                handle(args, reply);
            });
            return;
        }
        (*row)->handle(call.args, reply);
    }

    // The bridge's own facilities: the application's version and events.
    std::vector<calls::Command> own_commands() {
        using calls::Facility;
        using calls::Reply;
        using calls::Runs;
        using Args = boost::json::object;
        // The listen handler holds a bare this. That works because dispatcher rows run inside
        // dispatch, while the bridge still owns the Impl; on the blocking executor it could
        // outlast it.
        return {
            {"app.version", Facility::app, Runs::dispatcher,
             [](const Args&, const Reply& reply) { reply.ok(calls::json_string(config::version)); }},
            {"event.listen", Facility::event, Runs::dispatcher,
             [this](const Args& args, const Reply& reply) {
                 auto event = calls::string_arg(args, "event");
                 if (!event) return reply.fail(event.error());
                 std::uint64_t subscription;
                 {
                     // Released before the reply is given, because answer() locks the same mutex.
                     std::lock_guard lock(mutex);
                     subscription = ++last_subscription;
                 }
                 reply.ok(std::to_string(subscription));
             }},
            // Events go to the whole page, which drops those nobody listens
            // to; there is nothing to take back here.
            {"event.unlisten", Facility::event, Runs::dispatcher,
             [](const Args& args, const Reply& reply) {
                 auto event = calls::string_arg(args, "event");
                 if (!event) return reply.fail(event.error());
                 auto subscription = calls::integer_arg(args, "id");
                 if (!subscription) return reply.fail(subscription.error());
                 reply.ok("null");
             }},
        };
    }
};

Bridge::Bridge(ShellPort& shell, calls::Table commands, asio::any_io_executor blocking)
    : impl_(std::make_shared<Impl>(shell, std::move(commands), std::move(blocking))) {
    impl_->table.add(impl_->own_commands());
}

Bridge::~Bridge() = default;

void Bridge::on_message(std::string_view text) {
    auto message = codec::parse_message(text);
    if (std::holds_alternative<codec::ReadyNotice>(message)) {
        impl_->page_is_ready();
    } else if (auto* bad = std::get_if<codec::Malformed>(&message)) {
        // With a usable id the call is settled as failed, so the page is not left waiting. The
        // reason is plain text and has to become a JSON string first.
        if (bad->id) {
            impl_->answer(impl_->current_load(), *bad->id, false, calls::json_string(bad->what));
        } else {
            logger().warn("ignored a page message: {}", bad->what);
        }
    } else {
        impl_->dispatch(std::move(std::get<codec::Call>(message)));
    }
}

// Queued events are kept and go to the new page once it is ready.
void Bridge::on_page_load_started() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->load;
    impl_->page_ready = false;
}

void Bridge::emit(std::string_view name, std::string_view payload_json) {
    impl_->emit(codec::emit_script(name, payload_json));
}

// Holds the Impl only weakly, so a kept copy does not extend its life; a call in progress does,
// until it returns.
std::function<void(std::string_view, std::string_view)> Bridge::events() {
    return [weak = std::weak_ptr<Impl>(impl_)](std::string_view name, std::string_view payload_json) {
        if (auto impl = weak.lock()) impl->emit(codec::emit_script(name, payload_json));
    };
}

// Replaces any earlier hook. It must be set before the first ready notice, as one set later is not
// run.
void Bridge::on_first_ready(std::function<void()> hook) { impl_->first_ready = std::move(hook); }

std::span<const calls::Command> Bridge::commands() const { return impl_->table.rows(); }

}  // namespace corvane_sync::core
