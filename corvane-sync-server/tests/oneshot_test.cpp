// The one-shot channels inside a run and between the host's calls.

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane_sync_server/oneshot.hpp"

using corvane_sync_server::oneshot::channel;
namespace asio = boost::asio;

namespace {

TEST(Oneshot, SendReachesTheReceiverOrReportsThatNobodyListens) {
    {
        auto [tx, rx] = channel<bool>();
        EXPECT_TRUE(tx.send(true));
        EXPECT_EQ(rx.blocking_receive(), std::optional<bool>(true));
    }
    {
        // Moving the receiver into a local that ends with its own braces destroys it before the
        // send. The fourth block does the same to the sender.
        auto [tx, rx] = channel<bool>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(true)) << "the receiver was dropped";
    }
    {
        // Assigning over a receiver lets go of its channel like dropping it.
        auto [tx, rx] = channel<bool>();
        auto [other_tx, other_rx] = channel<bool>();
        rx = std::move(other_rx);
        EXPECT_FALSE(tx.send(true)) << "the first channel has no receiver any more";
        EXPECT_TRUE(other_tx.send(false));
        EXPECT_EQ(rx.blocking_receive(), std::optional<bool>(false));
    }
    {
        auto [tx, rx] = channel<std::string>();
        { auto gone = std::move(tx); }
        EXPECT_FALSE(rx.blocking_receive().has_value()) << "a sender dropped without sending closes the channel";
    }
}

TEST(Oneshot, PendingReceiveEndsWhenItsReceiverGoesAway) {
    asio::io_context ctx;
    auto [tx, rx] = channel<bool>();
    auto receiver = std::make_unique<corvane_sync_server::oneshot::Receiver<bool>>(std::move(rx));
    int completions = 0;
    // Starts out holding a value, so the empty result checked below can only have come from the
    // handler.
    std::optional<bool> outcome = true;
    receiver->async_receive(asio::bind_executor(ctx, [&](std::optional<bool> v) {
        ++completions;
        outcome = v;
    }));
    // Destroyed while the receive is still waiting. The handler is bound to ctx, so its completion
    // is counted only once ctx runs.
    receiver.reset();
    ctx.run();
    EXPECT_EQ(completions, 1) << "a waiter left pending would hold its executor for ever";
    EXPECT_EQ(outcome, std::nullopt);
    EXPECT_FALSE(tx.send(true));
}

TEST(Oneshot, CancelledReceiveCompletesEmptyAndKeepsALaterValue) {
    asio::io_context ctx;
    auto [tx, rx] = channel<bool>();
    asio::cancellation_signal cancel;
    std::vector<std::optional<bool>> outcomes;
    rx.async_receive(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(ctx, [&](std::optional<bool> v) { outcomes.push_back(v); })));
    // Emitted after async_receive has been started, because a signal reaches only what is already
    // connected to its slot.
    cancel.emit(asio::cancellation_type::terminal);
    ctx.run();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], std::nullopt);

    // No receive is pending at this point, so the channel has to keep the value until the second
    // async_receive asks for it.
    EXPECT_TRUE(tx.send(true)) << "the receiver still listens";
    // The first run() ended for lack of work and left the context stopped. Without restart() the
    // next run() would return at once and the second handler would never be called.
    ctx.restart();
    rx.async_receive(asio::bind_executor(ctx, [&](std::optional<bool> v) { outcomes.push_back(v); }));
    ctx.run();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1], std::optional<bool>(true));
}

}  // namespace
