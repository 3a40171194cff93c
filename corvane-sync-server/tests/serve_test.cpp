// Whole runs of the server on loopback, driven by real clients.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "corvane_sync_server/server.hpp"
#include "netns.hpp"
#include "run_rig.hpp"
#include "support.hpp"

using namespace corvane_sync_server::server;
using corvane_sync_server::ErrorKind;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test_support::run_command;

namespace {

using namespace std::chrono_literals;

using test_support::connect_loopback;
using test_support::connection_refused;
using test_support::loopback;
using test_support::Runtime;
using test_support::StalledDownload;
using test_support::TestRun;

// Only the port is taken from the endpoint, since the host is fixed to 127.0.0.1. The path is
// appended as it stands, so a caller passes the leading slash and any percent-encoding itself.
std::string url(const tcp::endpoint& at, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(at.port()) + path;
}

// Waits until the server ends the connection (it closes or resets it).
bool ended_within(int fd, std::chrono::milliseconds limit) {
    // Only POLLRDHUP is asked for, so bytes that arrive don't wake the poll and aren't taken for
    // an end. The kernel reports POLLHUP and POLLERR unasked, which is how a reset counts as well.
    // A timeout makes poll return 0, hence false.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The seed is fixed, so each call yields the same stream and a failed comparison can be repeated.
// Only whole 8-byte words are filled and the rest stays zero: for 6 MiB + 123 bytes, 123 is 15
// words and 3 bytes, so the last 3 bytes are NUL.
std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        auto v = gen();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

// A file that can't be opened reads as an empty string, so a missing download shows up as a failed
// comparison and not as an exception. The stream buffer iterator skips no whitespace, which binary
// bodies need.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a folder to share and a separate scratch folder for what curl writes, so that
// downloads never turn up in the listing under test. The runtime is declared last and is therefore
// destroyed first, while both folders still exist.
class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so without curl the tests that use
        // only raw sockets are skipped too.
        if (run_command({"curl", "--version"}).status != 0) GTEST_SKIP() << "needs curl";
        lib.file("Music/x.mp3", "music-x");
        // The extra 123 bytes keep the size off any round block size, so a transfer has to end on
        // a partial block to match.
        big = random_bytes(6 * 1024 * 1024 + 123);
        lib.file("Music/big.flac", big);
        // Present in the folder, but of a kind that must be neither listed nor served: the tests
        // expect 404 for it.
        lib.file("notes.txt", "secret");
    }

    test_support::TempTree lib;
    test_support::TempTree scratch;
    std::string big;
    Runtime rt;
};

TEST_F(Serve, BothProtocolsGiveTheSameAnswers) {
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback());
    // The endpoint the run really bound comes out of this future, so no request can be sent before
    // it is ready. The assertion below guards the dereference of an error.
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    tcp::endpoint at = *ready;
    EXPECT_EQ(at.address().to_string(), "127.0.0.1");
    EXPECT_NE(at.port(), 0);

    // One output file serves all the fetches. Each overwrites it, so a body has to be read before
    // the next fetch.
    const auto out = scratch.path() / "out";
    for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(protocol);
        const std::string want_version = std::string_view(protocol) == "--http1.1" ? "1.1" : "2";
        // The body goes to the file and only the -w text to standard output, so r.output is
        // exactly status and version, such as "206 2". Comparing both at once also catches a
        // fallback to the other protocol.
        auto fetch = [&](std::vector<std::string> extra, const std::string& path) {
            std::vector<std::string> args{"curl", "-s", protocol, "-o", out.native(), "-w",
                                          "%{http_code} %{http_version}"};
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(url(at, path));
            return run_command(args);
        };

        auto r = fetch({}, "/files");
        EXPECT_EQ(r.output, "200 " + want_version);
        auto listing = boost::json::parse(read_file(out)).as_array();
        // Three files lie in the folder, and notes.txt must be the one left out. The checks by
        // index also fix the order, with big.flac ahead of x.mp3.
        ASSERT_EQ(listing.size(), 2u);
        EXPECT_EQ(listing[0].at("path"), "Music/big.flac");
        EXPECT_EQ(listing[0].at("size"), big.size());
        EXPECT_EQ(listing[1].at("path"), "Music/x.mp3");

        r = fetch({}, "/file/Music/big.flac");
        EXPECT_EQ(r.output, "200 " + want_version);
        EXPECT_TRUE(read_file(out) == big) << "body differs from the file";

        // Both ends of an HTTP range are included: 1000-1999 is 1000 bytes, hence substr(1000,
        // 1000).
        r = fetch({"-r", "1000-1999"}, "/file/Music/big.flac");
        EXPECT_EQ(r.output, "206 " + want_version);
        EXPECT_TRUE(read_file(out) == big.substr(1000, 1000));

        // The slash is sent encoded here, so the query value must be decoded before it is looked
        // up.
        r = fetch({}, "/file-by-path?path=Music%2Fbig.flac");
        EXPECT_EQ(r.output, "200 " + want_version);
        EXPECT_TRUE(read_file(out) == big);

        // notes.txt exists, yet it gets the same 404 as a route that doesn't, so the status
        // doesn't tell a client that the file is there.
        for (const char* path : {"/file/notes.txt", "/file-by-path?path=notes.txt", "/nothing",
                                 "/file/notes.txt%00.mp3"}) {
            EXPECT_EQ(fetch({}, path).output, "404 " + want_version) << path;
        }
        // A NUL would make the system open another name than the one checked.
        for (const char* path : {"/file-by-path?path=notes.txt%00.mp3", "/file-by-path?path=notes.txt%00.flac"}) {
            EXPECT_EQ(fetch({}, path).output, "400 " + want_version) << path;
        }
        EXPECT_EQ(fetch({"-X", "POST"}, "/files").output, "405 " + want_version);

        // HEAD: the GET's headers, no body.
        r = run_command({"curl", "-s", protocol, "-I", url(at, "/file-by-path?path=Music/x.mp3")});
        // The length is that of "music-x", 7 bytes. Including the line end makes the match cover
        // the whole value, so 70 wouldn't pass, and the names are matched in lower case for both
        // protocols.
        EXPECT_NE(r.output.find("content-length: 7\r\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("content-type: application/octet-stream\r\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("access-control-allow-origin: *\r\n"), std::string::npos) << r.output;

        // The path is no route of the server: OPTIONS has to be answered whatever the path is.
        r = run_command({"curl", "-s", protocol, "-i", "-X", "OPTIONS", url(at, "/anything")});
        EXPECT_NE(r.output.find("access-control-allow-methods: GET\r\n"), std::string::npos) << r.output;
    }

    run.stop();
    // The wait is bounded so that a run that never drains fails the test here, where get() alone
    // would block forever.
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.ended.get().has_value());
}

TEST_F(Serve, EmptyRootEndsAtOnceWithoutListening) {
    TestRun run(rt.executor(), ServerConfig::make(""), loopback());
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.ended.get().has_value());
    // The two futures answer different questions: the run itself ended without failure, while the
    // listening future still has to be completed, with an error, or whoever waits for an address
    // would hang.
    auto listening = run.listening.get();
    ASSERT_FALSE(listening.has_value());
    EXPECT_EQ(listening.error().kind(), ErrorKind::stopped);
}

TEST_F(Serve, StopAbortOrDroppingTheRunEndsIt) {
    for (const char* how : {"stop", "abort", "drop"}) {
        SCOPED_TRACE(how);
        // Held in an optional so that the "drop" case can destroy the object in the middle of the
        // test.
        std::optional<TestRun> run;
        run.emplace(rt.executor(), ServerConfig::make(lib.str()), loopback());
        auto ready = run->listening.get();
        ASSERT_TRUE(ready) << ready.error().message();
        // Moved out first because reset() destroys the TestRun with its members, and the end must
        // still be observable afterwards.
        auto ended = std::move(run->ended);
        if (how == std::string_view("stop")) run->stop();
        if (how == std::string_view("abort")) run->abort();
        if (how == std::string_view("drop")) run.reset();
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(connection_refused(ready->port()));
    }
}

TEST_F(Serve, SecondRunWaitsForThePortAndKeepsAnEarlyShutdown) {
    TestRun first(rt.executor(), ServerConfig::make(lib.str()), loopback());
    auto ready = first.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    const tcp::endpoint at = *ready;

    // Capturing starts before the second run does, so its first retry line is caught as well.
    testing::internal::CaptureStderr();
    TestRun second(rt.executor(), ServerConfig::make(lib.str()), at);
    // With a retry every 100ms, 350ms leaves room for several failed attempts, which the count of
    // at least two lines below relies on.
    EXPECT_EQ(second.listening.wait_for(350ms), std::future_status::timeout);
    // Asked to stop while it is still binding: it must still report, then drain.
    second.stop();
    // Only now can the port become free. The second run was stopped earlier, so its listening
    // result must come from a bind made after that request.
    first.stop();
    ASSERT_EQ(first.ended.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.listening.wait_for(10s), std::future_status::ready);
    auto second_ready = second.listening.get();
    ASSERT_EQ(second.ended.wait_for(10s), std::future_status::ready);
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(second_ready) << second_ready.error().message();
    // The run must get the very port it waited for, not fall back to another one.
    EXPECT_EQ(*second_ready, at);
    const std::string line = "Port " + std::to_string(at.port()) + " on 127.0.0.1 in use, retrying in 100ms...\n";
    std::size_t count = 0;
    // Counts the occurrences of the full line, searching again one character past each hit until
    // nothing is found.
    for (std::size_t p = err.find(line); p != std::string::npos; p = err.find(line, p + 1)) ++count;
    EXPECT_GE(count, 2u) << err;
}

TEST_F(Serve, BindFailureIsReported) {
    testing::internal::CaptureStderr();
    // An address this machine doesn't have.
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), {asio::ip::make_address("192.0.2.1"), 41324});
    auto ready = run.listening.get();
    // Nobody stops this run: a bind error other than a port in use must end it by itself, without
    // retries.
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().kind(), ErrorKind::failed);
    // The error carries a fixed sentence, while the line on stderr goes on with the system's
    // reason. That reason varies, so only its prefix is compared.
    EXPECT_EQ(ready.error().message(), "Could not start local sharing on 192.0.2.1:41324");
    EXPECT_TRUE(err.starts_with("Failed to bind to 192.0.2.1:41324: ")) << err;
}

TEST_F(Serve, DownloadInProgressFinishesAcrossShutdown) {
    // At curl's limit of 12M a second, 24 MiB takes about two seconds, which leaves time to stop
    // the run and check the listener while the body is still being sent.
    std::string large = random_bytes(24 * 1024 * 1024);
    lib.file("Music/large.flac", large);
    for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(protocol);
        TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback());
        auto ready = run.listening.get();
        ASSERT_TRUE(ready) << ready.error().message();
        const tcp::endpoint at = *ready;
        const auto out = scratch.path() / "large";
        // The first protocol leaves its finished file behind. Were it kept, the wait for bytes
        // below could succeed before the second download had begun.
        std::filesystem::remove(out);
        // A client slow enough that the download is surely in progress.
        auto download = std::async(std::launch::async, [&] {
            return run_command({"curl", "-s", "-f", protocol, "--limit-rate", "12M", "-o", out.native(),
                                url(at, "/file/Music/large.flac")});
        });
        EXPECT_TRUE(test_support::wait_for_bytes(out, 2s)) << "the download did not start";
        // A connection that never asks anything closes at once on shutdown,
        // after the listener: once it has ended, the port is free.
        const int idle = connect_loopback(at.port());
        ASSERT_GE(idle, 0);
        run.stop();
        EXPECT_TRUE(ended_within(idle, 2s)) << "an idle connection should close at once";
        ::close(idle);
        EXPECT_TRUE(connection_refused(at.port())) << "the listener should close at once";
        // A timeout is the wanted result: ended must stay pending as long as the download does.
        EXPECT_EQ(run.ended.wait_for(50ms), std::future_status::timeout) << "returned before the download ended";

        auto result = download.get();
        // The exit status and the comparison of all bytes together show that the shutdown neither
        // cut nor damaged the body.
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(read_file(out) == large) << "download differs from the file";
        ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
    }
}

// Descriptors of this process that lead to `path` (the shared folder): a run
// that has ended must hold none, or the user can't eject the drive.
int descriptors_of(const std::filesystem::path& path) {
    // The links in /proc/self/fd show resolved paths, so the folder has to be resolved too: with a
    // symbolic link in its path, no entry would ever match. The folder must exist, or canonical()
    // throws.
    const std::string canonical = std::filesystem::canonical(path).native();
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // An entry can vanish between being listed and being read, since other threads open and
        // close descriptors meanwhile. Such an entry is passed over and doesn't throw.
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        // Exact equality counts descriptors of the folder itself. One open on a file below it has
        // a longer target and isn't counted.
        if (!ec && target.native() == canonical) ++count;
    }
    return count;
}

// One request on a connection of its own: the whole answer as received.
std::string http_get(unsigned short port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays empty when connecting or writing fails, so a caller can tell "no answer" from any HTTP
    // status.
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Asking for the connection to be closed is what ends the read loop below: it reads until
        // the server hangs up and doesn't look at content-length. On a connection kept alive, it
        // would go on waiting after the answer.
        const std::string request = "GET " + target + " HTTP/1.1\r\nhost: test\r\nconnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[8192];
            // Appending with an explicit length keeps NUL bytes in a body. The loop stops at the
            // end of the stream, and on an error with what has come so far.
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

TEST_F(Serve, NothingOfADrainedRunStaysOpen) {
    // The baseline must be zero, or the counts below couldn't be put down to the run.
    ASSERT_EQ(descriptors_of(lib.path()), 0);
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_EQ(descriptors_of(lib.path()), 1) << "the run keeps its folder open while it serves";
    // A listing, both ways to a file and a refusal: each kind of answer gets its chance to leave
    // the folder open before the count after the end.
    for (const char* target : {"/files", "/file/Music/x.mp3", "/file-by-path?path=Music/x.mp3", "/file/notes.txt"}) {
        EXPECT_FALSE(http_get(ready->port(), target).empty()) << target;
    }
    run.stop();
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(descriptors_of(lib.path()), 0);
}

// Every run serves on the threads it was lent: starting one, serving and
// ending it makes and joins none, whichever of several runs it is.
TEST_F(Serve, ConsecutiveRunsMakeNoThreads) {
    // Declared outside the loop so that the same threads are lent to all four runs and outlive
    // each of them.
    Workers workers;
    // Taken after the first run has ended, not before it started, so threads the process starts
    // once along the way belong to the baseline. Runs 2 to 4 must come back to exactly that
    // number.
    std::optional<std::size_t> settled;
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback(), {}, &workers);
        auto ready = run.listening.get();
        ASSERT_TRUE(ready) << ready.error().message();
        EXPECT_NE(http_get(ready->port(), "/files").find("Music/x.mp3"), std::string::npos);
        // Counted after a request was answered and before the stop, then again after the end.
        // Equal numbers mean that the end of the run joined no thread.
        const std::size_t serving = test_support::threads_of_this_process();
        run.stop();
        ASSERT_TRUE(run.ends_within(10s));
        const std::size_t ended = test_support::threads_of_this_process();
        EXPECT_EQ(serving, ended) << "the run had threads of its own while it served";
        if (settled) {
            EXPECT_EQ(ended, *settled);
        } else {
            settled = ended;
        }
    }
    EXPECT_TRUE(workers.join(std::chrono::steady_clock::now() + 10s));
}

// A run with no threads to serve on, or only threads already let go, ends
// before it listens, and says why.
TEST_F(Serve, ARunWithoutThreadsEndsBeforeListening) {
    // Its threads are gone before it is lent out, so the run gets a valid pointer to a pool that
    // can no longer serve.
    Workers joined(1, 1);
    ASSERT_TRUE(joined.join(std::chrono::steady_clock::now() + 10s));
    const std::pair<Workers*, const char*> cases[] = {
        {nullptr, "the run was given no threads to serve on"},
        {&joined, "the threads lent to the run were already let go"},
    };
    for (const auto& [workers, why] : cases) {
        SCOPED_TRACE(why);
        TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback(), {}, workers);
        ASSERT_TRUE(run.ends_within(10s));
        EXPECT_TRUE(run.ended.get().has_value()) << "a start that failed is no failure of the run";
        auto listening = run.listening.get();
        ASSERT_FALSE(listening.has_value());
        EXPECT_EQ(listening.error().kind(), ErrorKind::failed);
        EXPECT_EQ(listening.error().message(), why);
        // A run that was refused its threads must not keep the shared folder open either.
        EXPECT_EQ(descriptors_of(lib.path()), 0);
    }
}

// The shared folder renamed away (or its drive unplugged) while it is
// shared: the phone, which mirrors the listing, must never be told that it
// holds nothing, or it deletes every song. Once the folder is back under its
// name, it is listed again.
TEST_F(Serve, AFolderAwayIsNeverListedAsEmpty) {
    test_support::TempTree place;
    // The shared root is a folder inside the temporary tree, so it can be renamed within that
    // tree. Listed paths are relative to the root: "Album/song.mp3", without "Music".
    const auto root = place.path() / "Music";
    place.file("Music/Album/song.mp3", "song");
    TestRun run(rt.executor(), ServerConfig::make(root.native()), loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    const auto listing = [&] { return http_get(ready->port(), "/files"); };
    // Both quotes are part of the search, so the path must be a whole JSON string and not the tail
    // of a longer one.
    const auto listed = [](const std::string& answer) {
        return answer.starts_with("HTTP/1.1 200 ") && answer.find("\"Album/song.mp3\"") != std::string::npos;
    };
    ASSERT_TRUE(listed(listing())) << listing();

    std::filesystem::rename(root, place.path() / "Music.away");
    // Asked several times, since an answer that is right just after the rename could still turn
    // into an empty listing on a later request.
    for (int i = 0; i < 3; ++i) {
        const std::string answer = listing();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
        EXPECT_NE(answer.find("\r\nretry-after: 5\r\n"), std::string::npos) << answer;
        // The blank line that closes the headers must be the last thing received, so there is no
        // body that a client could read as an empty listing.
        EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "a body came with the refusal: " << answer;
    }

    std::filesystem::rename(place.path() / "Music.away", root);
    const std::string back = listing();
    EXPECT_TRUE(listed(back)) << back;
    run.stop();
    ASSERT_TRUE(run.ends_within(10s));
}

TEST_F(Serve, PipeInPlaceOfAFileIsRefusedWithoutBlocking) {
    // Opening a pipe for reading waits for a writer; a pipe named like a song
    // must neither hang its request nor the pool the listings share.
    ASSERT_EQ(::mkfifo((lib.path() / "Music/pipe.mp3").c_str(), 0644), 0);
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    for (const char* target : {"/file-by-path?path=Music/pipe.mp3", "/file/Music/pipe.mp3"}) {
        // If the request hung, curl would give up after 20 seconds and print 000, so the test
        // fails with a readable value and isn't stuck itself.
        auto r = run_command({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                              url(*ready, target)});
        EXPECT_EQ(r.output, "404") << target;
    }
    // Asked after both pipe requests, this shows that listings are still answered. The pipe must
    // be missing from them although its name ends in .mp3.
    auto listing = run_command({"curl", "-s", "--max-time", "20", url(*ready, "/files")});
    EXPECT_EQ(listing.output.find("pipe"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("Music/x.mp3"), std::string::npos) << listing.output;
    run.stop();
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
}

TEST_F(Serve, ARootReplacedAtItsNameIsServedAsTheNewFolder) {
    // The user moves the music folder away and puts another at its name (a
    // restored backup, a remounted drive): what the name leads to is served,
    // within a moment, and the old folder is not.
    test_support::TempTree place;
    const auto root = place.path() / "Music";
    place.file("Music/Album/song.mp3", "old-song");
    TestRun run(rt.executor(), ServerConfig::make(root.native()), loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    const auto body = [&] { return http_get(ready->port(), "/file/Album/song.mp3"); };
    ASSERT_NE(body().find("old-song"), std::string::npos);

    // The rename comes first, so writing the new song creates a second folder at the old name. A
    // descriptor kept on the first folder would go on leading to "old-song".
    std::filesystem::rename(root, place.path() / "Music.old");
    place.file("Music/Album/song.mp3", "new-song");
    const auto began = std::chrono::steady_clock::now();
    std::string last;
    // Old answers are tolerated until the new one appears, for 10 seconds at most. No pause is
    // needed, as each turn is a whole request. The last answer is kept for the checks below.
    while ((last = body()).find("new-song") == std::string::npos &&
           std::chrono::steady_clock::now() - began < 10s) {
    }
    EXPECT_NE(last.find("new-song"), std::string::npos) << last;
    EXPECT_EQ(last.find("old-song"), std::string::npos) << last;
    run.stop();
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
}

TEST_F(Serve, FolderSwappedForAnOutsideLinkLeaksNothing) {
    // Someone who can rename inside the shared folder swaps a folder for a
    // link to a folder outside it, again and again, while the phone
    // downloads. Whatever an answer holds must come from inside.
    const std::string inside_bytes(4096, 'i');
    const std::string outside_bytes(4096, 'O');
    lib.file("Swap/song.mp3", inside_bytes);
    test_support::TempTree outside;
    outside.file("song.mp3", outside_bytes);
    lib.link("SwapLink", outside.path());

    TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    const unsigned short port = ready->port();

    std::atomic<bool> done = false;
    std::atomic<long> swaps = 0;
    std::thread swapper([&] {
        const auto a = (lib.path() / "Swap").native();
        const auto b = (lib.path() / "SwapLink").native();
        // RENAME_EXCHANGE swaps the two names in one atomic step, so "Swap" always exists, either
        // as the real folder or as the link, and no request meets a gap. Only exchanges that
        // succeed are counted.
        while (!done) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    std::atomic<int> leaks = 0, served = 0;
    std::vector<std::thread> clients;
    // Two clients for each of the two routes, 1500 requests each, make 6000 requests against the
    // swapping.
    for (const char* target : {"/file-by-path?path=Swap/song.mp3", "/file/Swap/song.mp3"}) {
        for (int c = 0; c < 2; ++c) {
            clients.emplace_back([&, target] {
                for (int i = 0; i < 1500; ++i) {
                    std::string answer = http_get(port, target);
                    // 64 bytes from outside are enough to count as a leak, so a truncated answer
                    // is caught too, whereas served needs all 4096 inside bytes. A refusal counts
                    // as neither.
                    if (answer.find(outside_bytes.substr(0, 64)) != std::string::npos) ++leaks;
                    if (answer.find(inside_bytes) != std::string::npos) ++served;
                }
            });
        }
    }
    // The clients are joined before the flag is set, so the swapping goes on for as long as
    // requests are made.
    for (auto& c : clients) c.join();
    done = true;
    swapper.join();
    EXPECT_EQ(leaks, 0);
    // Without this check and the next, the test would also pass if every request were refused or
    // no swap had ever happened.
    EXPECT_GT(served, 0) << "the inside file should be served while it is in place";
    EXPECT_GT(swaps, 100) << "the swap should have raced the requests";
    run.stop();
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
}

TEST_F(Serve, AbortedRunEndsWhileAnotherProgramHoldsThePort) {
    // Another program listens on the port; the run retries until aborted.
    tcp::acceptor holder(rt.ctx(), loopback());
    // Read from the socket because the system may have chosen the port when it was bound.
    const tcp::endpoint at = holder.local_endpoint();
    testing::internal::CaptureStderr();
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), at);
    EXPECT_EQ(run.listening.wait_for(300ms), std::future_status::timeout);
    run.abort();
    ASSERT_TRUE(run.ends_within(10s));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("in use, retrying"), std::string::npos) << err;
    auto listening = run.listening.get();
    ASSERT_FALSE(listening.has_value()) << "an aborted run never listens";
    EXPECT_EQ(listening.error().kind(), ErrorKind::stopped);
    // It never binds later, and holds nothing of the root.
    holder.close();
    // With the holder gone the port is free, so a retry still alive could take it. A refused
    // connection shows that none did.
    EXPECT_TRUE(connection_refused(at.port()));
    EXPECT_EQ(descriptors_of(lib.path()), 0);
}

TEST_F(Serve, APortHeldLongerThanTheRunMayWaitEndsItWithTheSentence) {
    tcp::acceptor holder(rt.ctx(), loopback());
    const tcp::endpoint at = holder.local_endpoint();
    testing::internal::CaptureStderr();
    // The limit of 300ms replaces the default, and is long enough for at least one retry line to
    // be written before the run gives up.
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), at, 300ms);
    ASSERT_EQ(run.listening.wait_for(10s), std::future_status::ready) << "the run waited past its limit";
    auto listening = run.listening.get();
    ASSERT_TRUE(run.ends_within(10s));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(listening.has_value());
    // A kind of its own, apart from failed for other bind errors and stopped for a run ended on
    // request, so a caller can tell the cases apart without reading the sentence.
    EXPECT_EQ(listening.error().kind(), ErrorKind::port_taken);
    EXPECT_EQ(listening.error().message(), "Could not start local sharing on 127.0.0.1:" + std::to_string(at.port()) +
                                             " because another program is using that port. Quit that program and "
                                             "try again.");
    EXPECT_TRUE(run.ended.get().has_value()) << "a start that failed is no failure of the run";
    EXPECT_NE(err.find("Port " + std::to_string(at.port()) + " on 127.0.0.1 in use, retrying in 100ms...\n"),
              std::string::npos)
        << err;
    holder.close();
    EXPECT_TRUE(connection_refused(at.port())) << "it never binds later";
    EXPECT_EQ(descriptors_of(lib.path()), 0);
}

// Stop and abort before the run listens, each twice or one after the other,
// and both once more after the end: every order ends the run as it should,
// and nothing is stopped twice.
TEST_F(Serve, StopAndAbortBeforeListeningTwiceAndAfterTheEnd) {
    struct Case {
        const char* name;
        // Pointers to members let a case list its calls as data. Both calls return bool, and after
        // the end of the run that must be false.
        std::vector<bool (TestRun::*)()> calls;
        bool listens;  // once the port is free
    };
    const std::vector<Case> cases = {
        {"abort twice", {&TestRun::abort, &TestRun::abort}, false},
        {"stop twice: kept until it listens", {&TestRun::stop, &TestRun::stop}, true},
        {"stop, then abort", {&TestRun::stop, &TestRun::abort}, false},
        {"abort, then stop", {&TestRun::abort, &TestRun::stop}, false},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new holder for each case, in an optional so that it can be closed in the middle of
        // one. It is in place before the run starts, so the calls are made while the run can't
        // bind.
        std::optional<tcp::acceptor> holder(std::in_place, rt.ctx(), loopback());
        const tcp::endpoint at = holder->local_endpoint();
        TestRun run(rt.executor(), ServerConfig::make(lib.str()), at);
        for (auto call : c.calls) (run.*call)();
        // Either the calls ended it, or it goes on trying until the port is
        // free, listens, and ends by itself.
        if (c.listens) holder.reset();
        ASSERT_TRUE(run.ends_within(10s));
        auto listening = run.listening.get();
        if (c.listens) {
            ASSERT_TRUE(listening.has_value()) << listening.error().message();
            EXPECT_EQ(*listening, at);
        } else {
            ASSERT_FALSE(listening.has_value());
            EXPECT_EQ(listening.error().kind(), ErrorKind::stopped);
        }
        EXPECT_TRUE(run.ended.get().has_value());
        EXPECT_FALSE(run.stop()) << "stopped after its end";
        EXPECT_FALSE(run.abort()) << "aborted after its end";
        // Asks the wrapped run itself, besides the futures, whether it knows that it has ended.
        EXPECT_TRUE(run.run.has_ended());
        holder.reset();
        EXPECT_TRUE(connection_refused(at.port()));
    }
    testing::internal::GetCapturedStderr();

    // Aborted before its task ever ran: it never binds.
    asio::io_context idle;
    // The temporary acceptor finds a free port and gives it up again at the end of this statement,
    // so the run could bind it if it tried.
    const unsigned short port = tcp::acceptor(idle, loopback()).local_endpoint().port();
    TestRun run(idle.get_executor(), ServerConfig::make(lib.str()), loopback(port));
    // Nothing drives this context yet, so the abort surely comes before the run's first step, and
    // it must still be accepted.
    EXPECT_TRUE(run.abort());
    // Carries the run out on the test's own thread, and returns once the context has no work left.
    idle.run();
    ASSERT_TRUE(run.ends_within(10s));
    auto listening = run.listening.get();
    ASSERT_FALSE(listening.has_value());
    EXPECT_EQ(listening.error().kind(), ErrorKind::stopped);
    EXPECT_TRUE(connection_refused(port));
}

// Aborting, dropping the object, or aborting a drain under way: the run ends
// at once, cutting the download in progress, and holds nothing open.
TEST_F(Serve, AbortCutsADownloadInProgressAtOnce) {
    // Large enough that the body can't simply vanish into socket buffers: a client that stops
    // reading keeps the download unfinished.
    std::string large = random_bytes(64 * 1024 * 1024);
    lib.file("Music/large.flac", large);
    for (const char* how : {"abort", "drop", "stop, then abort"}) {
        SCOPED_TRACE(how);
        std::optional<TestRun> run;
        run.emplace(rt.executor(), ServerConfig::make(lib.str()), loopback());
        auto ready = run->listening.get();
        ASSERT_TRUE(ready) << ready.error().message();
        const tcp::endpoint at = *ready;
        auto ended = std::move(run->ended);
        StalledDownload download(at.port(), "/file/Music/large.flac");
        ASSERT_TRUE(download.started()) << std::strerror(errno);
        if (how == std::string_view("abort")) run->abort();
        if (how == std::string_view("drop")) run.reset();
        if (how == std::string_view("stop, then abort")) {
            run->stop();
            // Shows that the drain is really under way and waiting, so that the abort after it
            // interrupts something.
            EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout) << "a stop waits for the download";
            run->abort();
        }
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "an aborted run must not wait for downloads";
        EXPECT_TRUE(connection_refused(at.port()));
        EXPECT_TRUE(download.ends()) << "the connection was left open";
        // The connection has ended with fewer bytes than the file's 64 MiB, so the end was a cut
        // and not a download that completed in time.
        EXPECT_LT(download.received, large.size()) << "the download was not cut";
        EXPECT_EQ(descriptors_of(lib.path()), 0);
    }
}

// A phone that cancels a download hangs up in the middle of a body: the
// write that finds the connection gone must fail that connection only, not
// end the process (here, the test itself) with a broken-pipe signal.
TEST_F(Serve, PhonesHangingUpMidDownloadLeaveTheServerServing) {
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    for (int i = 0; i < 40; ++i) {
        StalledDownload download(ready->port(), "/file/Music/big.flac");
        ASSERT_TRUE(download.started()) << std::strerror(errno);
        // Even passes make the close send a reset, by lingering for zero seconds; odd ones leave
        // the socket's options alone. That gives 20 of each, so the server meets both kinds of
        // hang-up.
        if (i % 2 == 0) {
            // A reset rather than an orderly close.
            const linger now{1, 0};
            ::setsockopt(download.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
    }
    // Getting here at all shows that the process survived, and the 200 that the run still accepts
    // and answers.
    auto r = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url(*ready, "/file/Music/x.mp3")});
    EXPECT_EQ(r.output, "200");
    run.stop();
    EXPECT_TRUE(run.ends_within(10s));
}

// One device that opens connections and says nothing holds at most its share
// of the run; another device is still served at once.
TEST_F(Serve, OneDeviceCantTakeEveryConnection) {
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    const unsigned short port = ready->port();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        idle.push_back(fd);
    }
    // The kernel accepts them all; the run closes what is over the share.
    auto ended = [&](std::chrono::milliseconds limit) {
        std::vector<pollfd> fds;
        for (int fd : idle) fds.push_back({fd, POLLRDHUP, 0});
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int n = 0;
        do {
            ::poll(fds.data(), fds.size(), 50);
            n = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
        } while (n < 8 && std::chrono::steady_clock::now() < deadline);
        return n;
    };
    // Of the 40 connections, 32 are the share of one address, so exactly 8 must have been closed.
    EXPECT_EQ(ended(10s), 40 - 32);
    auto r = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.2",
                          url(*ready, "/files")});
    EXPECT_EQ(r.output, "200");
    // Served after all 40 were accepted: the others are still open.
    EXPECT_EQ(ended(0ms), 40 - 32);
    for (int fd : idle) ::close(fd);
    run.stop();
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
}

TEST_F(Serve, OversizedRequestHeadIsRefused) {
    TestRun run(rt.executor(), ServerConfig::make(lib.str()), loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();
    // A single header of 20000 bytes goes over what the server accepts for a request head. It must
    // answer with 431 and not just drop the connection, for which curl would print 000.
    auto r = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                          "x-big: " + std::string(20000, 'a'), url(*ready, "/files")});
    EXPECT_EQ(r.output, "431");
    run.stop();
    ASSERT_EQ(run.ended.wait_for(10s), std::future_status::ready);
}

}  // namespace

namespace {

// The real run, address choice included, inside a network namespace made for
// the test: it must bind the namespace's LAN address and serve there.
class RunInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        if (!test_support::ip_available()) GTEST_SKIP() << "needs the `ip` command (iproute2)";
        // The process id and the test's name keep namespaces apart when several test processes run
        // at once. The object is made only after the checks above, so a skipped test leaves the
        // optional empty.
        ns_.emplace("corvane-serve-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        auto created = ns_->create();
        // Root alone may not be enough, for instance in a container, so a refusal skips the test
        // and isn't counted as a failure.
        if (created.status != 0) GTEST_SKIP() << "`ip netns add` failed: " << created.output;
        // In a new network namespace even the loopback interface starts out down.
        ns_->ip({"link", "set", "lo", "up"});
        lib.file("Music/x.mp3", "music-x");
    }

    // Runs the server in the namespace, fetches /files with curl from inside
    // it, stops the run; returns what happened.
    std::string serve_inside() {
        const std::string root = lib.str();
        return ns_->run_inside([root] {
            // Declared before the run, like the context, so that both outlive it.
            Workers workers;
            RunOptions options;
            options.workers = &workers;
            asio::io_context ctx;
            corvane_sync_server::server::Run run(ctx.get_executor(), ServerConfig::make(root), std::move(options));
            // Both futures are asked for before the context runs, so neither result can go by
            // unnoticed.
            auto listening = run.async_listening(asio::use_future);
            auto ended = run.async_ended(asio::use_future);
            // This thread blocks on the futures, so another one has to drive the context, or
            // nothing would ever complete them.
            std::thread runner([&ctx] { ctx.run(); });
            std::string out;
            auto ready = listening.get();
            if (!ready) {
                out = ready.error().kind() == ErrorKind::stopped ? "closed" : "failed: " + ready.error().message();
            } else {
                const std::string at = ready->address().to_string() + ":" + std::to_string(ready->port());
                auto fetched = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + at + "/files"});
                out = "ready " + at + " files " + fetched.output;
            }
            // Also reached when the run never listened. The join after it returns once the context
            // has no work left, and ended is read only then.
            run.stop();
            runner.join();
            out += ended.get() ? "" : " run failed";
            if (!workers.join(std::chrono::steady_clock::now() + 10s)) out += " threads left behind";
            return out;
        });
    }

    test_support::TempTree lib;
    std::optional<test_support::NetNamespace> ns_;
};

TEST_F(RunInNamespace, BindsAndServesTheLanAddress) {
    // Both addresses are private and the bridge is added first, so finding en0's address in the
    // result shows that the run doesn't just take the first private one. The macro ends the test
    // here if the helper fails, as an assertion inside it returns only from the helper.
    ASSERT_NO_FATAL_FAILURE(ns_->link("bridge100", "192.168.64.1/24"));
    ASSERT_NO_FATAL_FAILURE(ns_->link("en0", "192.168.1.20/24"));
    EXPECT_EQ(serve_inside(), "ready 192.168.1.20:41324 files 200");
}

TEST_F(RunInNamespace, NoLanAddressIsReported) {
    testing::internal::CaptureStderr();
    // No link was added, so loopback is the only interface the fixture has brought up. The run
    // must give the user's sentence as its error and put the technical cause on stderr.
    std::string outcome = serve_inside();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome,
              "failed: Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.");
    EXPECT_NE(err.find("Failed to determine private LAN bind address: failed to determine default IPv4 route\n"),
              std::string::npos)
        << err;
}

}  // namespace
