#pragma once
// One-shot channel: one value from one sender to one receiver. A receiver
// learns either the value or that the sender went away without sending.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace corvane_sync_server::oneshot {

namespace detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    // In an optional because the handler's move assignment in this Asio
    // recurses without end; emplace and the move constructor are sound.
    std::optional<boost::asio::any_completion_handler<void(std::optional<T>)>> waiter;
    boost::asio::any_io_executor waiter_executor;
    boost::asio::cancellation_slot waiter_slot;

    // Called with the lock held once the outcome is settled.
    void wake(std::unique_lock<std::mutex>& lock) {
        changed.notify_all();
        if (!waiter) return;
        std::optional<T> outcome = std::move(value);
        value.reset();
        complete_waiter(lock, std::move(outcome));
    }

    // Completes the pending waiter with `outcome` (nothing: cancelled, or the
    // receiver went away) and unlocks. Never runs the waiter inline: the
    // caller may hold locks of its own.
    void complete_waiter(std::unique_lock<std::mutex>& lock, std::optional<T> outcome) {
        auto handler = std::move(*waiter);
        waiter.reset();
        auto slot = std::exchange(waiter_slot, {});
        auto executor = std::exchange(waiter_executor, {});
        lock.unlock();
        if (slot.is_connected()) slot.clear();
        boost::asio::post(executor, [h = std::move(handler), v = std::move(outcome)]() mutable {
            std::move(h)(std::move(v));
        });
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Sender() { close(); }

    // False when the receiver is gone (or the value was already sent); the
    // value is then dropped.
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        std::unique_lock lock(state->mutex);
        if (state->receiver_gone) return false;
        state->value = std::move(value);
        state->sender_gone = true;
        state->wake(lock);
        return true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

    void close() {
        if (!state_) return;
        auto state = std::move(state_);
        std::unique_lock lock(state->mutex);
        state->sender_gone = true;
        state->wake(lock);
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Completes with the value, or with nothing once the sender is gone.
    // Honours the cancellation slot bound to the token: a cancelled receive
    // completes with nothing, and a value sent later stays for the next one.
    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(std::optional<T>)>(
            [this](auto handler) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(state_->mutex);
                state_->waiter_executor = boost::asio::get_associated_executor(handler);
                state_->waiter.emplace(std::move(handler));
                if (state_->sender_gone) {
                    state_->wake(lock);
                    return;
                }
                if (slot.is_connected()) {
                    state_->waiter_slot = slot;
                    std::weak_ptr<detail::State<T>> weak = state_;
                    slot.assign([weak](boost::asio::cancellation_type) {
                        auto state = weak.lock();
                        if (!state) return;
                        std::unique_lock l(state->mutex);
                        // This handler lives in the slot: leave the slot alone.
                        state->waiter_slot = {};
                        if (state->waiter) state->complete_waiter(l, std::nullopt);
                    });
                }
            },
            token);
    }

    // Blocks the calling thread until the outcome is settled.
    std::optional<T> blocking_receive() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->sender_gone; });
        return std::exchange(state_->value, std::nullopt);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}

    // Tells the sender nobody listens any more, so that its send reports
    // failure, and lets a waiter still pending resume with nothing rather
    // than hold its executor for ever.
    void close() {
        if (!state_) return;
        auto state = std::move(state_);
        std::unique_lock lock(state->mutex);
        state->receiver_gone = true;
        if (state->waiter) state->complete_waiter(lock, std::nullopt);
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvane_sync_server::oneshot
