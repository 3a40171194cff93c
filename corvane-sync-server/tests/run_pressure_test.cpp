// Whole runs under pressure: one device with many addresses trying to crowd
// the phone out, downloads whose reader stopped taking them, and the runs
// that changes of selection replace while such downloads hold them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "h2_frames.hpp"
#include "corvane_sync_server/data.hpp"
#include "corvane_sync_server/server.hpp"
#include "netns.hpp"
#include "run_rig.hpp"
#include "support.hpp"

using namespace corvane_sync_server::server;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::always_at;
using test_support::loopback;
using test_support::Runtime;
using test_support::TestRun;

sockaddr_in ipv4(const std::string& ip, unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    return addr;
}

// A connection from `source` (any address when empty) to `to`, non-blocking
// and perhaps still connecting; -1 when it can't even start.
int open_connection(const std::string& source, const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (!source.empty()) {
        // The port is picked at connect, for the whole address pair: many
        // connections from one address then share no limit of ports.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        const sockaddr_in from = ipv4(source, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Waits until nothing listens on 127.0.0.1:port any more.
bool port_closes(unsigned short port, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!test_support::connection_refused(port)) {
        if (Clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

// ---------------------------------------------------------------------------
// A download of one file over either protocol, by a reader that takes at
// most `rate` bytes a second; with a rate of 0 it stops taking anything once
// the first 64 KiB (HTTP/1.1) or the first window (HTTP/2) have come.

using test_support::be32;
using test_support::h2_frame;
using test_support::h2_preface;

class Download {
public:
    enum class End { whole, cut, open };

    Download(unsigned short port, bool http2, const std::string& target, std::size_t rate)
        : http2_(http2), rate_(rate) {
        fd_ = open_connection({}, ipv4("127.0.0.1", port));
        pollfd p{fd_, POLLOUT, 0};
        if (fd_ < 0 || ::poll(&p, 1, 10'000) != 1) throw std::runtime_error("can't connect");
        std::string ask;
        if (http2) {
            std::string block;
            for (auto [name, value] : {std::pair<std::string_view, std::string_view>{":method", "GET"},
                                       {":scheme", "http"},
                                       {":path", target},
                                       {":authority", "phone.test"}}) {
                // Literal field without indexing, new name, no Huffman coding.
                block += '\0';
                block += static_cast<char>(name.size());
                block += name;
                block += static_cast<char>(value.size());
                block += value;
            }
            // Default windows: 64 KiB for the stream and for the connection.
            ask = std::string(h2_preface) + h2_frame(0x4, 0, 0, "") + h2_frame(0x1, 0x4 | 0x1, 1, block);
        } else {
            ask = "GET " + target + " HTTP/1.1\r\nhost: phone.test\r\n\r\n";
        }
        send_all(ask);
        started_at = Clock::now();
    }
    ~Download() {
        if (fd_ >= 0) ::close(fd_);
    }
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // Reads on (as the reader's rate allows) until the body is whole, the
    // server cuts it, or `limit` passes.
    End follow(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        do {
            if (end_ != End::open) return end_;
            step();
        } while (Clock::now() < until);
        return end_;
    }

    // Follows until the reader has stopped taking bytes (rate 0); false
    // when the download ended or stalled before that.
    bool reaches_its_stop(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!stopped_at && end_ == End::open && Clock::now() < until) step();
        return stopped_at.has_value() && end_ == End::open;
    }

    Clock::time_point started_at;
    std::string body;
    std::optional<std::uint64_t> length;  // as announced
    // When a reader with a rate of 0 took its last byte, and when the
    // download ended.
    std::optional<Clock::time_point> stopped_at;
    Clock::time_point ended_at{};

private:
    static constexpr std::size_t first_bytes = 64 * 1024;
    static constexpr std::size_t h2_window = 65535;

    void send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;  // the end shows on the next read
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Bytes the reader may have taken by now.
    std::uint64_t allowed() const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count();
        return first_bytes + rate_ * static_cast<std::uint64_t>(ms) / 1000;
    }

    void finish(End how) {
        end_ = how;
        ended_at = Clock::now();
    }

    void step() {
        // HTTP/1.1: the reader takes bytes only as its rate allows; HTTP/2:
        // it reads every frame, and the windows it opens set the pace.
        const bool take = http2_ || raw_.size() + body.size() < allowed();
        pollfd p{fd_, static_cast<short>(take ? POLLIN : 0), 0};
        ::poll(&p, 1, 10);
        if (!take) {
            if (rate_ == 0 && !stopped_at) stopped_at = Clock::now();
            // A reset shows without reading.
            if (p.revents & (POLLHUP | POLLERR)) finish(End::cut);
            return;
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) {
            if (http2_) open_windows();
            return;
        }
        char buffer[64 * 1024];
        std::size_t want = sizeof buffer;
        if (!http2_) want = std::min<std::uint64_t>(want, allowed() - raw_.size() - body.size());
        const ssize_t n = ::recv(fd_, buffer, want, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            finish(length && body.size() == *length ? End::whole : End::cut);
            return;
        }
        if (http2_) {
            raw_.append(buffer, static_cast<std::size_t>(n));
            read_frames();
            open_windows();
        } else {
            take_http1(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

    void take_http1(std::string_view bytes) {
        if (length) {
            body += bytes;
        } else {
            raw_ += bytes;
            const auto end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            const auto at = raw_.find("content-length: ");
            if (!raw_.starts_with("HTTP/1.1 200 ") || at == std::string::npos || at > end) {
                finish(End::cut);
                return;
            }
            length = std::stoull(raw_.substr(at + 16));
            body = raw_.substr(end + 4);
            raw_.clear();
        }
        if (body.size() >= *length) finish(End::whole);
    }

    void read_frames() {
        while (raw_.size() >= 9 && end_ == End::open) {
            const std::size_t size = (static_cast<std::uint8_t>(raw_[0]) << 16) |
                                     (static_cast<std::uint8_t>(raw_[1]) << 8) | static_cast<std::uint8_t>(raw_[2]);
            if (raw_.size() < 9 + size) return;
            const auto type = static_cast<std::uint8_t>(raw_[3]);
            const auto flags = static_cast<std::uint8_t>(raw_[4]);
            std::uint32_t stream = 0;
            for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<std::uint8_t>(raw_[i]);
            const std::string payload = raw_.substr(9, size);
            raw_.erase(0, 9 + size);
            if (type == 0x0 && stream == 1) {
                body += payload;
                consumed_ += payload.size();
                if (rate_ == 0 && consumed_ >= h2_window && !stopped_at) stopped_at = Clock::now();
                if (flags & 0x1) finish(End::whole);
            } else if (type == 0x1 && stream == 1) {
                // The status is the first field; 200 is the indexed entry 8.
                if (payload.empty() || static_cast<std::uint8_t>(payload[0]) != 0x88) finish(End::cut);
                length.reset();
            } else if (type == 0x3 && stream == 1) {
                finish(End::cut);
            } else if (type == 0x4 && !(flags & 0x1)) {
                send_all(h2_frame(0x4, 0x1, 0, ""));
            } else if (type == 0x6 && !(flags & 0x1)) {
                send_all(h2_frame(0x6, 0x1, 0, payload));
            }
        }
    }

    // Gives back what was read, at the reader's rate, to the stream and the
    // connection alike.
    void open_windows() {
        if (rate_ == 0 || end_ != End::open) return;
        const std::uint64_t may = std::min<std::uint64_t>(consumed_, allowed() - first_bytes);
        if (may < given_back_ + 16 * 1024) return;
        const auto more = static_cast<std::uint32_t>(may - given_back_);
        send_all(h2_frame(0x8, 0, 1, be32(more)) + h2_frame(0x8, 0, 0, be32(more)));
        given_back_ = may;
    }

    int fd_ = -1;
    const bool http2_;
    const std::size_t rate_;
    std::string raw_;  // HTTP/1.1: the head so far; HTTP/2: frames not yet read
    std::uint64_t consumed_ = 0;
    std::uint64_t given_back_ = 0;
    End end_ = End::open;
};

class Pressure : public ::testing::Test {
protected:
    static constexpr std::size_t big_size = 24 * 1024 * 1024 + 17;

    void SetUp() override {
        content_ = test_support::patterned_bytes(big_size);
        lib.file("Music/big.mp3", content_);
        lib.file("Music/song.mp3", "song");
    }

    test_support::TempTree lib;
    std::string content_;
    Runtime rt;
};

// The stall limit cuts only a download that stopped moving: one whose reader
// takes nothing is cut once the limit has passed, on either protocol, while
// one of the same file read slowly, however long it takes, goes on to the
// end.
TEST_F(Pressure, ADownloadWhoseReaderStoppedIsCutAndASlowOneIsNot) {
    constexpr auto stall = 1s;
    for (const bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        RunOptions options;
        options.choose_address = always_at(loopback());
        options.send_stall_timeout = stall;
        TestRun run(rt.executor(), ServerConfig::make(lib.str()), std::move(options));
        auto ready = run.listening.get();
        ASSERT_TRUE(ready) << ready.error().message();

        Download stalled(ready->port(), http2, "/file/Music/big.mp3", 0);
        // About 8 MB/s: several seconds for the file, many times the limit.
        Download slow(ready->port(), http2, "/file/Music/big.mp3", 8 * 1024 * 1024);
        auto slow_end = std::async(std::launch::async, [&] { return slow.follow(30s); });
        ASSERT_TRUE(stalled.reaches_its_stop(10s)) << "the stalled download never began";
        const auto end = stalled.follow(stall + 10s);
        EXPECT_EQ(end, Download::End::cut) << "a download nobody reads was kept";
        const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        if (end == Download::End::cut) {
            // (Its last bytes left the server at about the time the reader
            // stopped: the limit counts from there.)
            const auto kept_for = stalled.ended_at - *stalled.stopped_at;
            EXPECT_GE(kept_for, stall * 3 / 4) << "cut before the limit: " << ms(kept_for) << " ms";
        }
        EXPECT_LT(stalled.body.size(), big_size);

        EXPECT_EQ(slow_end.get(), Download::End::whole) << "a slow download was cut at " << slow.body.size();
        EXPECT_TRUE(slow.body == content_) << "the slow download differs from the file";
        EXPECT_GT(slow.ended_at - slow.started_at, 2 * stall) << "read too fast to show that slow is not stalled";
        std::cout << "[ figures  ] " << (http2 ? "HTTP/2" : "HTTP/1.1") << ", stall limit " << ms(stall)
                  << " ms: the stalled download "
                  << (end == Download::End::cut ? "was cut " + std::to_string(ms(stalled.ended_at - *stalled.stopped_at)) +
                                                      " ms after its reader stopped, at " +
                                                      std::to_string(stalled.body.size()) + " bytes"
                                                : std::string("was kept"))
                  << "; the slow one took all " << slow.body.size() << " bytes in "
                  << ms(slow.ended_at - slow.started_at) << " ms" << std::endl;
        run.stop();
        EXPECT_TRUE(run.ends_within(10s));
    }
}

// Every change of selection replaces the run, and the old one drains. A
// device that opens a download in each run and never reads it must not pin
// them all: while they are held they cost a socket and a file each, never a
// thread, and the drain limit ends every one of them.
TEST_F(Pressure, ReplacedRunsHeldByStalledDownloadsEndAtTheDrainLimit) {
    constexpr int runs_made = 10;
    constexpr auto drain = 4s;
    Workers workers;
    // As the app does: the folder opened once, lent to every run.
    auto library = std::make_shared<const corvane_sync_server::data::Library>(lib.str(), false);
    const auto start_run = [&](unsigned short port) {
        auto config = ServerConfig::make(lib.str());
        config.library = library;
        RunOptions options;
        options.choose_address = always_at(loopback(port));
        options.workers = &workers;
        // Only the drain limit ends these downloads here.
        options.send_stall_timeout = 10min;
        options.drain_timeout = drain;
        return std::make_unique<TestRun>(rt.executor(), std::move(config), std::move(options));
    };
    // A first run, served and ended, as the app has had before: the event
    // loops have made what they keep for good.
    unsigned short port = 0;
    {
        auto first = start_run(0);
        auto ready = first->listening.get();
        ASSERT_TRUE(ready) << ready.error().message();
        port = ready->port();
        Download whole(port, false, "/file/Music/song.mp3", 1 << 20);
        ASSERT_EQ(whole.follow(10s), Download::End::whole);
        first->stop();
        ASSERT_TRUE(first->ends_within(10s));
    }
    const std::size_t threads_before = test_support::threads_of_this_process();
    const std::size_t descriptors_before = open_descriptors();

    std::vector<std::unique_ptr<TestRun>> runs;
    std::vector<std::unique_ptr<Download>> stalled;
    for (int i = 0; i < runs_made; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        // On the port of the run before, which lets go of it at its stop.
        runs.push_back(start_run(port));
        auto ready = runs.back()->listening.get();
        ASSERT_TRUE(ready) << ready.error().message();
        stalled.push_back(std::make_unique<Download>(port, i % 2 == 1, "/file/Music/big.mp3", 0));
        ASSERT_TRUE(stalled.back()->reaches_its_stop(10s)) << "the stalled download never began";
        runs.back()->stop();
    }
    ASSERT_TRUE(port_closes(port, 10s)) << "the last run still listens";

    // The test's own ends of the downloads are not the server's cost.
    const std::size_t threads_held = test_support::threads_of_this_process();
    const std::size_t descriptors_held = open_descriptors() - stalled.size();
    int held = 0;
    for (auto& d : stalled) held += d->follow(0ms) == Download::End::open;
    std::cout << "[ figures  ] " << runs_made << " replaced runs, each held by a stalled download: threads "
              << threads_before << " -> " << threads_held << ", server descriptors " << descriptors_before << " -> "
              << descriptors_held << " (" << held << " downloads held)" << std::endl;
    EXPECT_EQ(held, runs_made) << "a download was cut before the drain limit";
    EXPECT_EQ(threads_held, threads_before);
    EXPECT_LE(descriptors_held, descriptors_before + 2 * static_cast<std::size_t>(runs_made));

    // One bound for all: the drain limit of the last run, and some.
    const auto deadline = Clock::now() + drain + 10s;
    const auto left = [&] {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    int ended = 0;
    for (auto& run : runs) ended += run->ended.wait_for(left()) == std::future_status::ready;
    int cut = 0;
    for (auto& d : stalled) cut += d->follow(left()) == Download::End::cut;
    stalled.clear();
    runs.clear();
    const std::size_t descriptors_after = open_descriptors();
    const std::size_t threads_after = test_support::threads_of_this_process();
    std::cout << "[ figures  ] after the drain limit: " << ended << " of " << runs_made << " runs ended, " << cut
              << " stalled downloads cut; threads " << threads_after << ", descriptors " << descriptors_after
              << std::endl;
    EXPECT_EQ(ended, runs_made);
    EXPECT_EQ(cut, runs_made);
    EXPECT_EQ(threads_after, threads_before);
    EXPECT_EQ(descriptors_after, descriptors_before);
    EXPECT_TRUE(workers.join(Clock::now() + 10s));
}

}  // namespace

// ---------------------------------------------------------------------------
// One device with many addresses of the LAN against the phone, inside a
// network namespace made for the test.

namespace {

constexpr const char* server_ip = "192.168.77.1";
constexpr const char* phone_ip = "192.168.77.50";
constexpr int per_address = 32;

std::string crowd_ip(int i) { return "192.168.77." + std::to_string(100 + i); }

// One device trying to hold every connection of the run: `per_address`
// connections from each of its addresses, half of them silent and half
// dribbling a request head that never ends, a byte a second; each one the
// server closes is opened again at once. It opens at most `budget`
// connections in all, and stops at `until`.
class Crowd {
public:
    Crowd(const std::vector<std::string>& addresses, sockaddr_in server, std::size_t budget)
        : server_(server), budget_(budget) {
        for (const auto& a : addresses) {
            for (int i = 0; i < per_address; ++i) slots_.push_back({a, i % 2 == 1});
        }
    }
    ~Crowd() {
        for (auto& s : slots_) drop(s);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    void run(const std::atomic<bool>& stop, Clock::time_point until) {
        std::vector<pollfd> fds;
        std::vector<Slot*> of;
        char sink[4096];
        while (!stop && Clock::now() < until) {
            fds.clear();
            of.clear();
            for (auto& s : slots_) {
                if (s.fd < 0) open(s);
                if (s.fd < 0) continue;
                fds.push_back({s.fd, static_cast<short>(s.connected ? POLLIN | POLLRDHUP : POLLOUT), 0});
                of.push_back(&s);
            }
            ::poll(fds.data(), fds.size(), 50);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < fds.size(); ++i) {
                Slot& s = *of[i];
                const short events = fds[i].revents;
                if (!s.connected) {
                    if (events == 0) continue;
                    int error = 0;
                    socklen_t size = sizeof error;
                    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    if (error != 0 || (events & (POLLERR | POLLHUP))) {
                        drop(s);
                        continue;
                    }
                    s.connected = true;
                    if (!s.made) {
                        s.made = true;
                        ++connected_once_;
                    }
                    if (s.dribble) {
                        constexpr std::string_view start = "GET /files HTTP/1.1\r\nx-wait: ";
                        ::send(s.fd, start.data(), start.size(), MSG_NOSIGNAL);
                        s.next_byte = now + 1s;
                    }
                    continue;
                }
                if (events != 0) {
                    // A refusal, or the end: gone once the server closed.
                    const ssize_t n = ::recv(s.fd, sink, sizeof sink, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        drop(s);
                        continue;
                    }
                }
                if (s.dribble && now >= s.next_byte) {
                    ::send(s.fd, "a", 1, MSG_NOSIGNAL);
                    s.next_byte = now + 1s;
                }
            }
        }
    }

    std::size_t opened() const { return opened_.load(); }
    // Every one of its connections has been made at least once.
    bool all_connected() const { return connected_once_.load() == slots_.size(); }

private:
    struct Slot {
        std::string source;
        bool dribble = false;
        int fd = -1;
        bool connected = false;
        bool made = false;  // connected at least once
        Clock::time_point next_byte{};
    };

    void open(Slot& s) {
        if (opened_.load() >= budget_) return;
        s.fd = open_connection(s.source, server_);
        s.connected = false;
        if (s.fd >= 0) ++opened_;
    }

    static void drop(Slot& s) {
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
    }

    const sockaddr_in server_;
    const std::size_t budget_;
    std::vector<Slot> slots_;
    std::atomic<std::size_t> opened_ = 0;
    std::atomic<std::size_t> connected_once_ = 0;
};

// One request from the phone on a connection of its own: the answer's
// status (0: the connection ended without one, or `limit` passed) and body.
std::pair<unsigned, std::string> phone_get(const sockaddr_in& server, const std::string& target,
                                           std::chrono::milliseconds limit) {
    const int fd = open_connection(phone_ip, server);
    if (fd < 0) return {0, {}};
    const auto until = Clock::now() + limit;
    const std::string ask = "GET " + target + " HTTP/1.1\r\nhost: phone.test\r\nconnection: close\r\n\r\n";
    std::size_t sent = 0;
    std::string got;
    bool ended = false;
    while (!ended && Clock::now() < until) {
        pollfd p{fd, static_cast<short>(sent < ask.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, 20) != 1) continue;
        if (sent < ask.size()) {
            const ssize_t n = ::send(fd, ask.data() + sent, ask.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) sent += static_cast<std::size_t>(n);
            continue;
        }
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            ended = true;
        } else if (errno != EAGAIN && errno != EINTR) {
            break;  // reset
        }
    }
    ::close(fd);
    const auto head_end = got.find("\r\n\r\n");
    if (!ended || !got.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {0, {}};
    return {static_cast<unsigned>(std::stoul(got.substr(9, 3))), got.substr(head_end + 4)};
}

// How many connections the run has open, as it reports them.
class OpenCount : public Observer {
public:
    void connection_opened(const std::string&) override {
        ++open;
        changed.notify();
    }
    void connection_closed(const std::string&) override {
        --open;
        changed.notify();
    }
    std::shared_ptr<BodyWatch> answered(const std::string&, std::string_view, unsigned, std::uint64_t) override {
        return nullptr;
    }
    std::atomic<int> open{0};
    test_support::Watch changed;
};

// Serves `root` on the namespace's LAN address with a cap of `cap`
// connections (empty: the run's own) while a crowd of `addresses` addresses
// holds it, and the phone, once the crowd holds most of the run, lists the
// library and downloads a song, again and again for a few seconds. Says how
// it went: "... phone answered A of B ...".
std::string crowd_out_the_phone(const std::string& root, std::optional<std::size_t> cap, int addresses) {
    // Both ends of every connection are descriptors of this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2048) return "skip: the process may open too few descriptors";

    Workers workers;
    asio::io_context ctx;
    auto count = std::make_shared<OpenCount>();
    auto config = ServerConfig::make(root);
    config.observer = count;
    RunOptions options;
    options.choose_address = always_at({asio::ip::make_address(server_ip), 0});
    options.workers = &workers;
    options.max_connections = cap;
    Run run(ctx.get_executor(), std::move(config), std::move(options));
    auto listening = run.async_listening(asio::use_future);
    auto ended = run.async_ended(asio::use_future);
    std::thread runner([&ctx] { ctx.run(); });
    const auto ready = listening.get();
    if (!ready) {
        run.abort();
        runner.join();
        return "failed: " + ready.error().message();
    }
    const sockaddr_in server = ipv4(server_ip, ready->port());

    std::vector<std::string> sources;
    for (int i = 0; i < addresses; ++i) sources.push_back(crowd_ip(i));
    Crowd crowd(sources, server, 100'000);
    std::atomic<bool> stop = false;
    std::thread attacker([&] { crowd.run(stop, Clock::now() + 20s); });

    // The phone comes once every connection of the crowd has been made
    // and the crowd holds more than three quarters of the run (near its cap
    // the run closes silent connections sooner, so it may never be full).
    const int full = static_cast<int>(cap.value_or(512));
    const bool crowded =
        count->changed.wait([&] { return crowd.all_connected() && count->open * 4 > full * 3; }, 10s);
    // The phone asks again as soon as it has its answer, for a few seconds
    // (and no more than some thousands of times).
    int asked = 0;
    int answered = 0;
    const auto phone_until = Clock::now() + 4s;
    while (Clock::now() < phone_until && asked < 12'000) {
        ++asked;
        const auto [listed, listing] = phone_get(server, "/files", 5s);
        answered += listed == 200 && listing.find("Music/song.mp3") != std::string::npos;
        ++asked;
        const auto [got, song] = phone_get(server, "/file/Music/song.mp3", 5s);
        answered += got == 200 && song == "song";
    }
    stop = true;
    attacker.join();
    run.abort();
    const bool run_ended = ended.wait_for(10s) == std::future_status::ready;
    runner.join();
    workers.join(Clock::now() + 10s);
    return "cap " + std::to_string(full) + " against " + std::to_string(addresses) + " addresses x " +
           std::to_string(per_address) + (crowded ? "" : " (never crowded)") + ": phone answered " +
           std::to_string(answered) + " of " + std::to_string(asked) + "; the crowd opened " +
           std::to_string(crowd.opened()) + " connections" + (run_ended ? "" : "; the run did not end");
}

class Crowding : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        if (!test_support::ip_available()) GTEST_SKIP() << "needs the `ip` command (iproute2)";
        ns_.emplace("corvane-crowd-" + std::to_string(::getpid()));
        auto created = ns_->create();
        if (created.status != 0) GTEST_SKIP() << "`ip netns add` failed: " << created.output;
        ns_->ip({"link", "set", "lo", "up"});
        ASSERT_NO_FATAL_FAILURE(ns_->link("lan0", std::string(server_ip) + "/24"));
        ASSERT_NO_FATAL_FAILURE(ns_->ip({"addr", "add", std::string(phone_ip) + "/24", "dev", "lan0"}));
        for (int i = 0; i < 16; ++i) ASSERT_NO_FATAL_FAILURE(ns_->ip({"addr", "add", crowd_ip(i) + "/24", "dev", "lan0"}));
        lib.file("Music/song.mp3", "song");
    }

    test_support::TempTree lib;
    std::optional<test_support::NetNamespace> ns_;
};

// A device that gives itself more addresses of the LAN holds 32 connections
// from each, sending nothing or a head that never ends, and reopens each one
// the run closes: the phone's requests must all be answered all the same.
// Small (a cap of 64 against 4 addresses), and at the real figures (512
// against 16).
TEST_F(Crowding, ADeviceWithManyAddressesCantShutThePhoneOut) {
    struct Case {
        std::optional<std::size_t> cap;
        int addresses;
    };
    for (const Case c : {Case{64, 4}, Case{std::nullopt, 16}}) {
        SCOPED_TRACE(c.addresses);
        const std::string root = lib.str();
        const std::string outcome =
            ns_->run_inside([&] { return crowd_out_the_phone(root, c.cap, c.addresses); }, 40'000);
        std::cout << "[ figures  ] " << outcome << std::endl;
        if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(outcome, m, std::regex("phone answered ([0-9]+) of ([0-9]+)"))) << outcome;
        EXPECT_GT(std::stoi(m[2]), 0);
        EXPECT_EQ(m[1], m[2]) << outcome;
        EXPECT_EQ(outcome.find("never crowded"), std::string::npos) << outcome;
        EXPECT_EQ(outcome.find("did not end"), std::string::npos) << outcome;
    }
}

}  // namespace
