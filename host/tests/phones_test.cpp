// The phones' summary the Next step card shows.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "share/phones.hpp"

namespace {

using corvane_sync::share::Phones;
namespace json = boost::json;

TEST(Phones, TwoPhonesOverlappingDownloadsAndACutOne) {
    Phones::Clock::time_point now{std::chrono::seconds(1'700'000'000)};
    auto phones = std::make_shared<Phones>([&] { return now; });

    phones->connection_opened("192.168.1.42");
    phones->connection_opened("192.168.1.43");
    auto a = phones->answered("192.168.1.42", "/file/Blue%20Harbour/01%20Tide%20Line.mp3", 200, 1'000'000);
    auto b = phones->answered("192.168.1.42", "/file-by-path?path=Copper%20Fields%2F02%20Wheat.flac", 200, 500'000);
    now += std::chrono::seconds(3);
    auto c = phones->answered("192.168.1.43", "/file/cover.jpg", 200, 300'000);
    EXPECT_EQ(phones->answered("192.168.1.43", "/files", 200, 900), nullptr);  // a listing is no download
    ASSERT_TRUE(a && b && c);
    a->sent(600'000);
    b->sent(500'000);
    c->sent(100'000);
    EXPECT_TRUE(phones->take_changed());
    EXPECT_FALSE(phones->take_changed());

    auto doc = json::parse(phones->summary_json()).as_object();
    auto list = doc.at("phones").as_array();
    ASSERT_EQ(list.size(), 2u);
    // The one that asked last first.
    EXPECT_EQ(list[0].at("address").as_string(), "192.168.1.43");
    auto first = list[1].as_object();
    EXPECT_EQ(first.at("address").as_string(), "192.168.1.42");
    auto downloads = first.at("downloads").as_array();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].at("name").as_string(), "01 Tide Line.mp3");
    EXPECT_EQ(downloads[0].at("sent").as_int64(), 600'000);
    EXPECT_EQ(downloads[1].at("name").as_string(), "02 Wheat.flac");

    // One finishes, one is cut: only the whole file counts as a file; both
    // count their bytes.
    b.reset();
    a->sent(100'000);
    a.reset();  // 700 kB of 1 MB: cut
    phones->connection_closed("192.168.1.42");
    auto after = json::parse(phones->summary_json()).at("phones").as_array();
    auto p42 = after[0].at("address").as_string() == "192.168.1.42" ? after[0] : after[1];
    EXPECT_EQ(p42.at("files").as_int64(), 1);
    EXPECT_EQ(p42.at("bytes").as_int64(), 1'200'000);
    EXPECT_TRUE(p42.at("downloads").as_array().empty());
    EXPECT_FALSE(p42.at("connected").as_bool());

    // Small bodies go in one write: counted once done, never shown under way.
    auto lyrics = phones->answered("192.168.1.42", "/file/Blue%20Harbour/01%20Tide%20Line.lrc", 200, 90);
    auto cut = phones->answered("192.168.1.42", "/file/Blue%20Harbour/02%20Reef.lrc", 200, 90);
    ASSERT_TRUE(lyrics && cut);
    lyrics->sent(90);
    cut->sent(40);
    auto during = json::parse(phones->summary_json()).at("phones").as_array();
    auto d42 = during[0].at("address").as_string() == "192.168.1.42" ? during[0] : during[1];
    EXPECT_TRUE(d42.at("downloads").as_array().empty()) << d42;
    lyrics.reset();
    cut.reset();
    auto small = json::parse(phones->summary_json()).at("phones").as_array();
    auto s42 = small[0].at("address").as_string() == "192.168.1.42" ? small[0] : small[1];
    EXPECT_EQ(s42.at("files").as_int64(), 2) << "the whole lyrics file counts, the cut one doesn't";
    EXPECT_EQ(s42.at("bytes").as_int64(), 1'200'000 + 90 + 40);
    EXPECT_TRUE(s42.at("downloads").as_array().empty());

    // Phones gone for long drop out; one still connected stays.
    now += Phones::remembered + std::chrono::seconds(1);
    auto later = json::parse(phones->summary_json()).at("phones").as_array();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].at("address").as_string(), "192.168.1.43");
}

// Small bodies from every thread of a run, for two phones in turn: every one
// must count, and reach the summary it was answered for.
TEST(Phones, SmallBodiesFromManyThreadsAllCount) {
    Phones::Clock::time_point now{std::chrono::seconds(1'700'000'000)};
    {
        // A summary that lived before, at what may be the same address: its
        // counts must not reach the next one.
        auto earlier = std::make_shared<Phones>([&] { return now; });
        earlier->answered("192.168.1.42", "/file/a.lrc", 200, 90)->sent(90);
    }
    auto phones = std::make_shared<Phones>([&] { return now; });
    EXPECT_FALSE(phones->take_changed());
    constexpr int per_thread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&phones, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Two phones in turn, so that the kept tally keeps changing.
                const char* peer = (i + t) % 2 == 0 ? "192.168.1.42" : "192.168.1.43";
                auto watch = phones->answered(peer, "/file/Blue%20Harbour/01%20Tide%20Line.lrc", 200, 90);
                watch->sent(i % 10 == 0 ? 40 : 90);  // every tenth is cut
            }
        });
    }
    for (auto& t : threads) t.join();
    phones->answered("192.168.1.42", "/file/a.lrc", 200, 90)->sent(90);  // on the thread the earlier summary counted on
    EXPECT_TRUE(phones->take_changed());
    EXPECT_FALSE(phones->take_changed());

    const auto list = json::parse(phones->summary_json()).at("phones").as_array();
    ASSERT_EQ(list.size(), 2u);
    std::int64_t files = 0, bytes = 0;
    for (const auto& p : list) {
        files += p.at("files").as_int64();
        bytes += p.at("bytes").as_int64();
        EXPECT_EQ(p.at("lastSeen").as_int64(), 1'700'000'000'000);
    }
    constexpr int total = 4 * per_thread;
    EXPECT_EQ(files, total - total / 10 + 1);
    EXPECT_EQ(bytes, (total - total / 10) * 90 + total / 10 * 40 + 90);
}

}  // namespace
