// The routes as functions: request value in, response value out.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <clocale>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <optional>
#include <stdexcept>

#include "corvane_sync_server/server.hpp"
#include "server/routes/http_util.hpp"
#include "server/routes/router.hpp"
#include "support.hpp"

using namespace corvane_sync_server::server;
namespace asio = boost::asio;

namespace {

// Gives the body's bytes for either kind of body. A file body is read with pread from its own
// offset and for its own length, so a range answer yields just its slice and the descriptor's
// position doesn't move. The omit_body flag is ignored, so the text behind a HEAD answer can be
// checked as well.
std::string body_text(const Response& r) {
    if (const auto* s = std::get_if<std::string>(&r.body)) return *s;
    const auto& f = std::get<FileBody>(r.body);
    std::string out(f.length, '\0');
    EXPECT_EQ(::pread(f.file->fd(), out.data(), out.size(), static_cast<off_t>(f.offset)),
              static_cast<ssize_t>(out.size()));
    return out;
}

// The marker keeps an absent header apart from one that is present but empty, and lets the case
// tables state both as plain text.
std::string header_or_none(const Response& r, std::string_view name) {
    const auto* h = r.header(name);
    return h ? *h : "<none>";
}

class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        lib.file("Music/x.mp3", "music-x");
        lib.file("Music/a b.mp3", "space");
        lib.file("Music/art.jpg", "png?");
        // Shares its first letters with the folder Music, to show that selecting "Music/" doesn't
        // match by leading characters alone.
        lib.file("Musical/y.mp3", "y");
        lib.file("cover.jpg", "jpeg!");
        lib.file("cover.jpg.lrc", "[00:00]");
        lib.file("a+b.mp3", "plus");
        // The name holds a literal percent sign followed by no valid hex digits, so a request can
        // name it without escaping.
        lib.file("%zz.mp3", "percent");
        lib.file("notes.txt", "secret notes");
        lib.file(".hidden/a.mp3", "hidden");
        lib.file("Album/t.flac", std::string(1000, 'f'));
        outside.file("secret.mp3", "outside");
        lib.link("out.mp3", outside.path() / "secret.mp3");
        // A fixed time, because StaticRangesAndConditions compares dates with it to the second.
        lib.set_mtime("Album/t.flac", 1'700'000'000);
    }

    // An empty selection shares the whole library.
    RequestHandler service(std::vector<std::string> selected = {}) {
        return service_for(ServerConfig::make(lib.str()).with_selected_roots(std::move(selected)));
    }

    // What a run owns for its routes, kept until the test ends.
    struct RunParts {
        explicit RunParts(const ServerConfig& c) : library(c.root, c.allow_top_level_directory_symlinks) {}
        corvane_sync_server::data::Library library;
        asio::thread_pool blocking{1};
        std::atomic<bool> stopping = false;
        // Has to stay the last member: members are built in the order of declaration, and this one
        // is built from the three above. Destruction goes the other way round, so it is gone
        // before they are.
        ListingRounds listings{library, blocking.get_executor(), stopping};
    };
    RequestHandler service_for(ServerConfig config) {
        // The parts are built from config before it is moved into the router below. Each sits
        // behind a unique_ptr, so references handed to a handler stay valid when a later service()
        // call makes the vector grow.
        auto& run = *runs.emplace_back(std::make_unique<RunParts>(config));
        return make_service(build_router(
            std::move(config), RouteContext{run.library, run.blocking.get_executor(), run.stopping, run.listings}));
    }
    std::vector<std::unique_ptr<RunParts>> runs;

    // Runs one request to its end on a context of its own. The scan or file work may happen on the
    // pool's thread, but ctx.run() returns only when the coroutine has finished, so get() doesn't
    // wait. An exception that leaves the handler is rethrown by get() into the test.
    static Response call(const RequestHandler& handler, std::string method, std::string target, Headers headers = {}) {
        asio::io_context ctx;
        Request req{std::move(method), std::move(target), "HTTP/1.1", std::move(headers), "192.0.2.10"};
        auto done = asio::co_spawn(ctx, handler(std::move(req)), asio::use_future);
        ctx.run();
        return done.get();
    }

    test_support::TempTree lib;
    test_support::TempTree outside;
};

TEST_F(Routes, StatusesMethodsAndCrossOriginHeaders) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* allow;
    };
    // The path is judged before the method: POST to an unknown path is 404, and only a known path
    // answers 405 and names the methods it allows. OPTIONS is the exception and gets 200 even for
    // "/nothing". A trailing slash makes "/files/" a different, unknown path.
    const Case cases[] = {
        {"GET", "/files", 200, "<none>"},
        {"GET", "/files?ignored=1", 200, "<none>"},
        {"GET", "/files/", 404, "<none>"},
        {"GET", "/file-by-path/x", 404, "<none>"},
        {"GET", "/nothing", 404, "<none>"},
        {"POST", "/files", 405, "GET,HEAD"},
        {"PUT", "/file-by-path?path=Music/x.mp3", 405, "GET,HEAD"},
        {"DELETE", "/file/Music/x.mp3", 405, "GET,HEAD"},
        {"POST", "/nothing", 404, "<none>"},
        {"OPTIONS", "/files", 200, "<none>"},
        {"OPTIONS", "/nothing", 200, "<none>"},
    };
    auto handler = service();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Response r = call(handler, c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header_or_none(r, "allow"), c.allow);
        // Expected on errors too. Without this header a browser would keep the status from a page
        // of another origin.
        EXPECT_EQ(header_or_none(r, "access-control-allow-origin"), "*");
        EXPECT_EQ(header_or_none(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
        if (c.status != 200) {
            EXPECT_EQ(r.body_size(), 0u);
        }
        bool options = std::string_view(c.method) == "OPTIONS";
        EXPECT_EQ(header_or_none(r, "access-control-allow-methods"), options ? "GET" : "<none>");
    }
}

TEST_F(Routes, ListNarrowsToTheSelection) {
    Response all = call(service(), "GET", "/files");
    EXPECT_EQ(header_or_none(all, "content-type"), "application/json");
    EXPECT_NE(body_text(all).find("\"Musical/y.mp3\""), std::string::npos);

    Response some = call(service({"Music/", "cover.jpg"}), "GET", "/files");
    std::string json = body_text(some);
    // The quotes are part of the search, so "cover.jpg" can't be found inside "cover.jpg.lrc". The
    // .lrc file wasn't selected by name; it comes along with the cover.jpg it belongs to.
    for (const char* kept : {"\"Music/x.mp3\"", "\"cover.jpg\"", "\"cover.jpg.lrc\""}) {
        EXPECT_NE(json.find(kept), std::string::npos) << kept << " in " << json;
    }
    EXPECT_EQ(json.find("Musical"), std::string::npos) << json;

    test_support::TempTree empty;
    Response none = call(service_for(ServerConfig::make(empty.str())), "GET", "/files");
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(body_text(none), "[]");
}

// Root reads every folder whatever its permission bits. While this lives,
// the calling thread alone gives root up (the kernel keeps credentials per
// thread; the C library's setresuid would change every thread's).
class NotRootOnThisThread {
public:
    // A process that doesn't run as root has nothing to give up and is held to the permission bits
    // already, so both flags stay false.
    NotRootOnThisThread() {
        if (::geteuid() == 0) {
            // An id of -1 leaves that id as it is, so only the effective one changes. The real and
            // saved ids stay 0, which is what allows the destructor to go back.
            dropped_ = ::syscall(SYS_setresuid, -1, 65534, -1) == 0;
            failed_ = !dropped_;
        }
    }
    // Has to run on the thread that ran the constructor, since the raw call changes the
    // credentials of its caller alone.
    ~NotRootOnThisThread() {
        if (dropped_) (void)::syscall(SYS_setresuid, -1, 0, -1);
    }
    // With two objects for one change, the first to go would bring root back while the other still
    // counts on its absence.
    NotRootOnThisThread(const NotRootOnThisThread&) = delete;
    NotRootOnThisThread& operator=(const NotRootOnThisThread&) = delete;
    bool failed() const { return failed_; }

private:
    bool dropped_ = false;
    bool failed_ = false;
};

// "/files" of a run sharing `root`, answered wholly on the calling thread,
// scan included.
Response list_here(const std::string& root, const char* method, bool without_root) {
    corvane_sync_server::data::Library library(root, false);
    asio::io_context ctx;
    std::atomic<bool> stopping = false;
    // The scan is given the same context as the request, not a pool. On another thread it would
    // still run as root and could read the locked folder.
    ListingRounds listings(library, ctx.get_executor(), stopping);
    auto handler = make_service(
        build_router(ServerConfig::make(root), RouteContext{library, ctx.get_executor(), stopping, listings}));
    auto done = asio::co_spawn(ctx, handler(Request{method, "/files", "HTTP/1.1", {}, "192.0.2.10"}), asio::use_future);
    // Nothing queued on ctx runs before ctx.run(), so root can be given up this late and still be
    // gone for the whole scan. It comes back when this local is destroyed on leaving the function.
    std::optional<NotRootOnThisThread> not_root;
    if (without_root) {
        not_root.emplace();
        if (not_root->failed()) throw std::runtime_error("can't give up root on this thread");
    }
    ctx.run();
    return done.get();
}

// A shared folder that is away (renamed, its drive unplugged, unreadable)
// is never listed as holding nothing: a phone that mirrors the listing
// would delete every song. The phone is told to ask again a little later.
TEST_F(Routes, AFolderThatIsAwayIsNeverListedAsEmpty) {
    test_support::TempTree place;
    // After giving up root the thread still has to pass through this folder to reach "locked".
    // Otherwise the refusal could come from the wrong folder.
    std::filesystem::permissions(place.path(), std::filesystem::perms::all);
    place.file("song.mp3");
    place.dir("empty");
    place.file("no-music/notes.txt");
    place.dir("locked");
    // With no bits at all even the owner can't read it, so the case also holds when the tests run
    // as an ordinary user.
    std::filesystem::permissions(place.path() / "locked", std::filesystem::perms::none);
    struct Case {
        const char* what;
        std::string root;
        bool without_root;
        unsigned status;
        const char* body;          // of the GET
        const char* retry_after;
        const char* logged;        // the server's line, if any
    };
    // The line runs between a folder that can't be looked into and one that was read and holds
    // nothing to share. The first gives 503 with a time to retry, the second 200 and an empty
    // array.
    const Case cases[] = {
        {"missing", (place.path() / "gone").native(), false, 503, "", "5",
         "listing refused: the shared folder is missing"},
        {"a file in its place", (place.path() / "song.mp3").native(), false, 503, "", "5",
         "listing refused: the shared folder is not a folder"},
        {"there, holding nothing", (place.path() / "empty").native(), false, 200, "[]", "<none>", nullptr},
        {"there, holding no music", (place.path() / "no-music").native(), false, 200, "[]", "<none>", nullptr},
        // Last: skipped where root can't be given up.
        {"without read permission", (place.path() / "locked").native(), true, 503, "", "5",
         "listing refused: the shared folder can't be read: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // HEAD has to give the same refusal, or a client that asks with it first would take the
        // folder for present.
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method);
            test_support::LogCapture capture("corvane_sync_server::server");
            Response r;
            try {
                r = list_here(c.root, method, c.without_root);
            } catch (const std::runtime_error& e) {
                GTEST_SKIP() << e.what() << ": an unreadable folder can't be made for root";
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(header_or_none(r, "retry-after"), c.retry_after);
            EXPECT_EQ(header_or_none(r, "access-control-allow-origin"), "*");
            EXPECT_EQ(r.omit_body, std::string_view(method) == "HEAD");
            // Holds for HEAD as well: the response value keeps its text, "[]" for an empty folder,
            // and omit_body is what marks it as not to be sent.
            EXPECT_EQ(body_text(r), c.body);
            const auto messages = capture.messages();
            // The null test comes first because comparing a string with a null pointer is
            // undefined.
            const bool logged =
                c.logged && std::find(messages.begin(), messages.end(), c.logged) != messages.end();
            EXPECT_EQ(logged, c.logged != nullptr) << testing::PrintToString(messages);
        }
    }
}

TEST_F(Routes, FailingScanAnswers500AndSaysWhy) {
    lib.file("old.mp3");
    // One second before 1970. A single file with such a time makes the whole listing fail; it
    // isn't left out in silence.
    lib.set_mtime("old.mp3", -1);
    test_support::LogCapture capture("corvane_sync_server::server");
    Response r = call(service(), "GET", "/files");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body_size(), 0u);
    auto messages = capture.messages();
    // Only the start of the line is compared, which leaves the wording of the reason free to
    // change.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("can't list files: "); }));
}

// A burst of "/files" requests costs at most two scans: the one running when
// they arrive is no answer for them (it may have passed a file added since),
// the next one is shared by all. Waiting requests are bounded per device and
// per run; beyond that the answer is an immediate 503.
TEST_F(Routes, BurstOfListingsSharesScans) {
    const ServerConfig config = ServerConfig::make(lib.str());
    corvane_sync_server::data::Library library(config.root, false);
    // Requests and scans get separate contexts, both driven by this thread, so the test decides
    // when a scan may proceed and no timing is involved.
    asio::io_context requests;
    asio::io_context blocking;  // run by hand: the scans wait until the burst is in
    std::atomic<bool> stopping = false;
    // The per-device limit is below the per-run limit, so one device can't take up every waiting
    // place: 8 for the flooder leave 4 for others.
    ListingRounds listings(library, blocking.get_executor(), stopping, {.waiting_per_run = 12, .waiting_per_peer = 8});
    RequestHandler handler =
        make_service(build_router(config, RouteContext{library, blocking.get_executor(), stopping, listings}));

    test_support::LogCapture capture("corvane_sync_server::server");
    std::vector<std::future<Response>> answers;
    // Starts a request without waiting for it. The futures are kept in order, so answers[0]
    // belongs to the request that set off the first scan.
    auto ask = [&](const char* peer) {
        Request req{"GET", "/files", "HTTP/1.1", {}, peer};
        answers.push_back(asio::co_spawn(requests, handler(std::move(req)), asio::use_future));
    };
    ask("192.0.2.1");  // starts the first scan
    // poll() runs what is ready and returns. The first request gets as far as handing its scan to
    // the blocking context, which nobody has run yet.
    requests.poll();
    lib.file("Music/new.mp3", "added while the first scan was under way");
    for (int i = 0; i < 40; ++i) ask("192.0.2.1");  // one device floods
    for (int i = 0; i < 10; ++i) ask("192.0.2.2");  // the phone
    // Refused requests finish within this call, while admitted ones stay suspended until a scan is
    // done. That is how the loop below tells them apart.
    requests.poll();

    std::size_t refused = 0;
    for (auto& a : answers) {
        if (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
        // get() empties the future. The later loop uses valid() to pass over the answers already
        // taken here.
        Response r = a.get();
        EXPECT_EQ(r.status, 503u);
        EXPECT_EQ(header_or_none(r, "retry-after"), "1");
        ++refused;
    }
    // 8 from the flooding device (the first included), then 4 of the phone's
    // until the run's 12 are reached.
    EXPECT_EQ(refused, 51u - 12u);
    EXPECT_EQ(listings.scans_started(), 1u);
    // Refusals of ours are no server errors: a flood writes no log lines.
    for (const auto& m : capture.messages()) EXPECT_EQ(m.find("server error"), std::string::npos) << m;

    // Each pass runs at most one handler of the scans' context and whatever is ready among the
    // requests. The loop ends with the first pass that finds nothing to do in either.
    while (blocking.run_one() + requests.poll() > 0) {
    }
    // One scan for the request that came first and one shared by the 11 others that were admitted.
    EXPECT_EQ(listings.scans_started(), 2u);
    std::size_t listed_with_new = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!answers[i].valid()) continue;
        ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(0)), std::future_status::ready) << i;
        Response r = answers[i].get();
        ASSERT_EQ(r.status, 200u) << i;
        if (body_text(r).find("Music/new.mp3") != std::string::npos) ++listed_with_new;
    }
    // Every request that came after the file was added sees it.
    EXPECT_GE(listed_with_new, 11u);
}

TEST_F(Routes, PathParameterOfTheRawQuery) {
    // No value and an empty value differ: "path" without "=" counts as absent, "path=" as an empty
    // path. The first match wins and the key is case-sensitive. A plus sign isn't turned into a
    // space, and a broken escape stays as written: in "%4a%4B%" the first two decode to J and K
    // and the last percent sign is kept. The byte ff is no valid UTF-8 and becomes the replacement
    // character, EF BF BD.
    const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"PATH=a.mp3", std::nullopt},
        {"path", std::nullopt},
        {"path=", ""},
        {"x=1&path=Music%2Fa%20b.mp3&path=other.mp3", "Music/a b.mp3"},
        {"&&path=a.mp3", "a.mp3"},
        {"path=a+b.mp3", "a+b.mp3"},
        {"path=%zz.mp3", "%zz.mp3"},
        {"path=%4a%4B%", "JK%"},
        {"path=%ff.mp3", "\xEF\xBF\xBD.mp3"},
        // A NUL would end the name the system sees early.
        {"path=notes.txt%00.mp3", std::nullopt},
        {"path=%00", std::nullopt},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query ? std::string(*query) : "(no query)");
        EXPECT_EQ(extract_path_param(query), expected);
    }
}

TEST_F(Routes, DownloadByQuery) {
    struct Case {
        const char* target;
        unsigned status;
        const char* body;
    };
    // 400 means that no usable path was given: none at all, a key in the wrong case, or a NUL in
    // it. Once there is a path, even an empty one, each refusal is the same 404, whether the file
    // is hidden, of the wrong type, outside or not selected.
    const Case cases[] = {
        {"/file-by-path", 400, ""},
        {"/file-by-path?", 400, ""},
        {"/file-by-path?PATH=Music/x.mp3", 400, ""},
        {"/file-by-path?path=", 404, ""},
        {"/file-by-path?x=1&path=Music%2Fa%20b.mp3&path=other.mp3", 200, "space"},
        {"/file-by-path?path=a+b.mp3", 200, "plus"},
        {"/file-by-path?path=%zz.mp3", 200, "percent"},
        {"/file-by-path?path=notes.txt", 404, ""},
        {"/file-by-path?path=.hidden/a.mp3", 404, ""},
        {"/file-by-path?path=out.mp3", 404, ""},
        {"/file-by-path?path=../x.mp3", 404, ""},
        // The selection is what is shared: outside it, not found.
        {"/file-by-path?path=Musical/y.mp3", 404, ""},
        {"/file-by-path?path=cover.jpg", 404, ""},
        {"/file-by-path?path=Music//./x.mp3", 200, "music-x"},
        {"/file-by-path?path=Music/art.jpg", 200, "png?"},
        {"/file-by-path?path=notes.txt%00.mp3", 400, ""},
        {"/file-by-path?path=Music/x.mp3%00.flac", 400, ""},
    };
    // The two odd names are selected so that their 200 depends on decoding alone. Musical/y.mp3
    // and cover.jpg exist and are syncable, so only the selection can refuse them.
    auto handler = service({"Music/", "a+b.mp3", "%zz.mp3"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = call(handler, "GET", c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_text(r), c.body);
        if (c.status == 200) {
            // Always bytes, whatever the file is.
            EXPECT_EQ(header_or_none(r, "content-type"), "application/octet-stream");
            EXPECT_EQ(header_or_none(r, "content-length"), std::to_string(std::string_view(c.body).size()));
            EXPECT_EQ(header_or_none(r, "last-modified"), "<none>");
            EXPECT_EQ(header_or_none(r, "accept-ranges"), "<none>");
        }
        // HEAD: same status and headers, no body.
        Response head = call(handler, "HEAD", c.target);
        EXPECT_EQ(head.status, r.status);
        // Compares the number of headers, which would differ if HEAD left out the content-length,
        // for instance.
        EXPECT_EQ(head.headers.size(), r.headers.size());
        EXPECT_TRUE(head.omit_body);
    }
}

TEST_F(Routes, DownloadEvents) {
    test_support::LogCapture capture("corvane_sync_server::server");
    call(service(), "GET", "/file-by-path?path=notes.txt");
    call(service(), "GET", "/file-by-path?path=Music/x.mp3");
    std::vector<std::string> downloads;
    for (const auto& m : capture.messages()) {
        // The capture also collects the trace lines that RequestTrace checks. They are dropped
        // here, so only the download route's own events are compared.
        if (!m.starts_with("request{")) downloads.push_back(m);
    }
    const std::string file = std::filesystem::canonical(lib.path() / "Music/x.mp3").native();
    // The rejection gives its reason in the log, which the 404 sent to the client doesn't. Seven
    // bytes is the length of "music-x", and the path served is the canonical one.
    EXPECT_EQ(downloads, (std::vector<std::string>{
                             "download request for path: \"notes.txt\"",
                             "download rejected for \"notes.txt\": path is not syncable",
                             "download request for path: \"Music/x.mp3\"",
                             "serving 7 bytes from \"" + file + "\"",
                         }));
}

TEST_F(Routes, RequestTrace) {
    test_support::LogCapture capture("corvane_sync_server::server");
    call(service(), "GET", "/files?x=1");
    auto m = capture.messages();
    // Stops the test before m[0] and m[1] are read from a list that might be shorter.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "request{method=GET uri=\"/files?x=1\" version=HTTP/1.1}: request received");
    // The time taken differs from run to run, so only the text before it and the unit after it are
    // compared.
    EXPECT_TRUE(m[1].starts_with("request{method=GET uri=\"/files?x=1\" version=HTTP/1.1}: answered status=200 after "))
        << m[1];
    EXPECT_TRUE(m[1].ends_with(" ms")) << m[1];
}

TEST_F(Routes, StaticRouteServesOnlyWhatTheGateAllows) {
    struct Case {
        const char* target;
        unsigned status;
        const char* location;
    };
    // A folder without its trailing slash is redirected with the query kept, and with the slash it
    // is 404, since no folder is ever listed here. "/file/.hidden" is a folder too but gets 404 at
    // once, because a redirect would reveal that it exists. A NUL gives 404 on this route, where
    // "/file-by-path" answers 400.
    const Case cases[] = {
        {"/file/Music/x.mp3", 200, "<none>"},
        {"/file/Music/a%20b.mp3", 200, "<none>"},
        {"/file//Music/./x.mp3", 200, "<none>"},
        {"/file/Music", 307, "/file/Music/"},
        {"/file/Music?x=1&y", 307, "/file/Music/?x=1&y"},
        {"/file", 307, "/file/"},
        {"/file/", 404, "<none>"},
        {"/file/Music/", 404, "<none>"},
        {"/file/Music/x.mp3/", 404, "<none>"},
        {"/file/Music/../notes.txt", 404, "<none>"},
        {"/file/Music/%2e%2e/cover.jpg", 404, "<none>"},
        {"/file/missing.mp3", 404, "<none>"},
        // What a plain file server would hand out, and we don't.
        {"/file/.hidden/a.mp3", 404, "<none>"},
        {"/file/.hidden", 404, "<none>"},
        {"/file/notes.txt", 404, "<none>"},
        {"/file/out.mp3", 404, "<none>"},
        {"/file/bad%ff.mp3", 404, "<none>"},
        {"/file/notes.txt%00.mp3", 404, "<none>"},
        {"/file/Music/x.mp3%00.flac", 404, "<none>"},
    };
    auto handler = service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = call(handler, "GET", c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header_or_none(r, "location"), c.location);
        if (c.status != 200) {
            EXPECT_EQ(r.body_size(), 0u);
        }
    }
    Response ok = call(handler, "GET", "/file/Music/x.mp3");
    EXPECT_EQ(body_text(ok), "music-x");
    // Here the type follows the file's extension and ranges are offered, unlike "/file-by-path",
    // which sends plain bytes without either. For cover.jpg.lrc the last extension counts.
    EXPECT_EQ(header_or_none(ok, "content-type"), "audio/mpeg");
    EXPECT_EQ(header_or_none(ok, "content-length"), "7");
    EXPECT_EQ(header_or_none(ok, "accept-ranges"), "bytes");
    EXPECT_EQ(header_or_none(call(handler, "GET", "/file/cover.jpg.lrc"), "content-type"), "text/plain; charset=utf-8");
}

// What the user ticked is what is shared: a file can be fetched, by either
// route, exactly when the listing offers it.
TEST_F(Routes, FilesAreServedExactlyWhenListed) {
    // Taken without a selection, so it names each file that could be offered. Every selection
    // below is then tried against all of them, the files it leaves out included.
    auto everything = boost::json::parse(body_text(call(service(), "GET", "/files"))).as_array();
    // An empty or short listing would let the loops below pass without testing much.
    ASSERT_GT(everything.size(), 5u);
    // "Mus" is only part of a folder's name and "nothing/" matches no file. The test doesn't say
    // what they should list, only that listing and routes agree on it.
    const std::vector<std::vector<std::string>> selections = {
        {}, {"Music/", "cover.jpg"}, {"Album/"}, {"Mus"}, {"nothing/"}};
    for (const auto& selection : selections) {
        auto handler = service(selection);
        const std::string listing = body_text(call(handler, "GET", "/files"));
        for (const auto& item : everything) {
            const std::string path(item.at("path").as_string());
            const bool listed = listing.find("\"" + path + "\"") != std::string::npos;
            std::string escaped;
            // Only the space needs escaping among these names. "+" is taken literally, and "%zz"
            // is no valid escape and so reaches the route unchanged.
            for (char c : path) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
            SCOPED_TRACE(path + " with " + std::to_string(selection.size()) + " selected roots");
            EXPECT_EQ(call(handler, "GET", "/file/" + escaped).status, listed ? 200u : 404u);
            EXPECT_EQ(call(handler, "GET", "/file-by-path?path=" + escaped).status, listed ? 200u : 404u);
        }
    }
}

TEST_F(Routes, StaticRangesAndConditions) {
    // The same second that SetUp gives Album/t.flac, so this text stands for "exactly as old as
    // the file" in the cases below.
    const std::string modified = format_http_date(1'700'000'000);
    EXPECT_EQ(modified, "Tue, 14 Nov 2023 22:13:20 GMT");
    struct Case {
        Headers headers;
        unsigned status;
        const char* content_range;
        std::uint64_t length;
    };
    // The file has 1000 bytes, numbered 0 to 999, and both ends of a range count: 0-99 is 100
    // bytes. An end past the last byte is cut to 999, but a start at 1000 can't be met and gives
    // 416 with the size. Several ranges at once are refused with a message of 37 bytes, and an
    // unknown unit is ignored. For the dates, equal counts as not modified and one second earlier
    // as modified; an unreadable date is ignored.
    const Case cases[] = {
        {{}, 200, "<none>", 1000},
        {{{"range", "bytes=0-99"}}, 206, "bytes 0-99/1000", 100},
        {{{"range", "bytes=990-"}}, 206, "bytes 990-999/1000", 10},
        {{{"range", "bytes=-10"}}, 206, "bytes 990-999/1000", 10},
        {{{"range", "bytes=900-5000"}}, 206, "bytes 900-999/1000", 100},
        {{{"range", "bytes=1000-"}}, 416, "bytes */1000", 0},
        {{{"range", "bytes=0-1,5-6"}}, 416, "<none>", 37},
        {{{"range", "items=0-1"}}, 200, "<none>", 1000},
        {{{"if-modified-since", modified}}, 304, "<none>", 0},
        {{{"if-modified-since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "<none>", 1000},
        {{{"if-modified-since", "not a date"}}, 200, "<none>", 1000},
        {{{"if-unmodified-since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "<none>", 0},
        {{{"if-unmodified-since", modified}, {"range", "bytes=0-0"}}, 206, "bytes 0-0/1000", 1},
    };
    auto handler = service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "no headers" : c.headers[0].name + ": " + c.headers[0].value);
        Response r = call(handler, "GET", "/file/Album/t.flac", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header_or_none(r, "content-range"), c.content_range);
        EXPECT_EQ(r.body_size(), c.length);
        // A range answer states the length of its slice, not of the whole file, next to the file's
        // date.
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(header_or_none(r, "last-modified"), modified);
            EXPECT_EQ(header_or_none(r, "content-length"), std::to_string(c.length));
        }
    }
    Response multi = call(handler, "GET", "/file/Album/t.flac", {{"range", "bytes=0-1,5-6"}});
    EXPECT_EQ(body_text(multi), "Cannot serve multipart range requests");
    Response slice = call(handler, "GET", "/file/Album/t.flac", {{"range", "bytes=10-19"}});
    EXPECT_EQ(body_text(slice), std::string(10, 'f'));
}

// Inside the app a GUI toolkit sets the process locale; dates on the wire
// must not follow it. Turkish is the classic trap for case mapping, German
// for day and month names.
TEST(HttpDates, SameTextsInEveryLocale) {
    struct Case {
        const char* text;
        std::optional<std::time_t> time;
    };
    // The first three texts are one moment in the three forms HTTP dates may take. The two-digit
    // years 94 and 24 have to become 1994 and 2024. "So" is the German short form of Sunday and
    // has to fail even under the German locale. Impossible times, such as hour 25 or 31 November,
    // are refused and not carried over into the next day or month.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 2037 00:00:00 GMT", 2114380800},
        {"Monday, 01-Jan-24 00:00:00 GMT", 1704067200},
        {"06 Nov 1994", std::nullopt},
        {"So, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    // With a null argument setlocale only reports the current setting. The result is copied
    // because later calls may overwrite the text it points to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "de_DE.UTF-8", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(locale);
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << "locale missing: run scripts/install-deps";
        EXPECT_EQ(format_http_date(1'700'000'000), "Tue, 14 Nov 2023 22:13:20 GMT");
        EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
        // A leap day, and a file dated before 1970 (the second before it).
        EXPECT_EQ(format_http_date(1'709'208'000), "Thu, 29 Feb 2024 12:00:00 GMT");
        // A negative time has to count backwards across midnight: -1 is the last second of the day
        // before, with its weekday and year changed too.
        EXPECT_EQ(format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
        for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.time) << c.text;
    }
    // The locale belongs to the process, so it is put back for the tests that run after this one.
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
