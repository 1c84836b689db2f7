#include "base/log.hpp"
#include "webrtc/peer_connection/driver/driver.hpp"
#include "webrtc/peer_connection/driver/driver_log.hpp"
#include "webrtc/transport/turn_release_loop.hpp"

namespace zelko::webrtc::peer_connection {

namespace {

void log_write_failure(const wire::StampedDatagram& d, const Error& e) {
  ZLOG_ERROR(kDriverTarget,
             fmt::format("Failed to write packet to {} from {}: {}", d.transport.peer_addr.to_string(),
                         d.transport.local_addr.to_string(), e.display()));
}

std::string_view transport_name(const wire::StampedDatagram& d) {
  return d.transport.transport_protocol == wire::TransportProtocol::Tcp ? "TCP" : "UDP";
}

}  // namespace

void Driver::park_on_unreachable(const wire::SocketAddr& local, const Error& error) {
  if (!transport::is_unreachable_error(error)) return;
  if (parked_.insert(local).second) {
    ZLOG_WARN(kDriverTarget,
              fmt::format("Parking socket {}: {}; nothing more is sent from it until the next bind",
                          local.to_string(), error.display()));
  }
}

boost::asio::awaitable<Result<void>> Driver::send_batch(runtime::AsyncUdpSocket& socket,
                                                        const wire::SocketAddr& dest,
                                                        std::optional<std::uint8_t> ecn,
                                                        std::span<const std::uint8_t> contents,
                                                        std::size_t segment) {
  runtime::UdpTransmit transmit;
  transmit.destination = dest;
  transmit.ecn = ecn;
  transmit.contents = contents;
  if (segment != 0) transmit.segment_size = segment;
  auto sent = co_await socket.send_batch(transmit);
  if (!sent) co_return std::unexpected(sent.error());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Driver::write_transmit(const wire::StampedDatagram& d) {
  const auto& local = d.transport.local_addr;
  const auto& dest = d.transport.peer_addr;
  if (d.transport.transport_protocol == wire::TransportProtocol::Tcp) {
    auto written = tcp_->write_framed(d);
    if (!written) co_return std::unexpected(written.error());
    co_return Result<void>{};
  }
  if (is_mdns_destination(dest)) {
    if (!mdns_socket_) {
      ZLOG_TRACE(kDriverTarget, fmt::format("None mDNS socket, drop the packet to {} from {}",
                                            dest.to_string(), local.to_string()));
      co_return Result<void>{};
    }
    co_return co_await mdns_socket_->send(d.payload, dest);
  }
  if (relayer_->is_relay_address(local)) co_return relayer_->send_via_relay(d);
  if (released_relays_.contains(local)) {
    ZLOG_TRACE(kDriverTarget, fmt::format("Relay {} is released, drop the packet to {}", local.to_string(),
                                          dest.to_string()));
    co_return Result<void>{};
  }
  if (parked_.contains(local)) co_return Result<void>{};
  if (auto it = udp_sockets_.find(local); it != udp_sockets_.end()) {
    auto socket = it->second;
    auto sent = co_await socket->send(d.payload, dest);
    if (!sent) park_on_unreachable(local, sent.error());
    co_return sent;
  }
  ZLOG_WARN(kDriverTarget, fmt::format("None tcp/udp socket, drop the packet to {} from {} for {}",
                                       dest.to_string(), local.to_string(), transport_name(d)));
  co_return Result<void>{};
}

boost::asio::awaitable<void> Driver::send_stack_datagrams(std::span<const wire::StampedDatagram> datagrams) {
  const LocalPathOf path_of = [this](const wire::SocketAddr& local) {
    LocalPath path;
    path.relayed = relayer_->is_relay_address(local);
    path.parked = parked_.contains(local);
    if (auto it = udp_sockets_.find(local); it != udp_sockets_.end()) {
      path.udp_socket = true;
      path.max_transmit_segments = it->second->max_transmit_segments();
    }
    return path;
  };
  for (const auto& step : plan_transmits(datagrams, path_of)) {
    const auto& head = datagrams[step.first];
    const auto& local = head.transport.local_addr;
    const auto& dest = head.transport.peer_addr;
    if (step.kind == TransmitStep::Kind::Routed) {
      if (auto r = co_await write_transmit(head); !r) log_write_failure(head, r.error());
      continue;
    }
    auto socket = udp_sockets_.at(local);
    if (step.kind == TransmitStep::Kind::Segmented) {
      staging_.clear();
      for (std::size_t i = 0; i < step.count; ++i) {
        const auto& p = datagrams[step.first + i].payload;
        staging_.insert(staging_.end(), p.begin(), p.end());
      }
      if (auto r = co_await send_batch(*socket, dest, head.transport.ecn, staging_, step.segment_size); !r) {
        ZLOG_ERROR(kDriverTarget, fmt::format("Failed to GSO-send {} datagrams to {} from {}: {}", step.count,
                                              dest.to_string(), local.to_string(), r.error().display()));
        park_on_unreachable(local, r.error());
      }
      continue;
    }
    for (std::size_t i = 0; i < step.count; ++i) {
      if (parked_.contains(local)) break;
      const auto& d = datagrams[step.first + i];
      if (auto r = co_await send_batch(*socket, dest, d.transport.ecn, d.payload, 0); !r) {
        log_write_failure(d, r.error());
        park_on_unreachable(local, r.error());
      }
    }
  }
}

void Driver::start_releases() {
  for (auto& release : relayer_->take_releases()) {
    released_relays_.insert(release.relayed_addr());
    auto it = udp_sockets_.find(release.local_addr());
    if (it == udp_sockets_.end()) {
      ZLOG_DEBUG(kDriverTarget,
                 fmt::format(
                     "TURN release from {} has no socket; the server reclaims the allocation at its lifetime",
                     release.local_addr().to_string()));
      continue;
    }
    runtime_->spawn(ex_, transport::run_turn_release(std::move(release), it->second, runtime_)).detach();
  }
}

boost::asio::awaitable<void> Driver::drain_relayer() {
  while (auto d = relayer_->poll_transmit()) {
    if (auto r = co_await write_transmit(*d); !r) {
      log_write_failure(*d, r.error());
      (void)relayer_->drop_client({d->transport.local_addr, d->transport.peer_addr});
    }
  }
}

boost::asio::awaitable<void> Driver::drain_outputs() {
  start_releases();
  while (auto d = gatherer_->poll_transmit()) {
    if (auto r = co_await write_transmit(*d); !r) {
      log_write_failure(*d, r.error());
      gatherer_->end_transaction({d->transport.local_addr, d->transport.peer_addr});
    }
  }
  co_await drain_relayer();
  // The list keeps its room from pass to pass: no allocation per drain.
  outgoing_.clear();
  shared_->with_stack([this](StackPump& s) {
    while (auto d = s.poll_write()) outgoing_.push_back(std::move(*d));
  });
  if (!outgoing_.empty()) co_await send_stack_datagrams(outgoing_);
  outgoing_.clear();
  co_await drain_relayer();
}

boost::asio::awaitable<void> Driver::release_turn_allocations() {
  // What the closed stack still has to say (its closing alert) leaves while the
  // relays stand; nothing is sent from a relay after its release.
  co_await drain_outputs();
  if (auto r = relayer_->release_all(); !r)
    ZLOG_ERROR(kDriverTarget, fmt::format("Failed to close turn_relayer: {}", r.error().display()));
  co_await drain_outputs();
}

}  // namespace zelko::webrtc::peer_connection
