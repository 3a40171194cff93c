// Crash reports end to end: a child that dies on purpose leaves a raw
// report; the next start turns it into a JSON report whose stack names the
// function that crashed and, given an address, sends it once to a receiver
// on loopback and deletes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "crash/client.hpp"
#include "crash/report.hpp"
#include "crash/store.hpp"
#include "crash/upload.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace corvane_sync::crash;
using namespace std::chrono_literals;

constexpr std::string_view release = "corvane-sync@3.11.0";

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "corvane-crash-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path crashes() const { return path_ / "CorvaneSync" / "crashes"; }

private:
    fs::path path_;
};

std::vector<fs::path> files_ending(const fs::path& folder, std::string_view ext) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().string().ends_with(ext)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the crash child with XDG_STATE_HOME pointing at `state_home`; returns
// the wait status.
int run_child(std::string_view how, const fs::path& state_home, std::string exe = CORVANE_CRASH_CHILD) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("XDG_STATE_HOME=")) env_text.emplace_back(*e);
    env_text.push_back("XDG_STATE_HOME=" + state_home.string());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg(how);
    char* argv[] = {exe.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A small HTTP/1.1 receiver on 127.0.0.1 that records each request and
// answers every one with the same status.
class Receiver {
public:
    struct Request {
        std::string method, target, body;
        std::map<std::string, std::string> headers;  // names lowered
    };

    explicit Receiver(int status) : status_(status) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Receiver() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string data;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        std::size_t need = 0;
        for (;;) {
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                head_end += 4;
                const auto cl = lowered(data.substr(0, head_end)).find("content-length:");
                need = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 15));
            }
            if (head_end != std::string::npos && data.size() >= head_end + need) break;
            const ssize_t r = ::recv(c, buf, sizeof buf, 0);
            if (r <= 0) return;
            data.append(buf, static_cast<std::size_t>(r));
        }
        Request req;
        std::istringstream head(data.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        first >> req.method >> req.target;
        while (std::getline(head, line) && line != "\r") {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (!value.empty() && value.back() == '\r') value.pop_back();
            req.headers[lowered(line.substr(0, colon))] = value;
        }
        req.body = data.substr(head_end, need);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(req));
        }
        const std::string answer =
            "HTTP/1.1 " + std::to_string(status_) + " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    static std::string lowered(std::string s) {
        for (char& ch : s)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return s;
    }

    int status_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

// One start of the app's client on `folder`; returns what its background
// pass did.
Delivery start_once(const fs::path& folder, std::string_view dsn) {
    Client client(ClientOptions{.folder = folder, .allow_loopback_http = true});
    client.start(dsn, release);
    const auto done = client.delivery();
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    Delivery d = done.get();
    client.close();
    return d;
}

// An upload's body: the envelope's header, its one item's header, the event.
struct Envelope {
    json::object header, item, event;
};

Envelope read_envelope(const std::string& body) {
    std::istringstream lines(body);
    std::string header, item, event;
    std::getline(lines, header);
    std::getline(lines, item);
    std::getline(lines, event);
    Envelope e{json::parse(header).as_object(), json::parse(item).as_object(), json::parse(event).as_object()};
    EXPECT_EQ(e.item.at("length").to_number<std::size_t>(), event.size());
    return e;
}

bool names(const json::array& frames, std::string_view function) {
    for (const auto& f : frames)
        if (const auto* fn = f.as_object().if_contains("function"); fn && fn->as_string().find(function) != json::string::npos)
            return true;
    return false;
}

// ---- The handler in a dying child, then the next start ------------------

struct Ending {
    const char* how;
    int signal;  // 0: exits normally
    const char* function;
    const char* exception;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.how; }

class ChildEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildEnding, LeavesOneReportNamingTheCrashingFunction) {
    const Ending& e = GetParam();
    TempDir home;
    const int status = run_child(e.how, home.path());

    if (e.signal == 0) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(files_ending(home.crashes(), "").empty());
        return;
    }
    // It died of the signal, as it would have without the handler.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), e.signal);
    // One report, even when terminate's abort raised a second signal.
    const auto raw = files_ending(home.crashes(), ".crash");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(files_ending(home.crashes(), "").size(), 1u);

    const std::atomic<bool> stop{false};
    const Delivery d = deliver_pending(home.crashes(), std::nullopt, reports_kept, stop);
    EXPECT_EQ(d.symbolised, 1u);
    EXPECT_EQ(d.sent, 0u);
    EXPECT_TRUE(files_ending(home.crashes(), ".crash").empty());
    const auto reports = files_ending(home.crashes(), ".json");
    ASSERT_EQ(reports.size(), 1u);

    const json::object body = json::parse(read_text(reports[0])).as_object();
    EXPECT_EQ(body.at("format").as_string(), "corvane-sync-crash/1");
    EXPECT_EQ(body.at("release").as_string(), release);
    const json::object& reason = body.at("reason").as_object();
    const json::array& frames = body.at("frames").as_array();
    ASSERT_FALSE(frames.empty());
    if (e.exception) {
        EXPECT_EQ(reason.at("kind").as_string(), "terminate");
        EXPECT_EQ(reason.at("exception").as_string(), e.exception);
        EXPECT_TRUE(names(frames, e.function)) << json::serialize(frames);
    } else {
        EXPECT_EQ(reason.at("kind").as_string(), "signal");
        EXPECT_EQ(reason.at("signal").as_int64(), e.signal);
        // The stack starts at the faulting instruction, not in the handler,
        // and knows its source file.
        const json::object& top = frames[0].as_object();
        ASSERT_TRUE(top.contains("function")) << json::serialize(frames);
        EXPECT_NE(top.at("function").as_string().find(e.function), json::string::npos) << json::serialize(frames);
        EXPECT_EQ(top.at("module").as_string(), "corvane-crash-child");
        EXPECT_TRUE(top.at("file").as_string().ends_with("crash_child.cpp"));
        EXPECT_GT(top.at("line").as_int64(), 0);
        EXPECT_TRUE(names(frames, "main"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crash, ChildEnding,
    ::testing::Values(Ending{"segv", SIGSEGV, "crash_fixture::write_through_null_pointer", nullptr},
                      Ending{"fpe", SIGFPE, "crash_fixture::divide_by", nullptr},
                      Ending{"terminate", SIGABRT, "crash_fixture::throw_where_nobody_catches", "std::runtime_error"},
                      Ending{"exit", 0, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.how); });

TEST(CrashHandler, SignalSentByHandStillKillsAndHasNoFaultAddress) {
    TempDir home;
    const int status = run_child("sent", home.path());
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child lived on after a sent SIGSEGV: " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::atomic<bool> stop{false};
    deliver_pending(home.crashes(), std::nullopt, reports_kept, stop);
    const auto reports = files_ending(home.crashes(), ".json");
    ASSERT_EQ(reports.size(), 1u);
    const json::object body = json::parse(read_text(reports[0])).as_object();
    EXPECT_FALSE(body.at("reason").as_object().contains("fault_address"));
    EXPECT_TRUE(names(body.at("frames").as_array(), "crash_fixture::send_myself_a_fault"));
}

// ---- Sending ---------------------------------------------------------------

TEST(CrashUpload, SendsTheReportOnceWithTheReleaseAndDeletesIt) {
    TempDir home;
    ASSERT_TRUE(WIFSIGNALED(run_child("segv", home.path())));
    Receiver receiver(200);
    const std::string dsn = "http://k3y0f7h3pr0j3c7@127.0.0.1:" + std::to_string(receiver.port()) + "/4077";

    const Delivery first = start_once(home.crashes(), dsn);
    EXPECT_EQ(first.symbolised, 1u);
    EXPECT_EQ(first.sent, 1u);
    EXPECT_EQ(first.kept, 0u);
    EXPECT_TRUE(files_ending(home.crashes(), "").empty());

    const auto got = receiver.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/api/4077/envelope/");
    EXPECT_EQ(got[0].headers.at("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_client=corvane-sync-crash/1, sentry_key=k3y0f7h3pr0j3c7");
    EXPECT_EQ(got[0].headers.at("content-type"), "application/x-sentry-envelope");
    const Envelope sent = read_envelope(got[0].body);
    EXPECT_EQ(sent.item.at("type").as_string(), "event");
    const json::object& event = sent.event;
    EXPECT_EQ(event.at("event_id"), sent.header.at("event_id"));
    EXPECT_EQ(event.at("release").as_string(), release);
    EXPECT_EQ(event.at("level").as_string(), "fatal");
    const json::object& exception = event.at("exception").at("values").as_array().at(0).as_object();
    EXPECT_EQ(exception.at("type").as_string(), "SIGSEGV");
    EXPECT_EQ(exception.at("mechanism").at("meta").at("signal").at("number").as_int64(), SIGSEGV);
    // Outermost call first: the crashing function is among the innermost.
    const json::array& frames = exception.at("stacktrace").at("frames").as_array();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(names(json::array(frames.end() - 2, frames.end()), "crash_fixture::write_through_null_pointer"))
        << json::serialize(frames);

    // The next start has nothing left to send.
    const Delivery second = start_once(home.crashes(), dsn);
    EXPECT_EQ(second.sent, 0u);
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(CrashUpload, AReportSentAgainKeepsItsEventId) {
    TempDir home;
    ASSERT_TRUE(WIFSIGNALED(run_child("terminate", home.path())));
    Receiver failing(503);
    start_once(home.crashes(), "http://key@127.0.0.1:" + std::to_string(failing.port()) + "/12");
    Receiver working(200);
    const Delivery d = start_once(home.crashes(), "http://key@127.0.0.1:" + std::to_string(working.port()) + "/12");
    EXPECT_EQ(d.sent, 1u);
    ASSERT_EQ(failing.requests().size(), 1u);
    ASSERT_EQ(working.requests().size(), 1u);
    const Envelope first = read_envelope(failing.requests()[0].body);
    const Envelope again = read_envelope(working.requests()[0].body);
    EXPECT_EQ(first.event.at("event_id"), again.event.at("event_id"));
    const json::object& exception = again.event.at("exception").at("values").as_array().at(0).as_object();
    EXPECT_EQ(exception.at("type").as_string(), "std::runtime_error");
    EXPECT_EQ(exception.at("mechanism").at("type").as_string(), "terminate");
}

TEST(CrashUpload, AKeptReportThatIsNoReportIsDroppedNotSent) {
    TempDir home;
    fs::create_directories(home.crashes());
    std::ofstream(home.crashes() / "00000000001700000000-000000000-1.json") << "{}";
    Receiver receiver(200);
    const Delivery d = start_once(home.crashes(), "http://key@127.0.0.1:" + std::to_string(receiver.port()) + "/12");
    EXPECT_EQ(receiver.requests().size(), 0u);
    EXPECT_EQ(d.dropped, 1u);
    EXPECT_EQ(d.problems.size(), 1u);
    EXPECT_TRUE(files_ending(home.crashes(), "").empty());
}

struct Outcome {
    const char* name;
    int answer;        // the receiver's status
    bool give_dsn;     // whether the start carries the receiver's address
    std::size_t received;
    std::size_t kept;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class UploadOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(UploadOutcome, KeepsWhatWasNotSent) {
    const Outcome& o = GetParam();
    TempDir home;
    ASSERT_TRUE(WIFSIGNALED(run_child("segv", home.path())));
    Receiver receiver(o.answer);
    const std::string dsn =
        o.give_dsn ? "http://key@127.0.0.1:" + std::to_string(receiver.port()) + "/12" : std::string();

    const Delivery d = start_once(home.crashes(), dsn);
    EXPECT_EQ(receiver.requests().size(), o.received);
    EXPECT_EQ(d.kept, o.kept);
    EXPECT_EQ(files_ending(home.crashes(), ".json").size(), o.kept);
    EXPECT_EQ(d.problems.empty(), o.answer < 300 || !o.give_dsn) << (d.problems.empty() ? "" : d.problems[0]);
}

INSTANTIATE_TEST_SUITE_P(Crash, UploadOutcome,
                         ::testing::Values(Outcome{"no_address_sends_nothing", 200, false, 0, 1},
                                           Outcome{"service_error_keeps_it", 500, true, 1, 1},
                                           Outcome{"refused_keeps_it", 403, true, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The folder --------------------------------------------------------------

TEST(CrashStore, KeepsTheNewestTwentyAndReadsCutShortReports) {
    TempDir dir;
    fs::create_directories(dir.crashes());
    for (int i = 0; i < 24; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%020d-000000000-%d.json", 1700000000 + i, 100 + i);
        std::ofstream(dir.crashes() / name) << "{}";
    }
    // The handler died half-way through its frames: still a report, newest.
    std::ofstream(dir.crashes() / "00000000001800000000-000000000-7.crash")
        << "corvane-sync raw crash report 1\nrelease corvane-sync@3.11.0\ntime 1800000000\nsignal 7\nframes\n0x1234\n0x56";
    // Not a report at all.
    std::ofstream(dir.crashes() / "00000000001800000001-000000000-8.crash") << "garbage";

    const std::atomic<bool> stop{false};
    const Delivery d = deliver_pending(dir.crashes(), std::nullopt, reports_kept, stop);
    EXPECT_EQ(d.symbolised, 1u);
    EXPECT_EQ(d.dropped, 5u + 1u);  // the five oldest, and the garbage
    const auto left = files_ending(dir.crashes(), "");
    ASSERT_EQ(left.size(), 20u);
    EXPECT_EQ(left.front().filename().string().substr(0, 20), "00000000001700000005");

    const json::object cut = json::parse(read_text(left.back())).as_object();
    EXPECT_EQ(cut.at("reason").at("name").as_string(), "SIGBUS");
    EXPECT_EQ(cut.at("crashed_at").as_string(), "2027-01-15T08:00:00Z");
    ASSERT_EQ(cut.at("frames").as_array().size(), 2u);
    EXPECT_EQ(cut.at("frames").as_array()[1].at("address").as_string(), "0x56");
}

// ---- The address of the reporting service --------------------------------------

TEST(CrashDsn, OnlyHttpsOrLoopbackInTests) {
    struct Case {
        const char* dsn;
        bool loopback_http;
        const char* url;  // nullptr: refused
    } cases[] = {
        {"https://pub1ic@reports.example.net/451982736", false, "https://reports.example.net/api/451982736/envelope/"},
        {"https://pub1ic@reports.example.net:8443/7", false, "https://reports.example.net:8443/api/7/envelope/"},
        {"http://pub1ic@127.0.0.1:9000/7", true, "http://127.0.0.1:9000/api/7/envelope/"},
        {"http://pub1ic@[::1]:9000/7", true, "http://[::1]:9000/api/7/envelope/"},
        {"http://pub1ic@127.0.0.1:9000/7", false, nullptr},
        {"http://pub1ic@reports.example.net/7", true, nullptr},
        {"ftp://pub1ic@reports.example.net/7", true, nullptr},
        {"https://reports.example.net/7", false, nullptr},
        {"https://pub1ic:secret@reports.example.net/7", false, nullptr},
        {"https://pub1ic@reports.example.net/", false, nullptr},
        {"https://pub1ic@reports.example.net/project", false, nullptr},
        {"https://pub1ic@reports.example.net/7?x=1", false, nullptr},
        {"reports.example.net", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        const auto parsed = parse_dsn(c.dsn, c.loopback_http);
        if (!c.url) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(parsed->url, c.url);
        EXPECT_EQ(parsed->key, "pub1ic");
    }
}

}  // namespace

namespace {

// Names come back from binaries and the memory map as bytes; the kept
// report must still be JSON that any reader takes.
TEST(CrashReport, BytesThatAreNotUtf8StillMakeValidJson) {
    corvane_sync::crash::RawReport raw;
    raw.release = "corvane-sync@3.11.0\xff";
    raw.signal = 11;
    raw.exception_type = "";
    corvane_sync::crash::Frame frame;
    frame.address = 0x1000;
    frame.module = "lib\xc3(odd).so";
    frame.function = "f\xed\xa0\x80";
    frame.file = "/src/\x80.cpp";
    frame.line = 7;
    const std::string text = corvane_sync::crash::report_json(raw, {frame});
    // The parser refuses text that is not UTF-8.
    boost::system::error_code ec;
    auto parsed = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parsed.at("frames").at(0).at("module").as_string(), "lib\xEF\xBF\xBD(odd).so");
}

}  // namespace

namespace {

std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The package strips the program and ships its debug information apart,
// under /usr/lib/debug/.build-id/. Reports still name functions, files and
// lines when that is installed, and only then.
TEST(CrashReport, AStrippedProgramIsNamedFromItsSeparateDebugInformation) {
    TempDir work;
    const fs::path child = work.path() / "corvane-crash-child";
    const fs::path debug = work.path() / "child.debug";
    fs::copy_file(CORVANE_CRASH_CHILD, child);
    const std::string q = "'" + child.string() + "'";
    ASSERT_EQ(std::system(("objcopy --only-keep-debug " + q + " '" + debug.string() + "'").c_str()), 0);
    ASSERT_EQ(std::system(("strip --strip-all " + q).c_str()), 0);
    const std::string notes = shell_output("readelf -n " + q);
    const auto at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << "the program carries no build id";
    std::string id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
    const fs::path root = work.path() / "debug";
    fs::create_directories(root / ".build-id" / id.substr(0, 2));
    fs::copy_file(debug, root / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug"));

    TempDir home;
    const int status = run_child("segv", home.path(), child.string());
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const auto raw = files_ending(home.crashes(), ".crash");
    ASSERT_EQ(raw.size(), 1u);
    auto report = parse_raw_report(read_text(raw[0]));
    ASSERT_TRUE(report) << report.error().message();

    const auto named = symbolise(*report, root.string());
    ASSERT_FALSE(named.empty());
    EXPECT_NE(named[0].function.find("crash_fixture::write_through_null_pointer"), std::string::npos);
    EXPECT_TRUE(named[0].file.ends_with("crash_child.cpp")) << named[0].file;
    EXPECT_GT(named[0].line, 0);

    const auto bare = symbolise(*report, (work.path() / "no-debug").string());
    ASSERT_FALSE(bare.empty());
    EXPECT_EQ(bare[0].module, "corvane-crash-child");
    EXPECT_TRUE(bare[0].file.empty()) << bare[0].file;
}

}  // namespace
