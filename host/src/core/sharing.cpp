#include "sharing.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "address_watch.hpp"
#include "corvane_sync_server/log.hpp"
#include "peer_names.hpp"
#include "phones.hpp"
#include "spare_memory.hpp"

namespace corvane_sync::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = corvane_sync_server::log::logger("corvane_sync::sharing");
    return l;
}

}  // namespace

// The phones' summary, sent as "phones-changed" at most four times a second
// and only when something changed. A phone's name is looked for once, from
// the system's name server; the card shows the address alone until (and
// unless) it answers.
//
// It also gives back the memory a phone's listing used: its scan's pieces are
// freed by whichever thread drops the listing last, so the heap is trimmed
// (on the blocking pool) two ticks after a listing went out.
struct PhonesFeed : std::enable_shared_from_this<PhonesFeed> {
    PhonesFeed(asio::any_io_executor ex, std::optional<asio::ip::udp::endpoint> name_server,
               asio::any_io_executor blocking)
        : strand(asio::make_strand(ex)), timer(strand), name_server(name_server), blocking(std::move(blocking)) {}
    asio::any_io_executor strand;
    asio::steady_timer timer;
    Sharing::Emit emit;
    std::optional<asio::ip::udp::endpoint> name_server;
    asio::any_io_executor blocking;
    std::shared_ptr<std::atomic<bool>> listing_sent = std::make_shared<std::atomic<bool>>(false);
    int trim_in = 0;  // ticks until the trim; 0: none due
    std::shared_ptr<Phones> phones = std::make_shared<Phones>();
    bool stopped = false;

    static constexpr std::chrono::milliseconds name_patience{500};

    void tick() {
        timer.expires_after(std::chrono::milliseconds(250));
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->stopped) return;
            if (self->listing_sent->exchange(false)) self->trim_in = 2;
            if (self->trim_in > 0 && --self->trim_in == 0) asio::post(self->blocking, give_back_spare_memory);
            if (self->name_server) {
                for (auto& peer : self->phones->take_unnamed()) self->look_up(peer);
            }
            if (self->phones->take_changed()) self->emit("phones-changed", self->phones->summary_json());
            self->tick();
        });
    }
    void look_up(const std::string& peer) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(peer, ec);
        if (ec || address.is_loopback()) return;
        asio::co_spawn(strand, reverse_lookup(address, *name_server, name_patience),
                       [phones = phones, peer](std::exception_ptr, std::optional<std::string> name) {
                           if (name) phones->set_name(peer, std::move(*name));
                       });
    }
    void stop() {
        asio::post(strand, [self = shared_from_this()] {
            self->stopped = true;
            self->timer.cancel();
        });
    }
};

namespace {

// Passes what the runs see on to the phones' summary, and notes that a
// listing went out to a phone.
class ListingsNoted final : public server::Observer {
public:
    ListingsNoted(std::shared_ptr<Phones> phones, std::shared_ptr<std::atomic<bool>> listing_sent)
        : phones_(std::move(phones)), listing_sent_(std::move(listing_sent)) {}

    void connection_opened(const std::string& peer) override { phones_->connection_opened(peer); }
    void connection_closed(const std::string& peer) override { phones_->connection_closed(peer); }
    std::shared_ptr<server::BodyWatch> answered(const std::string& peer, std::string_view target, unsigned status,
                                                std::uint64_t bytes) override {
        if (status == 200 && (target == "/files" || target.starts_with("/files?"))) *listing_sent_ = true;
        return phones_->answered(peer, target, status, bytes);
    }

private:
    std::shared_ptr<Phones> phones_;
    std::shared_ptr<std::atomic<bool>> listing_sent_;
};

std::optional<asio::ip::udp::endpoint> system_name_server() {
    std::ifstream conf("/etc/resolv.conf");
    if (!conf) return std::nullopt;
    return first_name_server(std::string(std::istreambuf_iterator<char>(conf), {}));
}

// list_files on the blocking pool. The listing, its JSON and the script that
// carries it are each as big as the library: never more than two of them at
// once.
void answer_listing(AppStateWrapper& state, const calls::Reply& reply) {
    auto listing = list_files(state);
    if (!listing) return reply.fail(listing.error());
    std::string json = data::to_json(*listing);
    std::vector<data::FileInfo>().swap(*listing);
    reply.ok(json);
    std::string().swap(json);
    give_back_spare_memory();
}

}  // namespace

Sharing::Sharing(asio::any_io_executor runtime, AppState initial, RunSettings settings)
    : runtime_(std::move(runtime)), state_(std::move(initial), [&] {
          if (!settings.blocking) settings.blocking = blocking_.get_executor();
          return std::move(settings);
      }()) {
    phones_ = std::make_shared<PhonesFeed>(runtime_, system_name_server(), blocking_.get_executor());
    state_.lock()->observer = std::make_shared<ListingsNoted>(phones_->phones, phones_->listing_sent);
}

Sharing::~Sharing() {
    stop();
    blocking_.join();
}

void Sharing::stop() {
    network_.reset();
    phones_->stop();
    state_.stop_listings();
    auto locked = state_.lock();
    locked->observer.reset();
    locked->cut_runs();
}

void Sharing::send_events_to(Emit emit) {
    asio::post(phones_->strand, [feed = phones_, emit = std::move(emit)]() mutable {
        feed->emit = std::move(emit);
        feed->tick();
    });
}

void Sharing::follow_network() {
    network_ = AddressWatch::start(runtime_, [this](const CommandResult<std::string>& address) {
        json::object payload;
        if (address) payload["address"] = *address;
        else payload["error"] = address.error().message();
        // The feed's strand holds the events' way out.
        asio::post(phones_->strand, [feed = phones_, payload = json::serialize(payload)] {
            if (feed->emit) feed->emit("lan-address-changed", payload);
        });
        std::string path;
        std::vector<std::string> roots;
        {
            auto locked = state_.lock();
            path = locked->path;
            roots = locked->selected_roots;
        }
        if (path.empty()) return;
        // The same share on the new address; with none, the run that tries
        // ends at once, and the next address brings it back.
        asio::co_spawn(runtime_, set_paths(state_, std::move(path), std::move(roots)),
                       [](std::exception_ptr, CommandResult<void> outcome) {
                           if (!outcome) logger().info("sharing did not move: {}", outcome.error().message());
                       });
    });
    if (!network_) logger().warn("the system offers no way to follow address changes");
}

std::vector<calls::Command> Sharing::commands() {
    using calls::Facility;
    using calls::Reply;
    using calls::Runs;
    using Args = boost::json::object;
    return {
        {"get_path", Facility::open, Runs::dispatcher,
         [this](const Args&, const Reply& reply) { reply.ok(calls::json_string(get_path(state_))); }},
        {"set_paths", Facility::open, Runs::dispatcher,
         [this](const Args& args, const Reply& reply) {
             auto path = calls::string_arg(args, "path");
             if (!path) return reply.fail(path.error());
             auto roots = calls::string_list_arg(args, "selectedRoots");
             if (!roots) return reply.fail(roots.error());
             // The call is made here, in the order the page's messages
             // arrive, so that it takes effect in that order whenever its
             // task runs.
             asio::co_spawn(runtime_, set_paths(state_, std::move(*path), std::move(*roots)),
                            [reply](std::exception_ptr failed, CommandResult<void> outcome) {
                                if (failed) {
                                    try {
                                        std::rethrow_exception(failed);
                                    } catch (const std::exception& e) {
                                        return reply.fail(corvane_sync_server::Error(std::string("set_paths failed: ") + e.what()));
                                    }
                                }
                                if (!outcome) return reply.fail(outcome.error());
                                reply.ok("null");
                            });
         }},
        {"list_files", Facility::open, Runs::blocking,
         [this](const Args&, const Reply& reply) { answer_listing(state_, reply); }},
        // A stat can hang on a network mount that went away: never on the
        // runtime or the shell's thread.
        {"folder_state", Facility::open, Runs::blocking,
         [](const Args& args, const Reply& reply) {
             auto path = calls::string_arg(args, "path");
             if (!path) return reply.fail(path.error());
             reply.ok(calls::json_string(folder_state_name(folder_state(*path))));
         }},
        {"get_hostname", Facility::open, Runs::dispatcher,
         [](const Args&, const Reply& reply) { reply.ok(calls::json_string(get_hostname())); }},
        {"get_ip_address", Facility::open, Runs::dispatcher,
         [](const Args&, const Reply& reply) {
             auto ip = get_ip_address();
             if (!ip) return reply.fail(ip.error());
             reply.ok(calls::json_string(*ip));
         }},
    };
}

}  // namespace corvane_sync::core
