#pragma once
// What a peer has acknowledged of a connection's bytes, for those who watch
// a body (the phones' progress). Asked from any thread; measured only on the
// connection's own, where its socket lives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_sync_server/server.hpp"

namespace corvane_sync_server::server {

class SocketDelivery final : public Delivery, public std::enable_shared_from_this<SocketDelivery> {
public:
    // `socket` and `handed` (every byte the socket has taken) belong to
    // `owner` and are read on `executor` only, while `owner` lives.
    SocketDelivery(boost::asio::any_io_executor executor, std::weak_ptr<const void> owner,
                   boost::asio::ip::tcp::socket& socket, const std::uint64_t& handed)
        : executor_(std::move(executor)), owner_(std::move(owner)), socket_(socket), handed_(handed) {}

    void ask(std::function<void(std::uint64_t acknowledged, bool over)> done) override;

    // On the executor, just before the owner closes the socket: the count
    // then is the last one. (An owner that goes without calling it leaves
    // the last count measured.)
    void closing();

private:
    // On the executor; the owner is alive.
    std::uint64_t measure();

    boost::asio::any_io_executor executor_;
    std::weak_ptr<const void> owner_;
    boost::asio::ip::tcp::socket& socket_;
    const std::uint64_t& handed_;
    std::uint64_t last_ = 0;  // executor only: the count never goes back
    std::atomic<bool> over_{false};
    std::atomic<std::uint64_t> final_{0};
};

// A connection's count of the bytes its socket took, and its delivery,
// made the first time a watched body goes out: connections no one watches
// pay one addition per write.
class DeliveryGauge {
public:
    void handed(std::uint64_t bytes) { handed_ += bytes; }
    std::uint64_t handed() const { return handed_; }

    // `owner` holds this gauge and `socket`.
    template <class Owner>
    const std::shared_ptr<Delivery>& delivery(const std::shared_ptr<Owner>& owner,
                                              boost::asio::ip::tcp::socket& socket) {
        if (!delivery_) {
            auto made = std::make_shared<SocketDelivery>(socket.get_executor(), std::weak_ptr<const void>(owner),
                                                         socket, handed_);
            socket_delivery_ = made.get();
            delivery_ = std::move(made);
        }
        return delivery_;
    }

    // Just before the socket closes.
    void closing() {
        if (socket_delivery_) socket_delivery_->closing();
    }

private:
    std::uint64_t handed_ = 0;
    std::shared_ptr<Delivery> delivery_;
    SocketDelivery* socket_delivery_ = nullptr;
};

}  // namespace corvane_sync_server::server
