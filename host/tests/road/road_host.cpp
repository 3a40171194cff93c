// The desktop host's core behind a loopback transport, for the whole-road
// test: the page's messages arrive as lines on standard input, the scripts
// for the page leave as lines on descriptor 3, and a driver carries both
// between this program and a real browser. Test-only: the application never
// contains this transport.
//
//   corvane-road-host LIBRARY_FOLDER [FEED_URL PUBLIC_KEY_FILE CA_FILE INSTALLATION]
//
// With the four update arguments the updater asks FEED_URL, trusts only the
// authority in CA_FILE, verifies with the minisign public key file and
// installs into INSTALLATION; without them it is the application's own.
//
// Input lines starting with "#" come from the driver itself:
//   #load        the page began loading
//   #menu ID     the menu entry ID was chosen
//   #answer ok   questions from now on answer with their OK button
//                (`#answer cancel` goes back to the cancel button)
// The folder dialog always answers LIBRARY_FOLDER.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/bridge.hpp"
#include "core/menu.hpp"
#include "core/shell_port.hpp"
#include "console_rig.hpp"

namespace asio = boost::asio;
using namespace corvane_sync::core;

namespace {

constexpr int script_fd = 3;

class LoopbackShell : public ShellPort {
public:
    LoopbackShell(asio::io_context& main_loop, std::string library) : main_(main_loop), library_(std::move(library)) {}

    void run_script(std::string script) override {
        script += '\n';
        std::lock_guard lock(write_mutex_);
        for (std::size_t done = 0; done < script.size();) {
            const ssize_t n = ::write(script_fd, script.data() + done, script.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Dialogs answer at once, but later, on the main loop, as a real one would.
    void open_folder(std::function<void(std::optional<std::string>)> done) override {
        asio::post(main_, [done = std::move(done), folder = library_] { done(folder); });
    }
    void message(DialogText text, std::function<void()> done) override {
        std::fprintf(stderr, "road: dialog \"%s\": %s\n", text.title.c_str(), text.message.c_str());
        asio::post(main_, std::move(done));
    }
    void ask(DialogText text, std::string ok_label, std::string, std::function<void(bool)> done) override {
        const bool ok = answer_ok.load();
        std::fprintf(stderr, "road: question \"%s\" answered %s: %s\n", text.title.c_str(),
                     ok ? ok_label.c_str() : "with cancel", text.message.c_str());
        asio::post(main_, [done = std::move(done), ok] { done(ok); });
    }
    void relaunch() override { std::fprintf(stderr, "road: relaunch asked\n"); }
    void exit(int code) override { std::fprintf(stderr, "road: exit %d asked\n", code); }

    std::atomic<bool> answer_ok = false;

private:
    asio::io_context& main_;
    std::string library_;
    std::mutex write_mutex_;
};

std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The minisign public key file as the build setting holds it: base64 of its text.
std::string base64(std::string_view in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: corvane-road-host LIBRARY_FOLDER [FEED_URL PUBLIC_KEY_FILE CA_FILE INSTALLATION]\n");
        return 2;
    }
    corvane_sync::update::Settings updates = host_test::build_tree_updates();
    if (argc == 6) {
        updates.endpoint = argv[2];
        updates.public_key = base64(read_text(argv[3]));
        updates.trust.ca_file = argv[4];
        updates.installation = argv[5];
    }
    asio::io_context runtime;
    auto runtime_guard = asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { runtime.run(); });

    asio::io_context main_loop;
    auto main_guard = asio::make_work_guard(main_loop);
    LoopbackShell shell(main_loop, argv[1]);
    // Start-up as the application does it: the share, with no run until the
    // page's first set_paths, the updater and the bridge.
    host_test::Console console(shell, runtime.get_executor(), {}, std::move(updates));
    Bridge& bridge = *console.bridge;
    console.sharing.follow_network();

    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            asio::post(main_loop, [&bridge, &shell, line] {
                if (line == "#load") {
                    bridge.on_page_load_started();
                } else if (line.starts_with("#answer ")) {
                    shell.answer_ok = line == "#answer ok";
                } else if (line.starts_with("#menu ")) {
                    on_menu_event(line.substr(6), [&bridge](std::string_view name, std::string_view payload) {
                        bridge.emit(name, payload);
                    });
                } else {
                    bridge.on_message(line);
                }
            });
        }
        main_guard.reset();
    });
    main_loop.run();
    reader.join();
    // Quitting as the application does: the page's bridge and the updater
    // go, sharing stops (the runs cut), and the runtime runs out of work.
    console.bridge.reset();
    console.updates.reset();
    console.stop();
    runtime_guard.reset();
    for (auto& worker : workers) worker.join();
    return 0;
}
