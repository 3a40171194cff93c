#pragma once
// Native dialogs one at a time. Each is modal: opened while another is on
// screen it would run inside that one's loop, and a page asking for two
// hundred would stack two hundred. Later ones wait in order; a second folder
// chooser asked while one is open or waiting is answered "nothing chosen" at
// once, since it could only repeat the first. Main thread only.

#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace corvane_sync::core {

class DialogQueue {
public:
    // Shows one dialog and calls `closed` once it is gone.
    using Dialog = std::function<void(std::function<void()> closed)>;
    // Runs a task later from the event loop, never inside the caller.
    using Post = std::function<void(std::function<void()>)>;

    explicit DialogQueue(Post post) : post_(std::move(post)) {}

    void show(Dialog dialog);

    // A folder chooser: `dialog` shows it and calls its callback with the
    // choice; refused with nothing when one is already open or waiting.
    void choose_folder(std::function<void(std::function<void(std::optional<std::string>)>)> dialog,
                       std::function<void(std::optional<std::string>)> done);

private:
    void next();

    Post post_;
    std::deque<Dialog> waiting_;
    bool showing_ = false;
    bool folder_asked_ = false;
};

}  // namespace corvane_sync::core
