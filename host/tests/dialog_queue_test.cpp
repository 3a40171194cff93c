// Native dialogs one at a time, in the order asked, with the folder chooser
// never asked twice at once.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/dialog_queue.hpp"

namespace {

using corvane_sync::core::DialogQueue;

// The event loop, run by hand; dialogs record themselves and stay "on
// screen" until the test closes them.
struct Loop {
    std::deque<std::function<void()>> tasks;
    std::vector<std::string> shown;
    std::vector<std::function<void()>> open;  // close callbacks of dialogs on screen

    DialogQueue::Post post() {
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    void run() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    DialogQueue::Dialog dialog(std::string name) {
        return [this, name](std::function<void()> closed) {
            shown.push_back(name);
            open.push_back(std::move(closed));
        };
    }
    void close_top() {
        auto closed = std::move(open.back());
        open.pop_back();
        closed();
    }
};

TEST(DialogQueue, OneOnScreenAtATimeInTheOrderAsked) {
    Loop loop;
    DialogQueue queue(loop.post());
    for (int i = 0; i < 200; ++i) queue.show(loop.dialog("message " + std::to_string(i)));
    loop.run();
    ASSERT_EQ(loop.shown, std::vector<std::string>{"message 0"});
    for (int i = 1; i < 200; ++i) {
        loop.close_top();
        EXPECT_TRUE(loop.open.empty()) << "the next one opened inside the closing one";
        loop.run();
        ASSERT_EQ(loop.shown.size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(loop.shown.back(), "message " + std::to_string(i));
        EXPECT_EQ(loop.open.size(), 1u);
    }
    loop.close_top();
    loop.run();
    EXPECT_TRUE(loop.open.empty());
}

TEST(DialogQueue, ASecondFolderChooserIsAnsweredWithNothing) {
    Loop loop;
    DialogQueue queue(loop.post());
    std::vector<std::optional<std::string>> answers;
    std::function<void(std::optional<std::string>)> pick;
    auto chooser = [&](std::function<void(std::optional<std::string>)> chosen) {
        loop.shown.push_back("chooser");
        pick = std::move(chosen);
    };
    auto record = [&](std::optional<std::string> a) { answers.push_back(std::move(a)); };

    queue.choose_folder(chooser, record);
    loop.run();
    queue.choose_folder(chooser, record);  // while the first is open
    ASSERT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt}));
    pick("/home/ada/Music");
    loop.run();
    EXPECT_EQ(answers.back(), "/home/ada/Music");
    // Closed: the next one opens again.
    queue.choose_folder(chooser, record);
    loop.run();
    EXPECT_EQ(loop.shown, (std::vector<std::string>{"chooser", "chooser"}));
}

}  // namespace
