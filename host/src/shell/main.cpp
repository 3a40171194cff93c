// CorvaneSync: the desktop app. Start-up in a fixed order: the runtime and
// the shared state (no server run yet: it has no folder), crash reporting,
// the application context, then the window's main loop, which owns the
// process from then on.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <wx/init.h>

#include "app.hpp"
#include "app_context.hpp"
#include "core/config.hpp"
#include "share/share.hpp"
#include "share/spare_memory.hpp"
#include "corvane_sync_server/workers.hpp"
#include "crash/client.hpp"
#include "native_view.hpp"
#include "corvane_sync_server/log.hpp"
#include "own_threads.hpp"
#include "private_folders.hpp"
#include "relaunch.hpp"
#include "shell_log.hpp"
#include "update/install.hpp"
#include "update/service.hpp"
#include "toolkit_log.hpp"
#include "wx_shell_port.hpp"

namespace {

using namespace corvane_sync;

constexpr int failure_status = 101;
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The one multi-threaded runtime of the process: every server run and the
// commands that run as tasks share it. Created on first use by start-up.
class Runtime {
public:
    Runtime() : work_(boost::asio::make_work_guard(io_)) {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        running_ = n;
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                shell::name_this_thread("sync-runtime");
                io_.run();
                std::lock_guard lock(mutex_);
                if (--running_ == 0) idle_.notify_all();
            });
        }
    }
    // Lets the runtime run out of work (the server runs cut, their
    // connections closed, the last tasks ended), then stops it whatever is
    // left once `limit` has passed, and joins its threads.
    void wind_down(std::chrono::milliseconds limit) {
        work_.reset();
        std::unique_lock lock(mutex_);
        if (!idle_.wait_for(lock, limit, [this] { return running_ == 0; })) {
            corvane_sync_server::log::plain(stderr, "tasks still running after {} ms at quit; stopping them",
                                            limit.count());
            io_.stop();
        }
        lock.unlock();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    ~Runtime() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::mutex mutex_;
    std::condition_variable idle_;
    unsigned running_ = 0;
    std::vector<std::thread> threads_;
};

// The updater as this build ships it: the built-in feed and public key, the
// system's certificate store, and the folder the running program lives in.
update::Settings built_in_update_settings() {
    update::Settings settings;
    settings.endpoint = std::string(core::config::update_endpoint());
    settings.public_key = std::string(core::config::update_public_key());
    settings.current_version = std::string(core::config::version);
    settings.installation = update::running_installation();
    return settings;
}

// Diagnostics are off unless CORVANE_SYNC_LOG asks for them: a level for
// every module ("debug") and/or levels per target
// ("corvane_sync::shell=debug,corvane_sync_server::server=info"). They only
// add lines on standard error: support uses them to see what the page asks
// of the host, and the window test to know the page is up.
void apply_log_levels() {
    if (const char* spec = std::getenv("CORVANE_SYNC_LOG")) corvane_sync_server::log::apply_levels(spec);
}

}  // namespace

int main(int argc, char** argv) {
    share::keep_large_blocks_apart();
    // Read by the web engine; set before any thread could read the environment.
    shell::draw_pages_without_compositor();
    apply_log_levels();
    shell::log().debug("Corvane Sync {} starting", core::config::version);
    // Before anything writes there: crash reports, the page's storage, the
    // window state.
    shell::make_private(shell::app_folders());

    // An update on trial that never got its page up is undone here, before
    // it can fail again: the previous version is put back and started.
    const auto installation = update::running_installation();
    if (update::is_packaged(installation) && update::check_updatable(installation) &&
        update::on_start(installation) == update::StartVerdict::start_previous) {
        const std::vector<std::string> args(argv, argv + argc);
        const std::string why = shell::start_again((installation / update::executable_name).native(), args);
        corvane_sync_server::log::plain(stderr, "could not start the previous version of Corvane Sync: {}", why);
        return failure_status;
    }
    // 1-4: the runtime (created here, on first use), the workers every
    // server run borrows, and the share, which holds what is shared, with
    // no run until the page's first set_paths.
    std::optional<Runtime> runtime;
    runtime.emplace();
    std::optional<corvane_sync_server::server::Workers> workers;
    workers.emplace();
    std::optional<share::Share> sharing;
    sharing.emplace(runtime->executor(), *workers);

    // 5: crash reporting, active until main returns. Reports of an earlier
    // crash are named and, when the build has an address, sent meanwhile.
    crash::Client crash;
    {
        const shell::NameNewThreads named("sync-crashes");
        crash.start(core::config::crash_dsn(), core::config::release_name());
    }

    // 6: the shell's parts, and the updater with its own thread.
    shell::WxShellPort port(std::vector<std::string>(argv, argv + argc));
    std::optional<update::Service> updates;
    {
        const shell::NameNewThreads named("sync-updater");
        updates.emplace(built_in_update_settings(), [&port](std::string title, std::string text) {
            port.message(core::DialogText{std::move(title), std::move(text), core::DialogKind::warning}, [] {});
        });
    }

    // 7: the application context, built on its own thread with a large stack.
    corvane_sync_server::Result<shell::AppContext> context = std::unexpected(corvane_sync_server::Error("not built"));
    auto made = shell::run_on_large_stack("app-context", context_stack_bytes,
                                          [&context] { context = shell::build_app_context(); });
    if (!made) {
        corvane_sync_server::log::plain(stderr, "unable to create thread with 8MiB stack: {}", made.error().message());
        return failure_status;
    }
    if (!context) {
        corvane_sync_server::log::plain(stderr, "the generated application context failed during creation: {}",
                                        context.error().message());
        return failure_status;
    }

    // 8: the main loop.
    std::string failure;
    shell::ShellParts parts{
        .context = &*context, .port = &port, .sharing = &*sharing, .updates = &*updates, .failure = &failure};
    // wx's own errors and failed checks go to standard error: a dialog
    // cannot be shown when the window system is what failed.
    std::string toolkit_error;
    wxLog::SetActiveTarget(new shell::ToolkitLog(&toolkit_error));
    shell::print_failed_checks();
    wxApp::SetInstance(new shell::App(parts));
    const int loop_status = wxEntry(argc, argv);
    if (loop_status != 0) {
        std::string why = failure.empty() ? toolkit_error : failure;
        if (why.empty()) why = "the window system could not be started";
        corvane_sync_server::log::plain(stderr, "error while running the Corvane Sync application: {}", why);
        return failure_status;
    }

    // 9: the loop ended normally.
    // Quit and relaunch end the same way, each step within a short
    // deadline: a request to the update server ends and its thread is
    // joined; sharing stops (open downloads are cut) and the runtime's tasks
    // end while the state they use is still there; then the share and the
    // runtime go, in that order.
    crash.close();
    updates.reset();
    {
        // The share cuts its runs and waits for their ends on the runtime;
        // the workers are joined here, off the runtime, by the same deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        auto stopped = boost::asio::co_spawn(runtime->executor(), sharing->stop(deadline), boost::asio::use_future);
        stopped.wait_until(deadline);
        if (!workers->join(deadline))
            corvane_sync_server::log::plain(stderr, "server threads still busy at the quit's deadline; leaving them");
    }
    runtime->wind_down(std::chrono::milliseconds(500));
    sharing.reset();
    runtime.reset();
    workers.reset();
    if (port.relaunch_requested()) {
        shell::report_own_threads_left("relaunch");
        if (shell::log().should_log(spdlog::level::debug)) {
            shell::log().debug("starting {} again; sockets still open: {}", port.executable(), shell::open_sockets());
        }
        std::string why = shell::start_again(port.executable(), port.argv());
        // The new version can't even be executed: the previous one goes back
        // in its place and starts instead.
        const auto from = std::filesystem::path(port.executable()).parent_path();
        if (update::roll_back(from)) {
            corvane_sync_server::log::plain(
                stderr, "the new version could not be started ({}); going back to the previous one", why);
            why = shell::start_again(port.executable(), port.argv());
        }
        corvane_sync_server::log::plain(stderr, "could not restart Corvane Sync: {}", why);
        return failure_status;
    }
    shell::report_own_threads_left("quit");
    return port.exit_code();
}
