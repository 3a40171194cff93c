#include "share/commands.hpp"

#include <sys/utsname.h>

#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_sync_server/network.hpp"
#include "corvane_sync_server/text.hpp"
#include "share/spare_memory.hpp"

namespace corvane_sync::share {

namespace asio = boost::asio;
using corvane_sync_server::Error;

namespace {

// A task of the share's that failed by throwing: the page hears why.
bool answered_failure(std::exception_ptr failed, const calls::Reply& reply, std::string_view cmd) {
    if (!failed) return false;
    try {
        std::rethrow_exception(failed);
    } catch (const std::exception& e) {
        reply.fail(Error(std::string(cmd) + " failed: " + e.what()));
    }
    return true;
}

}  // namespace

std::string get_hostname() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return corvane_sync_server::text::to_utf8_lossy(std::string_view(names.nodename));
}

CommandResult<std::string> get_ip_address() {
    return corvane_sync_server::transform(corvane_sync_server::network::preferred_bind_ip(),
                                          [](const auto& ip) { return ip.to_string(); });
}

std::vector<calls::Command> share_commands(Share& share) {
    using calls::Facility;
    using calls::Reply;
    using calls::Runs;
    using Args = boost::json::object;
    // Each share command is handed to the share as the page's message
    // arrives, so that calls take effect in the order made; the answer goes
    // back when the share's work is done.
    return {
        {"get_path", Facility::open, Runs::dispatcher,
         [&share](const Args&, const Reply& reply) {
             asio::co_spawn(share.runtime(), share.state(), [reply](std::exception_ptr failed, ShareState state) {
                 if (!answered_failure(failed, reply, "get_path")) reply.ok(calls::json_string(state.folder));
             });
         }},
        {"get_share_state", Facility::open, Runs::dispatcher,
         [&share](const Args&, const Reply& reply) {
             asio::co_spawn(share.runtime(), share.state(), [reply](std::exception_ptr failed, ShareState state) {
                 if (!answered_failure(failed, reply, "get_share_state")) reply.ok(to_json(state));
             });
         }},
        {"set_paths", Facility::open, Runs::dispatcher,
         [&share](const Args& args, const Reply& reply) {
             auto path = calls::path_arg(args, "path");
             if (!path) return reply.fail(path.error());
             auto roots = calls::string_list_arg(args, "selectedRoots");
             if (!roots) return reply.fail(roots.error());
             asio::co_spawn(share.runtime(), share.set(std::move(*path), std::move(*roots)),
                            [reply](std::exception_ptr failed, CommandResult<void> outcome) {
                                if (answered_failure(failed, reply, "set_paths")) return;
                                if (!outcome) return reply.fail(outcome.error());
                                reply.ok("null");
                            });
         }},
        // The listing, its JSON and the script that carries it are each as
        // big as the library: never more than two of them at once, and the
        // JSON is made on the blocking pool.
        {"list_files", Facility::open, Runs::dispatcher,
         [&share](const Args&, const Reply& reply) {
             auto blocking = share.blocking();
             asio::co_spawn(share.runtime(), share.list(),
                            asio::bind_executor(blocking, [reply](std::exception_ptr failed,
                                                                  CommandResult<std::vector<data::FileInfo>> listing) {
                                if (answered_failure(failed, reply, "list_files")) return;
                                if (!listing) return reply.fail(listing.error());
                                std::string json = data::to_json(*listing);
                                std::vector<data::FileInfo>().swap(*listing);
                                reply.ok(json);
                                std::string().swap(json);
                                give_back_spare_memory();
                            }));
         }},
        // A stat can hang on a network mount that went away: never on the
        // runtime or the shell's thread.
        {"folder_state", Facility::open, Runs::blocking,
         [](const Args& args, const Reply& reply) {
             auto path = calls::path_arg(args, "path");
             if (!path) return reply.fail(path.error());
             reply.ok(calls::json_string(folder_state_name(folder_state(*path))));
         }},
        {"get_hostname", Facility::open, Runs::dispatcher,
         [](const Args&, const Reply& reply) { reply.ok(calls::json_string(get_hostname())); }},
        {"get_ip_address", Facility::open, Runs::dispatcher,
         [](const Args&, const Reply& reply) {
             auto ip = get_ip_address();
             if (!ip) return reply.fail(ip.error());
             reply.ok(calls::json_string(*ip));
         }},
    };
}

}  // namespace corvane_sync::share
