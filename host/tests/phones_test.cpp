// The phones' summary the Next step card shows: what phones acknowledged,
// not what the sockets took.

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "host_support.hpp"
#include "share/phones.hpp"

namespace {

using corvane_sync::share::Phones;
namespace json = boost::json;
using namespace std::chrono_literals;

// A connection whose peer has acknowledged what the test says.
struct FakeDelivery final : Phones::Delivery {
    std::uint64_t acknowledged = 0;
    bool over = false;
    void ask(std::function<void(std::uint64_t, bool)> done) override { done(acknowledged, over); }
};

struct Clocked {
    Phones::Clock::time_point now{std::chrono::seconds(1'700'000'000)};
    std::shared_ptr<Phones> phones = std::make_shared<Phones>([this] { return now; });

    json::object phone(const std::string& address) {
        const json::value summary = json::parse(phones->summary_json());
        for (const auto& p : summary.at("phones").as_array()) {
            if (p.at("address").as_string() == address) return p.as_object();
        }
        return {};
    }
};

TEST(Phones, ProgressIsWhatThePhoneAcknowledged) {
    Clocked c;
    auto link = std::make_shared<FakeDelivery>();
    c.phones->connection_opened("192.168.1.42");
    auto song = c.phones->answered("192.168.1.42", "/file/Blue%20Harbour/01%20Tide%20Line.mp3", 200, 1'000'000);
    ASSERT_TRUE(song);
    // The head took the connection's first 200 bytes; 600 kB of the body
    // went to the socket, 300 kB of it reached the phone.
    song->sent(600'000, 600'200, link);
    link->acknowledged = 300'200;
    c.phones->ask_deliveries();
    auto d = c.phone("192.168.1.42").at("downloads").as_array().at(0).as_object();
    EXPECT_EQ(d.at("name").as_string(), "01 Tide Line.mp3");
    EXPECT_EQ(d.at("received").as_int64(), 300'000);
    EXPECT_EQ(d.at("total").as_int64(), 1'000'000);

    // Two seconds on, 800 kB in: the speed is what arrived over the time.
    c.now += 2s;
    song->sent(400'000, 1'000'200, link);
    link->acknowledged = 800'200;
    c.phones->ask_deliveries();
    d = c.phone("192.168.1.42").at("downloads").as_array().at(0).as_object();
    EXPECT_EQ(d.at("received").as_int64(), 800'000);
    EXPECT_EQ(d.at("rate").as_int64(), 400'000);

    // All of it handed over: still under way until the phone has it, and
    // only then a file.
    song.reset();
    auto p = c.phone("192.168.1.42");
    EXPECT_EQ(p.at("downloads").as_array().size(), 1u);
    EXPECT_EQ(p.at("files").as_int64(), 0);
    EXPECT_FALSE(p.contains("lastSynced"));
    c.now += 1s;
    link->acknowledged = 1'000'200;
    c.phones->ask_deliveries();
    p = c.phone("192.168.1.42");
    EXPECT_TRUE(p.at("downloads").as_array().empty());
    EXPECT_EQ(p.at("files").as_int64(), 1);
    EXPECT_EQ(p.at("bytes").as_int64(), 1'000'000);
    EXPECT_EQ(p.at("lastSynced").as_int64(), 1'700'000'003'000);
}

TEST(Phones, ACutDownloadCountsWhatArrivedAndNoFile) {
    Clocked c;
    auto link = std::make_shared<FakeDelivery>();
    auto song = c.phones->answered("192.168.1.42", "/file/a.flac", 200, 45'000'000);
    song->sent(45'000'000, 45'000'000, link);
    song.reset();  // handed over whole, but the phone left at 31.7 MB
    link->acknowledged = 31'700'000;
    link->over = true;
    c.phones->ask_deliveries();
    auto p = c.phone("192.168.1.42");
    EXPECT_TRUE(p.at("downloads").as_array().empty());
    EXPECT_EQ(p.at("bytes").as_int64(), 31'700'000);
    EXPECT_EQ(p.at("files").as_int64(), 0);
}

// Two bodies on one connection (HTTP/2): each is credited no more than the
// acknowledged bytes can be its.
TEST(Phones, BodiesSharingAConnectionAreNeverOvercounted) {
    Clocked c;
    auto link = std::make_shared<FakeDelivery>();
    auto a = c.phones->answered("192.168.1.42", "/file/a.flac", 200, 500'000);
    auto b = c.phones->answered("192.168.1.42", "/file/b.flac", 200, 500'000);
    a->sent(100'000, 100'000, link);
    b->sent(100'000, 200'000, link);
    link->acknowledged = 150'000;
    c.phones->ask_deliveries();
    auto downloads = c.phone("192.168.1.42").at("downloads").as_array();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].at("received").as_int64(), 100'000);
    EXPECT_EQ(downloads[1].at("received").as_int64(), 50'000);
    EXPECT_EQ(c.phone("192.168.1.42").at("bytes").as_int64(), 150'000);
}

TEST(Phones, WhoCountsAsAPhoneAndWhatIsShown) {
    Clocked c;
    // A device that only knocks (a router polling the port) is no phone.
    c.phones->connection_opened("192.168.1.1");
    EXPECT_EQ(c.phones->answered("192.168.1.1", "/", 404, 0), nullptr);
    EXPECT_TRUE(c.phone("192.168.1.1").empty());
    EXPECT_FALSE(c.phones->take_changed());
    EXPECT_TRUE(c.phones->take_unnamed().empty()) << "no name is looked for a device that is no phone";
    // Asking for the listing makes it one.
    EXPECT_EQ(c.phones->answered("192.168.1.1", "/files", 200, 900), nullptr);
    EXPECT_TRUE(c.phone("192.168.1.1").at("connected").as_bool());
    EXPECT_TRUE(c.phones->take_changed());

    // Five downloads under way: three are named, the rest counted.
    auto link = std::make_shared<FakeDelivery>();
    std::vector<std::shared_ptr<corvane_sync_server::server::BodyWatch>> under_way;
    for (int i = 1; i <= 5; ++i) {
        under_way.push_back(c.phones->answered("192.168.1.1", "/file/" + std::to_string(i) + ".flac", 200, 100'000));
        under_way.back()->sent(10, 10 * i, link);
    }
    auto p = c.phone("192.168.1.1");
    ASSERT_EQ(p.at("downloads").as_array().size(), 3u);
    EXPECT_EQ(p.at("downloads").as_array()[0].at("name").as_string(), "1.flac");
    EXPECT_EQ(p.at("moreDownloads").as_int64(), 2);

    // A file received twice, or by either route, is one file.
    for (const char* target : {"/file/Blue%20Harbour/cover.jpg", "/file/Blue%20Harbour/cover.jpg",
                               "/file-by-path?path=Blue%20Harbour%2Fcover.jpg", "/file/Blue%20Harbour/back.jpg"}) {
        c.phones->answered("192.168.1.1", target, 200, 20'000)->sent(20'000, 0, nullptr);
    }
    p = c.phone("192.168.1.1");
    EXPECT_EQ(p.at("files").as_int64(), 2);
    EXPECT_EQ(p.at("bytes").as_int64(), 80'000);

    // Phones gone for long drop out; one still connected stays.
    c.phones->answered("192.168.1.2", "/files", 200, 900);
    under_way.clear();
    link->over = true;
    c.phones->ask_deliveries();
    c.now += Phones::remembered + 1s;
    auto later = json::parse(c.phones->summary_json()).at("phones").as_array();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].at("address").as_string(), "192.168.1.1");
}

// Small bodies from every thread of a run, for two phones in turn: every
// byte counts; each file once.
TEST(Phones, SmallBodiesFromManyThreadsAllCount) {
    Clocked c;
    constexpr int per_thread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&c, t] {
            for (int i = 0; i < per_thread; ++i) {
                const char* peer = (i + t) % 2 == 0 ? "192.168.1.42" : "192.168.1.43";
                const std::string target = "/file/lyrics/" + std::to_string(i % 100) + ".lrc";
                c.phones->answered(peer, target, 200, 90)->sent(i % 10 == 0 ? 40 : 90, 0, nullptr);  // every tenth is cut
            }
        });
    }
    for (auto& t : threads) t.join();
    std::int64_t bytes = 0;
    for (const char* peer : {"192.168.1.42", "192.168.1.43"}) {
        auto p = c.phone(peer);
        bytes += p.at("bytes").as_int64();
        // Files 0, 10, 20… are cut in every thread; the other 90 arrive whole.
        EXPECT_EQ(p.at("files").as_int64(), 90) << peer;
    }
    constexpr int total = 4 * per_thread;
    EXPECT_EQ(bytes, (total - total / 10) * 90 + total / 10 * 40);
}

// A real run and a phone that stops reading: the card shows what the phone
// acknowledged (what it read plus what waits in its socket), never the
// megabytes queued on our side; cut there, the file does not count.
TEST(Phones, ARunReportsWhatASlowPhoneAcknowledged) {
    host_test::TempDir lib;
    lib.file("Music/big.flac", std::string(16 << 20, 'x'));
    host_test::Runtime rt;
    auto phones = std::make_shared<Phones>();
    auto config = corvane_sync_server::server::ServerConfig::make(lib.str());
    config.observer = phones;
    test_support::TestRun run(rt.executor(), config, test_support::loopback());
    auto ready = run.listening.get();
    ASSERT_TRUE(ready) << ready.error().message();

    const int fd = test_support::connect_loopback(ready->port());
    ASSERT_GE(fd, 0);
    const std::string ask = "GET /file/Music/big.flac HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::string got;
    char buffer[64 * 1024];
    while (got.size() < 512 * 1024) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t head = got.find("\r\n\r\n") + 4;
    const std::size_t body_read = got.size() - head;

    // Everything the phone acknowledged is read or waits in its socket.
    std::int64_t expected = -1, shown = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int waiting = 0;
        ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
        expected = static_cast<std::int64_t>(body_read) + waiting;
        phones->ask_deliveries();
        auto list = json::parse(phones->summary_json()).at("phones").as_array();
        if (!list.empty() && !list[0].at("downloads").as_array().empty()) {
            shown = list[0].at("downloads").as_array()[0].at("received").as_int64();
            if (shown == expected) break;
        }
        std::this_thread::yield();
    }
    EXPECT_EQ(shown, expected);
    EXPECT_LT(shown, 16 << 20);

    ::close(fd);
    bool finished = false;
    json::object p;
    while (!finished && std::chrono::steady_clock::now() < deadline + 10s) {
        phones->ask_deliveries();
        p = json::parse(phones->summary_json()).at("phones").as_array().at(0).as_object();
        finished = p.at("downloads").as_array().empty();
    }
    ASSERT_TRUE(finished) << p;
    EXPECT_EQ(p.at("files").as_int64(), 0);
    EXPECT_EQ(p.at("bytes").as_int64(), expected);
    run.stop();
    EXPECT_TRUE(run.ends_within(10s));
}

}  // namespace
