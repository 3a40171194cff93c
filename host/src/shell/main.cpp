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

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <wx/init.h>

#include "app.hpp"
#include "app_context.hpp"
#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/spare_memory.hpp"
#include "crash/client.hpp"
#include "native_view.hpp"
#include "corvane_sync_server/log.hpp"
#include "private_folders.hpp"
#include "relaunch.hpp"
#include "update/install.hpp"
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
            std::fprintf(stderr, "tasks still running after %lld ms at quit; stopping them\n",
                         static_cast<long long>(limit.count()));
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

// Quit and relaunch end the same way: sharing stops (open downloads are cut),
// every task of the runtime ends, its threads are joined, all within a short
// deadline, while the state the tasks use is still there.
void stop_sharing(core::AppStateWrapper& state, Runtime& runtime) {
    state.lock()->cut_runs();
    runtime.wind_down(std::chrono::milliseconds(1500));
}

// Diagnostics are off unless CORVANE_SYNC_LOG asks for them: a level for
// every module ("debug") and/or levels per target
// ("corvane_sync::shell=debug,corvane_sync_server::server=info"). They only
// add lines on standard error: support uses them to see what the page asks
// of the host, and the window test to know the page is up.
void apply_log_levels() {
    const char* spec = std::getenv("CORVANE_SYNC_LOG");
    if (!spec) return;
    std::string_view rest = spec;
    while (!rest.empty()) {
        const std::string_view item = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            corvane_sync_server::log::set_level(spdlog::level::from_str(std::string(item)));
        } else {
            corvane_sync_server::log::logger(item.substr(0, eq))
                .set_level(spdlog::level::from_str(std::string(item.substr(eq + 1))));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    core::keep_large_blocks_apart();
    // Read by the web engine; set before any thread could read the environment.
    shell::draw_pages_without_compositor();
    apply_log_levels();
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
        std::fprintf(stderr, "could not start the previous version of Corvane Sync: %s\n", why.c_str());
        return failure_status;
    }
    // 1-4: the runtime (created here, on first use) and the state the
    // commands share, with no run until the page's first set_paths.
    std::optional<Runtime> runtime;
    runtime.emplace();
    core::AppStateWrapper state(core::AppState{});

    // 5: crash reporting, active until main returns. Reports of an earlier
    // crash are named and, when the build has an address, sent meanwhile.
    crash::Client crash;
    crash.start(core::config::crash_dsn(), core::config::release_name());

    // 6: the shell's parts.
    shell::WxShellPort port(std::vector<std::string>(argv, argv + argc));

    // 7: the application context, built on its own thread with a large stack.
    std::expected<shell::AppContext, std::string> context = std::unexpected(std::string("not built"));
    auto made = shell::run_on_large_stack("app-context", context_stack_bytes,
                                          [&context] { context = shell::build_app_context(); });
    if (!made) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", made.error().c_str());
        return failure_status;
    }
    if (!context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n", context.error().c_str());
        return failure_status;
    }

    // 8: the main loop.
    std::string failure;
    shell::ShellParts parts{
        .context = &*context, .port = &port, .state = &state, .runtime = runtime->executor(), .failure = &failure};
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
        std::fprintf(stderr, "error while running the Corvane Sync application: %s\n", why.c_str());
        return failure_status;
    }

    // 9: the loop ended normally.
    crash.close();
    stop_sharing(state, *runtime);
    // Whatever the runtime still held goes now, while the state its tasks
    // refer to is still there.
    runtime.reset();
    if (port.relaunch_requested()) {
        std::string why = shell::start_again(port.executable(), port.argv());
        // The new version can't even be executed: the previous one goes back
        // in its place and starts instead.
        const auto from = std::filesystem::path(port.executable()).parent_path();
        if (update::roll_back(from)) {
            std::fprintf(stderr, "the new version could not be started (%s); going back to the previous one\n",
                         why.c_str());
            why = shell::start_again(port.executable(), port.argv());
        }
        std::fprintf(stderr, "could not restart Corvane Sync: %s\n", why.c_str());
        return failure_status;
    }
    return port.exit_code();
}
