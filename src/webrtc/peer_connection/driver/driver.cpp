/*
 * Runs a connection's event loop: each pass writes queued RTP, sends what the stack has to send,
 * delivers events and media, and then handles due timers or waits for one source of input.
 * run_task() owns the Driver, binds and loops through run(), and publishes the closed state at the
 * end. Sources share one bell, so a single wait covers the alarm, commands, UDP, TCP and the RTP
 * ring. The stack is reached through with_stack(), and results are collected there and routed
 * after it returns. Most failures are logged; failed timers, a failed rebind or the loss of the
 * last receiver end the loop.
 */
#include "webrtc/peer_connection/driver/driver.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/deadline.hpp"
#include "base/log.hpp"
#include "webrtc/peer_connection/driver/driver_log.hpp"

namespace zelko::webrtc::peer_connection {

namespace {

// None means no deadline, not an immediate one, so it gives way to the other; both none gives
// none.
std::optional<wire::Instant> earliest(std::optional<wire::Instant> a, std::optional<wire::Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// The parameters are moved into members first, so later initializers read the members. This relies
// on config_, shared_ and select_ being declared before the members made from them.
Driver::Driver(DriverConfig config, SharedPtr shared, CommandReceiver commands, runtime::Executor ex)
    : config_(std::move(config)),
      shared_(std::move(shared)),
      commands_(std::move(commands)),
      ex_(ex),
      runtime_(shared_->runtime),
      alarm_(ex, select_.bell()),
      ice_servers_(config_.ice_servers),
      policy_(config_.ice_transport_policy) {
  commands_.set_bell(select_.bell());
  shared_->rtp_outbox->attach(select_.bell(), this);
  // Made without local addresses so the pointers are set before bind_sockets() puts in the real
  // ones.
  gatherer_ = std::make_unique<transport::StunGatherer>(std::vector<wire::SocketAddr>{}, ice_servers_,
                                                        policy_, runtime_);
  relayer_ = std::make_unique<transport::TurnRelayer>(std::vector<wire::SocketAddr>{}, ice_servers_, policy_,
                                                      config_.turn_refresh_interval, runtime_, config_.crypto,
                                                      config_.turn_timeouts);
  tcp_ = std::make_unique<transport::TcpTransport>(ex_, transport::TcpTransport::Listeners{}, select_.bell());
}

// Also when the frame is destroyed without resuming: a pusher still inside the
// send step finishes before any member goes, and later ones find the ring closed.
Driver::~Driver() { shared_->rtp_outbox->close(); }

boost::asio::awaitable<void> Driver::run_task(DriverConfig config, SharedPtr shared, CommandReceiver commands,
                                              InitSender init_result, DoneSender driver_done) {
  auto ex = co_await boost::asio::this_coro::executor;
  Result<void> result;
  {
    // The inner block destroys the Driver, which closes the RTP ring, before the connection is
    // marked closed and the registries are cleared.
    Driver driver(std::move(config), shared, std::move(commands), ex);
    result = co_await driver.run(init_result);
    driver.tell_untold();
  }
  if (!result) ZLOG_ERROR(kConnectionTarget, fmt::format("I/O error: {}", result.error().display()));
  // Set before the notify, so whoever wakes up on progress already sees the connection closed.
  shared->closed.store(true);
  shared->progress.notify();
  shared->clear_registries();
  (void)driver_done;  // its receiver sees the channel closed when this frame ends
}

// Reports the bind result once, then repeats pass() until it fails or says the connection has
// ended. The result is sent before the first pass, so the builder can return while the loop is
// already running.
boost::asio::awaitable<Result<void>> Driver::run(InitSender& init_result) {
  if (auto bound = co_await bind_sockets(); !bound) {
    (void)init_result.try_send(std::unexpected(Error(bound.error().display())));
    co_return bound;
  }
  (void)init_result.try_send(Result<void>{});
  receive_setup();
  std::size_t largest = 0;
  for (const auto& r : receives_) largest = std::max(largest, r->buffer(0).size());
  // The one burst reader serves every socket, so its slices match the largest receive buffer. With
  // no UDP socket at all, as with TCP alone, 2000 bytes stand in.
  burst_ = std::make_unique<BurstReader>(largest == 0 ? 2000 : largest);
  pacer_.reset();
  for (;;) {
    auto ended = co_await pass();
    if (!ended) co_return std::unexpected(ended.error());
    if (*ended) co_return Result<void>{};
  }
}

// Gives each UDP socket, and the mDNS socket if there is one, its own receive slot. The old slots
// go first, and live_receives_ counts the new ones.
void Driver::receive_setup() {
  receives_.clear();
  auto add = [&](const wire::SocketAddr& local, const std::shared_ptr<runtime::AsyncUdpSocket>& socket) {
    const std::size_t n = socket->max_receive_segments();
    // The buffer must hold a whole coalesced group: 1 segment gives 2000 bytes, 10 give 15000, and
    // 64 or more give 96000.
    const std::size_t size = n < 2 ? 2000 : std::min<std::size_t>(n, 64) * 1500;
    receives_.push_back(std::make_unique<ReceiveSlot>(ex_, socket, local, size, select_.bell()));
  };
  for (const auto& [local, socket] : udp_sockets_) add(local, socket);
  if (mdns_socket_) {
    auto local = mdns_socket_->local_addr();
    add(local ? *local : wire::SocketAddr{}, mdns_socket_);
  }
  live_receives_ = receives_.size();
}

// One round of the loop; true ends it. Output goes out first and waiting comes last, and a round
// that made progress returns without waiting, since new input may have produced more output.
boost::asio::awaitable<Result<bool>> Driver::pass() {
  if (shared_->closed.load()) {
    co_await release_turn_allocations();
    co_return true;
  }
  // Cleared before the work starts, so a request made during this pass stays set for the next one.
  shared_->write_notify_pending.store(false);
  write_queued_rtp();
  co_await drain_outputs();
  bool progress = co_await handle_events();

  // Everything the relayer has received is gathered first and given to the stack in one call.
  std::vector<wire::StampedDatagram> relayed;
  while (auto d = relayer_->poll_inbound()) relayed.push_back(std::move(*d));
  const bool any_relayed = !relayed.empty();
  if (any_relayed) {
    feed_stack(std::move(relayed));
    // What they raised (a remote track opened by its first packet) goes ahead
    // of their media, as for datagrams read from a socket.
    const bool raised = co_await handle_events();
    progress = progress || raised;
  }

  // Polled into a member under the stack's lock and routed after it is released, so routing does
  // not hold up other users of the stack. The vector is reused and keeps its memory across passes.
  media_.clear();
  shared_->with_stack([this](StackPump& s) {
    while (auto m = s.poll_media()) media_.push_back(std::move(*m));
  });
  for (auto& m : media_) route_media(std::move(m));
  media_.clear();

  // While events are held back, data-channel messages stay in the stack, so
  // none overtakes an older one.
  if (!flush_data_channel_events()) {
    std::vector<stack::DataChannelMessage> messages = shared_->with_stack([](StackPump& s) {
      std::vector<stack::DataChannelMessage> out;
      while (auto m = s.poll_data_channel_message()) out.push_back(std::move(*m));
      return out;
    });
    for (auto& m : messages) route_media(std::move(m));
  }

  // What the stack took in may have shrunk a data channel's buffered amount.
  shared_->progress.notify();
  // Sleeping now could leave answers to this input unsent until the next wake-up.
  if (any_relayed || progress) co_return false;

  const auto now = runtime_->now();
  wait_deadline_ = next_deadline();
  const auto decision = pacer_.decide(wait_deadline_, now);
  // The pacer either has the due timers handled here without a wait or says how long wait() may
  // sleep.
  if (decision.run_now) {
    if (auto r = handle_timeouts(now); !r) co_return std::unexpected(r.error());
    co_return false;
  }
  co_return co_await wait(decision.sleep);
}

void Driver::arm_alarm(wire::Duration timer) {
  // The deadline mostly stays the same across passes: keeping its timer saves a
  // cancelled wait and a timer system call on every wake-up. The time the
  // alarm keeps may be off by the few microseconds between passes.
  constexpr auto kSameDue = std::chrono::microseconds(50);
  // If the alarm is set for T and the new due time is T + 30 µs, it is left alone; at T + 80 µs it
  // is set again.
  const auto due = deadline_after(SteadyClock::now(), timer);
  // Two idle waits count as the same however far apart their due times are: nothing is due then,
  // so an earlier wake-up does no harm.
  const bool idle = timer >= kIdleWait;
  if (alarm_.armed() && alarm_due_) {
    const auto apart = due > *alarm_due_ ? due - *alarm_due_ : *alarm_due_ - due;
    if (apart <= kSameDue || (idle && alarm_idle_)) return;
  }
  alarm_.arm(due);
  alarm_due_ = due;
  alarm_idle_ = idle;
}

std::optional<wire::Instant> Driver::next_deadline() {
  auto deadline = shared_->with_stack([](StackPump& s) { return s.poll_timeout(); });
  deadline = earliest(deadline, gatherer_->poll_timeout());
  return earliest(deadline, relayer_->poll_timeout());
}

// The same three parties as in next_deadline(), all given the same time. The first error stops the
// round and, through pass() or wait(), the loop.
Result<void> Driver::handle_timeouts(wire::Instant now) {
  if (auto r = gatherer_->handle_timeout(now); !r) return r;
  if (auto r = relayer_->handle_timeout(now); !r) return r;
  return shared_->with_stack([now](StackPump& s) { return s.handle_timeout(now); });
}

// Sleeps until one source is ready and handles that one; the others are found ready in a later
// pass. The result is true when a command asked to close.
boost::asio::awaitable<Result<bool>> Driver::wait(wire::Duration timer) {
  runtime::Notify::Listener listener;
  if (!pending_events_.empty()) {
    // Listening starts before the second flush: room made between the two would otherwise go
    // unnoticed. If the flush leaves nothing held back, the listener is dropped and branch 0
    // cannot fire.
    listener = shared_->data_channel_wake.listen(select_.bell());
    if (!flush_data_channel_events()) listener = runtime::Notify::Listener{};
  }
  arm_alarm(timer);
  // A branch's position is its case number in the switch below; TCP reads, position 5, are the
  // default case. Adding or moving a branch means renumbering the cases.
  const std::function<bool()> branches[] = {
      [&] { return listener.present() && listener.fired(); },
      [this] { return alarm_.ready(); },
      [this] { return commands_.ready(); },
      [this] { return any_receive_ready(); },
      [this] { return tcp_->accept_ready(); },
      [this] { return tcp_->read_ready(); },
      [this] { return shared_->rtp_outbox->called(); },
  };
  // From here to the end of the wait a pusher may send in the Driver's stead.
  if (!shared_->rtp_outbox->park()) co_return false;  // packets of this pass: the next one writes them
  const std::size_t chosen = co_await select_.ready(branches);
  // Ends the pushers' turn before a case below touches the Driver's own state.
  shared_->rtp_outbox->unpark();
  switch (chosen) {
    case 0:
      co_return false;  // the next pass flushes
    case 1: {
      (void)alarm_.take();
      // A spent alarm must not be compared with the next due time in arm_alarm().
      alarm_due_.reset();
      if (auto r = handle_timeouts(runtime_->now()); !r) co_return std::unexpected(r.error());
      co_return false;
    }
    case 2: {
      auto [state, command] = commands_.try_recv();
      // A wake-up without a command is no error; the loop goes on.
      if (state != RecvState::Value) co_return false;
      co_return co_await handle_command(std::move(*command));
    }
    case 3: {
      for (std::size_t i = 0; i < receives_.size(); ++i) {
        if (receives_[i]->ready()) {
          if (auto r = co_await handle_receive(i); !r) co_return std::unexpected(r.error());
          // handle_receive() may have erased this slot and shifted the rest, so the index is not
          // used further. Other ready slots get their turn in later passes.
          break;
        }
      }
      co_return false;
    }
    case 4: {
      if (auto outcome = tcp_->take_accept()) tcp_->on_accept(std::move(*outcome));
      co_return false;
    }
    case 6:
      co_return false;  // the next pass sends what a pusher left
    default: {
      if (auto outcome = tcp_->take_read()) {
        for (const auto& d : tcp_->on_read(runtime_->now(), std::move(*outcome))) {
          // A datagram that cannot be handled is logged and the rest of the same read still go
          // through.
          if (auto r = handle_datagram(d); !r)
            ZLOG_ERROR(kDriverTarget, fmt::format("handle_read error on TCP: {}", r.error().display()));
        }
      }
      co_return false;
    }
  }
}

bool Driver::any_receive_ready() const {
  for (const auto& r : receives_) {
    if (r->ready()) return true;
  }
  return false;
}

// Handles a completed receive in one of three ways: data is passed on and the slot armed again, a
// transient error just arms it again, and any other error removes the socket.
boost::asio::awaitable<Result<void>> Driver::handle_receive(std::size_t index) {
  auto& slot = *receives_[index];
  auto outcome = slot.take();
  const auto local = slot.local();
  if (outcome.result) {
    // The count is capped at the number of meta entries, so neither they nor the buffers are read
    // past their end.
    const std::size_t groups = std::min(*outcome.result, outcome.meta.size());
    for (std::size_t i = 0; i < groups; ++i) {
      const auto& meta = outcome.meta[i];
      ZLOG_TRACE(kDriverTarget, fmt::format("Received {} bytes from {} to {}", meta.len,
                                            meta.addr.to_string(), local.to_string()));
      handle_datagram_batch(local, meta.addr, slot.buffer(i), meta.len, meta.stride);
    }
    // The network of a parked socket may be back: its next send tries it soon.
    if (!parked_.empty()) parked_.arrived(local);
    // A burst is taken in this wake-up unless the receive emptied the socket,
    // then the receive is armed again: what it reads came after the burst.
    auto socket = slot.socket();
    bool drained = socket->known_empty() == true;
    if (!drained) {
      drained =
          burst_->read(*socket, [&](std::span<const std::uint8_t> bytes, const runtime::UdpRecvMeta& meta) {
            handle_datagram_batch(local, meta.addr, bytes, meta.len, meta.stride);
          });
    }
    slot.rearm(drained ? ReceiveSlot::Rearm::AtOnce : ReceiveSlot::Rearm::Later);
    co_return Result<void>{};
  }
  const Error& error = outcome.result.error();
  if (transport::is_transient_receive_error(error)) {
    ZLOG_TRACE(kDriverTarget,
               fmt::format("Transient socket recv error on {}: {}", local.to_string(), error.display()));
    slot.rearm(ReceiveSlot::Rearm::Later);
    co_return Result<void>{};
  }
  ZLOG_ERROR(kDriverTarget, fmt::format("Socket recv error on {}: {}", local.to_string(), error.display()));
  udp_sockets_.erase(local);
  // The slot reference is dead from here on. The error is still valid because it lives in outcome,
  // not in the slot.
  receives_.erase(receives_.begin() + static_cast<std::ptrdiff_t>(index));
  if (live_receives_ > 0) --live_receives_;
  // With two sockets and no TCP listener, the first loss takes the count from 2 to 1 and the loop
  // goes on; the second makes it 0 and ends the loop with that error.
  if (live_receives_ == 0 && !tcp_->has_listener()) co_return std::unexpected(error);
  co_return Result<void>{};
}

// Carries out one command; true comes from Close alone. A send the stack refuses is logged and
// does not end the loop, while a failed rebind does.
boost::asio::awaitable<Result<bool>> Driver::handle_command(DriverCommand command) {
  const auto now = runtime_->now();
  // Media queued before a close meets a closed stack: nothing to report.
  const bool media = std::holds_alternative<command::SenderRtp>(command) ||
                     std::holds_alternative<command::SenderRtcp>(command) ||
                     std::holds_alternative<command::ReceiverRtcp>(command);
  if (media && shared_->closed.load()) co_return false;
  if (auto* c = std::get_if<command::SenderRtp>(&command)) {
    shared_->with_stack([&](StackPump& s) { write_sender_rtp(s, c->id, std::move(c->packet), now); });
  } else if (auto* c = std::get_if<command::SenderRtcp>(&command)) {
    shared_->with_stack([&](StackPump& s) {
      if (!s.has_sender(c->id)) {
        ZLOG_ERROR(kDriverTarget, fmt::format("Failed to send RTCP feedback due to unknown sender id {}",
                                              c->id.debug_text()));
      } else if (auto r = s.write_rtcp(c->id, now, std::move(c->packets)); !r) {
        ZLOG_ERROR(kDriverTarget, fmt::format("Failed to send RTCP: {}", r.error().display()));
      }
    });
  } else if (auto* c = std::get_if<command::ReceiverRtcp>(&command)) {
    shared_->with_stack([&](StackPump& s) {
      if (!s.has_receiver(c->id)) {
        ZLOG_ERROR(kDriverTarget, fmt::format("Failed to send RTCP feedback due to unknown receiver id {}",
                                              c->id.debug_text()));
      } else if (auto r = s.write_receiver_rtcp(c->id, now, std::move(c->packets)); !r) {
        ZLOG_ERROR(kDriverTarget, fmt::format("Failed to send RTCP feedback: {}", r.error().display()));
      }
    });
  } else if (auto* c = std::get_if<command::RemoteIceTcpPassiveCandidate>(&command)) {
    // Only a connection with ICE over TCP configured dials.
    if (!config_.tcp_bind_addresses.empty()) {
      // The new stream comes back as an IncomingTcpStream command, so it is registered by the
      // Driver's loop and not by the dialling task. The callback holds its own copy of the command
      // sender and does not refer to the Driver.
      tcp_->dial(c->candidate, runtime_,
                 [commands = shared_->commands](std::shared_ptr<runtime::TcpStreamHandle> stream,
                                                FourTuple tuple) mutable -> boost::asio::awaitable<void> {
                   DriverCommand incoming = command::IncomingTcpStream{std::move(stream), tuple};
                   co_await commands.send(std::move(incoming));
                 });
    }
  } else if (auto* c = std::get_if<command::IncomingTcpStream>(&command)) {
    ZLOG_TRACE(kDriverTarget, fmt::format("TCP stream connection established: {}", c->tuple.debug_text()));
    tcp_->register_stream(c->tuple, std::move(c->stream));
  } else if (auto* c = std::get_if<command::UpdateIceConfiguration>(&command)) {
    // Just stored here; a newer configuration replaces one still waiting.
    pending_configuration_ = std::move(*c);
  } else if (std::holds_alternative<command::IceGathering>(command)) {
    // Reading and clearing in one step makes one request cause one rebind. It comes before
    // gathering, because the rebind replaces the sockets and the gatherer that gather() works
    // with.
    if (shared_->rebind_pending.exchange(false)) {
      if (auto r = co_await rebind(); !r) co_return std::unexpected(r.error());
    }
    co_await gather();
  } else if (std::holds_alternative<command::Close>(command)) {
    // The allocations are given back before the loop ends, as pass() does when it finds the
    // connection closed.
    co_await release_turn_allocations();
    ZLOG_TRACE(kDriverTarget, "Driver event channel closed, exiting event loop");
    co_return true;
  }
  co_return false;
}

// The shared path for packets from commands and from the ring. It takes the stack as an argument
// because the caller is already inside with_stack(); it must not enter it again.
void Driver::write_sender_rtp(StackPump& s, stack::RTCRtpSenderId id, wire::RtpPacket packet,
                              wire::Instant now) {
  if (!s.has_sender(id)) {
    ZLOG_ERROR(kDriverTarget, fmt::format("Failed to send RTP due to unknown sender id {}", id.debug_text()));
  } else if (auto r = s.write_rtp(id, now, std::move(packet)); !r) {
    refused_rtp(s, r.error(), now);
  } else {
    // From the first accepted packet on, refused_rtp() no longer treats a refusal as a link that
    // is not up yet.
    media_connected_ = true;
  }
}

// take_dropped() gives the drops since the last call, and none ends it here. The tally decides
// when a line is due; until then the count builds up for a later line or for tell_untold().
void Driver::note_ring_drops(wire::Instant now) {
  if (const auto dropped = shared_->rtp_outbox->take_dropped()) {
    // Only a Driver held up for over a second of packets gets here.
    rtp_outbox_full_.last = "RTP send queue full, packets dropped";
    if (auto n = rtp_outbox_full_.tally.note(now, dropped))
      ZLOG_WARN(kDriverTarget, rtp_outbox_full_.last, log::field("count", *n));
  }
}

// Empties the ring in order, with one time stamp for all its packets. Like write_sender_rtp(), it
// expects the caller to be inside with_stack().
void Driver::write_ring(StackPump& s, wire::Instant now) {
  auto& outbox = *shared_->rtp_outbox;
  while (auto queued = outbox.pop()) write_sender_rtp(s, queued->sender, std::move(queued->packet), now);
}

void Driver::write_queued_rtp() {
  auto& outbox = *shared_->rtp_outbox;
  const auto now = runtime_->now();
  // Done before the check for an empty ring, so drops are reported even if nothing is left to
  // send.
  note_ring_drops(now);
  if (!outbox.ready()) return;
  // Media queued before a close meets a closed stack: nothing to report.
  if (shared_->closed.load()) {
    // The ring is emptied without sending, so the packets do not stay queued.
    while (outbox.pop()) {
    }
    return;
  }
  // One entry into the stack covers the whole ring instead of one per packet.
  shared_->with_stack([&](StackPump& s) { write_ring(s, now); });
}

// Sorts a refused packet by the DTLS state: closed gives a trace line, not up yet a debug line,
// and anything else an error. The last two are tallied, so a steady stream of refusals gives a
// line now and then with its count.
void Driver::refused_rtp(StackPump& s, const Error& error, wire::Instant now) {
  const auto dtls = s.dtls_transport().state;
  auto message = fmt::format("Failed to send RTP: {}", error.display());
  // The send thread writes every 10 ms whatever the link does: a closing link
  // is not worth telling, a link not up yet is no trouble, and a link that fell
  // is told once a second with the count.
  if (dtls == stack::RTCDtlsTransportState::Closed) {
    ZLOG_TRACE(kDriverTarget, message);
    return;
  }
  // New or Connecting counts as not ready until a packet has been accepted; after that the same
  // states mean a link that was up and fell.
  const bool not_ready = !media_connected_ && (dtls == stack::RTCDtlsTransportState::New ||
                                               dtls == stack::RTCDtlsTransportState::Connecting);
  // Separate tallies keep harmless refusals during start-up out of the count told as errors.
  auto& repeated = not_ready ? rtp_not_ready_ : rtp_refused_;
  if (auto n = repeated.tally.note(now)) {
    if (not_ready) {
      ZLOG_DEBUG(kDriverTarget, message, log::field("count", *n));
    } else {
      ZLOG_ERROR(kDriverTarget, message, log::field("count", *n));
    }
  }
  // Kept even when no line was due, so tell_untold() has a text for the remaining count.
  repeated.last = std::move(message);
}

// Writes out the counts still waiting for a line, at the level each kind normally uses; a count of
// zero is passed over. run_task() calls it after the loop, since no later event would bring these
// out.
void Driver::tell_untold() {
  if (auto n = rtp_outbox_full_.tally.take_untold())
    ZLOG_WARN(kDriverTarget, rtp_outbox_full_.last, log::field("count", n));
  if (auto n = rtp_queue_refused_.tally.take_untold())
    ZLOG_ERROR(kDriverTarget, rtp_queue_refused_.last, log::field("count", n));
  if (auto n = rtp_not_ready_.tally.take_untold())
    ZLOG_DEBUG(kDriverTarget, rtp_not_ready_.last, log::field("count", n));
  if (auto n = rtp_refused_.tally.take_untold())
    ZLOG_ERROR(kDriverTarget, rtp_refused_.last, log::field("count", n));
  if (auto n = no_socket_.tally.take_untold())
    ZLOG_WARN(kDriverTarget, no_socket_.last, log::field("count", n));
}

// Replaces the sockets for an ICE restart. An error goes back through handle_command() and ends
// the loop.
boost::asio::awaitable<Result<void>> Driver::rebind() {
  // The slots share ownership of the sockets, so they go first; otherwise the old sockets would
  // stay open while bind_sockets() binds the same addresses.
  receives_.clear();
  live_receives_ = 0;
  if (auto bound = co_await bind_sockets(); !bound) {
    ZLOG_ERROR(kDriverTarget,
               fmt::format("Failed to rebind transports for ICE restart: {}", bound.error().display()));
    co_return bound;
  }
  std::string addrs;
  for (const auto& [local, socket] : udp_sockets_) addrs += (addrs.empty() ? "" : ", ") + local.to_string();
  ZLOG_DEBUG(kDriverTarget, fmt::format("ICE restart rebound transports; local addrs now [{}]", addrs));
  // The new sockets have no slots yet, and without them nothing would be read.
  receive_setup();
  co_return Result<void>{};
}

}  // namespace zelko::webrtc::peer_connection
