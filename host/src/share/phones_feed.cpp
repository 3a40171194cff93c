/*
 * Runs a 250 ms timer on a strand and, at each tick, looks for new phones' names, asks for
 * delivery figures and emits the summary if it changed. The server's runs feed it through the
 * observer, which shares the Phones and a "listing sent" flag with the ticking part. That flag
 * leads to a trim of spare memory a little later. Ticking begins with send_to() and keeps itself
 * alive through its pending wait, so stop() is needed to end it.
 */
#include "share/phones_feed.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "share/peer_names.hpp"
#include "share/spare_memory.hpp"

namespace corvane_sync::share {

namespace asio = boost::asio;

namespace {

// Passes what the runs see on to the phones' summary, and notes that a
// listing went out to a phone.
class ListingsNoted final : public corvane_sync_server::server::Observer {
public:
    ListingsNoted(std::shared_ptr<Phones> phones, std::shared_ptr<std::atomic<bool>> listing_sent)
        : phones_(std::move(phones)), listing_sent_(std::move(listing_sent)) {}

    void connection_opened(const std::string& peer) override { phones_->connection_opened(peer); }
    void connection_closed(const std::string& peer) override { phones_->connection_closed(peer); }
    std::shared_ptr<corvane_sync_server::server::BodyWatch> answered(const std::string& peer, std::string_view target,
                                                                     unsigned status, std::uint64_t bytes) override {
        // Only raises a flag, which the next tick takes down; it is atomic because this call is
        // not tied to the strand the tick runs on.
        if (status == 200 && (target == "/files" || target.starts_with("/files?"))) *listing_sent_ = true;
        return phones_->answered(peer, target, status, bytes);
    }

private:
    std::shared_ptr<Phones> phones_;
    std::shared_ptr<std::atomic<bool>> listing_sent_;
};

}  // namespace

// Nothing comes back when the file can't be opened or names no server, and the phones are then
// shown by address alone. Patience and queue sizes keep their defaults.
std::optional<PeerNames::Settings> PhonesFeed::system_names() {
    std::ifstream conf("/etc/resolv.conf");
    if (!conf) return std::nullopt;
    const auto server = first_name_server(std::string(std::istreambuf_iterator<char>(conf), {}));
    if (!server) return std::nullopt;
    PeerNames::Settings settings;
    settings.server = *server;
    return settings;
}

// The summary's clock and its way out, on a strand of its own.
struct PhonesFeed::Ticking : std::enable_shared_from_this<Ticking> {
    // Members are built in the order they are declared, so strand must stay ahead of timer and
    // names, which use it. Emit, trim_in, stopped and names are touched on that strand alone once
    // ticking starts, and so need no lock. PeerNames::open may also give nothing, hence the tests
    // of names below.
    Ticking(asio::any_io_executor ex, asio::any_io_executor blocking, std::optional<PeerNames::Settings> naming)
        : strand(asio::make_strand(ex)),
          timer(strand),
          names(naming ? PeerNames::open(strand, std::move(*naming)) : nullptr),
          blocking(std::move(blocking)) {}
    asio::any_io_executor strand;
    asio::steady_timer timer;
    Emit emit;
    // Phones' names, asked a few at a time over one channel; none when the
    // system names no name server.
    std::unique_ptr<PeerNames> names;
    asio::any_io_executor blocking;
    std::shared_ptr<std::atomic<bool>> listing_sent = std::make_shared<std::atomic<bool>>(false);
    int trim_in = 0;  // ticks until the trim; 0: none due
    std::shared_ptr<Phones> phones = std::make_shared<Phones>();
    bool stopped = false;

    void tick() {
        timer.expires_after(std::chrono::milliseconds(250));
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // The flag is tested too, because cancelling the timer can't recall a handler that is
            // already queued with success.
            if (ec || self->stopped) return;
            // The tick that sees the flag sets 2 and at once counts down to 1; the next reaches 0
            // and trims, so 250 to 500 ms pass after the listing. Another listing meanwhile starts
            // the count again. The trim is posted elsewhere so as not to hold up the strand.
            if (self->listing_sent->exchange(false)) self->trim_in = 2;
            if (self->trim_in > 0 && --self->trim_in == 0) asio::post(self->blocking, give_back_spare_memory);
            if (self->names) {
                for (auto& peer : self->phones->take_unnamed()) self->look_up(peer);
            }
            // Asked before the mark is read, so answers given at once go out with this tick; later
            // ones set the mark for a following tick.
            self->phones->ask_deliveries();
            if (self->phones->take_changed() && self->emit) self->emit("phones-changed", self->phones->summary_json());
            // Set again only after the work is done, so ticks can't pile up and at least 250 ms
            // lie between two of them.
            self->tick();
        });
    }
    void look_up(const std::string& peer) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(peer, ec);
        // An address that doesn't parse, or the machine itself, is passed over for good:
        // take_unnamed() has already marked it.
        if (ec || address.is_loopback()) return;
        // Past the few that may wait their turn a phone goes unnamed.
        names->look_up(address, [phones = phones, peer](std::optional<std::string> name) {
            if (name) phones->set_name(peer, std::move(*name));
        });
    }
};

// observer_ is built from ticking_, which must therefore stay declared first. The observer can
// take reports before send_to(); they gather in the Phones until ticking starts.
PhonesFeed::PhonesFeed(asio::any_io_executor runtime, asio::any_io_executor blocking,
                       std::optional<PeerNames::Settings> names)
    : ticking_(std::make_shared<Ticking>(std::move(runtime), std::move(blocking), std::move(names))),
      observer_(std::make_shared<ListingsNoted>(ticking_->phones, ticking_->listing_sent)) {}

PhonesFeed::~PhonesFeed() = default;

// `emit` is called on the strand, not on the caller's thread, and first after 250 ms. If stop()
// got there before, nothing starts.
void PhonesFeed::send_to(Emit emit) {
    asio::post(ticking_->strand, [t = ticking_, emit = std::move(emit)]() mutable {
        if (t->stopped) return;
        t->emit = std::move(emit);
        t->tick();
    });
}

// Posted, so it takes effect in turn with the ticks and never in the middle of one. Closing the
// names drops the questions still open along with their callbacks.
void PhonesFeed::stop() {
    asio::post(ticking_->strand, [t = ticking_] {
        t->stopped = true;
        t->timer.cancel();
        if (t->names) t->names->close();
    });
}

}  // namespace corvane_sync::share
