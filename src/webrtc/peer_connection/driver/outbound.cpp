/*
 * Sends what the gatherer, the relayer and the stack give out, by two routes. drain_outputs() is
 * the waiting one: it awaits each send and lets write_transmit() choose the way for a single
 * datagram. send_queued() is the inline one: it sends what it can without blocking and moves the
 * rest to carry_, which the next drain sends ahead of newer stack output. Both group stack
 * datagrams with plan_transmits() and consult parked_, so a socket whose network is unreachable
 * drops its datagrams instead of failing on each.
 */
#include <chrono>
#include <iterator>

#include "base/log.hpp"
#include "webrtc/peer_connection/driver/driver.hpp"
#include "webrtc/peer_connection/driver/driver_log.hpp"
#include "webrtc/peer_connection/driver/rtp_datagram.hpp"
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

// A segment of 0 leaves segment_size unset: the contents then go as one datagram.
runtime::UdpTransmit transmit_of(const wire::SocketAddr& dest, std::optional<std::uint8_t> ecn,
                                 std::span<const std::uint8_t> contents, std::size_t segment) {
  runtime::UdpTransmit transmit;
  transmit.destination = dest;
  transmit.ecn = ecn;
  transmit.contents = contents;
  if (segment != 0) transmit.segment_size = segment;
  return transmit;
}

}  // namespace

// Errors of another kind leave the socket unparked. The warning is told only by the failure that
// parks it; later ones just add n to the dropped count.
void Driver::park_on_unreachable(const wire::SocketAddr& local, const Error& error, std::size_t n) {
  if (!transport::is_unreachable_error(error)) return;
  if (parked_.park(local, runtime_->now(), n)) {
    ZLOG_WARN(
        kDriverTarget,
        fmt::format("Parking socket {}: {}; its datagrams are dropped until a send from it works again, "
                    "tried each second and when anything arrives",
                    local.to_string(), error.display()));
  }
}

// Datagrams that carry no RTP are not counted. Relaxed order keeps the sums exact but orders no
// other memory, so a reader must not infer anything else from them.
void Driver::count_rtp(std::span<const std::uint8_t> datagram, bool left) {
  if (carries_rtp(datagram))
    (left ? shared_->rtp_out : shared_->rtp_unsent).fetch_add(1, std::memory_order_relaxed);
}

void Driver::count_rtp(std::span<const wire::StampedDatagram> run, bool left) {
  for (const auto& d : run) count_rtp(d.payload, left);
}

void Driver::note_sent(const wire::SocketAddr& local) {
  if (parked_.empty()) return;
  if (auto back = parked_.sent(local, runtime_->now())) {
    ZLOG_INFO(kDriverTarget,
              fmt::format("Socket {} sends again after {:.1f} s parked; {} datagrams were dropped unsent",
                          local.to_string(), std::chrono::duration<double>(back->parked_for).count(),
                          back->dropped));
  }
}

// Whatever value a successful send yields is discarded: callers only tell success from failure.
boost::asio::awaitable<Result<void>> Driver::send_batch(runtime::AsyncUdpSocket& socket,
                                                        const wire::SocketAddr& dest,
                                                        std::optional<std::uint8_t> ecn,
                                                        std::span<const std::uint8_t> contents,
                                                        std::size_t segment) {
  auto sent = co_await socket.send_batch(transmit_of(dest, ecn, contents, segment));
  if (!sent) co_return std::unexpected(sent.error());
  co_return Result<void>{};
}

// The order of the tests decides the route: TCP, mDNS, live relay, released relay, parked socket,
// own UDP socket, none. A deliberate drop returns success and only a failed write returns an
// error, because callers answer an error by logging it and, for the relayer or gatherer, by giving
// up the client or transaction.
boost::asio::awaitable<Result<void>> Driver::write_transmit(const wire::StampedDatagram& d) {
  const auto& local = d.transport.local_addr;
  const auto& dest = d.transport.peer_addr;
  if (d.transport.transport_protocol == wire::TransportProtocol::Tcp) {
    auto written = tcp_->write_framed(d);
    count_rtp(d.payload, written.has_value());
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
  // Live relays are asked before released ones, so an address found in both is sent, not dropped.
  if (relayer_->is_relay_address(local)) co_return relayer_->send_via_relay(d);
  // What a relay takes is counted as it leaves in the relay's frame, further down.
  if (released_relays_.contains(local)) {
    count_rtp(d.payload, false);
    ZLOG_TRACE(kDriverTarget, fmt::format("Relay {} is released, drop the packet to {}", local.to_string(),
                                          dest.to_string()));
    co_return Result<void>{};
  }
  // A parked socket drops what it would send, but now and then one datagram tries
  // whether its network is back.
  const bool parked = parked_.contains(local);
  if (parked) {
    const auto now = runtime_->now();
    if (!parked_.try_due(local, now)) {
      parked_.dropped(local);
      count_rtp(d.payload, false);
      co_return Result<void>{};
    }
    // Noted before the send is awaited, so that a datagram handled during the wait finds the next
    // try already put off.
    parked_.tried(local, now);
  }
  if (auto it = udp_sockets_.find(local); it != udp_sockets_.end()) {
    // Copied out of the map, so nothing after the await depends on the iterator.
    auto socket = it->second;
    auto sent = co_await socket->send(d.payload, dest);
    count_rtp(d.payload, sent.has_value());
    if (sent) {
      note_sent(local);
      co_return sent;
    }
    // Still unreachable: the try is dropped as the others were, without a word.
    const bool unsaid = parked && transport::is_unreachable_error(sent.error());
    // For a socket already parked this adds the failed try to its dropped count; for another it
    // parks the socket and warns, and the error is still returned below.
    park_on_unreachable(local, sent.error());
    if (unsaid) co_return Result<void>{};
    co_return sent;
  }
  // After a rebind the stack sends from the old addresses until ICE picks a new
  // pair: every packet of that time comes here, so the line is told once a second.
  count_rtp(d.payload, false);
  // The text is renewed on each drop but logged here only when the tally yields a count.
  no_socket_.last = fmt::format("None tcp/udp socket, drop the packet to {} from {} for {}", dest.to_string(),
                                local.to_string(), transport_name(d));
  if (auto n = no_socket_.tally.note(runtime_->now()))
    ZLOG_WARN(kDriverTarget, no_socket_.last, log::field("count", *n));
  co_return Result<void>{};
}

// A snapshot for the planner. A socket can become parked while the plan is carried out, which is
// why the loop over single sends asks parked_ again.
LocalPath Driver::local_path(const wire::SocketAddr& local) const {
  LocalPath path;
  path.relayed = relayer_->is_relay_address(local);
  path.parked = parked_.contains(local);
  if (auto it = udp_sockets_.find(local); it != udp_sockets_.end()) {
    path.udp_socket = true;
    path.max_transmit_segments = it->second->max_transmit_segments();
  }
  return path;
}

// Each step covers step.count datagrams from step.first on, and the addresses of the first stand
// for them all. Errors are logged here and do not stop the later steps.
boost::asio::awaitable<void> Driver::send_stack_datagrams(std::span<const wire::StampedDatagram> datagrams) {
  plan_transmits(
      datagrams, [this](const wire::SocketAddr& local) { return local_path(local); }, steps_);
  for (const auto& step : steps_) {
    const auto& head = datagrams[step.first];
    const auto& local = head.transport.local_addr;
    const auto& dest = head.transport.peer_addr;
    if (step.kind == TransmitStep::Kind::Routed) {
      if (auto r = co_await write_transmit(head); !r) log_write_failure(head, r.error());
      continue;
    }
    // at() throws for an address without a UDP socket, so any step that is not Routed must name
    // one that has it.
    auto socket = udp_sockets_.at(local);
    if (step.kind == TransmitStep::Kind::Segmented) {
      // The payloads are laid end to end and cut again at segment_size on sending: 1200, 1200 and
      // 500 bytes go down as 2900 with a segment of 1200. All but the last must therefore have
      // exactly that size.
      staging_.clear();
      for (std::size_t i = 0; i < step.count; ++i) {
        const auto& p = datagrams[step.first + i].payload;
        staging_.insert(staging_.end(), p.begin(), p.end());
      }
      auto r = co_await send_batch(*socket, dest, head.transport.ecn, staging_, step.segment_size);
      // One call carries the whole group, so all its datagrams count as sent or all as unsent.
      count_rtp(datagrams.subspan(step.first, step.count), r.has_value());
      if (!r) {
        ZLOG_ERROR(kDriverTarget, fmt::format("Failed to GSO-send {} datagrams to {} from {}: {}", step.count,
                                              dest.to_string(), local.to_string(), r.error().display()));
        park_on_unreachable(local, r.error(), step.count);
      }
      continue;
    }
    for (std::size_t i = 0; i < step.count; ++i) {
      // A failure earlier in this step may have parked the socket. With five datagrams and the
      // second failing as unreachable, that one is counted by the parking and the remaining three
      // here, four dropped in all.
      if (parked_.contains(local)) {
        parked_.dropped(local, step.count - i);
        count_rtp(datagrams.subspan(step.first + i, step.count - i), false);
        break;
      }
      const auto& d = datagrams[step.first + i];
      auto r = co_await send_batch(*socket, dest, d.transport.ecn, d.payload, 0);
      count_rtp(d.payload, r.has_value());
      if (!r) {
        log_write_failure(d, r.error());
        park_on_unreachable(local, r.error());
      }
    }
  }
}

void Driver::start_releases() {
  for (auto& release : relayer_->take_releases()) {
    // Recorded before the socket is looked up: write_transmit() drops later datagrams from this
    // address even when no release can be sent.
    released_relays_.insert(release.relayed_addr());
    auto it = udp_sockets_.find(release.local_addr());
    if (it == udp_sockets_.end()) {
      ZLOG_DEBUG(kDriverTarget,
                 fmt::format(
                     "TURN release from {} has no socket; the server reclaims the allocation at its lifetime",
                     release.local_addr().to_string()));
      continue;
    }
    // Detached, so the drain does not wait for the release to finish.
    runtime_->spawn(ex_, transport::run_turn_release(std::move(release), it->second, runtime_)).detach();
  }
}

// Only a returned error costs the client of that address pair. Drops on an already parked socket
// come back as success and leave it in place.
boost::asio::awaitable<void> Driver::drain_relayer() {
  while (auto d = relayer_->poll_transmit()) {
    if (auto r = co_await write_transmit(*d); !r) {
      log_write_failure(*d, r.error());
      (void)relayer_->drop_client({d->transport.local_addr, d->transport.peer_addr});
    }
  }
}

// Pending releases are started first, so this pass already drops stack datagrams from those relays
// unless the relayer still lists the address as live.
boost::asio::awaitable<void> Driver::drain_outputs() {
  start_releases();
  while (auto d = gatherer_->poll_transmit()) {
    if (auto r = co_await write_transmit(*d); !r) {
      log_write_failure(*d, r.error());
      gatherer_->end_transaction({d->transport.local_addr, d->transport.peer_addr});
    }
  }
  co_await drain_relayer();
  // The list keeps its room from pass to pass: no allocation per drain. What
  // pushers could not send goes first: the stack gave it out earlier.
  outgoing_.clear();
  // outgoing_ was just cleared, so the swap also leaves carry_ empty, which lets
  // send_without_waiting() send inline again.
  outgoing_.swap(carry_);
  // Collected in full before sending, so no send is awaited inside with_stack().
  shared_->with_stack([this](StackPump& s) {
    while (auto d = s.poll_write()) outgoing_.push_back(std::move(*d));
  });
  if (!outgoing_.empty()) co_await send_stack_datagrams(outgoing_);
  outgoing_.clear();
  // Stack datagrams sent from a relay address went into the relayer above; this second drain sends
  // the frames it made of them.
  co_await drain_relayer();
}

boost::asio::awaitable<void> Driver::release_turn_allocations() {
  // What the closed stack still has to say (its closing alert) leaves while the
  // relays stand; nothing is sent from a relay after its release.
  co_await drain_outputs();
  // The second drain runs even if this fails, and it begins with start_releases(), which takes the
  // releases then pending.
  if (auto r = relayer_->release_all(); !r)
    ZLOG_ERROR(kDriverTarget, fmt::format("Failed to close turn_relayer: {}", r.error().display()));
  co_await drain_outputs();
}

// Returns true when the Driver has to run: the stack has events, it wants its timer sooner, or
// datagrams were left in carry_.
bool Driver::send_queued() {
  auto& outbox = *shared_->rtp_outbox;
  const auto now = runtime_->now();
  note_ring_drops(now);
  // Media queued before a close meets a closed stack; the Driver's own pass ends it.
  if (shared_->closed.load()) {
    // Emptied without sending, and the Driver is not called for it.
    while (outbox.pop()) {
    }
    return false;
  }
  bool call = false;
  inline_out_.clear();
  shared_->with_stack([&](StackPump& s) {
    write_ring(s, now);
    while (auto d = s.poll_write()) inline_out_.push_back(std::move(*d));
    // The Driver's timer stays right unless the stack now wants it sooner.
    const auto due = s.poll_timeout();
    // With the Driver waiting until 50 ms, a stack deadline of 20 ms calls it and one of 80 ms
    // does not. If no wait is set, any deadline does.
    call = s.has_events() || (due && (!wait_deadline_ || *due < *wait_deadline_));
  });
  if (!send_without_waiting(inline_out_)) call = true;
  inline_out_.clear();
  return call;
}

// Returns true when nothing of this list is left over. Otherwise the unsent tail is moved to the
// end of carry_, so the list's elements from there on are moved from.
bool Driver::send_without_waiting(std::vector<wire::StampedDatagram>& datagrams) {
  std::size_t sent = 0;
  // Behind datagrams already left for the Driver everything waits too: one order on the wire.
  if (carry_.empty()) {
    plan_transmits(
        datagrams, [this](const wire::SocketAddr& local) { return local_path(local); }, steps_);
    for (const auto& step : steps_) {
      const std::size_t n = try_send_step(datagrams, step);
      // sent is the length of the settled prefix. Given steps of 4 and 3 datagrams, if the second
      // settles only 2, sent is 4 + 2 = 6 and the seventh goes to carry_. Going on past a short
      // step would let later datagrams overtake it.
      sent = step.first + n;
      if (n < step.count) break;
    }
  }
  if (sent == datagrams.size()) return true;
  carry_.insert(carry_.end(), std::make_move_iterator(datagrams.begin() + static_cast<std::ptrdiff_t>(sent)),
                std::make_move_iterator(datagrams.end()));
  return false;
}

// Returns how many datagrams from the start of the step are settled, meaning sent or dropped for
// good. Anything below step.count stops the caller.
std::size_t Driver::try_send_step(std::span<const wire::StampedDatagram> datagrams,
                                  const TransmitStep& step) {
  const auto& head = datagrams[step.first];
  const auto& local = head.transport.local_addr;
  const auto& dest = head.transport.peer_addr;
  if (step.kind == TransmitStep::Kind::Routed) {
    // Only a parked socket's datagrams are settled here: dropped unsaid, unless one is
    // due to try the network again, which the Driver sends, waiting, and tells.
    // Relays, ICE-TCP, mDNS and the rest take the Driver's own route.
    const bool parked = head.transport.transport_protocol == wire::TransportProtocol::Udp &&
                        !is_mdns_destination(dest) && !relayer_->is_relay_address(local) &&
                        !released_relays_.contains(local) && parked_.contains(local);
    // try_due() only asks. The try is not marked with tried() here, so it is still due when
    // write_transmit() gets the datagram.
    if (!parked || parked_.try_due(local, runtime_->now())) return 0;
    parked_.dropped(local);
    count_rtp(head.payload, false);
    return 1;
  }
  auto& socket = *udp_sockets_.at(local);
  // Would block or failed: the Driver sends it again, waiting, and tells any error.
  auto left = [](const std::optional<Result<std::size_t>>& r) { return !r || !*r; };
  if (step.kind == TransmitStep::Kind::Segmented) {
    staging_.clear();
    for (std::size_t i = 0; i < step.count; ++i) {
      const auto& p = datagrams[step.first + i].payload;
      staging_.insert(staging_.end(), p.begin(), p.end());
    }
    // Nothing is counted on failure: the Driver counts these datagrams when it sends them, and
    // counting here too would double them. A group is left behind whole.
    if (left(socket.try_send_batch(transmit_of(dest, head.transport.ecn, staging_, step.segment_size))))
      return 0;
    count_rtp(datagrams.subspan(step.first, step.count), true);
    return step.count;
  }
  for (std::size_t i = 0; i < step.count; ++i) {
    const auto& d = datagrams[step.first + i];
    // If the third datagram would block, i is 2: two have left, and the third and those after it
    // wait for the Driver.
    if (left(socket.try_send_batch(transmit_of(dest, d.transport.ecn, d.payload, 0)))) return i;
    count_rtp(d.payload, true);
  }
  return step.count;
}

}  // namespace zelko::webrtc::peer_connection
