// The library server without the window: for servers, NAS boxes, scripts and
// tests.

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/log.hpp"
#include "corvane_sync_server/server.hpp"

namespace data = corvane_sync_server::data;
namespace server = corvane_sync_server::server;
namespace asio = boost::asio;
template <class T>
using Result = corvane_sync_server::Result<T>;

namespace {

// One instance per subcommand; the parser writes into its fields through references. `resolve`
// registers no --selected-root, so that list stays empty there.
struct ScanOptions {
    bool allow_top_level_directory_symlinks = false;
    std::vector<std::string> selected_roots;
    std::string root;
};

// Binds the flag to `o` by reference, so `o` has to stay in place until main has parsed the
// command line.
void add_link_option(CLI::App& cmd, ScanOptions& o) {
    cmd.add_flag("--allow-top-level-directory-symlinks", o.allow_top_level_directory_symlinks,
                 "Also offer files reached through a symbolic link directly in ROOT that leads to a folder "
                 "outside ROOT (links deeper in the tree never lead out)");
}

// Exits 0 once the JSON is out, 1 when the scan or the flush fails.
int run_list(const ScanOptions& o) {
    auto files = data::list_files_with_options(o.root, o.allow_top_level_directory_symlinks);
    if (!files) {
        corvane_sync_server::log::plain(stderr, "corvane-sync-server: {}", files.error().message());
        return 1;
    }
    std::string json = data::to_json(data::filter_selected_roots(std::move(*files), o.selected_roots));
    json.push_back('\n');
    std::fwrite(json.data(), 1, json.size(), stdout);
    // Buffered output may meet a full disk or a closed pipe only when flushed, so the flush
    // decides the exit code.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Checks against the root and the link flag only; `selected_roots` plays no part. The path goes to
// standard output and a refusal to standard error, so a script can capture the one without the
// other.
int run_resolve(const ScanOptions& o, const std::string& path) {
    auto resolved = data::resolve_syncable_file_path_with_options(o.root, path, o.allow_top_level_directory_symlinks);
    if (!resolved) {
        corvane_sync_server::log::plain(stderr, "{}", resolved.error().message());
        return 1;
    }
    std::printf("%s\n", resolved->c_str());
    return 0;
}

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8080" gives the
// host "[::1]", then "::1", and the port 8080.
Result<asio::ip::tcp::endpoint> parse_bind(const std::string& text) {
    // ADDRESS:PORT, with an IPv6 address in brackets.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected(corvane_sync_server::Error("expected ADDRESS:PORT"));
    std::string host = text.substr(0, colon);
    // The size test comes first because front() and back() need a non-empty string: ":8080" leaves
    // the host empty.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    // This overload reports through `ec` instead of throwing. `ec` is looked at only after the
    // port, so when both halves are bad the message names the port.
    auto address = asio::ip::make_address(host, ec);
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
        return std::unexpected(corvane_sync_server::Error("invalid port in " + text));
    }
    if (ec) return std::unexpected(corvane_sync_server::Error("invalid address in " + text + ": " + ec.message()));
    return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Says where the run listens, or why it doesn't (then the tool fails).
void announce(const server::Listening& listening, bool lan, int& exit_code) {
    if (!listening) {
        // A run stopped before it listened has nothing to say.
        if (listening.error().kind() == corvane_sync_server::ErrorKind::stopped) return;
        corvane_sync_server::log::plain(stderr, "corvane-sync-server: {}", listening.error().message());
        exit_code = 1;
        return;
    }
    const auto& at = *listening;
    // The brackets keep the address apart from the port, in the form --bind takes.
    std::string address = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    std::printf("listening on %s:%u\n", address.c_str(), at.port());
    // Into a pipe, stdout is fully buffered: without the flush, a script waiting for this line
    // would not see it while the server runs.
    std::fflush(stdout);
    if (lan) corvane_sync_server::log::plain(stderr, "On the phone, enter {} to sync.", address);
}

// Blocks until the run has ended. Returns 2 for a malformed --bind, 1 for an empty root, a failed
// start or a failed run, else 0.
int run_serve(const ScanOptions& o, const std::string& bind) {
    if (o.root.empty()) {
        corvane_sync_server::log::plain(stderr, "corvane-sync-server: ROOT is empty: nothing to serve");
        return 1;
    }
    // Without --bind: port 41324 of the private LAN address.
    server::RunOptions options;
    if (!bind.empty()) {
        auto endpoint = parse_bind(bind);
        if (!endpoint) {
            corvane_sync_server::log::plain(stderr, "corvane-sync-server: --bind: {}", endpoint.error().message());
            return 2;
        }
        // The endpoint is copied into the chooser, which outlives this block and its `endpoint`.
        options.choose_address = [at = *endpoint] { return Result<asio::ip::tcp::endpoint>(at); };
    }

    auto config = server::ServerConfig::make(o.root).with_selected_roots(o.selected_roots);
    config.allow_top_level_directory_symlinks = o.allow_top_level_directory_symlinks;

    // The lanes and the blocking pool, made before the run and joined after
    // it ended, off the runtime's threads.
    server::Workers workers;
    options.workers = &workers;

    // Declared between `workers` and `run` on purpose: destruction goes in reverse, so the run
    // goes before its runtime, and the runtime before the lanes.
    asio::io_context ctx;
    // The run starts here, but handlers on `ctx` wait for ctx.run() below, so the signal wait and
    // both completions are in place before any of them can fire.
    server::Run run(ctx.get_executor(), std::move(config), std::move(options));
    int exit_code = 0;

    // The wait is armed once and not renewed. A further signal during the drain is still caught by
    // the set, so it neither kills the process nor cuts the drain. `ec` is set when the wait is
    // cancelled rather than met by a signal.
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([&run](const boost::system::error_code& ec, int) {
        if (!ec) run.stop();
    });
    run.async_listening([&, lan = bind.empty()](server::Listening listening) { announce(listening, lan, exit_code); });
    // The stop at the end is what lets ctx.run() return: when a run ends without a signal, say
    // because its port could not be bound, the signal wait is still pending and would keep the
    // loop alive.
    run.async_ended([&](Result<void> result) {
        if (!result) {
            corvane_sync_server::log::plain(stderr, "server stopped with error: {}", result.error().message());
            exit_code = 1;
        }
        // Every connection has drained by now.
        ctx.stop();
    });

    // hardware_concurrency() may return 0, hence the floor of two. The calling thread is one of
    // them, so the loop counts from 1: with 8 cores it starts 7 threads.
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
    ctx.run();
    // Joined before `exit_code` is read, as the handlers write it from these threads, and before
    // `pool` goes, as destroying a joinable thread terminates the process.
    for (auto& t : pool) t.join();
    // The run has ended: nothing of it is left on the workers.
    if (!workers.join(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
        // Only a warning: the exit code still tells how the run itself went.
        corvane_sync_server::log::plain(stderr, "corvane-sync-server: a task still busy at exit was left behind");
    }
    return exit_code;
}

}  // namespace

// Parses first, then sets up logging, then runs the chosen subcommand, whose return value is the
// exit code. The parser keeps references to the locals below, so each is declared before the
// option bound to it.
int main(int argc, char** argv) {
    CLI::App app{"Corvane Sync library server: lists, checks and serves the syncable files of a music folder."};
    app.require_subcommand(1);
    // Lets --log-level stand after the subcommand too, as in "list --log-level debug ROOT".
    // Subcommands inherit this when they are added, so it has to come before them.
    app.fallthrough();
    std::string log_level = "error";
    app.add_option("--log-level", log_level,
                   "Level of the events written to standard error (debug shows every request and every path "
                   "checked)")
        ->check(CLI::IsMember({"off", "error", "warn", "info", "debug", "trace"}))
        ->capture_default_str();

    ScanOptions list_opts;
    auto* list = app.add_subcommand("list", "Print the syncable files below ROOT as a compact JSON array");
    add_link_option(*list, list_opts);
    list->add_option("--selected-root", list_opts.selected_roots,
                     "Keep only files whose path begins with PREFIX (repeatable; none keeps everything)")
        ->type_name("PREFIX");
    list->add_option("ROOT", list_opts.root, "The music folder")->required();

    ScanOptions resolve_opts;
    std::string requested;
    auto* resolve = app.add_subcommand(
        "resolve", "Check PATH (relative to ROOT) as a download request and print the file it leads to");
    add_link_option(*resolve, resolve_opts);
    resolve->add_option("ROOT", resolve_opts.root, "The music folder")->required();
    resolve->add_option("PATH", requested, "The requested path, relative to ROOT")->required();

    ScanOptions serve_opts;
    std::string bind;
    auto* serve = app.add_subcommand(
        "serve", "Serve ROOT to the phone over HTTP until SIGINT or SIGTERM, then let open downloads finish");
    serve->add_option("--bind", bind,
                      "Listen on ADDRESS:PORT instead of port 41324 of this machine's private LAN address "
                      "(for example 127.0.0.1:8080 for local use)")
        ->type_name("ADDRESS:PORT");
    add_link_option(*serve, serve_opts);
    serve->add_option("--selected-root", serve_opts.selected_roots,
                      "Share only files whose path begins with PREFIX: /files lists only them and only they can be downloaded (repeatable; none shares everything)")
        ->type_name("PREFIX");
    serve->add_option("ROOT", serve_opts.root, "The music folder")->required();

    // Returns from main by itself on a bad command line, and also after --help, so what follows
    // sees only complete options.
    CLI11_PARSE(app, argc, argv);
    // The membership check above matters here: from_str turns a name it doesn't know into "off"
    // without complaint.
    corvane_sync_server::log::set_level(spdlog::level::from_str(log_level));
    corvane_sync_server::log::set_diagnostic_writer([](std::string_view line) {
        corvane_sync_server::log::plain(stderr, "corvane-sync-server: {}", line);
    });

    // A subcommand tests true when it was given. Exactly one is required, so `resolve` is what
    // remains after the other two.
    if (*list) return run_list(list_opts);
    if (*serve) return run_serve(serve_opts, bind);
    return run_resolve(resolve_opts, requested);
}
