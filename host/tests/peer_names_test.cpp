// A phone's name from the name server: the question, the answer's checks,
// and a lookup that never waits longer than its patience.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "share/peer_names.hpp"
#include "share/phones.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using corvane_sync::share::first_name_server;
using corvane_sync::share::ptr_answer;
using corvane_sync::share::ptr_query;
using corvane_sync::share::reverse_lookup;
using namespace std::chrono_literals;

std::string labels(std::string_view dotted) {
    std::string out;
    std::size_t start = 0;
    while (start <= dotted.size()) {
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
    std::string a(query.substr(0, 2));
    a += static_cast<char>(0x81);                // an answer, to a query that asked for recursion
    a += static_cast<char>(0x80 | rcode);        // recursion available, the answer code
    a += std::string("\x00\x01", 2);             // one question
    a += std::string(rcode == 0 ? "\x00\x01" : "\x00\x00", 2);
    a += std::string(4, '\0');
    a += query.substr(12);
    if (rcode == 0) {
        const std::string rdata = labels(name);
        a += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x0e\x10", 10);  // the question's name, PTR, IN, one hour
        a += static_cast<char>(rdata.size() >> 8);
        a += static_cast<char>(rdata.size() & 0xff);
        a += rdata;
    }
    return a;
}

TEST(PeerNames, TheQuestionNamesTheReversedAddress) {
    const std::string v4 = ptr_query(asio::ip::make_address("192.168.1.23"), 0x1234);
    EXPECT_EQ(v4.substr(0, 2), "\x12\x34");
    EXPECT_EQ(v4.substr(12), labels("23.1.168.192.in-addr.arpa") + std::string("\x00\x0c\x00\x01", 4));

    const std::string v6 = ptr_query(asio::ip::make_address("fe80::1"), 7);
    EXPECT_EQ(v6.substr(12, 4), labels("1.0").substr(0, 4)) << "the last nibble comes first";
    EXPECT_NE(v6.find(labels("8.e.f.ip6.arpa")), std::string::npos);
}

TEST(PeerNames, OnlyAPlainHostNameInTheAnswerToOurQuestionIsTaken) {
    const std::string query = ptr_query(asio::ip::make_address("192.168.1.23"), 0x0a0b);
    struct Case {
        const char* what;
        std::string message;
        std::optional<std::string> name;
    };
    std::string other_id = answer_to(query, "phone.lan");
    other_id[1] = 0x0c;
    std::string a_question = answer_to(query, "phone.lan");
    a_question[2] = 0x01;  // the answer bit cleared
    const Case cases[] = {
        {"a name", answer_to(query, "pixel-7.lan"), "pixel-7.lan"},
        {"no such name", answer_to(query, "", 3), std::nullopt},
        {"another question's answer", other_id, std::nullopt},
        {"a question, not an answer", a_question, std::nullopt},
        {"cut short", answer_to(query, "pixel-7.lan").substr(0, 40), std::nullopt},
        {"markup for a name", answer_to(query, "<b>x</b>.lan"), std::nullopt},
        {"a space in the name", answer_to(query, "my phone.lan"), std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ptr_answer(c.message, 0x0a0b), c.name) << c.what;
}

TEST(PeerNames, TheFirstNameServerOfTheSystemsSettings) {
    EXPECT_EQ(first_name_server("# made by hand\nsearch lan\nnameserver 127.0.0.53\nnameserver 10.0.0.1\n"),
              udp::endpoint(asio::ip::make_address("127.0.0.53"), 53));
    EXPECT_EQ(first_name_server("nameserver fd00::1\n"), udp::endpoint(asio::ip::make_address("fd00::1"), 53));
    EXPECT_EQ(first_name_server("nameserver not-an-address\noptions edns0\n"), std::nullopt);
    EXPECT_EQ(first_name_server(""), std::nullopt);
}

// A name server on loopback that answers each question as `reply` says
// (nothing when it returns an empty text), from `answer_from` if given.
class FakeNameServer {
public:
    FakeNameServer(std::function<std::string(std::string_view)> reply) : reply_(std::move(reply)) {
        socket_.open(udp::v4());
        socket_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        thread_ = std::thread([this] {
            char buffer[512];
            udp::endpoint from;
            boost::system::error_code ec;
            while (true) {
                const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
                if (ec || n < 12) return;  // closed (no real question is this short)
                const std::string out = reply_(std::string_view(buffer, n));
                if (out.empty()) continue;
                if (stranger_) {
                    udp::socket other(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                    other.send_to(asio::buffer(out), from);
                } else {
                    socket_.send_to(asio::buffer(out), from);
                }
            }
        });
    }
    ~FakeNameServer() {
        boost::system::error_code ec;
        socket_.shutdown(udp::socket::shutdown_both, ec);
        socket_.close(ec);
        thread_.join();
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    void answer_from_another_port() { stranger_ = true; }

private:
    asio::io_context io_;
    udp::socket socket_{io_};
    std::function<std::string(std::string_view)> reply_;
    bool stranger_ = false;
    std::thread thread_;
};

std::optional<std::string> look_up(udp::endpoint server, std::chrono::milliseconds patience) {
    asio::io_context io;
    auto done = asio::co_spawn(io, reverse_lookup(asio::ip::make_address("192.168.1.23"), server, patience),
                               asio::use_future);
    std::thread runner([&io] { io.run(); });
    const auto status = done.wait_for(10s);
    runner.join();
    EXPECT_EQ(status, std::future_status::ready);
    return done.get();
}

TEST(PeerNames, ALookupTakesTheServersAnswerOrGivesUp) {
    {
        FakeNameServer server([](std::string_view q) { return answer_to(q, "pixel-7.lan"); });
        EXPECT_EQ(look_up(server.endpoint(), 2s), "pixel-7.lan");
    }
    {
        FakeNameServer silent([](std::string_view) { return std::string(); });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(look_up(silent.endpoint(), 200ms), std::nullopt);
        std::printf("a silent name server was given up after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()));
    }
    {
        // Someone else answering in the server's stead is not listened to.
        FakeNameServer spoofed([](std::string_view q) { return answer_to(q, "evil.lan"); });
        spoofed.answer_from_another_port();
        EXPECT_EQ(look_up(spoofed.endpoint(), 300ms), std::nullopt);
    }
}

TEST(PeerNames, ThePhonesSummaryAsksOnceAndShowsTheName) {
    auto phones = std::make_shared<corvane_sync::share::Phones>();
    phones->connection_opened("192.168.1.23");
    phones->connection_opened("192.168.1.40");
    auto first = phones->take_unnamed();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"192.168.1.23", "192.168.1.40"}));
    phones->connection_opened("192.168.1.23");
    EXPECT_TRUE(phones->take_unnamed().empty()) << "each phone is looked for once";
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

}  // namespace
