// Serving the window's requests from the embedded, compressed page files.

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <deque>

#include "core/assets.hpp"
#include "corvane_sync_server/log.hpp"

using namespace corvane_sync::core;

namespace {

// A small page, compressed the way the build embeds it.
class Table {
public:
    // Compresses one body and lists it. The buffer has Brotli's worst-case size plus 16 spare
    // bytes. `size` goes in as the capacity and comes back as the number of bytes written, so the
    // resize below cuts off the unused tail.
    void add(std::string_view path, std::string_view mime, std::string_view body) {
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(body.size()) + 16);
        std::size_t size = out.size();
        EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                                          reinterpret_cast<const uint8_t*>(body.data()), &size, out.data()));
        out.resize(size);
        // The blob has to be stored before its entry is made, because the entry refers to the
        // bytes held in blobs_.
        blobs_.push_back(std::move(out));
        files_.push_back({path, mime, blobs_.back()});
    }
    std::span<const EmbeddedFile> files() const { return files_; }

private:
    // Growing a deque at its end leaves the elements already there in place, so the entries in
    // files_ keep referring to live bytes. Those entries are only good while this Table lives.
    std::deque<std::vector<unsigned char>> blobs_;
    std::vector<EmbeddedFile> files_;
};

const std::string page_body = "<!doctype html><title>Corvane Sync</title><script src=/assets/index-3f2a.js></script>";
// Long and repetitive, so that it needs more than one round of output space.
const std::string script_body = [] {
    std::string s;
    // 20,000 lines of 23 fixed characters plus 1 to 5 digits come to 548,890 bytes.
    for (int i = 0; i < 20'000; ++i) s += "console.log('track " + std::to_string(i) + "');\n";
    return s;
}();

// The paths give each fallback something to find: /about.html for a name without its extension,
// /help/index.html for a folder, and /index.html for the rest.
Table sample_page() {
    Table t;
    t.add("/index.html", "text/html", page_body);
    t.add("/assets/index-3f2a.js", "text/javascript", script_body);
    t.add("/about.html", "text/html", "about");
    t.add("/help/index.html", "text/html", "help");
    return t;
}

// Captures the debug lines of the lookup while alive.
class AssetLog {
public:
    // Sink and level belong to the shared log, not to this object, so two of these should not be
    // alive at once. The buffer keeps the last 64 messages, far more than one lookup's expected
    // three at most.
    AssetLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        corvane_sync_server::log::set_sink(sink_);
        corvane_sync_server::log::set_level(spdlog::level::debug);
    }
    // The level goes off before the sink is taken away, the reverse of the constructor's order.
    ~AssetLog() {
        corvane_sync_server::log::set_level(spdlog::level::off);
        corvane_sync_server::log::set_sink(nullptr);
    }
    std::size_t count() {
        std::size_t n = 0;
        // Each comparison adds 0 or 1, so messages from other loggers held in the same sink do not
        // count.
        for (const auto& m : sink_->last_raw()) n += m.logger_name == "corvane_sync::assets";
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace

TEST(Assets, RequestsFindTheirFileThroughTheFallbacks) {
    const Table table = sample_page();
    struct Case {
        std::string request;
        std::string served;
        // How many lines the lookup logs on its way, expected to be one for each fallback step.
        std::size_t fallbacks;
    };
    // "/about" misses as it stands and hits with .html added, so 1. "/help" needs the folder's
    // index.html after that, so 2. "/no/such/view" ends at the root page, so 3. A query, a
    // fragment or a missing leading slash costs no step.
    const Case cases[] = {
        {"/assets/index-3f2a.js", "/assets/index-3f2a.js", 0},
        {"assets/index-3f2a.js", "/assets/index-3f2a.js", 0},
        {"/assets/index-3f2a.js?v=2#top", "/assets/index-3f2a.js", 0},
        {"/index.html", "/index.html", 0},
        {"/about", "/about.html", 1},
        {"/help", "/help/index.html", 2},
        {"/help/", "/help/index.html", 2},
        {"/", "/index.html", 2},
        {"", "/index.html", 2},
        {"/no/such/view", "/index.html", 3},
        {"/index", "/index.html", 1},
    };
    for (const auto& c : cases) {
        // A new log for each request starts the count at zero; it has to exist before the lookup
        // runs.
        AssetLog log;
        auto asset = find_asset(table.files(), c.request);
        ASSERT_TRUE(asset.has_value()) << c.request << ": " << asset.error().message();
        EXPECT_EQ(asset->path, c.served) << c.request;
        EXPECT_EQ(log.count(), c.fallbacks) << c.request;
    }
}

TEST(Assets, BodiesComeBackDecompressedWithTheirType) {
    const Table table = sample_page();
    auto script = find_asset(table.files(), "/assets/index-3f2a.js");
    ASSERT_TRUE(script.has_value()) << script.error().message();
    EXPECT_EQ(script->mime, "text/javascript");
    // Compares the whole half megabyte, so a body that stops after the first round of output fails
    // here.
    EXPECT_EQ(script->body, script_body);
    auto page = find_asset(table.files(), "/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->body, page_body);
    EXPECT_EQ(page->mime, "text/html");
}

TEST(Assets, MissingPageOrBrokenDataFailsWithAReason) {
    Table no_page;
    no_page.add("/assets/a.js", "text/javascript", "x");
    // With no /index.html in the table even the last fallback finds nothing, and the error names
    // the path that was asked for.
    auto missing = find_asset(no_page.files(), "/elsewhere");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "no embedded file for /elsewhere and no page to fall back on");

    // Only the start of the message is compared below; the decoder's own reason follows the colon
    // and is left open.
    const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
    const EmbeddedFile broken[] = {{"/index.html", "text/html", garbage}};
    auto bad = find_asset(broken, "/");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with("embedded file /index.html does not decompress: ")) << bad.error().message();

    // A file cut short is an error too, not a shorter page.
    Table whole;
    whole.add("/index.html", "text/html", script_body);
    // A view into the blob owned by `whole`, which therefore has to outlive the lookup. Half of
    // the data is a good start of a stream without its end.
    const auto data = whole.files()[0].brotli;
    const EmbeddedFile cut[] = {{"/index.html", "text/html", data.first(data.size() / 2)}};
    auto shortened = find_asset(cut, "/index.html");
    ASSERT_FALSE(shortened.has_value());
    EXPECT_EQ(shortened.error().message(), "embedded file /index.html does not decompress: data ends early");
}
