#include "interceptor/interceptor.hpp"

namespace zelko::interceptor {

wire::TransportContext placeholder_transport() {
  const auto loopback = wire::IpAddr::v4({127, 0, 0, 1});
  wire::TransportContext t;
  t.local_addr = wire::SocketAddr{loopback, 0};
  t.peer_addr = wire::SocketAddr{loopback, 65535};
  t.transport_protocol = wire::TransportProtocol::Udp;
  t.ecn = 0;  // not ECN-capable
  return t;
}

InterceptorPacket made_packet(PacketMessage message, Instant now) {
  return InterceptorPacket{{}, std::move(message), now, placeholder_transport()};
}

bool StreamDescription::has_feedback(std::string_view type, std::string_view parameter) const {
  for (const auto& f : rtcp_feedback)
    if (f.type == type && f.parameter == parameter) return true;
  return false;
}

void PacketQueue::push_back(InterceptorPacket&& packet) {
  if (size_ == ring_.size()) {
    std::vector<InterceptorPacket> bigger(ring_.empty() ? 8 : 2 * ring_.size());
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = std::move(packet);
  ++size_;
}

std::optional<InterceptorPacket> PacketQueue::pop_front() {
  if (size_ == 0) return std::nullopt;
  std::optional<InterceptorPacket> p(std::move(ring_[head_]));
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return p;
}

void PacketQueue::clear() {
  while (pop_front()) {
  }
}

std::optional<InterceptorPacket> pop_front(PacketQueue& q) { return q.pop_front(); }

}  // namespace zelko::interceptor
