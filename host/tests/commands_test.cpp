// The host's state and its commands, against real server runs on
// loopback, and on private addresses inside network namespaces of the test's
// own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "core/commands.hpp"
#include "host_support.hpp"

namespace asio = boost::asio;
using namespace corvane_sync::core;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using host_test::Runtime;
using host_test::TempDir;

namespace {

// The tests compare whole messages with these two texts, so a change of wording in the host has to
// be made here too. This one is the answer to an empty path; the next is the answer when the
// machine has no private address.
constexpr std::string_view closed_channel_text = "Private LAN sharing is unavailable on this network";
constexpr std::string_view no_lan_text =
    "Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.";

// A state as start-up leaves it: no run yet.
AppStateWrapper& fresh_state(std::unique_ptr<AppStateWrapper>& holder, RunSettings settings) {
    // Assigning to the holder destroys any state it held before, and the returned reference is
    // good only while the holder keeps this one. Tests that use a Runtime declare it before the
    // holder, so the state is destroyed before the runtime.
    holder = std::make_unique<AppStateWrapper>(AppState{}, std::move(settings));
    return *holder;
}

RunSettings on_loopback(unsigned short port, std::chrono::milliseconds wait = 10'000ms) {
    RunSettings settings;
    settings.choose_address = test_support::always_at(test_support::loopback(port));
    settings.ready_wait = wait;
    return settings;
}

// set_paths on the runtime, waited for with a deadline.
CommandResult<void> call_set_paths(asio::io_context& ctx, AppStateWrapper& state, std::string path,
                                   std::vector<std::string> roots) {
    // This blocks the calling thread until the coroutine is done, so the context must be run by
    // other threads. The coroutine works on the caller's state by reference, which therefore has
    // to outlive it.
    auto answer = asio::co_spawn(ctx, set_paths(state, std::move(path), std::move(roots)), asio::use_future);
    if (answer.wait_for(30s) != std::future_status::ready) return std::unexpected(corvane_sync_server::Error("no answer in 30 s"));
    return answer.get();
}

// Sorted because a directory scan promises no order, while the expected lists are written in
// sorted order.
std::vector<std::string> paths_of(const std::vector<data::FileInfo>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
}

// The paths in a /files answer, sorted.
std::vector<std::string> served_paths(const std::string& url) {
    // A failure is returned as a one-element list holding the reason, so the caller's comparison
    // fails and prints it. curl exits with 0 even on an HTTP error status, so such an answer is
    // caught by the JSON check below instead.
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

// Three files that count as music, one of them two folders deep, and a text file that must appear
// in no listing. The top folders differ so that a selection such as "Beta/" picks out exactly one
// file.
void make_library(TempDir& dir) {
    dir.file("Alpha/01 Morning.mp3", "alpha one");
    dir.file("Alpha/02 Noon.flac", "alpha two");
    dir.file("Beta/Live/01 Opening.m4a", "beta one");
    dir.file("notes.txt", "not syncable");
}

// Must name the music files of make_library in sorted order, since paths_of and served_paths sort
// before they are compared with it.
const std::vector<std::string> whole_library = {"Alpha/01 Morning.mp3", "Alpha/02 Noon.flac",
                                                "Beta/Live/01 Opening.m4a"};

}  // namespace

// No Runtime is needed here: get_path and list_files are plain calls that run on the calling
// thread, and an empty path lists as an empty success, not as an error.
TEST(Commands, BeforeAnySetPathsThePathIsEmptyAndNothingIsListed) {
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, {});
    EXPECT_EQ(get_path(state), "");
    auto listing = list_files(state);
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_TRUE(listing->empty());
}

TEST(Commands, EmptyPathFailsWithTheClosedChannelTextAndIsStored) {
    Runtime rt;
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, on_loopback(host_test::free_loopback_port()));
    {
        // A path is planted first so that the empty one read back later proves that set_paths
        // stored it, and not that nothing was ever there. The inner block releases the lock before
        // set_paths runs on another thread.
        auto locked = state.lock();
        locked->path = "/somewhere/before";
    }
    testing::internal::CaptureStdout();
    auto answer = call_set_paths(rt.ctx(), state, "", {"Alpha/"});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), closed_channel_text);
    EXPECT_EQ(get_path(state), "");
    // The start-up run had already ended, so signalling it fails.
    EXPECT_EQ(out, "error shutting down old server: true\nfailed to receive ready signal from server\n");
}

TEST(Commands, KernelViewsAreRefusedAndNothingChanges) {
    Runtime rt;
    TempDir library;
    make_library(library);
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, on_loopback(host_test::free_loopback_port()));
    // A good folder is set first, so that each refusal below can be seen to leave it in place. The
    // roots tried cover the mount points themselves, folders beneath them and a trailing slash.
    ASSERT_TRUE(call_set_paths(rt.ctx(), state, library.path().native(), {}).has_value());
    for (const char* root : {"/proc", "/proc/self", "/sys/class", "/dev", "/dev/"}) {
        auto answer = call_set_paths(rt.ctx(), state, root, {});
        ASSERT_FALSE(answer.has_value()) << root;
        EXPECT_EQ(answer.error().message(),
                  "This folder is the system's own view of the computer (/proc, /sys or /dev), not a folder of "
                  "files. Choose the folder that holds your music.");
        EXPECT_EQ(get_path(state), library.path().native()) << root;
    }
}

// A listing holds the state's lock for its whole scan; a folder such as "/"
// must not keep the console from pointing the app elsewhere.
TEST(Commands, ANewerSetPathsEndsAListingInProgress) {
    Runtime rt;
    TempDir library;
    make_library(library);
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, on_loopback(host_test::free_loopback_port()));
    // Scanning from "/" takes long enough to be caught in the act. set_paths itself succeeds here
    // without waiting for such a scan.
    ASSERT_TRUE(call_set_paths(rt.ctx(), state, "/", {}).has_value());
    // The listing needs a thread of its own because list_files blocks. If an assertion below
    // fails, the future's destructor still waits for that thread, so it can't outlive the state it
    // refers to.
    auto listing = std::async(std::launch::async, [&state] { return list_files(state); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state.listings_under_way() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The listing must be under way before the path changes. Otherwise it could start after the
    // second set_paths, scan the small library and succeed, and the test would show nothing about
    // interruption.
    ASSERT_EQ(state.listings_under_way(), 1u);
    auto answer = call_set_paths(rt.ctx(), state, library.path().native(), {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_EQ(listing.wait_for(30s), std::future_status::ready);
    // An interrupted listing ends as an error and not as a shorter list, so a caller can't take
    // part of a scan for the whole folder.
    auto ended = listing.get();
    ASSERT_FALSE(ended.has_value()) << ended->size() << " files listed from /";
    EXPECT_EQ(ended.error().message(), "can't list files");
    // The interruption hits just the listing that was running: the next one scans the new folder
    // to its end.
    EXPECT_EQ(paths_of(*list_files(state)), whole_library);
}

TEST(Commands, MissingRootServesOnceBoundAndListsNothing) {
    Runtime rt;
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, on_loopback(host_test::free_loopback_port()));
    // A folder that doesn't exist is no reason to refuse: the server starts, the path is kept, and
    // the listing is empty.
    auto answer = call_set_paths(rt.ctx(), state, "/no/such/corvane/library", {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(get_path(state), "/no/such/corvane/library");
    auto listing = list_files(state);
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_TRUE(listing->empty());
}

TEST(Commands, SelectionNarrowsWhatIsServedButNotWhatIsListed) {
    Runtime rt;
    TempDir library;
    make_library(library);
    // Both calls use the same port, so the second run has to take it over from the first, and the
    // same URL then shows the new selection.
    const unsigned short port = host_test::free_loopback_port();
    const std::string files_url = "http://127.0.0.1:" + std::to_string(port) + "/files";
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, on_loopback(port));

    auto answer = call_set_paths(rt.ctx(), state, library.str(), {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(served_paths(files_url), whole_library);

    // The first call had no roots, which serves all three files. With "Beta/" the server offers
    // one of them, while list_files still returns three, so the page can go on showing what is
    // left out.
    answer = call_set_paths(rt.ctx(), state, library.str(), {"Beta/"});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(served_paths(files_url), std::vector<std::string>{"Beta/Live/01 Opening.m4a"});
    auto listing = list_files(state);
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_EQ(paths_of(*listing), whole_library);
}

TEST(Commands, TheSameArgumentsTwiceRestartTheServerBothTimes) {
    Runtime rt;
    TempDir library;
    make_library(library);
    const unsigned short port = host_test::free_loopback_port();
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, on_loopback(port));

    // Standard output is captured around each call separately, because what tells the two apart is
    // the shutdown line: the first call finds no live run to signal and prints it, the second
    // signals a real one and prints nothing.
    testing::internal::CaptureStdout();
    auto first = call_set_paths(rt.ctx(), state, library.str(), {"Alpha/"});
    const std::string first_out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first_out, "error shutting down old server: true\n");

    // The second run can only report once the first, which it signalled,
    // has let go of the same address and port.
    testing::internal::CaptureStdout();
    auto second = call_set_paths(rt.ctx(), state, library.str(), {"Alpha/"});
    const std::string second_out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second_out, "");
    EXPECT_EQ(served_paths("http://127.0.0.1:" + std::to_string(port) + "/files"),
              (std::vector<std::string>{"Alpha/01 Morning.mp3", "Alpha/02 Noon.flac"}));
}

// Calls take effect in the order they were made, whatever order their
// tasks run in: after a burst the LAN is served the last selection sent, and
// every call ends with the outcome of the call that took effect.
TEST(Commands, SetPathsCallsTakeEffectInTheOrderMade) {
    Runtime rt;
    TempDir library;
    make_library(library);
    const unsigned short port = host_test::free_loopback_port();
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, on_loopback(port));
    // With 40 calls a round, the last has i = 39 and takes index (39 + round) % 4: 3, 0, 1, 2 and
    // 3 over the five rounds. Each selection thus gets to be the final one, the empty one
    // included.
    const std::vector<std::vector<std::string>> selections = {{"Alpha/"}, {"Beta/"}, {}, {"Alpha/02"}};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::future<CommandResult<void>>> answers;
        for (int i = 0; i < 40; ++i) {
            const auto& roots = selections[static_cast<std::size_t>(i + round) % selections.size()];
            // One thread makes the calls one after another, which fixes their order, while the
            // runtime is free to run the coroutines in another. The answers are collected only
            // after the whole burst is sent, so the calls overlap.
            answers.push_back(asio::co_spawn(rt.ctx(), set_paths(state, library.str(), roots), asio::use_future));
        }
        // Calls overtaken by a later one must succeed too, and within the deadline: none may be
        // left without an answer or report that it was replaced.
        for (auto& a : answers) {
            ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
            auto outcome = a.get();
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        }
        std::vector<std::string> want;
        for (const auto& path : whole_library) {
            // The 39 and the 4 repeat the last index of the burst and the number of selections, so
            // they must change along with the loop and the list above.
            if (corvane_sync_server::data::is_selected(path, selections[static_cast<std::size_t>(39 + round) % 4]))
                want.push_back(path);
        }
        EXPECT_EQ(served_paths("http://127.0.0.1:" + std::to_string(port) + "/files"), want);
    }
}

TEST(Commands, APortHeldByAnotherProgramEndsTheWaitWithASentenceAndTheRun) {
    TempDir library;
    make_library(library);
    // Another program listening on the address and port.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the kernel choose a free one, and getsockname reads back
    // which. The socket is held until both workers have been waited for, so the run can't get the
    // port on a retry.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    const unsigned short port = ntohs(addr.sin_port);

    std::unique_ptr<AppStateWrapper> holder;
    // 300 ms leaves room for a retry or more at the 100 ms interval the server reports, yet keeps
    // the test short.
    auto& state = fresh_state(holder, on_loopback(port, 300ms));

    // A runtime without a work guard: its threads return once nothing of
    // set_paths or of the run it started is left.
    asio::io_context ctx;
    // Spawned before any thread calls run(), since a context with no work returns from run() at
    // once and the workers would be gone before the coroutine was queued.
    auto answer = asio::co_spawn(ctx, set_paths(state, library.str(), {}), asio::use_future);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto worker_a = std::async(std::launch::async, [&] { ctx.run(); });
    auto worker_b = std::async(std::launch::async, [&] { ctx.run(); });
    // Both workers returning is the proof that the run was ended: a server still retrying the port
    // would keep work in the context, and run() would not return.
    const bool drained = worker_a.wait_for(20s) == std::future_status::ready &&
                         worker_b.wait_for(20s) == std::future_status::ready;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ::close(blocker);
    if (!drained) {
        // Without this, the destructors of the two worker futures would wait for run() forever,
        // and the test would hang instead of failing.
        ctx.stop();
        FAIL() << "the run retrying the port was not ended";
    }
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    auto result = answer.get();
    const std::string expected = "Could not start local sharing on 127.0.0.1:" + std::to_string(port) +
                                 " because another program is using that port. Quit that program and try again.";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_NE(out.find("server failed to start: " + expected + "\n"), std::string::npos) << out;
    EXPECT_NE(err.find("Port " + std::to_string(port) + " on 127.0.0.1 in use, retrying in 100ms...\n"),
              std::string::npos)
        << err;
    // The failed start doesn't undo the path: the chosen folder stays stored although nobody
    // serves it.
    EXPECT_EQ(get_path(state), library.str());
}

// A run replaced by a newer one still finishes the download it has in
// progress, while the newer one serves; quitting cuts both at once.
TEST(Commands, AReplacedRunFinishesItsDownloadUntilQuittingCutsIt) {
    Runtime rt;
    TempDir library;
    make_library(library);
    // 64 MiB is 67,108,864 bytes, far more than the socket buffers take in, so the server can't
    // have handed over the whole file while the client isn't reading.
    const std::size_t large = 64 * 1024 * 1024;
    library.file("Gamma/large.flac", std::string(large, 'g'));
    const unsigned short port = host_test::free_loopback_port();
    std::unique_ptr<AppStateWrapper> holder;
    auto& state = fresh_state(holder, on_loopback(port));
    auto answer = call_set_paths(rt.ctx(), state, library.str(), {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    test_support::StalledDownload download(port, "/file/Gamma/large.flac");
    ASSERT_TRUE(download.started());

    // This succeeds while the download is still open, so the old run gives up its listening port
    // before its last transfer is finished.
    answer = call_set_paths(rt.ctx(), state, library.str(), {"Alpha/"});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(served_paths("http://127.0.0.1:" + std::to_string(port) + "/files"),
              (std::vector<std::string>{"Alpha/01 Morning.mp3", "Alpha/02 Noon.flac"}));

    // More than the kernel's buffers hold: sent after the replacement.
    EXPECT_TRUE(download.reads(16 * 1024 * 1024)) << "the replaced run stopped sending the download";

    std::vector<std::future<corvane_sync_server::Result<void>>> ends;
    {
        // Both ends are asked for before cut_runs, under one lock, so neither run can leave the
        // state in between. The replaced run is the single entry in draining, the serving one is
        // in run. The waiting is done after the block, with the lock released.
        auto locked = state.lock();
        ASSERT_EQ(locked->draining.size(), 1u);
        ends.push_back(locked->draining[0].async_ended(asio::use_future));
        ends.push_back(locked->run->async_ended(asio::use_future));
        locked->cut_runs();
    }
    for (auto& end : ends) EXPECT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(download.ends()) << "the download was left open";
    // Fewer than 67,108,864 bytes arrived, which tells a cut transfer from one that ran to its end
    // before the runs stopped.
    EXPECT_LT(download.received, large) << "the download was not cut";
    EXPECT_TRUE(test_support::connection_refused(port));
}

// What `work` returns when it runs in a child process (one that may change
// its user or host name without touching the test's own).
std::string said_by_child(const std::function<std::string()>& work) {
    // The pipe is made before the fork so that both processes hold it. The child writes its text
    // there and leaves by _exit, which skips the test program's own clean-up and the flushing of
    // output buffers copied from the parent.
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
    // The loop ends when read returns 0, which needs every write end closed, the parent's own copy
    // included. Reading comes before waitpid because a child with more text than the pipe holds
    // would block until somebody reads.
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return got;
}

TEST(Commands, HostnameIsTheNodeNameWithInvalidBytesReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a child its own host name";
    const std::string got = said_by_child([] {
        std::string out = "unshare failed";
        // The name holds a valid two-byte character, c3 a9, and then two bytes that can't occur in
        // UTF-8, ff and fe. The length passed on leaves out the terminating zero.
        const char name[] = "studio-caf\xc3\xa9-\xff\xfe";
        // The order matters: unshare first gives the child a host name of its own, and if that
        // fails, sethostname is not reached and the machine keeps its name.
        if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname(name, sizeof name - 1) == 0) out = get_hostname();
        return out;
    });
    // The valid pair comes through unchanged, and each bad byte becomes its own ef bf bd, the
    // UTF-8 form of the replacement character, so 15 bytes go in and 19 come out.
    EXPECT_EQ(got, "studio-caf\xc3\xa9-\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Commands, FolderStateSaysWhyAFolderCannotBeShared) {
    TempDir dir;
    dir.file("Album/01 Song.mp3", "x");
    const auto at = [&](std::string_view relative) { return (dir.path() / relative).native(); };
    // Links are judged by what they lead to: the one to Album counts as a folder, the one to a
    // name that doesn't exist counts as missing.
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
        {"", "missing"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(folder_state_name(folder_state(path)), expected) << path;
}

TEST(Commands, FolderStateTellsAnUnreadableFolderFromAMissingOne) {
    // Root reads every folder whatever its mode; the question is asked as
    // nobody then, in a child.
    TempDir dir;
    dir.file("Open/01 Song.mp3", "x");
    dir.file("Locked/01 Song.mp3", "x");
    ::chmod(dir.str().c_str(), 0711);
    ::chmod((dir.path() / "Locked").c_str(), 0300);  // can be entered, not listed
    // The outer folder's mode 0711 lets other users reach these by name without listing it. If it
    // couldn't be passed through, the child would be denied before it could tell Gone from Locked.
    const std::string paths[] = {(dir.path() / "Open").native(), (dir.path() / "Locked").native(),
                                 (dir.path() / "Gone").native()};
    const std::string got = said_by_child([&paths] {
        std::string out;
        // The group is changed first, because a process that has given up root may no longer
        // change it. When the test isn't run as root nothing is switched: the owner too lacks read
        // permission on Locked.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            out = "could not become nobody";
        } else {
            // Each name is followed by a space, the last one too, which is why the expected text
            // ends in one.
            for (const auto& path : paths) out += std::string(folder_state_name(folder_state(path))) + " ";
        }
        return out;
    });
    ::chmod((dir.path() / "Locked").c_str(), 0700);
    EXPECT_EQ(got, "ok unreadable missing ");
}

// ---- On private addresses, in namespaces of the test's own -----------------

// Each test gets a namespace with loopback up and nothing else yet.
using CommandsOnTheLan = host_test::InNamespace;

TEST_F(CommandsOnTheLan, WithoutAPrivateAddressBothCommandsSaySo) {
    // A public documentation address with a default route through it: the
    // route probe finds it and turns it down. Connecting a datagram socket
    // sends nothing.
    ASSERT_NO_FATAL_FAILURE(ns.link("en0", "203.0.113.7/24"));
    ASSERT_NO_FATAL_FAILURE(ns.ip({"route", "add", "default", "dev", "en0"}));
    TempDir library;
    make_library(library);

    // The work inside the namespace reports in plain text, and the comparison is made outside,
    // where a failure shows both answers together.
    const std::string got = ns.run_inside([&] {
        std::string out;
        auto ip = get_ip_address();
        out += "ip: " + (ip ? *ip : ip.error().message()) + "\n";
        Runtime rt;
        // Default settings, not on_loopback: the address has to be chosen from the interfaces of
        // the namespace, which is what is under test.
        AppStateWrapper state(AppState{}, RunSettings{});
        auto answer = call_set_paths(rt.ctx(), state, library.str(), {});
        out += "set_paths: " + (answer ? std::string("null") : answer.error().message()) + "\n";
        return out;
    });
    EXPECT_EQ(got, "ip: No private LAN IPv4 address is available\nset_paths: " + std::string(no_lan_text) + "\n");
}

TEST_F(CommandsOnTheLan, ServesTheSelectionOnThePrivateAddress) {
    ASSERT_NO_FATAL_FAILURE(ns.link("en0", "192.168.50.20/24"));
    ASSERT_NO_FATAL_FAILURE(ns.link("bridge100", "192.168.64.1/24"));
    TempDir library;
    make_library(library);

    const std::string got = ns.run_inside([&] {
        std::string out;
        auto ip = get_ip_address();
        out += "ip: " + (ip ? *ip : ip.error().message()) + "\n";
        Runtime rt;
        AppStateWrapper state(AppState{}, RunSettings{});
        auto answer = call_set_paths(rt.ctx(), state, library.str(), {"Alpha/"});
        out += "set_paths: " + (answer ? std::string("null") : answer.error().message()) + "\n";
        // Asking at the address itself shows that the server listens where get_ip_address says.
        // The port is the one the default settings lead to, so this line has to follow if that
        // changes.
        for (const auto& p : served_paths("http://192.168.50.20:41324/files")) out += "served: " + p + "\n";
        return out;
    });
    EXPECT_EQ(got,
              "ip: 192.168.50.20\nset_paths: null\nserved: Alpha/01 Morning.mp3\nserved: Alpha/02 Noon.flac\n");
}
