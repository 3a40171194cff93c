// The library server as the desktop app runs it for the serve benchmark:
// the phones' summary watches every connection and answer, and a reader
// takes the summary four times a second as the page's card does. Not part
// of the application.
//
//   corvane-observed-serve [--unwatched] ADDRESS:PORT ROOT
//
// --unwatched runs the same program without the summary: the benchmark's
// reference, so that the two differ in the summary's work alone.
//
// Prints "listening on ADDRESS:PORT" once it listens; stops on SIGINT or
// SIGTERM.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "share/phones.hpp"
#include "corvane_sync_server/server.hpp"

namespace asio = boost::asio;
namespace server = corvane_sync_server::server;

namespace {

void read_summary(asio::steady_timer& timer, corvane_sync::share::Phones& phones, std::size_t& bytes) {
    timer.expires_after(std::chrono::milliseconds(250));
    timer.async_wait([&timer, &phones, &bytes](boost::system::error_code ec) {
        if (ec) return;
        phones.ask_deliveries();
        if (phones.take_changed()) bytes += phones.summary_json().size();
        read_summary(timer, phones, bytes);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const bool watched = !(argc == 4 && std::string_view(argv[1]) == "--unwatched");
    if (argc != (watched ? 3 : 4)) {
        std::fprintf(stderr, "usage: corvane-observed-serve [--unwatched] ADDRESS:PORT ROOT\n");
        return 2;
    }
    argv += watched ? 0 : 1;
    const std::string bind = argv[1];
    const auto colon = bind.rfind(':');
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(bind.substr(0, colon), ec);
    if (colon == std::string::npos || ec) {
        std::fprintf(stderr, "corvane-observed-serve: expected ADDRESS:PORT, got %s\n", bind.c_str());
        return 2;
    }
    const asio::ip::tcp::endpoint at(address, static_cast<unsigned short>(std::stoi(bind.substr(colon + 1))));

    auto phones = std::make_shared<corvane_sync::share::Phones>();
    auto config = server::ServerConfig::make(argv[2]);
    if (watched) config.observer = phones;
    // The threads the run serves on, as the app lends its runs.
    server::Workers workers;
    server::RunOptions options;
    options.choose_address = [at] { return corvane_sync_server::Result<asio::ip::tcp::endpoint>(at); };
    options.workers = &workers;

    asio::io_context ctx;
    server::Run run(ctx.get_executor(), std::move(config), std::move(options));
    asio::steady_timer timer(ctx);
    std::size_t summary_bytes = 0;
    if (watched) read_summary(timer, *phones, summary_bytes);
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& e, int) {
        if (e) return;
        timer.cancel();
        run.stop();
    });
    int status = 0;
    run.async_listening([&](server::Listening listening) {
        if (!listening) {
            std::fprintf(stderr, "corvane-observed-serve: %s\n", listening.error().message().c_str());
            status = 1;
            return;
        }
        std::printf("listening on %s:%u\n", listening->address().to_string().c_str(), listening->port());
        std::fflush(stdout);
    });
    run.async_ended([&](corvane_sync_server::Result<void>) {
        timer.cancel();
        signals.cancel();
        ctx.stop();
    });
    // As many threads as the app's runtime has.
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
    ctx.run();
    for (auto& t : pool) t.join();
    workers.join(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::fprintf(stderr, "summaries read: %zu bytes\n", summary_bytes);
    return status;
}
