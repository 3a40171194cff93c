// The page bridge: the wire cases shared with the page's tests, the codec's
// escaping, the dispatcher's answers, refusals and event queue.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/bridge.hpp"
#include "core/codec.hpp"
#include "share/commands.hpp"
#include "console_rig.hpp"
#include "host_support.hpp"
#include "recording_shell.hpp"

namespace json = boost::json;
using namespace corvane_sync::core;
using corvane_sync::share::get_hostname;
namespace data = corvane_sync_server::data;
using host_test::RecordingShell;

namespace {

// Reads the case file anew on each call. If it can't be opened the text stays empty, and parsing
// that throws, so a wrong path fails the test instead of passing with no cases.
json::object wire_cases() {
    std::ifstream in(CORVANE_BRIDGE_CASES);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).as_object();
}

// Copies the characters out, so the result does not depend on the JSON value. The value has to be
// a string.
std::string str(const json::value& v) { return std::string(v.as_string()); }

// A bridge over a fresh state, with a runtime for its task commands.
struct BridgeRig {
    // The order of these members matters: the console is built from the shell and the runtime's
    // executor, so both come first, and being destroyed in reverse they also outlive it.
    host_test::Runtime runtime;
    RecordingShell shell;
    // The share is pinned to the loopback address on a port that was free a moment ago, so a test
    // that sets a folder does not depend on the machine's network.
    host_test::Console console{shell, runtime.executor(), [] {
        corvane_sync::share::ShareSettings s;
        s.choose_address = test_support::always_at(test_support::loopback(host_test::free_loopback_port()));
        return s;
    }()};
    // A shorthand for the console's own bridge; it is valid only while the console holds that
    // bridge.
    Bridge& bridge = *console.bridge;
};

}  // namespace

// ---- Wire cases -------------------------------------------------------------

TEST(WireCases, AnswersEventsAndProgressAreTheExactScripts) {
    // Kept in a named value because the loops below walk references into it.
    const auto cases = wire_cases();
    for (const auto& c : cases.at("answers").as_array()) {
        const auto& o = c.as_object();
        // to_number throws when the number does not fit the unsigned type exactly, so a negative
        // or fractional id in the case file fails the test instead of being converted.
        EXPECT_EQ(codec::settle_script(o.at("id").to_number<std::uint64_t>(), o.at("ok").as_bool(), str(o.at("json"))),
                  str(o.at("script")))
            << str(o.at("name"));
    }
    for (const auto& c : cases.at("events").as_array()) {
        const auto& o = c.as_object();
        EXPECT_EQ(codec::emit_script(str(o.at("event")), str(o.at("json"))), str(o.at("script")));
    }
    for (const auto& c : cases.at("progress").as_array()) {
        const auto& o = c.as_object();
        EXPECT_EQ(codec::progress_script(o.at("channel").to_number<std::uint64_t>(), str(o.at("json"))),
                  str(o.at("script")));
    }
}

// One rig serves all rows, so whatever a row changes in the host is still there for the rows after
// it. The order in the case file is part of the test.
TEST(WireCases, CallsToAFreshHostAreAnsweredWithTheExactScripts) {
    BridgeRig rig;
    const auto cases = wire_cases();
    for (const auto& c : cases.at("calls").as_array()) {
        const auto& o = c.as_object();
        // Without the clear, the wait for one script would be met at once by the previous row's
        // answer.
        rig.shell.clear();
        rig.bridge.on_message(str(o.at("text")));
        // Rows that run on the blocking pool answer from there.
        EXPECT_EQ(rig.shell.wait_for_scripts(1), std::vector<std::string>{str(o.at("script"))}) << str(o.at("name"));
    }
}

// ---- Codec ------------------------------------------------------------------

TEST(Codec, ScriptStringsEscapeExactlyWhatEndsOrBreaksALiteral) {
    // `json` is the text to carry, and `literal` is the complete script literal expected for it,
    // single quotes included.
    struct Case {
        std::string json;
        std::string literal;
    };
    const Case cases[] = {
        {R"("plain")", R"('"plain"')"},
        {R"("it's")", R"('"it\'s"')"},
        {R"("C:\\Music")", R"('"C:\\\\Music"')"},
        {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"('"\u2028\u2029"')"},
        {"[1,\r\n2]", R"('[1,\r\n2]')"},
        // Other characters with the same lead byte stay as they are.
        {"\"\xe2\x80\xa6 \xe2\x82\xac\"", "'\"\xe2\x80\xa6 \xe2\x82\xac\"'"},
        // A lead byte at the very end is copied, not read past.
        {"\xe2\x80", "'\xe2\x80'"},
        {"", "''"},
    };
    for (const auto& c : cases) {
        std::string out;
        codec::append_script_string(out, c.json);
        EXPECT_EQ(out, c.literal) << c.json;
    }
}

TEST(Codec, ASevenMegabyteListingKeepsItsBytesAndEscapesEveryApostrophe) {
    // About the JSON of 100,000 files, some with apostrophes and backslashes.
    std::vector<data::FileInfo> files;
    // Each path holds one apostrophe and one backslash. The JSON doubles the backslash and the
    // script doubles it again to four, while the apostrophe gets its only escape in the script.
    // That makes the apostrophe count below equal to the number of files.
    for (int i = 0; i < 100'000; ++i) {
        files.push_back({"Artist " + std::to_string(i % 700) + "/Album's Name " + std::to_string(i % 13) +
                             "/Track \\" + std::to_string(i) + " - Some Longer Title.flac",
                         static_cast<std::uint64_t>(i) * 1000, 1'700'000'000'000ULL});
    }
    const std::string listing = data::to_json(files);
    // Guards the test itself: if the paths were shortened, it would no longer cover an answer of
    // this size.
    ASSERT_GT(listing.size(), 7'000'000u);
    const std::string script = codec::settle_script(42, true, listing);

    // The head and the closing two characters are checked first, because the body is cut out by
    // their lengths.
    const std::string head = "window.__corvane.settle(42, true, '";
    ASSERT_EQ(script.substr(0, head.size()), head);
    ASSERT_EQ(script.substr(script.size() - 2), "')");
    // Undo the escaping: the listing comes back byte for byte.
    std::string body = script.substr(head.size(), script.size() - head.size() - 2);
    std::string unescaped;
    std::size_t apostrophes = 0;
    // Takes each backslash together with the character after it and keeps only the latter, so \'
    // gives an apostrophe and four backslashes give two. A bare apostrophe, a backslash at the end
    // or another kind of escape stops the test at that position.
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\'') FAIL() << "raw apostrophe at " << i;
        if (body[i] == '\\') {
            ++i;
            ASSERT_LT(i, body.size());
            if (body[i] == '\'') ++apostrophes;
            ASSERT_TRUE(body[i] == '\\' || body[i] == '\'') << "unexpected escape at " << i;
        }
        unescaped += body[i];
    }
    EXPECT_EQ(apostrophes, files.size());
    EXPECT_EQ(unescaped, listing);
}

TEST(Codec, MessagesTheBridgeCannotRun) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;  // what an answer would go to
        std::string what;  // how the reason begins
    };
    // The rule behind the ids: once the text parses as JSON and holds a positive integer id, a
    // malformed call keeps that id, so that it can be refused by answer. An id of "3" in quotes
    // does not count. The last row lacks its outer closing brace, so it is not JSON and has no id,
    // although a 3 can be seen in it.
    const Case cases[] = {
        {"{oops", std::nullopt, "message is not JSON: "},
        {"[1,2]", std::nullopt, "message is not a JSON object"},
        {R"({"cmd":"get_path"})", std::nullopt, "call without an id"},
        {R"({"id":0,"cmd":"get_path"})", std::nullopt, "call id is not a positive integer"},
        {R"({"id":-3,"cmd":"get_path"})", std::nullopt, "call id is not a positive integer"},
        {R"({"id":"3","cmd":"get_path"})", std::nullopt, "call id is not a positive integer"},
        {R"({"id":3})", 3, "call without a command name"},
        {R"({"id":3,"cmd":"set_paths","args":[]})", 3, "invalid arguments for set_paths: args must be an object"},
        // Text that is not valid: the call is still answered, saying where.
        {R"({"id":3,"cmd":"folder_state","args":{"path":"/tmp/\ud800x"}})", 3,
         R"(invalid arguments for folder_state: "path" is not valid text)"},
        {R"({"id":3,"cmd":"folder_state","args":{"path":"\udc00"}})", 3,
         R"(invalid arguments for folder_state: "path" is not valid text)"},
        {R"({"id":3,"cmd":"set_paths","args":{"path":"/M","selectedRoots":["Rock/\ud83c"]}})", 3,
         R"(invalid arguments for set_paths: "selectedRoots" is not valid text)"},
        {"{\"id\":3,\"cmd\":\"folder_state\",\"args\":{\"path\":\"/tmp/\xff\xfe\"}}", 3,
         R"(invalid arguments for folder_state: "path" is not valid text)"},
        {"{\"id\":3,\"cmd\":\"folder_state\",\"args\":{\"path\":\"/tmp/\xed\xa0\x80\"}}", 3,
         R"(invalid arguments for folder_state: "path" is not valid text)"},
        {R"({"id":3,"cmd":"folder_state","args":{"pa\ud800th":"/tmp"}})", 3,
         "invalid arguments for folder_state: an argument's name is not valid text"},
        {R"({"id":3,"cmd":"get_\udfff"})", 3, "call's command name is not valid text"},
        {R"({"id":3,"cmd":"get_path","note":"\ud800"})", 3, "message is not valid text"},
        {R"({"cmd":"bridge.ready","note":"\ud800"})", std::nullopt, "message is not valid text"},
        {R"({"id":"\ud800","cmd":"get_path"})", std::nullopt, "call id is not a positive integer"},
        {R"({"id":3,"cmd":"folder_state","args":{"path":"\ud800"})", std::nullopt, "message is not JSON: "},
    };
    for (const auto& c : cases) {
        auto message = codec::parse_message(c.text);
        // get_if gives null when the message parsed as a call or a ready notice, and the assertion
        // after it guards the reads of `bad`.
        auto* bad = std::get_if<codec::Malformed>(&message);
        ASSERT_NE(bad, nullptr) << c.text;
        EXPECT_EQ(bad->id, c.id) << c.text;
        // Only the beginning is compared, since a JSON error goes on with the parser's own words.
        EXPECT_TRUE(bad->what.starts_with(c.what)) << c.text << ": " << bad->what;
    }
    EXPECT_TRUE(std::holds_alternative<codec::ReadyNotice>(codec::parse_message(R"({"cmd":"bridge.ready"})")));
    auto call = codec::parse_message(R"({"id":9,"cmd":"list_files"})");
    ASSERT_TRUE(std::holds_alternative<codec::Call>(call));
    EXPECT_EQ(std::get<codec::Call>(call).id, 9u);
    // A call without "args" is valid and gets an empty object, unlike "args":[] above, which is
    // refused.
    EXPECT_TRUE(std::get<codec::Call>(call).args.empty());
    // A whole pair, and a backslash before "ud800", are valid text.
    const std::pair<std::string, std::string> paths[] = {
        {R"({"id":9,"cmd":"folder_state","args":{"path":"/Music/\ud83c\udfb5"}})", "/Music/\xf0\x9f\x8e\xb5"},
        {R"({"id":9,"cmd":"folder_state","args":{"path":"C:\\ud800"}})", "C:\\ud800"},
    };
    // The pair d83c dfb5 joins to U+1F3B5, the four bytes f0 9f 8e b5. In the second text the JSON
    // escape is the doubled backslash, so the letters ud800 after it are plain characters and no
    // half of a pair.
    for (const auto& [text, path] : paths) {
        auto parsed = codec::parse_message(text);
        ASSERT_TRUE(std::holds_alternative<codec::Call>(parsed)) << text;
        EXPECT_EQ(std::string(std::get<codec::Call>(parsed).args.at("path").as_string()), path) << text;
    }
}

// ---- Dispatcher -------------------------------------------------------------

TEST(Dispatcher, InlineCommandsAnswerBeforeOnMessageReturns) {
    BridgeRig rig;
    rig.bridge.on_message(R"({"id":2,"cmd":"get_hostname","args":{}})");
    // Read without waiting on purpose: an answer that came later from another thread would be
    // missing here.
    const auto scripts = rig.shell.scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], "window.__corvane.settle(2, true, '" + corvane_sync::calls::json_string(get_hostname()) + "')");
}

TEST(Dispatcher, TaskCommandsAnswerWhenTheTaskEnds) {
    BridgeRig rig;
    host_test::TempDir library;
    // The five bytes of content are the "size":5 expected below, and the apostrophe in the name
    // has to arrive escaped in the script.
    library.file("Alpha/It's Here.mp3", "12345");
    // Before any folder: the share's folder is empty.
    rig.bridge.on_message(R"({"id":1,"cmd":"get_path","args":{}})");
    auto scripts = rig.shell.wait_for_scripts(1);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], R"(window.__corvane.settle(1, true, '""'))");
    // The folder set is what list_files lists.
    rig.shell.clear();
    // The answer has to be waited for before list_files is sent, or the listing could run before
    // the folder is set.
    rig.bridge.on_message(R"({"id":4,"cmd":"set_paths","args":{"path":")" + library.str() + R"(","selectedRoots":[]}})");
    rig.shell.wait_for_scripts(1);
    rig.shell.clear();
    rig.bridge.on_message(R"({"id":5,"cmd":"list_files","args":{}})");
    scripts = rig.shell.wait_for_scripts(1);
    ASSERT_EQ(scripts.size(), 1u);
    // The comparison stops after the size; the rest of the entry is not fixed by this test.
    EXPECT_TRUE(scripts[0].starts_with(R"(window.__corvane.settle(5, true, '[{"path":"Alpha/It\'s Here.mp3","size":5,)"))
        << scripts[0];
    // An empty root: nothing to serve.
    rig.bridge.on_message(R"({"id":6,"cmd":"set_paths","args":{"path":"","selectedRoots":[]}})");
    // From here on the scripts are not cleared, so the counts add up: the listing is the first
    // script, this refusal the second, and the two folder states make four.
    scripts = rig.shell.wait_for_scripts(2);
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1], R"(window.__corvane.settle(6, false, '"Private LAN sharing is unavailable on this network"'))");
    // The folder's state, asked on the blocking pool.
    rig.bridge.on_message(R"({"id":7,"cmd":"folder_state","args":{"path":")" + library.str() + R"(/Gone"}})");
    rig.bridge.on_message(R"({"id":8,"cmd":"folder_state","args":{"path":")" + library.str() + R"(/Alpha"}})");
    scripts = rig.shell.wait_for_scripts(4);
    ASSERT_EQ(scripts.size(), 4u);
    // The two folder states may finish in either order. Sorting from the third script on puts id 7
    // before id 8, as the texts first differ at that digit.
    std::sort(scripts.begin() + 2, scripts.end());
    EXPECT_EQ(scripts[2], R"(window.__corvane.settle(7, true, '"missing"'))");
    EXPECT_EQ(scripts[3], R"(window.__corvane.settle(8, true, '"ok"'))");
}

TEST(Dispatcher, MistypedArgumentsFailInTheBridge) {
    BridgeRig rig;
    // The second half of each row is the error text after "invalid arguments for ". One wrong
    // element is enough to refuse a whole array, as in ["Rock/",2], and 1.5 is not rounded to an
    // exit code.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":1,"cmd":"set_paths","args":{"selectedRoots":[]}})", R"(set_paths: missing "path")"},
        {R"({"id":1,"cmd":"set_paths","args":{"path":"/M","selectedRoots":"Rock/"}})",
         R"(set_paths: "selectedRoots" must be an array of strings)"},
        {R"({"id":1,"cmd":"set_paths","args":{"path":"/M","selectedRoots":["Rock/",2]}})",
         R"(set_paths: "selectedRoots" must be an array of strings)"},
        {R"({"id":1,"cmd":"set_paths","args":{"path":7,"selectedRoots":[]}})", R"(set_paths: "path" must be a string)"},
        {R"({"id":1,"cmd":"event.listen","args":{}})", R"(event.listen: missing "event")"},
        {R"({"id":1,"cmd":"event.unlisten","args":{"event":"x","id":"1"}})", R"(event.unlisten: "id" must be an integer)"},
        {R"({"id":1,"cmd":"dialog.message","args":{"message":"m","kind":"loud"}})",
         R"(dialog.message: "kind" must be "info", "warning" or "error")"},
        {R"({"id":1,"cmd":"dialog.ask","args":{"message":"m","okLabel":"Yes"}})", R"(dialog.ask: missing "cancelLabel")"},
        {R"({"id":1,"cmd":"process.exit","args":{"code":1.5}})", R"(process.exit: "code" must be an integer)"},
    };
    for (const auto& [text, what] : cases) {
        rig.shell.clear();
        rig.bridge.on_message(text);
        // No wait here, even for set_paths, which otherwise answers from a task: arguments are
        // checked before any work is handed on, so the refusal is there when on_message returns.
        const auto scripts = rig.shell.scripts();
        ASSERT_EQ(scripts.size(), 1u) << text;
        EXPECT_EQ(scripts[0], codec::settle_script(1, false, corvane_sync::calls::json_string("invalid arguments for " + what)))
            << text;
    }
    // The process.exit row must not have reached the shell with some code made from 1.5.
    EXPECT_EQ(rig.shell.exit_codes, std::vector<int>{});
}

// The system reads a path only up to a NUL: "/etc\0/does-not-exist" would be
// answered for /etc. Every command that takes a path refuses it instead.
TEST(Dispatcher, APathHoldingANulIsRefused) {
    BridgeRig rig;
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":1,"cmd":"folder_state","args":{"path":"/etc\u0000/does-not-exist"}})",
         R"(window.__corvane.settle(1, false, '"invalid arguments for folder_state: \\"path\\" must not hold a NUL character"'))"},
        {R"({"id":2,"cmd":"set_paths","args":{"path":"/etc\u0000/does-not-exist","selectedRoots":[]}})",
         R"(window.__corvane.settle(2, false, '"invalid arguments for set_paths: \\"path\\" must not hold a NUL character"'))"},
        {R"({"id":3,"cmd":"folder_state","args":{"path":"\u0000"}})",
         R"(window.__corvane.settle(3, false, '"invalid arguments for folder_state: \\"path\\" must not hold a NUL character"'))"},
    };
    for (const auto& [text, script] : cases) {
        rig.shell.clear();
        rig.bridge.on_message(text);
        // folder_state answers from the blocking pool.
        EXPECT_EQ(rig.shell.wait_for_scripts(1), std::vector<std::string>{script}) << text;
    }
    // The refused folder was not taken.
    rig.shell.clear();
    // An empty path shows that the refused set_paths left the share as it was at the start.
    rig.bridge.on_message(R"({"id":4,"cmd":"get_path","args":{}})");
    EXPECT_EQ(rig.shell.wait_for_scripts(1), std::vector<std::string>{R"(window.__corvane.settle(4, true, '""'))"});
}

TEST(Dispatcher, TheCapabilityRefusesWhatItDoesNotGrant) {
    BridgeRig rig;
    // Two refusals are told apart: "not allowed" for a command that is recognised but not granted,
    // and "unknown command" for the rest. Names are matched by case, so Get_Path is unknown
    // although get_path exists. The last row gets past both checks and fails with the updater's
    // own reason.
    const std::pair<std::string, std::string> cases[] = {
        {"window.set_title", "command window.set_title not allowed"},
        {"window.close", "command window.close not allowed"},
        {"shell.open", "command shell.open not allowed"},
        {"fs.read_file", "command fs.read_file not allowed"},
        {"window.inner_size", "command window.inner_size not allowed"},
        {"app.name", "unknown command app.name"},
        {"updater.install", "unknown command updater.install"},
        {"delete_everything", "unknown command delete_everything"},
        {"Get_Path", "unknown command Get_Path"},
        {"updater.download_and_install",
         "This copy of Corvane Sync was not installed from an update package, so it can't update itself."},
    };
    for (const auto& [cmd, error] : cases) {
        rig.shell.clear();
        // All rows carry the same id and arguments, so the different errors come from the command
        // name alone.
        rig.bridge.on_message(R"({"id":2,"cmd":")" + cmd + R"(","args":{"channel":1}})");
        EXPECT_EQ(rig.shell.scripts(), std::vector<std::string>{codec::settle_script(2, false, corvane_sync::calls::json_string(error))})
            << cmd;
    }
}

TEST(Dispatcher, DialogsAndProcessControlGoToTheShell) {
    BridgeRig rig;
    // Matches the okLabel of the dialog.ask call below, which is why that call settles with true.
    rig.shell.answer_ok_to = "Delete";
    rig.bridge.on_message(R"({"id":1,"cmd":"dialog.message","args":{"message":"a\nb","title":"T","kind":"warning"}})");
    rig.bridge.on_message(
        R"({"id":2,"cmd":"dialog.ask","args":{"message":"Sure?","title":"T","kind":"info","okLabel":"Delete","cancelLabel":"Keep"}})");
    rig.bridge.on_message(R"({"id":3,"cmd":"dialog.open_folder","args":{"directory":true,"multiple":false}})");
    rig.bridge.on_message(R"({"id":4,"cmd":"dialog.open_folder","args":{"directory":true,"multiple":false}})");
    ASSERT_EQ(rig.shell.folder_requests.size(), 2u);
    // The folder dialogs are answered later through these callbacks, here the second one first.
    // Call 4 therefore settles with null before call 3 settles with its path, each under its own
    // id.
    rig.shell.folder_requests[1](std::nullopt);
    rig.shell.folder_requests[0](std::string("/Volumes/Media/Music"));
    rig.bridge.on_message(R"({"id":5,"cmd":"process.exit","args":{"code":3}})");
    rig.bridge.on_message(R"({"id":6,"cmd":"process.relaunch","args":{}})");

    ASSERT_EQ(rig.shell.messages.size(), 1u);
    EXPECT_EQ(rig.shell.messages[0].message, "a\nb");
    EXPECT_EQ(rig.shell.messages[0].title, "T");
    EXPECT_EQ(rig.shell.messages[0].kind, DialogKind::warning);
    // The shell records a question as its text, the OK label and the Cancel label, joined by bars.
    EXPECT_EQ(rig.shell.asked, std::vector<std::string>{"Sure?|Delete|Keep"});
    // The shell only notes the exit code, so the test goes on and the relaunch can be sent after
    // it.
    EXPECT_EQ(rig.shell.exit_codes, std::vector<int>{3});
    EXPECT_EQ(rig.shell.relaunches, 1);
    // The scripts come in the order of the answers, not of the calls: 4 stands before 3 because
    // its dialog was answered first.
    EXPECT_EQ(rig.shell.scripts(), (std::vector<std::string>{
                                       "window.__corvane.settle(1, true, 'null')",
                                       "window.__corvane.settle(2, true, 'true')",
                                       "window.__corvane.settle(4, true, 'null')",
                                       R"(window.__corvane.settle(3, true, '"/Volumes/Media/Music"'))",
                                       "window.__corvane.settle(5, true, 'null')",
                                       "window.__corvane.settle(6, true, 'null')",
                                   }));
}

TEST(Dispatcher, AnswersToAnEarlierPageAreDropped) {
    BridgeRig rig;
    rig.bridge.on_message(R"({"id":1,"cmd":"dialog.open_folder","args":{}})");
    // The dialog of call 1 is still open when the new page loads, and the new page begins again
    // with id 1. The id alone can't tell the two apart, so the bridge has to remember which load a
    // call came from.
    rig.bridge.on_page_load_started();
    rig.bridge.on_message(R"({"id":1,"cmd":"app.version","args":{}})");
    // The old dialog answers only now. Were it delivered, the new page's call 1 would be settled a
    // second time, with a folder it never asked for.
    rig.shell.folder_requests.at(0)(std::string("/old/answer"));
    EXPECT_EQ(rig.shell.scripts(), std::vector<std::string>{R"(window.__corvane.settle(1, true, '"3.11.0"'))"});
}

TEST(Dispatcher, SubscriptionIdsKeepIncreasing) {
    BridgeRig rig;
    rig.bridge.on_message(R"({"id":1,"cmd":"event.listen","args":{"event":"check-for-updates"}})");
    rig.bridge.on_message(R"({"id":2,"cmd":"event.unlisten","args":{"event":"check-for-updates","id":1}})");
    // A page load restarts the page's call ids but not the subscription ids: the second listen is
    // again call 1 and yet gets subscription 2. An id left over from an earlier page can't name a
    // newer subscription.
    rig.bridge.on_page_load_started();
    rig.bridge.on_message(R"({"id":1,"cmd":"event.listen","args":{"event":"check-for-updates"}})");
    EXPECT_EQ(rig.shell.scripts(), (std::vector<std::string>{
                                       "window.__corvane.settle(1, true, '1')",
                                       "window.__corvane.settle(2, true, 'null')",
                                       "window.__corvane.settle(1, true, '2')",
                                   }));
}

TEST(Dispatcher, EventsWaitForTheReadyPageOfTheCurrentLoad) {
    BridgeRig rig;
    // The event name stands in double quotes, while its JSON payload is wrapped in a single-quoted
    // literal like an answer.
    const std::string update = R"(window.__corvane.emit("check-for-updates", 'null'))";
    // Both events are sent before any page is ready, so they are held back and must come out in
    // this order once the ready notice arrives.
    rig.bridge.emit("check-for-updates", "null");
    rig.bridge.emit("note", R"({"n":1})");
    EXPECT_TRUE(rig.shell.scripts().empty());
    rig.bridge.on_message(R"({"cmd":"bridge.ready"})");
    EXPECT_EQ(rig.shell.scripts(),
              (std::vector<std::string>{update, R"(window.__corvane.emit("note", '{"n":1}'))"}));
    // The page is ready now, so this event runs at once, as the third script, without another
    // notice.
    rig.bridge.emit("check-for-updates", "null");
    EXPECT_EQ(rig.shell.scripts().size(), 3u);

    // A reload: nothing runs until the new page says it is ready.
    rig.shell.clear();
    // A new load takes the ready state back, so the next event waits again.
    rig.bridge.on_page_load_started();
    rig.bridge.emit("check-for-updates", "null");
    EXPECT_TRUE(rig.shell.scripts().empty());
    rig.bridge.on_message(R"({"cmd":"bridge.ready"})");
    // Just the one event sent since the reload: those the earlier page already received are not
    // repeated.
    EXPECT_EQ(rig.shell.scripts(), std::vector<std::string>{update});
}

TEST(Dispatcher, MalformedMessagesAreAnsweredWhenTheyCanBe) {
    BridgeRig rig;
    // Neither this message nor the next one carries an id, so there is no call to settle and
    // nothing is sent.
    rig.bridge.on_message("{not json");
    rig.bridge.on_message(R"({"cmd":"get_path"})");
    EXPECT_TRUE(rig.shell.scripts().empty());
    // The command is a number instead of a string, but the id can be read, so the refusal goes to
    // call 4.
    rig.bridge.on_message(R"({"id":4,"cmd":17})");
    EXPECT_EQ(rig.shell.scripts(),
              std::vector<std::string>{R"(window.__corvane.settle(4, false, '"call without a command name"'))"});
}

namespace {

// An update server that takes the connection and then says nothing, as
// anything on the path can make one do.
class SilentServer {
public:
    SilentServer() {
        // Close-on-exec keeps the listening socket out of the programs the test starts, such as
        // curl.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        // The address was bound with port 0, so the system chose a free one. getsockname reads it
        // back in network byte order, and ntohs turns it round.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Started last, when the socket is already listening and all members exist. The loop keeps
        // each connection open without reading or writing, so a client sees neither an answer nor
        // a close. It ends when accept fails.
        accepted_ = std::thread([this] {
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) held_.push_back(c);
        });
    }
    // The shutdown makes the blocked accept fail, so that the thread can be joined. The held
    // connections are closed only after the join, because until then the thread may still add to
    // held_.
    ~SilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accepted_.join();
        for (int c : held_) ::close(c);
    }
    unsigned short port = 0;

private:
    int fd_ = -1;
    std::thread accepted_;
    std::vector<int> held_;
};

// The update server stalls: the checks wait, and meanwhile the phone's
// listing, the page's own listing and a new folder are answered as without
// it; a second press of Check for Updates joins the first. Quitting ends the
// stalled request at once.
TEST(Bridge, AStalledUpdateServerHoldsUpNothingElse) {
    // Declared first and so destroyed last: the server stays silent but connected until everything
    // that talks to it is gone.
    SilentServer silent;
    host_test::TempDir library;
    library.file("Alpha/one.mp3", "1");
    host_test::TempDir install;
    // Gives the updater a folder that looks like an installation, with a marker file naming the
    // version and the program. Without one it could refuse at once, and no request would be left
    // to stall.
    install.file("CorvaneSync", "#!/bin/sh\n");
    install.file("corvane-sync.installation", "3.11.0\nCorvaneSync\n");
    // Chosen up front because the share is to listen on it and curl has to ask for it further
    // down.
    const unsigned short port = host_test::free_loopback_port();
    corvane_sync::share::ShareSettings run;
    run.choose_address = test_support::always_at(test_support::loopback(port));
    corvane_sync::update::Settings updates;
    // An https address on a server that speaks no TLS: the connection is accepted, but the
    // handshake never gets its reply.
    updates.endpoint = "https://127.0.0.1:" + std::to_string(silent.port) + "/sync/update.json";
    updates.current_version = "3.11.0";
    updates.installation = install.path();

    // Two threads and two checks: if each waiting check held a thread, none would be left for
    // set_paths and the listing.
    host_test::Runtime runtime(2);  // as few threads as the app ever has
    RecordingShell shell;
    host_test::Console console(shell, runtime.executor(), run, updates);
    Bridge* bridge = &*console.bridge;
    const auto answered = [&](std::uint64_t id) {
        // The comma belongs to the prefix, so that id 1 does not also match an answer to id 10.
        const std::string prefix = "window.__corvane.settle(" + std::to_string(id) + ",";
        for (const auto& s : shell.scripts())
            if (s.starts_with(prefix)) return true;
        return false;
    };
    // Answers may come in any order, so this waits for one more script at a time and looks again,
    // until the id is answered or 20 seconds are over. It returns the elapsed milliseconds in both
    // cases; the caller has to assert that the answer is there.
    const auto wait_answer = [&](std::uint64_t id) {
        const auto began = std::chrono::steady_clock::now();
        while (!answered(id) && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
            shell.wait_for_scripts(shell.scripts().size() + 1);
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    };

    bridge->on_message(R"({"id":1,"cmd":"updater.check","args":{}})");
    bridge->on_message(R"({"id":2,"cmd":"updater.check","args":{}})");
    bridge->on_message(R"({"id":3,"cmd":"set_paths","args":{"path":")" + library.str() +
                       R"(","selectedRoots":[]}})");
    const double set_ms = wait_answer(3);
    ASSERT_TRUE(answered(3));
    bridge->on_message(R"({"id":4,"cmd":"list_files","args":{}})");
    const double list_ms = wait_answer(4);
    ASSERT_TRUE(answered(4));
    const auto began = std::chrono::steady_clock::now();
    // A real client from outside the process. The limit of 10 seconds turns a held-up share into a
    // failed status instead of a test that hangs.
    auto phone = host_test::run_command(
        {"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/files"});
    const double phone_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(phone.status, 0) << phone.output;
    EXPECT_NE(phone.output.find("Alpha/one.mp3"), std::string::npos) << phone.output;
    // The times are printed for the reader and not compared with a limit, so a slow machine does
    // not fail the test.
    std::printf("while the update server stalls: set_paths %.1f ms, list_files %.1f ms, phone's /files %.1f ms\n",
                set_ms, list_ms, phone_ms);
    // The checks still wait on the silent server.
    EXPECT_FALSE(answered(1));
    EXPECT_FALSE(answered(2));

    // Quitting: the stalled request ends now, and both checks are answered
    // alike with why.
    const auto quit = std::chrono::steady_clock::now();
    // Destroying the updater has to end the request and settle both checks before it returns,
    // since the scripts are read below without waiting. The bridge must still exist at this point
    // to pass the answers on.
    console.updates.reset();
    const double quit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quit).count();
    std::printf("the updater went in %.1f ms with the update server still silent\n", quit_ms);
    std::vector<std::string> checks;
    for (const auto& s : shell.scripts())
        if (s.starts_with("window.__corvane.settle(1,") || s.starts_with("window.__corvane.settle(2,")) checks.push_back(s);
    ASSERT_EQ(checks.size(), 2u);
    // Cutting at the first comma removes the call id and leaves the outcome and its reason, so ids
    // 1 and 2 can be compared directly.
    EXPECT_EQ(checks[0].substr(checks[0].find(',')), checks[1].substr(checks[1].find(',')));
    // The bridge goes before the console stops. The `bridge` pointer taken above dangles from here
    // on and must not be used again.
    console.bridge.reset();
    console.stop();
}

}  // namespace
