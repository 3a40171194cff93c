#include "share/peer_names.hpp"

#include <arpa/nameser.h>
#include <resolv.h>

#include <array>
#include <random>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane_sync::share {

namespace asio = boost::asio;
using asio::ip::udp;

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

namespace {

void append_label(std::string& out, std::string_view label) {
    out += static_cast<char>(label.size());
    out += label;
}

std::string reverse_name_labels(const asio::ip::address& address) {
    std::string labels;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) append_label(labels, std::to_string(*it));
        append_label(labels, "in-addr");
    } else {
        static constexpr char hex[] = "0123456789abcdef";
        const auto bytes = address.to_v6().to_bytes();
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
            append_label(labels, std::string_view(&hex[*it & 0xf], 1));
            append_label(labels, std::string_view(&hex[*it >> 4], 1));
        }
        append_label(labels, "ip6");
    }
    append_label(labels, "arpa");
    labels += '\0';
    return labels;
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

}  // namespace

std::string ptr_query(const asio::ip::address& address, unsigned short id) {
    std::string q;
    // Header: id, flags (a standard query asking for recursion), one question.
    q += static_cast<char>(id >> 8);
    q += static_cast<char>(id & 0xff);
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    q += reverse_name_labels(address);
    q += std::string("\x00\x0c\x00\x01", 4);  // type PTR, class IN
    return q;
}

std::optional<std::string> ptr_answer(std::string_view message, unsigned short id) {
    ns_msg parsed;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (ns_initparse(data, static_cast<int>(message.size()), &parsed) != 0) return std::nullopt;
    if (ns_msg_id(parsed) != id || ns_msg_getflag(parsed, ns_f_qr) != 1 || ns_msg_getflag(parsed, ns_f_rcode) != 0) {
        return std::nullopt;
    }
    for (int i = 0; i < ns_msg_count(parsed, ns_s_an); ++i) {
        ns_rr record;
        if (ns_parserr(&parsed, ns_s_an, i, &record) != 0) return std::nullopt;
        if (ns_rr_type(record) != ns_t_ptr) continue;
        std::array<char, NS_MAXDNAME> name{};
        if (dn_expand(ns_msg_base(parsed), ns_msg_end(parsed), ns_rr_rdata(record), name.data(),
                      static_cast<int>(name.size())) < 0) {
            return std::nullopt;
        }
        std::string text(name.data());
        if (!text.empty() && text.back() == '.') text.pop_back();
        if (!is_host_name(text)) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

namespace {

asio::awaitable<std::optional<std::string>> first_answer(udp::socket& socket, udp::endpoint server,
                                                         unsigned short id) {
    std::array<char, 1500> buffer;
    while (true) {
        udp::endpoint from;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        // Only the server asked may answer; anything else is ignored.
        if (from != server) continue;
        co_return ptr_answer(std::string_view(buffer.data(), n), id);
    }
}

}  // namespace

asio::awaitable<std::optional<std::string>> reverse_lookup(asio::ip::address address, udp::endpoint server,
                                                           std::chrono::milliseconds patience) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(server.protocol(), ec);
    if (ec) co_return std::nullopt;
    // An id nobody on the path can guess; lookups are rare (one per phone).
    const auto id = static_cast<unsigned short>(std::random_device{}());
    const std::string query = ptr_query(address, id);
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query), server, asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return std::nullopt;

    asio::steady_timer deadline(ex, patience);
    auto outcome = co_await (first_answer(socket, server, id) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
}

}  // namespace corvane_sync::share
