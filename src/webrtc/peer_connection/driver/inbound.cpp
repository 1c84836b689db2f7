#include "base/log.hpp"
#include "webrtc/peer_connection/driver/driver.hpp"
#include "webrtc/peer_connection/driver/driver_log.hpp"

namespace zelko::webrtc::peer_connection {

Result<void> Driver::handle_datagram(const wire::DatagramView& datagram) {
  // Fixed order: what the relayer or the gatherer claims never reaches the stack.
  // Only what they claim is copied out of the receive buffer.
  if (relayer_->client_for_datagram(datagram)) return relayer_->handle_datagram(datagram.owned());
  if (gatherer_->owns_datagram(datagram)) return gatherer_->handle_datagram(datagram.owned());
  shared_->with_stack([&](StackPump& s) {
    // The stack drops what it cannot use; its clock never moves back.
    (void)s.handle_read(datagram);
  });
  return {};
}

void Driver::handle_datagram_batch(const wire::SocketAddr& local, const wire::SocketAddr& peer,
                                   std::span<const std::uint8_t> buffer, std::size_t len,
                                   std::size_t stride) {
  const std::size_t step = stride == 0 ? 1 : stride;
  len = std::min(len, buffer.size());
  // One group came in at one moment: its datagrams share the stamp. The stack
  // reads each where it lies; the buffer is free again once this returns.
  const auto now = runtime_->now();
  wire::TransportContext transport;
  transport.local_addr = local;
  transport.peer_addr = peer;
  for (std::size_t offset = 0; offset < len; offset += step) {
    const std::size_t end = std::min(len, offset + step);
    const wire::DatagramView d(now, transport, buffer.subspan(offset, end - offset));
    if (auto r = handle_datagram(d); !r)
      ZLOG_ERROR(kDriverTarget, fmt::format("handle_read error: {}", r.error().display()));
  }
}

void Driver::feed_stack(std::vector<wire::StampedDatagram> datagrams) {
  shared_->with_stack([&](StackPump& s) {
    for (const auto& d : datagrams) (void)s.handle_read(d);
  });
}

}  // namespace zelko::webrtc::peer_connection
