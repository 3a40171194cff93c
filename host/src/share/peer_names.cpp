#include "share/peer_names.hpp"

#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "corvane_sync_server/log.hpp"

namespace corvane_sync::share {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::phones");
    return l;
}

}  // namespace

std::optional<udp::endpoint> first_name_server(std::string_view resolv_conf) {
    std::istringstream lines{std::string(resolv_conf)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != "nameserver") continue;
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(value, ec);
        if (!ec) return udp::endpoint(address, 53);
    }
    return std::nullopt;
}

std::string reverse_name(const asio::ip::address& address) {
    std::string name;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) name += std::to_string(*it) + '.';
        return name + "in-addr.arpa";
    }
    static constexpr char hex[] = "0123456789abcdef";
    const auto bytes = address.to_v6().to_bytes();
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        name += hex[*it & 0xf];
        name += '.';
        name += hex[*it >> 4];
        name += '.';
    }
    return name + "ip6.arpa";
}

bool is_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The resolver channel and its socket waits. Every member is touched on the
// strand only; c-ares calls back into it only from the calls made here.
struct PeerNames::Channel : std::enable_shared_from_this<Channel> {
    struct Socket {
        explicit Socket(const asio::any_io_executor& ex) : descriptor(ex) {}
        asio::posix::stream_descriptor descriptor;
        bool want_read = false;
        bool want_write = false;
        bool reading = false;
        bool writing = false;
    };
    struct Question {
        std::weak_ptr<Channel> channel;
        asio::ip::address address;
        Named named;
    };

    Channel(asio::any_io_executor s, Settings st) : strand(std::move(s)), settings(std::move(st)), clock(strand) {}
    ~Channel() {
        // Whatever was still asked ends here; the questions' callbacks find
        // no channel and run nothing.
        if (resolver) ares_destroy(std::exchange(resolver, nullptr));
        for (auto& [fd, socket] : sockets) socket->descriptor.release();
    }

    asio::any_io_executor strand;
    Settings settings;
    ares_channel resolver = nullptr;
    asio::steady_timer clock;
    std::map<ares_socket_t, std::shared_ptr<Socket>> sockets;
    std::deque<std::pair<asio::ip::address, Named>> waiting;
    std::size_t asked = 0;
    bool closed = false;
    // Its owner is gone: no new question, no answer passed on.
    std::atomic<bool> abandoned = false;

    bool start() {
        static const int library = ares_library_init(ARES_LIB_INIT_ALL);
        if (library != ARES_SUCCESS) return false;
        ares_options options{};
        // One try, as long as the patience; the channel's sockets are
        // reported to socket_state, which waits on them here.
        options.timeout = static_cast<int>(settings.patience.count());
        options.tries = 1;
        options.sock_state_cb = &Channel::socket_state;
        options.sock_state_cb_data = this;
        const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
        if (ares_init_options(&resolver, &options, mask) != ARES_SUCCESS) {
            resolver = nullptr;
            return false;
        }
        // The system's first name server alone: no other is ever asked.
        ares_addr_port_node server{};
        const auto address = settings.server.address();
        if (address.is_v4()) {
            server.family = AF_INET;
            const auto bytes = address.to_v4().to_bytes();
            std::memcpy(&server.addr.addr4, bytes.data(), bytes.size());
        } else {
            server.family = AF_INET6;
            const auto bytes = address.to_v6().to_bytes();
            std::memcpy(&server.addr.addr6, bytes.data(), bytes.size());
        }
        server.udp_port = server.tcp_port = settings.server.port();
        return ares_set_servers_ports(resolver, &server) == ARES_SUCCESS;
    }

    bool look_up(const asio::ip::address& address, Named named) {
        if (closed || !resolver) return false;
        if (asked >= settings.asking && waiting.size() >= settings.waiting) return false;
        waiting.emplace_back(address, std::move(named));
        ask_next();
        return true;
    }

    void ask_next() {
        while (!closed && !abandoned && asked < settings.asking && !waiting.empty()) {
            auto [address, named] = std::move(waiting.front());
            waiting.pop_front();
            ++asked;
            auto* question = new Question{weak_from_this(), address, std::move(named)};
            ares_query(resolver, reverse_name(address).c_str(), ns_c_in, ns_t_ptr, &Channel::answered, question);
        }
        keep_time();
    }

    void close() {
        if (closed) return;
        closed = true;
        waiting.clear();
        clock.cancel();
        if (resolver) ares_destroy(std::exchange(resolver, nullptr));
        for (auto& [fd, socket] : sockets) socket->descriptor.release();
        sockets.clear();
    }

    // c-ares: a question ended (answered, given up, or the channel closed).
    static void answered(void* arg, int status, int, unsigned char* message, int length) {
        std::unique_ptr<Question> question(static_cast<Question*>(arg));
        const auto self = question->channel.lock();
        if (!self || self->closed || status == ARES_EDESTRUCTION) return;
        --self->asked;
        std::optional<std::string> name;
        if (status == ARES_SUCCESS) name = host_name_in(message, length, question->address);
        // The page's side runs after c-ares has returned, never inside it.
        asio::post(self->strand, [self, named = std::move(question->named), name = std::move(name)]() mutable {
            if (self->closed || self->abandoned) return;
            named(std::move(name));
            self->ask_next();
        });
    }

    // The plain host name in an answer to our question, or nothing.
    static std::optional<std::string> host_name_in(const unsigned char* message, int length,
                                                   const asio::ip::address& address) {
        // Only an answer (not a question sent back), and one that says "found".
        if (length < 12 || (message[2] & 0x80) == 0 || (message[3] & 0x0f) != 0) return std::nullopt;
        hostent* host = nullptr;
        int parsed;
        if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            parsed = ares_parse_ptr_reply(message, length, bytes.data(), static_cast<int>(bytes.size()), AF_INET, &host);
        } else {
            const auto bytes = address.to_v6().to_bytes();
            parsed = ares_parse_ptr_reply(message, length, bytes.data(), static_cast<int>(bytes.size()), AF_INET6, &host);
        }
        if (parsed != ARES_SUCCESS || !host) return std::nullopt;
        std::string text = host->h_name ? host->h_name : "";
        ares_free_hostent(host);
        if (!text.empty() && text.back() == '.') text.pop_back();
        if (!is_host_name(text)) return std::nullopt;
        return text;
    }

    // c-ares: what it wants to hear of a socket; neither means it is closing.
    static void socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Channel*>(data);
        if (!readable && !writable) {
            if (const auto it = self->sockets.find(fd); it != self->sockets.end()) {
                // c-ares closes the descriptor itself.
                it->second->descriptor.release();
                self->sockets.erase(it);
            }
            return;
        }
        if (self->closed) return;
        auto& socket = self->sockets[fd];
        if (!socket) {
            socket = std::make_shared<Socket>(self->strand);
            boost::system::error_code ec;
            socket->descriptor.assign(fd, ec);
            if (ec) {
                // Unwatched, its questions end at their patience.
                logger().warn("could not watch the name server's socket: {}", ec.message());
                self->sockets.erase(fd);
                return;
            }
        }
        socket->want_read = readable != 0;
        socket->want_write = writable != 0;
        self->watch(fd, socket);
    }

    void watch(ares_socket_t fd, const std::shared_ptr<Socket>& socket) {
        if (socket->want_read && !socket->reading) {
            socket->reading = true;
            socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                          [self = shared_from_this(), fd, socket](boost::system::error_code ec) {
                                              socket->reading = false;
                                              if (ec || self->closed) return;
                                              ares_process_fd(self->resolver, fd, ARES_SOCKET_BAD);
                                              self->after_socket(fd, socket);
                                          });
        }
        if (socket->want_write && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                          [self = shared_from_this(), fd, socket](boost::system::error_code ec) {
                                              socket->writing = false;
                                              if (ec || self->closed) return;
                                              ares_process_fd(self->resolver, ARES_SOCKET_BAD, fd);
                                              self->after_socket(fd, socket);
                                          });
        }
    }

    // Waits on the socket again while c-ares still has it and wants it.
    void after_socket(ares_socket_t fd, const std::shared_ptr<Socket>& socket) {
        if (closed) return;
        if (const auto it = sockets.find(fd); it != sockets.end() && it->second == socket) watch(fd, socket);
        keep_time();
    }

    // Wakes c-ares when its next question is due to be given up.
    void keep_time() {
        timeval next{};
        if (closed || !resolver || !ares_timeout(resolver, nullptr, &next)) {
            clock.cancel();
            return;
        }
        // c-ares counts whole milliseconds: a millisecond more never wakes it
        // before the time is due.
        clock.expires_after(std::chrono::seconds(next.tv_sec) + std::chrono::microseconds(next.tv_usec) +
                            std::chrono::milliseconds(1));
        clock.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed) return;
            ares_process_fd(self->resolver, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->keep_time();
        });
    }
};

std::unique_ptr<PeerNames> PeerNames::open(asio::any_io_executor strand, Settings settings) {
    auto channel = std::make_shared<Channel>(std::move(strand), std::move(settings));
    if (!channel->start()) {
        logger().warn("phones go unnamed: the name resolver could not be set up");
        return nullptr;
    }
    return std::unique_ptr<PeerNames>(new PeerNames(std::move(channel)));
}

PeerNames::PeerNames(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

PeerNames::~PeerNames() {
    // Nothing is posted (the runtime may be going): the questions asked end
    // at their patience on the strand, nothing waiting is asked any more,
    // and the channel goes with the last of its waits.
    channel_->abandoned = true;
}

bool PeerNames::look_up(const asio::ip::address& address, Named named) {
    return channel_->look_up(address, std::move(named));
}

void PeerNames::close() { channel_->close(); }

}  // namespace corvane_sync::share
