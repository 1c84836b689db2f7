/*
 * Runs one Binding exchange without touching a socket or a clock: the caller passes in the time
 * and received datagrams, and fetches what to send. A request waits in a single pending slot, and
 * time-outs refill it until the retries run out. Setting result_ ends the exchange, after which
 * time-outs and datagrams are ignored.
 */
#include "wire/stun_client.hpp"

#include <fmt/format.h>

#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

namespace zelko::wire::stun {

BindingClient::BindingClient(Instant now, SocketAddr local, SocketAddr server, BindingClientConfig config)
    : config_(std::move(config)), local_(local), server_(server), tid_(TransactionId::random()) {
  if (config_.rto <= Duration::zero()) config_.rto = std::chrono::milliseconds(300);
  MessageBuilder b(kBindingRequest, tid_);
  if (!config_.software.empty()) b.add_software(config_.software);
  auto bytes = b.add_fingerprint().build();
  if (!bytes) {
    // A request that cannot be built, for example with an overlong software text, ends the
    // exchange before anything is queued.
    result_ = std::unexpected(bytes.error());
    return;
  }
  request_ = std::move(*bytes);
  interval_ = config_.rto;
  queue_request(now);
}

void BindingClient::queue_request(Instant now) {
  pending_ =
      StampedDatagram{now, TransportContext{local_, server_, TransportProtocol::Udp, std::nullopt}, request_};
  bool last = retransmissions_ >= config_.max_retransmissions;
  // With 300 ms and 7 retries, punctual time-outs send at 0, 300, 900, 2100, 4500, 9300, 18900 and
  // 38100 ms, and the exchange fails at 42900 ms.
  next_deadline_ = now + (last ? config_.rto * 16 : interval_);
  interval_ *= 2;
}

std::optional<StampedDatagram> BindingClient::poll_outgoing() {
  auto out = std::move(pending_);
  // A moved-from optional still holds a value, so without the reset the next poll would return a
  // hollow datagram.
  pending_.reset();
  return out;
}

std::optional<Instant> BindingClient::poll_timeout() const {
  if (done()) return std::nullopt;
  return next_deadline_;
}

void BindingClient::handle_timeout(Instant now) {
  if (done() || now < next_deadline_) return;
  if (retransmissions_ >= config_.max_retransmissions) {
    result_ = fail("timed out");
    pending_.reset();
    return;
  }
  ++retransmissions_;
  queue_request(now);
}

bool BindingClient::handle_read(const StampedDatagram& datagram) {
  if (done() || !(datagram.transport.peer_addr == server_)) return false;
  auto msg = Message::decode(datagram.payload);
  if (!msg || msg->transaction_id() != tid_ || msg->method() != static_cast<std::uint16_t>(Method::Binding))
    return false;
  if (msg->message_class() == MessageClass::ErrorResponse) {
    auto e = get_error_code(*msg);
    result_ =
        e ? fail(fmt::format("STUN error {} {}", e->code, e->reason)) : fail("malformed STUN error response");
  } else if (msg->message_class() == MessageClass::SuccessResponse) {
    auto a = get_xor_address(*msg, attr::kXorMappedAddress);
    // The plain address is only a fallback, used when the XOR form is missing or malformed.
    if (!a) a = get_mapped_address(*msg);
    result_ = a ? Result<SocketAddr>(*a) : fail("STUN response without a mapped address");
  } else {
    return false;
  }
  pending_.reset();
  return true;
}

}  // namespace zelko::wire::stun
