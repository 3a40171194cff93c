// The share and its commands, against real server runs on loopback, and on
// private addresses inside network namespaces of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "corvane_sync_server/workers.hpp"
#include "host_support.hpp"
#include "share/commands.hpp"
#include "share/share.hpp"

namespace asio = boost::asio;
using namespace corvane_sync::share;
using namespace std::chrono_literals;
using host_test::Runtime;
using host_test::TempDir;

namespace {

constexpr std::string_view closed_channel_text = "Private LAN sharing is unavailable on this network";
constexpr std::string_view no_lan_text =
    "Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.";

ShareSettings on_loopback(unsigned short port, std::chrono::milliseconds wait = 10'000ms) {
    ShareSettings settings;
    settings.choose_address = test_support::always_at(test_support::loopback(port));
    settings.ready_wait = wait;
    return settings;
}

// A share as the app makes it, on a runtime and workers of its own, with the
// states it publishes kept in order.
struct ShareRig {
    explicit ShareRig(ShareSettings settings = {})
        : workers(2, 2), share(rt.executor(), workers, std::move(settings)) {
        share.send_events_to([this](std::string_view name, std::string_view payload) {
            if (name != "share-changed") return;
            std::lock_guard lock(mutex);
            states.push_back(boost::json::parse(payload).as_object());
            changed.notify_all();
        });
    }
    ~ShareRig() { stop(); }

    template <class T>
    T await(asio::awaitable<T> work, std::chrono::seconds limit = 30s) {
        auto answer = asio::co_spawn(rt.executor(), std::move(work), asio::use_future);
        if (answer.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no answer in time");
        return answer.get();
    }
    CommandResult<void> set(std::string path, std::vector<std::string> roots) {
        return await(share.set(std::move(path), std::move(roots)));
    }
    CommandResult<std::vector<data::FileInfo>> list() { return await(share.list()); }
    ShareState state() { return await(share.state()); }

    // Waits up to `limit` for a state published after the first `from` that
    // `wanted` accepts; the seconds it took, or -1.
    double seconds_until(const std::function<bool(const boost::json::object&)>& wanted,
                         std::size_t from = 0, std::chrono::seconds limit = 10s) {
        const auto began = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        std::size_t seen = from;
        const bool got = changed.wait_until(lock, began + limit, [&] {
            for (; seen < states.size(); ++seen)
                if (wanted(states[seen])) return true;
            return false;
        });
        return got ? std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() : -1;
    }
    std::vector<boost::json::object> published() {
        std::lock_guard lock(mutex);
        return states;
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        asio::co_spawn(rt.executor(), share.stop(deadline), asio::use_future).wait_until(deadline);
        workers.join(deadline);
    }

    Runtime rt;
    corvane_sync_server::server::Workers workers;
    Share share;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<boost::json::object> states;
    bool stopped = false;
};

std::function<bool(const boost::json::object&)> member_is(std::string name, std::string value) {
    return [name, value](const boost::json::object& s) {
        const auto* v = s.if_contains(name);
        return v && v->is_string() && v->get_string() == value;
    };
}

std::vector<std::string> paths_of(const std::vector<data::FileInfo>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
}

// The paths in a /files answer, sorted.
std::vector<std::string> served_paths(const std::string& url) {
    auto got = host_test::run_command({"curl", "-sS", "--max-time", "10", url});
    if (got.status != 0) return {"curl failed with " + std::to_string(got.status)};
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(got.output, ec);
    if (ec || !parsed.is_array()) return {"not a JSON array: " + got.output};
    for (const auto& item : parsed.get_array()) out.emplace_back(item.at("path").get_string());
    std::sort(out.begin(), out.end());
    return out;
}

// The status of a /files answer ("000" when nothing answered).
std::string files_status(const std::string& url) {
    return host_test::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url})
        .output;
}

void make_library(TempDir& dir) {
    dir.file("Alpha/01 Morning.mp3", "alpha one");
    dir.file("Alpha/02 Noon.flac", "alpha two");
    dir.file("Beta/Live/01 Opening.m4a", "beta one");
    dir.file("notes.txt", "not syncable");
}

const std::vector<std::string> whole_library = {"Alpha/01 Morning.mp3", "Alpha/02 Noon.flac",
                                                "Beta/Live/01 Opening.m4a"};

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return n;
}

// The descriptor listening on 127.0.0.1:`port` in this process, or -1.
int listener_of(unsigned short port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().native());
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 &&
            listening)
            return fd;
    }
    return -1;
}

}  // namespace

TEST(Share, BeforeAnySetTheFolderIsEmptyAndNothingIsListed) {
    ShareRig rig;
    const auto state = rig.state();
    EXPECT_EQ(state.folder, "");
    EXPECT_EQ(state.phase, ShareState::Phase::idle);
    auto listing = rig.list();
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_TRUE(listing->empty());
}

TEST(Share, EmptyPathFailsWithTheClosedChannelTextAndIsStored) {
    TempDir library;
    make_library(library);
    ShareRig rig(on_loopback(host_test::free_loopback_port()));
    ASSERT_TRUE(rig.set(library.str(), {}).has_value());
    testing::internal::CaptureStdout();
    auto answer = rig.set("", {"Alpha/"});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), closed_channel_text);
    const auto state = rig.state();
    EXPECT_EQ(state.folder, "");
    EXPECT_EQ(state.phase, ShareState::Phase::idle);
    // The run serving the library heard the stop; nothing was started.
    EXPECT_EQ(out, "failed to receive ready signal from server\n");
}

TEST(Share, KernelViewsAreRefusedAndNothingChanges) {
    TempDir library;
    make_library(library);
    ShareRig rig(on_loopback(host_test::free_loopback_port()));
    ASSERT_TRUE(rig.set(library.str(), {}).has_value());
    for (const char* root : {"/proc", "/proc/self", "/sys/class", "/dev", "/dev/"}) {
        auto answer = rig.set(root, {});
        ASSERT_FALSE(answer.has_value()) << root;
        EXPECT_EQ(answer.error().message(),
                  "This folder is the system's own view of the computer (/proc, /sys or /dev), not a folder of "
                  "files. Choose the folder that holds your music.");
        EXPECT_EQ(rig.state().folder, library.str()) << root;
    }
}

// A listing of a folder such as "/" must not keep the console from pointing
// the app elsewhere: a newer set ends it.
TEST(Share, ANewerSetEndsAListingInProgress) {
    TempDir library;
    make_library(library);
    std::promise<void> scanning;
    std::atomic<bool> told = false;
    auto settings = on_loopback(host_test::free_loopback_port());
    settings.before_scan = [&] {
        if (!told.exchange(true)) scanning.set_value();
    };
    ShareRig rig(settings);
    ASSERT_TRUE(rig.set("/", {}).has_value());
    auto listing = asio::co_spawn(rig.rt.executor(), rig.share.list(), asio::use_future);
    ASSERT_EQ(scanning.get_future().wait_for(10s), std::future_status::ready);
    auto answer = rig.set(library.str(), {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_EQ(listing.wait_for(30s), std::future_status::ready);
    auto ended = listing.get();
    ASSERT_FALSE(ended.has_value()) << ended->size() << " files listed from /";
    EXPECT_EQ(ended.error().message(), "can't list files");
    EXPECT_EQ(paths_of(*rig.list()), whole_library);
}

// Quitting must not wait on a disk: a scan stuck in the file system (held
// here until the test lets it go) does not hold the stop past its deadline.
TEST(Share, StopKeepsItsDeadlineWhileAScanIsStuck) {
    TempDir library;
    make_library(library);
    std::promise<void> scanning;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto settings = on_loopback(host_test::free_loopback_port());
    settings.before_scan = [&scanning, released] {
        scanning.set_value();
        released.wait();
    };
    ShareRig rig(settings);
    ASSERT_TRUE(rig.set(library.str(), {}).has_value());
    auto listing = asio::co_spawn(rig.rt.executor(), rig.share.list(), asio::use_future);
    ASSERT_EQ(scanning.get_future().wait_for(10s), std::future_status::ready);
    const auto began = std::chrono::steady_clock::now();
    auto stopped = asio::co_spawn(rig.rt.executor(), rig.share.stop(began + 300ms), asio::use_future);
    const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
    std::printf("stop returned after %.0f ms with a scan stuck\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    EXPECT_TRUE(in_time);
    EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout) << "the scan was meant to be still stuck";
    release.set_value();
    EXPECT_EQ(listing.wait_for(10s), std::future_status::ready);
}

// A folder renamed away (or its drive unplugged) while shared: the phone is
// told to come back later, never handed an empty library, and the page
// hears it within moments; back at its name, it is served again.
TEST(Share, AFolderThatGoesAwayIsNeverAnEmptyLibrary) {
    TempDir place;
    place.file("Music/Alpha/01 Morning.mp3", "alpha one");
    const std::string folder = (place.path() / "Music").native();
    const unsigned short port = host_test::free_loopback_port();
    const std::string files_url = "http://127.0.0.1:" + std::to_string(port) + "/files";
    ShareRig rig(on_loopback(port));
    ASSERT_TRUE(rig.set(folder, {}).has_value());
    EXPECT_EQ(served_paths(files_url), std::vector<std::string>{"Alpha/01 Morning.mp3"});

    std::filesystem::rename(folder, place.path() / "Music (moved)");
    const double noticed = rig.seconds_until(member_is("folderState", "missing"), rig.published().size());
    std::printf("the page heard the folder was gone after %.2f s\n", noticed);
    EXPECT_GE(noticed, 0);
    EXPECT_EQ(files_status(files_url), "503");

    std::filesystem::rename(place.path() / "Music (moved)", folder);
    const double back = rig.seconds_until(member_is("folderState", "ok"), rig.published().size());
    std::printf("the page heard it was back after %.2f s\n", back);
    EXPECT_GE(back, 0);
    EXPECT_EQ(served_paths(files_url), std::vector<std::string>{"Alpha/01 Morning.mp3"});
    const auto state = rig.state();
    EXPECT_EQ(state.phase, ShareState::Phase::serving);
    EXPECT_EQ(state.folder_state, FolderState::ok);
}

TEST(Share, MissingRootServesOnceBoundAndListsNothing) {
    const unsigned short port = host_test::free_loopback_port();
    ShareRig rig(on_loopback(port));
    auto answer = rig.set("/no/such/corvane/library", {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    const auto state = rig.state();
    EXPECT_EQ(state.folder, "/no/such/corvane/library");
    EXPECT_EQ(state.folder_state, FolderState::missing);
    auto listing = rig.list();
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_TRUE(listing->empty());
    // The page's tree is empty; the phone is told to wait.
    EXPECT_EQ(files_status("http://127.0.0.1:" + std::to_string(port) + "/files"), "503");
}

TEST(Share, SelectionNarrowsWhatIsServedButNotWhatIsListed) {
    TempDir library;
    make_library(library);
    const unsigned short port = host_test::free_loopback_port();
    const std::string files_url = "http://127.0.0.1:" + std::to_string(port) + "/files";
    ShareRig rig(on_loopback(port));

    auto answer = rig.set(library.str(), {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(served_paths(files_url), whole_library);

    answer = rig.set(library.str(), {"Beta/"});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(served_paths(files_url), std::vector<std::string>{"Beta/Live/01 Opening.m4a"});
    auto listing = rig.list();
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_EQ(paths_of(*listing), whole_library);
}

TEST(Share, TheSameArgumentsTwiceRestartTheServerBothTimes) {
    TempDir library;
    make_library(library);
    const unsigned short port = host_test::free_loopback_port();
    ShareRig rig(on_loopback(port));

    testing::internal::CaptureStdout();
    auto first = rig.set(library.str(), {"Alpha/"});
    const std::string first_out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first_out, "error shutting down old server: true\n");

    // The second run can only report once the first, which it signalled,
    // has let go of the same address and port.
    testing::internal::CaptureStdout();
    auto second = rig.set(library.str(), {"Alpha/"});
    const std::string second_out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second_out, "");
    EXPECT_EQ(served_paths("http://127.0.0.1:" + std::to_string(port) + "/files"),
              (std::vector<std::string>{"Alpha/01 Morning.mp3", "Alpha/02 Noon.flac"}));
}

// Calls take effect in the order they were made, whatever order their
// tasks run in: after a burst the LAN is served the last selection sent, and
// every call ends with the outcome of the call that took effect.
TEST(Share, SetCallsTakeEffectInTheOrderMade) {
    TempDir library;
    make_library(library);
    const unsigned short port = host_test::free_loopback_port();
    ShareRig rig(on_loopback(port));
    const std::vector<std::vector<std::string>> selections = {{"Alpha/"}, {"Beta/"}, {}, {"Alpha/02"}};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::future<CommandResult<void>>> answers;
        for (int i = 0; i < 40; ++i) {
            const auto& roots = selections[static_cast<std::size_t>(i + round) % selections.size()];
            answers.push_back(asio::co_spawn(rig.rt.executor(), rig.share.set(library.str(), roots), asio::use_future));
        }
        for (auto& a : answers) {
            ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
            auto outcome = a.get();
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        }
        std::vector<std::string> want;
        for (const auto& path : whole_library) {
            if (corvane_sync_server::data::is_selected(path, selections[static_cast<std::size_t>(39 + round) % 4]))
                want.push_back(path);
        }
        EXPECT_EQ(served_paths("http://127.0.0.1:" + std::to_string(port) + "/files"), want);
        EXPECT_EQ(rig.state().roots, selections[static_cast<std::size_t>(39 + round) % 4]);
    }
}

// Another program holds the port: set answers with the reason once the wait
// is over, the page hears "not sharing" and why (never "serving"), and the
// run keeps trying; once the port is free the page hears it serves.
TEST(Share, APortHeldByAnotherProgramIsSaidAndSharingComesBackWhenItIsFree) {
    TempDir library;
    make_library(library);
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    const unsigned short port = ntohs(addr.sin_port);

    ShareRig rig(on_loopback(port, 300ms));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto result = rig.set(library.str(), {});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string expected = "Could not start local sharing on 127.0.0.1:" + std::to_string(port) +
                                 " because another program is using that port. Quit that program and try again.";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_NE(out.find("server failed to start: " + expected + "\n"), std::string::npos) << out;
    EXPECT_NE(err.find("Port " + std::to_string(port) + " on 127.0.0.1 in use, retrying in 100ms...\n"),
              std::string::npos)
        << err;
    auto published = rig.published();
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().at("phase").as_string(), "notSharing");
    EXPECT_EQ(published.back().at("why").as_string(), expected);
    EXPECT_EQ(published.back().at("folder").as_string(), library.str());
    for (const auto& s : published) EXPECT_NE(s.at("phase").as_string(), "serving");

    ::close(blocker);
    EXPECT_GE(rig.seconds_until(member_is("phase", "serving"), published.size()), 0);
    EXPECT_EQ(served_paths("http://127.0.0.1:" + std::to_string(port) + "/files"), whole_library);
}

// A run replaced by a newer one still finishes the download it has in
// progress, while the newer one serves; quitting cuts both at once.
TEST(Share, AReplacedRunFinishesItsDownloadUntilQuittingCutsIt) {
    TempDir library;
    make_library(library);
    const std::size_t large = 64 * 1024 * 1024;
    library.file("Gamma/large.flac", std::string(large, 'g'));
    const unsigned short port = host_test::free_loopback_port();
    ShareRig rig(on_loopback(port));
    auto answer = rig.set(library.str(), {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    test_support::StalledDownload download(port, "/file/Gamma/large.flac");
    ASSERT_TRUE(download.started());

    answer = rig.set(library.str(), {"Alpha/"});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(served_paths("http://127.0.0.1:" + std::to_string(port) + "/files"),
              (std::vector<std::string>{"Alpha/01 Morning.mp3", "Alpha/02 Noon.flac"}));

    // More than the kernel's buffers hold: sent after the replacement.
    EXPECT_TRUE(download.reads(16 * 1024 * 1024)) << "the replaced run stopped sending the download";

    rig.stop();
    EXPECT_TRUE(download.ends()) << "the download was left open";
    EXPECT_LT(download.received, large) << "the download was not cut";
    EXPECT_TRUE(test_support::connection_refused(port));
}

// A run that dies on its own (its listener taken from under it) is not
// forgotten: its end is written, and the page leaves "serving".
TEST(Share, ARunThatDiesIsSaidAndThePageLeavesServing) {
    TempDir library;
    make_library(library);
    const unsigned short port = host_test::free_loopback_port();
    ShareRig rig(on_loopback(port));
    ASSERT_TRUE(rig.set(library.str(), {}).has_value());
    ASSERT_EQ(rig.state().phase, ShareState::Phase::serving);
    const int listener = listener_of(port);
    ASSERT_GE(listener, 0);
    testing::internal::CaptureStderr();
    // Accepting on it fails from now on, as on a socket the system took back.
    const std::size_t before = rig.published().size();
    ::shutdown(listener, SHUT_RDWR);
    const double left = rig.seconds_until(member_is("phase", "notSharing"), before);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(left, 0);
    EXPECT_NE(err.find("server stopped with error: "), std::string::npos) << err;
    const auto state = rig.state();
    ASSERT_TRUE(state.why.has_value());
    EXPECT_TRUE(state.why->starts_with("Sharing stopped unexpectedly")) << *state.why;
}

// The runs borrow the workers: a settled change makes and joins no thread.
TEST(Share, ASettledChangeMakesNoThread) {
    TempDir library;
    make_library(library);
    ShareRig rig(on_loopback(host_test::free_loopback_port()));
    ASSERT_TRUE(rig.set(library.str(), {}).has_value());
    const std::size_t before = thread_count();
    for (const auto& roots : std::vector<std::vector<std::string>>{{"Alpha/"}, {"Beta/"}, {}, {"Alpha/"}, {}}) {
        ASSERT_TRUE(rig.set(library.str(), roots).has_value());
    }
    const std::size_t after = thread_count();
    std::printf("threads: %zu before five settled changes, %zu after\n", before, after);
    EXPECT_EQ(after, before);
}

// What `work` returns when it runs in a child process (one that may change
// its user or host name without touching the test's own).
std::string said_by_child(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = work();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return got;
}

TEST(Share, HostnameIsTheNodeNameWithInvalidBytesReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a child its own host name";
    const std::string got = said_by_child([] {
        std::string out = "unshare failed";
        const char name[] = "studio-caf\xc3\xa9-\xff\xfe";
        if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname(name, sizeof name - 1) == 0) out = get_hostname();
        return out;
    });
    EXPECT_EQ(got, "studio-caf\xc3\xa9-\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Share, FolderStateSaysWhyAFolderCannotBeShared) {
    TempDir dir;
    dir.file("Album/01 Song.mp3", "x");
    const auto at = [&](std::string_view relative) { return (dir.path() / relative).native(); };
    std::filesystem::create_symlink(at("Album"), at("Linked"));
    std::filesystem::create_symlink(at("Gone"), at("Dangling"));
    const std::pair<std::string, std::string_view> cases[] = {
        {dir.str(), "ok"},
        {at("Album"), "ok"},
        {at("Linked"), "ok"},
        {at("Album") + "/", "ok"},
        {at("Gone"), "missing"},
        {at("Dangling"), "missing"},
        // A typed path that runs through a file.
        {at("Album/01 Song.mp3/More"), "missing"},
        {at("Album/01 Song.mp3"), "not-a-folder"},
        {"", "none"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(folder_state_name(folder_state(path)), expected) << path;
}

TEST(Share, FolderStateTellsAnUnreadableFolderFromAMissingOne) {
    // Root reads every folder whatever its mode; the question is asked as
    // nobody then, in a child.
    TempDir dir;
    dir.file("Open/01 Song.mp3", "x");
    dir.file("Locked/01 Song.mp3", "x");
    ::chmod(dir.str().c_str(), 0711);
    ::chmod((dir.path() / "Locked").c_str(), 0300);  // can be entered, not listed
    const std::string paths[] = {(dir.path() / "Open").native(), (dir.path() / "Locked").native(),
                                 (dir.path() / "Gone").native()};
    const std::string got = said_by_child([&paths] {
        std::string out;
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            out = "could not become nobody";
        } else {
            for (const auto& path : paths) out += std::string(folder_state_name(folder_state(path))) + " ";
        }
        return out;
    });
    ::chmod((dir.path() / "Locked").c_str(), 0700);
    EXPECT_EQ(got, "ok unreadable missing ");
}

TEST(Share, TheStateThePageReadsHasEveryMember) {
    ShareState state;
    state.folder = "/Users/ada/Ada's Music";
    state.folder_state = FolderState::missing;
    state.roots = {"Rock/"};
    state.phase = ShareState::Phase::serving;
    state.address = "192.168.1.20";
    EXPECT_EQ(to_json(state),
              R"({"folder":"/Users/ada/Ada's Music","folderState":"missing","roots":["Rock/"],"phase":"serving",)"
              R"("address":"192.168.1.20","port":41324,"why":null})");
    state = ShareState{};
    state.phase = ShareState::Phase::not_sharing;
    state.why = "no address";
    EXPECT_EQ(to_json(state),
              R"({"folder":"","folderState":"none","roots":[],"phase":"notSharing","address":null,"port":41324,)"
              R"("why":"no address"})");
}

// ---- On private addresses, in namespaces of the test's own -----------------

// Each test gets a namespace with loopback up and nothing else yet.
using ShareOnTheLan = host_test::InNamespace;

// No address a phone on the LAN can reach: a public one with the default
// route through it (the route probe finds it and turns it down), or a VPN's
// tunnel left alone with the default route once the Wi-Fi is gone. Both
// commands say so, and nothing is shared, into the VPN least of all.
// Connecting a datagram socket sends nothing.
TEST_F(ShareOnTheLan, WithoutAPrivateLanAddressNothingIsShared) {
    struct Case {
        std::string link, address, ip;
    };
    const Case cases[] = {{"en0", "203.0.113.7/24", "203.0.113.7"}, {"utun4", "10.8.0.2/24", "10.8.0.2"}};
    TempDir library;
    make_library(library);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_NO_FATAL_FAILURE(ns.link(c.link, c.address));
        ASSERT_NO_FATAL_FAILURE(ns.ip({"route", "add", "default", "dev", c.link}));
        const std::string got = ns.run_inside([&] {
            std::string out;
            auto ip = get_ip_address();
            out += "ip: " + (ip ? *ip : ip.error().message()) + "\n";
            ShareRig rig;
            auto answer = rig.set(library.str(), {});
            out += "set_paths: " + (answer ? std::string("null") : answer.error().message()) + "\n";
            out += "phase: " + std::string(phase_name(rig.state().phase)) + "\n";
            out += "answers there: " + files_status("http://" + c.ip + ":41324/files") + "\n";
            return out;
        });
        EXPECT_EQ(got, "ip: No private LAN IPv4 address is available\nset_paths: " + std::string(no_lan_text) +
                           "\nphase: notSharing\nanswers there: 000\n");
        ASSERT_NO_FATAL_FAILURE(ns.ip({"link", "del", c.link}));
    }
}

TEST_F(ShareOnTheLan, ServesTheSelectionOnThePrivateAddress) {
    ASSERT_NO_FATAL_FAILURE(ns.link("en0", "192.168.50.20/24"));
    ASSERT_NO_FATAL_FAILURE(ns.link("bridge100", "192.168.64.1/24"));
    TempDir library;
    make_library(library);

    const std::string got = ns.run_inside([&] {
        std::string out;
        auto ip = get_ip_address();
        out += "ip: " + (ip ? *ip : ip.error().message()) + "\n";
        ShareRig rig;
        auto answer = rig.set(library.str(), {"Alpha/"});
        out += "set_paths: " + (answer ? std::string("null") : answer.error().message()) + "\n";
        for (const auto& p : served_paths("http://192.168.50.20:41324/files")) out += "served: " + p + "\n";
        const auto state = rig.state();
        out += "state: " + std::string(phase_name(state.phase)) + " on " + state.address.value_or("-") + ":" +
               std::to_string(state.port) + "\n";
        return out;
    });
    EXPECT_EQ(got,
              "ip: 192.168.50.20\nset_paths: null\nserved: Alpha/01 Morning.mp3\nserved: Alpha/02 Noon.flac\n"
              "state: serving on 192.168.50.20:41324\n");
}
