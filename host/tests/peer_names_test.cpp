// A phone's name from the name server: the question asked, the answers
// taken and refused, a lookup that never waits longer than its patience, and
// a crowd of new phones that is asked about a few at a time.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>

#include "host_support.hpp"
#include "share/peer_names.hpp"
#include "share/phones.hpp"
#include "share/phones_feed.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using corvane_sync::share::first_name_server;
using corvane_sync::share::PeerNames;
using corvane_sync::share::reverse_name;
using namespace std::chrono_literals;

// Writes a dotted name the way DNS messages carry it: each part behind a byte with its length, and
// a zero byte at the end. "pixel-7.lan" becomes 7, "pixel-7", 3, "lan", 0, which is 13 bytes.
std::string labels(std::string_view dotted) {
    std::string out;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        // After the last part find() returns npos, which min() turns into the text's size. start
        // then becomes size + 1 and the loop ends.
        const auto dot = std::min(dotted.find('.', start), dotted.size());
        out += static_cast<char>(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}

// A name server's answer to `query`: its question, then one PTR record for
// `name` (none when rcode is not 0).
std::string answer_to(std::string_view query, std::string_view name, int rcode = 0) {
    // The first two bytes are the query's id. They are copied so that the asker can match this
    // answer to its question.
    std::string a(query.substr(0, 2));
    a += static_cast<char>(0x81);                // an answer, to a query that asked for recursion
    a += static_cast<char>(0x80 | rcode);        // recursion available, the answer code
    a += std::string("\x00\x01", 2);             // one question
    a += std::string(rcode == 0 ? "\x00\x01" : "\x00\x00", 2);
    // The counts of authority and additional records, both zero.
    a += std::string(4, '\0');
    // Copies all that follows the 12-byte header, so it relies on the query holding its question
    // and nothing after it.
    a += query.substr(12);
    if (rcode == 0) {
        const std::string rdata = labels(name);
        // The bytes c0 0c point back to offset 12, just past the header, where the copied
        // question's name begins. The name need not be written out again.
        a += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x0e\x10", 10);  // the question's name, PTR, IN, one hour
        // The length of the record's data, high byte first: 13 bytes for "pixel-7.lan" give 00 0d.
        a += static_cast<char>(rdata.size() >> 8);
        a += static_cast<char>(rdata.size() & 0xff);
        a += rdata;
    }
    return a;
}

// The name a query asks about, in dotted form.
std::string asked_name(std::string_view query) {
    std::string name;
    // Starts behind the 12-byte header and hops from length byte to length byte until the closing
    // zero. It follows no compression pointers, so it suits queries that spell their name in full.
    for (std::size_t at = 12; at < query.size() && query[at] != 0;) {
        const auto length = static_cast<unsigned char>(query[at]);
        if (!name.empty()) name += '.';
        name += query.substr(at + 1, length);
        at += 1 + length;
    }
    return name;
}

// A name server on loopback that answers each question as `reply` says
// (nothing when it gives nothing), and keeps the questions it was asked.
class FakeNameServer {
public:
    using Reply = std::function<std::optional<std::string>(std::string_view query)>;
    // Binds to port 0, so the system picks a free port that endpoint() then reports. The socket is
    // bound before the thread starts, and a question sent as soon as the constructor returns is
    // not lost. The reply function runs on the server's thread, so whatever it refers to must
    // outlive the server.
    explicit FakeNameServer(Reply reply) : reply_(std::move(reply)) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        thread_ = std::thread([this] {
            char buffer[512];
            udp::endpoint from;
            boost::system::error_code ec;
            while (true) {
                const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
                if (ec || n < 12) return;  // closed (no real question is this short)
                const std::string_view query(buffer, n);
                {
                    std::lock_guard lock(mutex_);
                    // Stored before the reply is worked out and sent. Once a lookup has its
                    // answer, questions() is sure to include the question.
                    questions_.emplace_back(query);
                }
                const auto out = reply_(query);
                if (!out) continue;
                if (stranger_) {
                    // A second socket gets a port of its own, so the answer has the right id and
                    // content but comes from an address that was not asked.
                    udp::socket other(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                    other.send_to(asio::buffer(*out), from);
                } else {
                    socket_.send_to(asio::buffer(*out), from);
                }
            }
        });
    }
    // The thread is normally blocked in receive_from, and on Linux closing the descriptor alone
    // does not wake it, so the shutdown comes first. The join then waits for the loop to return.
    // Errors go into ec because a destructor must not throw.
    ~FakeNameServer() {
        boost::system::error_code ec;
        socket_.shutdown(udp::socket::shutdown_both, ec);
        socket_.close(ec);
        thread_.join();
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    // To be called before the first question is sent, since the server's thread reads the flag
    // without taking the lock.
    void answer_from_another_port() { stranger_ = true; }
    // Returns a copy made under the lock, as the server's thread may be adding to the list
    // meanwhile.
    std::vector<std::string> questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    asio::io_context io_;
    udp::socket socket_{io_};
    Reply reply_;
    bool stranger_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> questions_;
    std::thread thread_;
};

// One lookup channel to `server` on a thread of its own.
class Lookups {
public:
    // The channel is opened before the runner thread exists, so nothing runs on the strand while
    // names_ is being set.
    Lookups(udp::endpoint server, std::chrono::milliseconds patience) {
        PeerNames::Settings settings;
        settings.server = server;
        settings.patience = patience;
        names_ = PeerNames::open(strand_, settings);
        runner_ = std::thread([this] { io_.run(); });
    }
    // Dropping the channel and then the work guard leaves run() with nothing to wait for, so it
    // returns and the join can finish. With the guard still held, the join would wait forever.
    ~Lookups() {
        names_.reset();
        guard_.reset();
        runner_.join();
    }

    // Turns the callback into a blocking call for the test's thread, while look_up itself runs on
    // the strand. The promise is shared because the posted task and the callback both hold it, and
    // the callback may run after the task has returned.
    std::optional<std::string> name_of(const std::string& address) {
        auto named = std::make_shared<std::promise<std::optional<std::string>>>();
        auto outcome = named->get_future();
        asio::post(strand_, [this, address, named] {
            const bool asked = names_->look_up(asio::ip::make_address(address), [named](std::optional<std::string> name) {
                named->set_value(std::move(name));
            });
            // A refused lookup must be told apart from one that found no name, which gives
            // nullopt. This relies on look_up not calling back when it returns false, as setting a
            // promise twice throws.
            if (!asked) named->set_value("(not asked)");
        });
        EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready) << address;
        return outcome.get();
    }

private:
    asio::io_context io_;
    // Keeps run() from returning while no lookup is under way, such as between two calls of
    // name_of.
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
    std::unique_ptr<PeerNames> names_;
    std::thread runner_;
};

long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(PeerNames, TheQuestionNamesTheReversedAddress) {
    EXPECT_EQ(reverse_name(asio::ip::make_address("192.168.1.23")), "23.1.168.192.in-addr.arpa");
    // An IPv6 address is spelled as 32 hex digits from the end: for fe80::1 that is the 1, then 28
    // zeros, then 8, e and f.
    EXPECT_EQ(reverse_name(asio::ip::make_address("fe80::1")),
              "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.e.f.ip6.arpa")
        << "the last nibble comes first";

    // As the server gets it: one PTR question, recursion asked for.
    FakeNameServer server([](std::string_view q) { return answer_to(q, "pixel-7.lan"); });
    Lookups lookups(server.endpoint(), 2s);
    EXPECT_EQ(lookups.name_of("192.168.1.23"), "pixel-7.lan");
    EXPECT_EQ(lookups.name_of("fe80::1"), "pixel-7.lan");
    const auto questions = server.questions();
    // Asserted because the checks below index both questions.
    ASSERT_EQ(questions.size(), 2u);
    for (const auto& q : questions) {
        EXPECT_EQ(q.substr(4, 2), std::string("\x00\x01", 2)) << "one question";
        EXPECT_EQ(q[2] & 0x01, 0x01) << "recursion desired";
    }
    // Type 12 (PTR) and class 1 (IN) follow the name. Comparing everything from byte 12 on also
    // shows that nothing comes after the question.
    EXPECT_EQ(questions[0].substr(12), labels("23.1.168.192.in-addr.arpa") + std::string("\x00\x0c\x00\x01", 4));
    EXPECT_EQ(asked_name(questions[1]), reverse_name(asio::ip::make_address("fe80::1")));
}

// One server and one channel go through all the cases in order, so a bad answer that upset the
// channel would show up in a later case. The last case expects a name for that reason.
TEST(PeerNames, OnlyAPlainHostNameInTheAnswerToOurQuestionIsTaken) {
    struct Case {
        const char* what;
        std::string address;
        std::function<std::optional<std::string>(std::string_view query)> reply;
        std::optional<std::string> name;
    };
    // Makes a reply function that keeps its own copy of the name, because it is called long after
    // this helper has returned.
    const auto named = [](std::string name) {
        return [name](std::string_view q) -> std::optional<std::string> { return answer_to(q, name); };
    };
    // In "cut short", the header takes 12 bytes, the name 27 and its type and class 4, which makes
    // 43. Keeping 40 therefore cuts inside the question, before the record begins. The "nothing"
    // case sends an empty datagram, unlike a reply of nullopt, for which the server sends none.
    const Case cases[] = {
        {"a name", "192.168.1.10", named("pixel-7.lan"), "pixel-7.lan"},
        {"an IPv6 phone's name", "fd00::7", named("pixel-8.lan"), "pixel-8.lan"},
        {"no such name", "192.168.1.11", [](std::string_view q) -> std::optional<std::string> { return answer_to(q, "", 3); },
         std::nullopt},
        {"another question's answer", "192.168.1.12",
         [](std::string_view q) -> std::optional<std::string> {
             std::string a = answer_to(q, "phone.lan");
             // XOR with a value other than zero changes the byte whatever it was, so the id is
             // sure to differ from the one asked with.
             a[1] = static_cast<char>(a[1] ^ 0x5a);
             return a;
         },
         std::nullopt},
        {"a question, not an answer", "192.168.1.13",
         [](std::string_view q) -> std::optional<std::string> {
             std::string a = answer_to(q, "phone.lan");
             a[2] = 0x01;  // the answer bit cleared
             return a;
         },
         std::nullopt},
        {"cut short", "192.168.1.14",
         [](std::string_view q) -> std::optional<std::string> { return answer_to(q, "pixel-7.lan").substr(0, 40); },
         std::nullopt},
        {"markup for a name", "192.168.1.15", named("<b>x</b>.lan"), std::nullopt},
        {"a space in the name", "192.168.1.16", named("my phone.lan"), std::nullopt},
        {"a quote in the name", "192.168.1.17", named("x\"onload=\".lan"), std::nullopt},
        {"nothing", "192.168.1.18", [](std::string_view) -> std::optional<std::string> { return std::string(); },
         std::nullopt},
        // None of the above spoils the channel for the next phone.
        {"a name after all that", "192.168.1.19", named("galaxy.lan"), "galaxy.lan"},
    };
    // Finds the case by the name in the question, not by the order of arrival. A name that belongs
    // to no case gets no answer.
    FakeNameServer server([&](std::string_view q) -> std::optional<std::string> {
        for (const auto& c : cases)
            if (asked_name(q) == reverse_name(asio::ip::make_address(c.address))) return c.reply(q);
        return std::nullopt;
    });
    // Kept short because a lookup whose answer is refused may have to wait out its patience.
    Lookups lookups(server.endpoint(), 300ms);
    for (const auto& c : cases) EXPECT_EQ(lookups.name_of(c.address), c.name) << c.what;
}

TEST(PeerNames, TheFirstNameServerOfTheSystemsSettings) {
    // The comment and the search line are passed over, the first of the two servers wins, and port
    // 53 is filled in because the text names none.
    EXPECT_EQ(first_name_server("# made by hand\nsearch lan\nnameserver 127.0.0.53\nnameserver 10.0.0.1\n"),
              udp::endpoint(asio::ip::make_address("127.0.0.53"), 53));
    EXPECT_EQ(first_name_server("nameserver fd00::1\n"), udp::endpoint(asio::ip::make_address("fd00::1"), 53));
    // An address that does not parse gives no server at all, rather than an error.
    EXPECT_EQ(first_name_server("nameserver not-an-address\noptions edns0\n"), std::nullopt);
    EXPECT_EQ(first_name_server(""), std::nullopt);
}

TEST(PeerNames, ALookupTakesTheServersAnswerOrGivesUp) {
    {
        FakeNameServer server([](std::string_view q) { return answer_to(q, "pixel-7.lan"); });
        Lookups lookups(server.endpoint(), 2s);
        EXPECT_EQ(lookups.name_of("192.168.1.23"), "pixel-7.lan");
    }
    {
        FakeNameServer silent([](std::string_view) { return std::nullopt; });
        Lookups lookups(silent.endpoint(), 200ms);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(lookups.name_of("192.168.1.23"), std::nullopt);
        // The time is printed for the reader and not asserted, so a slow machine does not fail the
        // test.
        std::printf("a silent name server was given up after %lld ms\n", ms_since(started));
        EXPECT_EQ(silent.questions().size(), 1u) << "asked once, not again";
    }
    {
        // Someone else answering in the server's stead is not listened to.
        FakeNameServer spoofed([](std::string_view q) { return answer_to(q, "evil.lan"); });
        // Set before the channel opens, so the very first answer already comes from the other
        // port.
        spoofed.answer_from_another_port();
        Lookups lookups(spoofed.endpoint(), 300ms);
        EXPECT_EQ(lookups.name_of("192.168.1.23"), std::nullopt);
    }
}

TEST(PeerNames, ThePhonesSummaryAsksOnceAndShowsTheName) {
    auto phones = std::make_shared<corvane_sync::share::Phones>();
    for (const char* phone : {"192.168.1.23", "192.168.1.40"}) {
        phones->connection_opened(phone);
        phones->answered(phone, "/files", 200, 900);
    }
    // Taking the list also empties it, as the second call below shows. It is sorted because the
    // test does not rely on the order in which phones are handed out.
    auto first = phones->take_unnamed();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"192.168.1.23", "192.168.1.40"}));
    // Another request from a phone already handed out must not put it back on the list.
    phones->answered("192.168.1.23", "/files", 200, 900);
    EXPECT_TRUE(phones->take_unnamed().empty()) << "each phone is looked for once";
    // Clears the change left by the requests above, so that the next take_changed can be true on
    // account of set_name alone.
    phones->take_changed();
    phones->set_name("192.168.1.23", "pixel-7.lan");
    EXPECT_TRUE(phones->take_changed());
    const auto summary = boost::json::parse(phones->summary_json());
    for (const auto& phone : summary.at("phones").as_array()) {
        const auto& p = phone.as_object();
        if (p.at("address") == "192.168.1.23") {
            EXPECT_EQ(p.at("name"), "pixel-7.lan");
        } else {
            EXPECT_FALSE(p.contains("name")) << "no name is made up for a phone the server did not name";
        }
    }
}

// The UDP sockets this process holds, the server's own (on `server_port`)
// aside: with the fake server in the process, those are the lookups'.
std::size_t lookup_sockets(unsigned short server_port) {
    // The tables under /proc list sockets beyond this process's own, each with its inode. The
    // inodes are collected first as "socket:[inode]", the form in which /proc/self/fd links to a
    // socket. Counting the descriptors whose link is in the set leaves those this process holds.
    std::set<std::string> udp;
    for (const char* file : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream table(file);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The inode is the tenth column, so the nine before it are read just to get there. A
            // row that does not parse is skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            // The local address is written as hex address, colon, hex port: a port field of 0035
            // is port 53. The last colon is the one that splits them.
            if (std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) == server_port) continue;
            udp.insert("socket:[" + inode + "]");
        }
    }
    std::size_t held = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return 0;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        // readlink does not end the text with a zero, so the length it returns marks the end. It
        // returns -1 for a descriptor closed since the folder was read, and that entry is not
        // counted.
        if (length > 0 && udp.contains(std::string(target, static_cast<std::size_t>(length)))) ++held;
    }
    ::closedir(fds);
    return held;
}

// Three thousand new peers at once in front of a silent name server: a few
// questions at a time over one socket, a few more waiting, the rest unnamed.
// Before, each peer got a socket of its own and the host ran out of
// descriptors.
TEST(PeerNames, ACrowdOfNewPhonesIsAskedAboutAFewAtATime) {
    FakeNameServer silent([](std::string_view) { return std::nullopt; });
    PeerNames::Settings settings;
    settings.server = silent.endpoint();
    settings.patience = 100ms;
    // Taken from the settings' own values, so the test still fits when those limits change.
    const std::size_t asked_at_most = settings.asking + settings.waiting;

    host_test::Runtime runtime(2);
    corvane_sync::share::PhonesFeed feed(runtime.executor(), runtime.executor(), settings);
    const auto observer = feed.observer();
    for (unsigned i = 1; i <= 3000; ++i) {
        const auto peer = asio::ip::make_address_v4(0x0a000000u + i).to_string();
        observer->connection_opened(peer);
        observer->answered(peer, "/files", 200, 900);
    }
    // The receiver drops what it is given, as this test looks at sockets and questions and not at
    // the summaries.
    feed.send_to([](std::string_view, std::string_view) {});

    // Until every question that was asked has been given up.
    std::size_t peak = 0;
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        const std::size_t held = lookup_sockets(silent.endpoint().port());
        peak = std::max(peak, held);
        // Both conditions are needed: no socket may be open before the first question goes out,
        // and the last question may be asked while its lookup is still waiting. Comparing with >=
        // also ends the loop when too many were asked, which the final check then reports.
        if (silent.questions().size() >= asked_at_most && held == 0) break;
        if (std::chrono::steady_clock::now() - started > 30s) {
            // Records the failure without leaving the test, so that the feed is still stopped
            // below.
            ADD_FAILURE() << "the lookups did not end; questions: " << silent.questions().size();
            break;
        }
        std::this_thread::yield();
    }
    feed.stop();
    std::printf("3000 new peers, a silent name server: peak lookup sockets %zu, %zu questions asked in %lld ms\n",
                peak, silent.questions().size(), ms_since(started));
    EXPECT_GE(peak, 1u) << "the sampling saw the lookups' socket";
    EXPECT_LE(peak, settings.asking);
    // With 3000 peers there are more than enough to fill every place, so an exact count is
    // expected: peers beyond the limit are dropped, not queued for later.
    EXPECT_EQ(silent.questions().size(), asked_at_most) << "those asking and those waiting their turn, no more";
}

}  // namespace
