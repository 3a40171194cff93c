#include "core/dialog_queue.hpp"

namespace corvane_sync::core {

void DialogQueue::show(Dialog dialog) {
    waiting_.push_back(std::move(dialog));
    if (!showing_) next();
}

void DialogQueue::next() {
    if (waiting_.empty()) {
        showing_ = false;
        return;
    }
    showing_ = true;
    Dialog dialog = std::move(waiting_.front());
    waiting_.pop_front();
    // From the event loop, so that a dialog never opens inside the modal
    // loop of the one that just closed, nor inside the caller.
    post_([this, dialog = std::move(dialog)] { dialog([this] { next(); }); });
}

void DialogQueue::choose_folder(std::function<void(std::function<void(std::optional<std::string>)>)> dialog,
                                std::function<void(std::optional<std::string>)> done) {
    if (folder_asked_) {
        done(std::nullopt);
        return;
    }
    folder_asked_ = true;
    show([this, dialog = std::move(dialog), done = std::move(done)](std::function<void()> closed) {
        dialog([this, done, closed = std::move(closed)](std::optional<std::string> chosen) {
            folder_asked_ = false;
            done(std::move(chosen));
            closed();
        });
    });
}

}  // namespace corvane_sync::core
