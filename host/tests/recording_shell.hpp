/*
 * Keeps what the core asks of the window so that a test can inspect it afterwards, and lets
 * dialogs finish with no user present. Scripts are stored under a mutex and wake wait_for_scripts,
 * so a test can block until another thread's work reaches the page. Messages and questions are
 * answered on the caller's thread before the call returns, while a folder request stays open until
 * the test runs the stored callback.
 */
#pragma once
// A ShellPort that records what the core asks of the window, for tests.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/shell_port.hpp"

namespace host_test {

class RecordingShell : public corvane_sync::core::ShellPort {
public:
    void run_script(std::string script) override {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(script));
        changed_.notify_all();
    }
    void open_folder(std::function<void(std::optional<std::string>)> done) override {
        std::lock_guard lock(mutex_);
        folder_requests.push_back(std::move(done));
    }
    void message(corvane_sync::core::DialogText text, std::function<void()> done) override {
        {
            std::lock_guard lock(mutex_);
            messages.push_back(std::move(text));
        }
        // Runs after the lock is released: the mutex is not recursive, so a callback that came
        // back into this shell would deadlock.
        done();
    }
    void ask(corvane_sync::core::DialogText text, std::string ok_label, std::string cancel_label,
             std::function<void(bool)> done) override {
        {
            std::lock_guard lock(mutex_);
            asked.push_back(text.message + "|" + ok_label + "|" + cancel_label);
        }
        done(ok_label == answer_ok_to);
    }
    void relaunch() override { ++relaunches; }
    void exit(int code) override { exit_codes.push_back(code); }

    std::vector<std::string> scripts() {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    // Waits until at least `count` scripts ran (or 20 s passed).
    std::vector<std::string> wait_for_scripts(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Scripts stored before the call count too. On a timeout the shorter list is returned, so
        // the caller must still check its size.
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return scripts_.size() >= count; });
        return scripts_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        scripts_.clear();
    }

    std::vector<std::function<void(std::optional<std::string>)>> folder_requests;
    std::vector<corvane_sync::core::DialogText> messages;
    std::vector<std::string> asked;
    std::string answer_ok_to;  // ask() answers true when its ok label is this
    int relaunches = 0;
    std::vector<int> exit_codes;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> scripts_;
};

}  // namespace host_test
