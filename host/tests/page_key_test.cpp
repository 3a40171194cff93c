// Only the console's own document can speak to the host: what the key's
// script puts in place, run in a JavaScript engine as the web view would run
// it, and what the shell lets through.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/page_key.hpp"
#include "netns.hpp"

namespace {

using corvane_sync::core::PageKey;

// Runs the script in Node at document start of a document at `href`, with
// the engine's handler recording what is posted; then the "page" tries to
// post "hello" through window.corvane. Prints what the engine received as a
// JSON array, or "no corvane" when the page found no handler.
std::string posted_in(const std::string& script, const std::string& href) {
    const std::string program =
        "const posted = [];\n"
        "globalThis.location = {href: " + boost::json::serialize(boost::json::string(href)) + "};\n"
        "globalThis.window = globalThis;\n"
        "window.webkit = {messageHandlers: {corvane: {postMessage(t) { posted.push(t); }}}};\n" +
        script +
        "if (!window.corvane) { console.log('no corvane'); } else {\n"
        "  window.corvane.postMessage('hello');\n"
        "  try { window.corvane = {postMessage() {}}; } catch {}\n"
        "  window.corvane.postMessage('again');\n"
        "  console.log(JSON.stringify(posted));\n"
        "}\n";
    auto r = test_support::run_command({"node", "-e", program});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
}

TEST(PageKey, OnlyTheConsolesDocumentGetsTheSigningHandler) {
    if (test_support::run_command({"node", "--version"}).status != 0) GTEST_SKIP() << "needs node";
    const PageKey key("k3y");
    const std::string script = key.user_script("corvane", "window.webkit.messageHandlers.corvane",
                                               "corvane://localhost");
    struct Case {
        const char* href;
        const char* posted;
    };
    const Case cases[] = {
        {"corvane://localhost/index.html", R"(["k3yhello","k3yagain"])"},
        {"corvane://localhost/", R"(["k3yhello","k3yagain"])"},
        // Anything that is not the console's own document.
        {"corvane://localhost.evil/index.html", "no corvane"},
        {"data:text/html,<script>1</script>", "no corvane"},
        {"file:///tmp/page.html", "no corvane"},
        {"about:blank", "no corvane"},
        {"https://example.net/corvane://localhost/", "no corvane"},
    };
    for (const auto& c : cases) EXPECT_EQ(posted_in(script, c.href), c.posted) << c.href;
}

TEST(PageKey, OpensOnlyMessagesThatCarryTheKey) {
    const PageKey key("0123456789abcdef");
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"0123456789abcdef{\"id\":1}", "{\"id\":1}"},
        {"0123456789abcdef", ""},
        {"{\"id\":1,\"cmd\":\"set_paths\"}", std::nullopt},
        {"0123456789abcdeX{\"id\":1}", std::nullopt},
        {"0123456789abcde", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [message, opened] : cases) EXPECT_EQ(key.open(message), opened) << message;

    // Every run has its own key.
    const std::string a = PageKey::generate().user_script("corvane", "h", "o");
    const std::string b = PageKey::generate().user_script("corvane", "h", "o");
    EXPECT_NE(a, b);
}

}  // namespace
