/*
 * Runs one STUN request to its answer, its time-out or an early close, and does no I/O of its own.
 * start() queues the first request; the caller sends what poll_transmit() gives, calls
 * handle_timeout() once the poll_timeout() instant has passed, feeds handle_read() and learns the
 * outcome from poll_event(). ended_ is set together with the one event that ends the exchange, so
 * no second outcome can follow.
 */
#include "webrtc/transport/stun_binding.hpp"

#include <tuple>

#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

namespace zelko::webrtc::transport {

namespace {

constexpr auto kRto = std::chrono::milliseconds(300);
constexpr unsigned kMaxRetransmissions = 7;

auto addr_key(const SocketAddr& a) {
  return std::tuple(a.ip.family(), a.ip.bytes(), a.port, a.flowinfo, a.scope_id);
}

}  // namespace

bool SocketPairLess::operator()(const std::pair<SocketAddr, SocketAddr>& a,
                                const std::pair<SocketAddr, SocketAddr>& b) const {
  return std::tuple(addr_key(a.first), addr_key(a.second)) <
         std::tuple(addr_key(b.first), addr_key(b.second));
}

Result<StunBinding> StunBinding::start(Instant now, SocketAddr local, SocketAddr server) {
  StunBinding b;
  b.local_ = local;
  b.server_ = server;
  b.tid_ = wire::stun::TransactionId::random();
  auto request = wire::stun::MessageBuilder(wire::stun::kBindingRequest, b.tid_).build();
  if (!request) return std::unexpected(request.error());
  b.request_ = std::move(*request);
  b.clock_ = now;
  b.deadline_ = now + kRto;
  b.queue_request();
  return b;
}

void StunBinding::queue_request() {
  StampedDatagram d;
  d.now = clock_;
  d.transport = {local_, server_, wire::TransportProtocol::Udp, std::nullopt};
  d.payload = request_;
  outgoing_.push_back(std::move(d));
}

std::optional<StampedDatagram> StunBinding::poll_transmit() {
  if (outgoing_.empty()) return std::nullopt;
  auto d = std::move(outgoing_.front());
  outgoing_.pop_front();
  return d;
}

std::optional<Instant> StunBinding::poll_timeout() const {
  if (ended_ || closed_) return std::nullopt;
  return deadline_;
}

void StunBinding::handle_timeout(Instant now) {
  if (now > clock_) clock_ = now;
  // The test is strict: a call at exactly the deadline does nothing, and the caller has to come
  // again with a later instant.
  if (ended_ || closed_ || !(clock_ > deadline_)) return;
  if (retransmissions_ < kMaxRetransmissions) {
    ++retransmissions_;
    queue_request();
    // The wait grows by 300 ms a resend: 300 ms before the first, 600 ms after it, 2400 ms after
    // the seventh. With calls just on time the time-out comes after 300 x 36 = 10800 ms; late
    // calls push it back, as each wait counts from clock_.
    deadline_ = clock_ + kRto * (retransmissions_ + 1);
    return;
  }
  ended_ = true;
  events_.push_back(Event{EventKind::Timeout, {}});
}

bool StunBinding::handle_read(const StampedDatagram& d) {
  if (ended_ || closed_) return false;
  auto m = wire::stun::Message::decode(d.payload);
  // Addresses are not compared here; the caller has to pick the exchange by its address pair.
  if (!m || m->transaction_id() != tid_) return false;
  auto cls = m->message_class();
  if (cls != wire::stun::MessageClass::SuccessResponse && cls != wire::stun::MessageClass::ErrorResponse)
    return false;
  ended_ = true;
  events_.push_back(Event{EventKind::Response, d.payload});
  return true;
}

std::optional<StunBinding::Event> StunBinding::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void StunBinding::close() {
  if (closed_) return;
  closed_ = true;
  // Requests not yet taken are dropped, but events stay, so AgentClosed can still be polled.
  outgoing_.clear();
  if (!ended_) {
    ended_ = true;
    events_.push_back(Event{EventKind::AgentClosed, {}});
  }
}

Result<SocketAddr> xor_mapped_address(std::span<const std::uint8_t> response) {
  auto m = wire::stun::Message::decode(response);
  if (!m) return std::unexpected(m.error());
  return wire::stun::get_xor_address(*m, wire::stun::attr::kXorMappedAddress);
}

}  // namespace zelko::webrtc::transport
