/*
 * Takes the news of the two gatherers and the stack and hands it on: candidates go into the stack,
 * state changes to the event handler, media to the queues of tracks and data channels.
 * handle_events drains the sources in a fixed order and dispatches what the stack reports, while
 * route_media places one received message at a time without waiting. The stack and the track
 * registries are each reached under their own lock, and no handler call is awaited with one of
 * them held. Data channel events that can't be delivered stay in pending_events_, and a shared
 * flag tells that a later flush has work.
 */
#include "base/log.hpp"
#include "webrtc/data_channel/data_channel.hpp"
#include "webrtc/peer_connection/driver/driver.hpp"
#include "webrtc/peer_connection/driver/driver_log.hpp"
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"

namespace zelko::webrtc::peer_connection {

namespace {

// "Full(value)" or "Disconnected(value)".
std::string refusal_text(TrySendError e, std::string value) {
  return fmt::format("{}({})", try_send_error_name(e), value);
}

}  // namespace

// Shared by both gatherers, which differ just in the log texts they pass. A candidate the stack
// refuses is logged and dropped, and the cycle goes on.
void Driver::add_local_candidate(const stack::RTCIceCandidateInit& c, std::string_view trace,
                                 std::string_view refused) {
  ZLOG_TRACE(kDriverTarget, fmt::format("{} {}", trace, c.candidate));
  if (auto r = shared_->with_stack([&](StackPump& s) { return s.add_local_candidate(c); }); !r)
    ZLOG_ERROR(kDriverTarget, fmt::format("{}: {}", refused, r.error().display()));
}

// Called each time one source finishes, and acts on the call that finds both done. If the gatherer
// ends first, relayer_finished_ is still false and nothing happens; the relayer's end then passes
// the test and sends the stack an empty candidate, which marks the end.
void Driver::end_of_candidates() {
  if (!cycle_open_ || !gatherer_finished_ || !relayer_finished_) return;
  cycle_open_ = false;  // told once per cycle
  if (auto r = shared_->with_stack([](StackPump& s) { return s.add_local_candidate({}); }); !r)
    ZLOG_ERROR(kDriverTarget, fmt::format("Failed to add end_of_candidates: {}", r.error().display()));
}

// Local and relay candidates go into the stack before its events are polled, so whatever events
// they cause can go out in the same call. Returns true when an event was handled or the relayer
// has output waiting.
boost::asio::awaitable<bool> Driver::handle_events() {
  bool progress = false;
  while (auto e = gatherer_->poll_event()) {
    progress = true;
    if (auto* c = std::get_if<transport::GatherCandidate>(&*e)) {
      add_local_candidate(c->candidate, "LocalIceCandidate", "Failed to add local candidate");
    } else {
      // An event that is not a candidate counts as this source's end. Candidates polled before it
      // are already in the stack by now, so the end marker can't overtake them.
      gatherer_finished_ = true;
      end_of_candidates();
    }
  }
  while (auto e = relayer_->handle_event()) {
    progress = true;
    if (auto* c = std::get_if<transport::GatherCandidate>(&*e)) {
      add_local_candidate(c->candidate, "LocalRelayCandidate", "Failed to add relay local candidate");
    } else {
      relayer_finished_ = true;
      end_of_candidates();
    }
  }
  // The events are moved out under the stack lock and dispatched after it is released. A handler
  // may suspend or call back into the connection, and either would block on a lock still held
  // here.
  auto events = shared_->with_stack([](StackPump& s) {
    std::vector<stack::StackEvent> out;
    while (auto e = s.poll_event()) out.push_back(std::move(*e));
    return out;
  });
  // Noted while the event is still intact, since dispatch_event takes it by move. Several
  // Connected events in one batch still lead to a single handle_timeout.
  bool ice_connected = false;
  for (auto& e : events) {
    progress = true;
    if (const auto* state = e.get<stack::RTCIceConnectionState>();
        state && *state == stack::RTCIceConnectionState::Connected)
      ice_connected = true;
    co_await dispatch_event(std::move(e));
  }
  // Runs the stack's timer work right away instead of leaving it to the next deadline. It comes
  // after the loop, so the handler has heard of the connection first. A failure is only logged.
  if (ice_connected) {
    const auto now = runtime_->now();
    if (auto r = shared_->with_stack([now](StackPump& s) { return s.handle_timeout(now); }); !r)
      ZLOG_WARN(kDriverTarget,
                fmt::format("handle_timeout after ICE connected failed: {}", r.error().display()));
  }
  co_return progress || relayer_->has_pending_output();
}

// Each handler call is awaited before the next event starts, so the application sees events in
// stack order and a slow handler holds up the rest. An event whose payload doesn't match its kind
// is skipped silently.
boost::asio::awaitable<void> Driver::dispatch_event(stack::StackEvent event) {
  auto& handler = *shared_->handler;
  switch (event.kind) {
    case stack::StackEventKind::NegotiationNeeded:
      co_await handler.on_negotiation_needed();
      break;
    case stack::StackEventKind::IceCandidate:
      if (auto* c = event.get<stack::RTCIceCandidate>()) co_await handler.on_ice_candidate(*c);
      break;
    case stack::StackEventKind::IceCandidateError:
      if (auto* e = event.get<stack::RTCPeerConnectionIceErrorEvent>())
        co_await handler.on_ice_candidate_error(*e);
      break;
    case stack::StackEventKind::SignalingStateChange:
      if (auto* s = event.get<stack::RTCSignalingState>()) co_await handler.on_signaling_state_change(*s);
      break;
    case stack::StackEventKind::IceConnectionStateChange:
      if (auto* s = event.get<stack::RTCIceConnectionState>())
        co_await handler.on_ice_connection_state_change(*s);
      break;
    case stack::StackEventKind::IceGatheringStateChange:
      if (auto* s = event.get<stack::RTCIceGatheringState>())
        co_await handler.on_ice_gathering_state_change(*s);
      break;
    case stack::StackEventKind::PeerConnectionStateChange:
      if (auto* s = event.get<stack::RTCPeerConnectionState>())
        co_await handler.on_connection_state_change(*s);
      break;
    case stack::StackEventKind::DataChannel:
      if (auto* d = event.get<stack::StackDataChannelEvent>()) co_await handle_data_channel_event(*d);
      break;
    case stack::StackEventKind::Track:
      if (auto* t = event.get<stack::StackTrackEvent>()) co_await handle_track_event(*t);
      break;
  }
}

// An Open event may first create and register the track; then every kind is queued to the
// registered track's reader. An Open for a key already registered reuses that track: after SSRC
// 111 created it, an Open with SSRC 222 adds a second encoding and on_track is not called again.
boost::asio::awaitable<void> Driver::handle_track_event(const stack::StackTrackEvent& event) {
  const std::string& key = event.track_id;
  const auto receiver_id = event.init.receiver_id;
  media_stream::TrackRemotePtr created;
  if (event.kind == stack::TrackEventKind::Open) {
    // Empty when the stack no longer has the receiver; no track is made then. The encodings are
    // filled in further down.
    auto description = shared_->with_stack([&](StackPump& s) -> std::optional<stack::TrackDescription> {
      if (!s.has_receiver(receiver_id)) return std::nullopt;
      const auto& t = *s.transceiver(receiver_id.index);
      const auto& track = t.receiver->track;
      return stack::TrackDescription::make(track.stream_id, track.track_id, track.label, t.kind, {});
    });
    bool known = false;
    if (description) {
      MutexLock lock(shared_->remote_tracks_mutex);
      known = shared_->remote_tracks.contains(key);
    }
    if (description && !known) {
      auto [tx, rx] = bounded_channel<media_stream::TrackEvent>(media_stream::kTrackQueue);
      auto track = std::make_shared<media_stream::TrackRemoteStaticRtp>(
          std::move(*description), shared_->commands, std::move(rx), receiver_id);
      {
        MutexLock lock(shared_->transceivers_mutex);
        // An existing transceiver object is kept and just gets the new receiver, so holders of the
        // old pointer see the change.
        auto& slot = shared_->transceivers[receiver_id.index];
        if (!slot) slot = std::make_shared<rtp_transceiver::RtpTransceiver>(shared_, receiver_id.index);
        slot->set_receiver(std::make_shared<rtp_transceiver::RtpReceiver>(shared_, track, receiver_id));
      }
      MutexLock lock(shared_->remote_tracks_mutex);
      // Tested under the registry's lock. A track entered after closing would keep its sender in
      // the map, and its reader would not see the queue end. When closed, created stays null and
      // on_track is skipped.
      if (!shared_->closed.load()) {
        shared_->remote_tracks.insert_or_assign(key, RemoteTrackEntry{std::move(tx), track});
        created = track;
      }
    }
  }

  // The entry is copied out so that the registry lock is free again before the stack lock is taken
  // below.
  std::optional<RemoteTrackEntry> entry;
  {
    MutexLock lock(shared_->remote_tracks_mutex);
    if (auto it = shared_->remote_tracks.find(key); it != shared_->remote_tracks.end())
      entry.emplace(it->second);
  }
  if (!entry) {
    ZLOG_ERROR(kDriverTarget, fmt::format("Failed to get track_remote: {} for RTCTrackEvent", key));
  } else {
    // OnError is the starting value, which is why the Error case has nothing to assign.
    media_stream::TrackEvent queued = media_stream::track_event::OnError{};
    switch (event.kind) {
      case stack::TrackEventKind::Open: {
        auto codings = shared_->with_stack([&](StackPump& s) {
          std::vector<stack::TrackCoding> out;
          if (!s.has_receiver(receiver_id)) return out;
          for (const auto& c : s.transceiver(receiver_id.index)->receiver->track.codings) {
            if (c.ssrc && *c.ssrc == event.init.ssrc) out.push_back(c);
          }
          return out;
        });
        // Encodings the track already lists are left alone, so a repeated Open for one SSRC adds
        // nothing.
        const auto listed = entry->track->ssrcs();
        for (auto& c : codings) {
          if (std::find(listed.begin(), listed.end(), *c.ssrc) == listed.end()) entry->track->add_encoding(c);
        }
        queued = media_stream::track_event::OnOpen{event.init};
        break;
      }
      case stack::TrackEventKind::Error:
        break;
      case stack::TrackEventKind::Ending:
        queued = media_stream::track_event::OnEnding{};
        break;
      case stack::TrackEventKind::Ended:
        queued = media_stream::track_event::OnEnded{};
        break;
    }
    if (auto refused = entry->events.try_send(std::move(queued))) {
      ZLOG_ERROR(kDriverTarget,
                 fmt::format("Failed to send RTCTrackEvent {} to track remote {}: {}",
                             stack::display_text(event.kind), key, try_send_error_name(refused->first)));
    }
  }
  // Comes last, with the registry entry in place and OnOpen already offered to the queue, so a
  // reader started by the handler finds the open event ahead of media.
  if (created) co_await shared_->handler->on_track(created);
}

// Nothing here waits: a full or abandoned queue costs the message and a log entry, never the
// Driver's time.
void Driver::route_media(stack::MediaMessage message) {
  if (auto* rtp = std::get_if<stack::RtpMessage>(&message)) {
    MutexLock lock(shared_->remote_tracks_mutex);
    auto it = shared_->remote_tracks.find(rtp->track_id);
    if (it == shared_->remote_tracks.end()) {
      ZLOG_ERROR(kDriverTarget, fmt::format("Failed to get track_remote: {} for RtpPacket", rtp->track_id));
      return;
    }
    // A reader that takes packets as they come saves the hand-over through the queue.
    if (it->second.track->deliver_rtp(rtp->packet)) return;
    auto refused = it->second.events.try_send(media_stream::track_event::OnRtpPacket{std::move(rtp->packet)});
    if (refused) {
      // A flood costs one line a second, not one a packet; the line at the end
      // tells the rest without the packet.
      auto& repeated = rtp_queue_refused_;
      if (auto n = repeated.tally.note(runtime_->now())) {
        // try_send hands the refused value back, so the packet can still be printed although it
        // was moved in.
        ZLOG_ERROR(kDriverTarget,
                   fmt::format("Failed to send RtpPacket to track remote {}: {}", rtp->track_id,
                               refusal_text(refused->first, media_stream::debug_text(refused->second))),
                   log::field("count", *n));
      }
      repeated.last = fmt::format("Failed to send RtpPacket to track remote {}: {}", rtp->track_id,
                                  try_send_error_name(refused->first));
    }
    return;
  }
  if (auto* rtcp = std::get_if<stack::RtcpMessage>(&message)) {
    // Remote tracks are looked up first, and an id found there never reaches the local ones. The
    // sender is copied so that the two registry locks are not held together.
    std::optional<media_stream::TrackEventSender> remote;
    {
      MutexLock lock(shared_->remote_tracks_mutex);
      if (auto it = shared_->remote_tracks.find(rtcp->track_id); it != shared_->remote_tracks.end())
        remote.emplace(it->second.events);
    }
    if (remote) {
      if (auto refused =
              remote->try_send(media_stream::track_event::OnRtcpPacket{std::move(rtcp->packets)})) {
        ZLOG_ERROR(kDriverTarget,
                   fmt::format("Failed to send RtcpPacket to track remote {}: {}", rtcp->track_id,
                               refusal_text(refused->first, media_stream::debug_text(refused->second))));
      }
      return;
    }
    MutexLock lock(shared_->local_tracks_mutex);
    auto it = shared_->local_tracks.find(rtcp->track_id);
    if (it == shared_->local_tracks.end()) {
      ZLOG_ERROR(kDriverTarget, fmt::format("Failed to route RtcpPacket: no track for {}", rtcp->track_id));
      return;
    }
    // Feedback nobody asked to read is dropped here, so an unread queue never fills.
    if (!it->second.wanted->load(std::memory_order_relaxed)) return;
    if (auto refused = it->second.queue.try_send(std::move(rtcp->packets))) {
      ZLOG_ERROR(kDriverTarget, fmt::format("Failed to send RtcpPacket to track local {}: {}", rtcp->track_id,
                                            refusal_text(refused->first, debug_text(refused->second))));
    }
    return;
  }
  // The one kind left after the two branches above. std::get throws on any other, so a new message
  // kind needs its own branch before this line.
  auto& dc = std::get<stack::DataChannelMessage>(message);
  const auto outcome =
      pending_events_.deliver(shared_->data_channels, dc.channel_id,
                              data_channel::DataChannelEvent::message(dc.is_string, std::move(dc.data)));
  // Only ever raised here; flush_data_channel_events lowers it once nothing is held.
  if (outcome == data_channel::Delivery::Buffered) shared_->data_channel_events_pending.store(true);
}

// Kind 0 is the open event and may create the channel object; other kinds are passed on as plain
// state events.
boost::asio::awaitable<void> Driver::handle_data_channel_event(const stack::StackDataChannelEvent& event) {
  const auto id = event.channel_id;
  if (event.kind == 0) {
    const bool known = shared_->with_stack([id](StackPump& s) { return s.has_data_channel(id); });
    if (known) {
      auto [tx, rx] = bounded_channel<data_channel::DataChannelEvent>(data_channel::kDataChannelQueue);
      // When the connection is closed or the id can't be registered, no channel object is made and
      // the handler isn't called, but the open state is still offered to deliver.
      if (!shared_->closed.load() && shared_->data_channels.register_queue(id, std::move(tx))) {
        auto channel = std::make_shared<data_channel::DataChannel>(shared_, std::move(rx), id);
        // The open state is delivered after this call returns, so a handler must not wait inside
        // it for the channel to open.
        co_await shared_->handler->on_data_channel(std::move(channel));
      }
    }
    // The open event goes ahead of what was held back for the channel.
    auto held = pending_events_.take(id);
    const auto outcome =
        pending_events_.deliver(shared_->data_channels, id, data_channel::DataChannelEvent::state(0));
    // With messages m1 and m2 held and the open event buffered, the list becomes open, m1, m2. If
    // the open event went straight through, m1 and m2 wait for the next flush, which is why the
    // test below also looks at pending_events_.
    pending_events_.append(id, std::move(held));
    if (outcome == data_channel::Delivery::Buffered || !pending_events_.empty())
      shared_->data_channel_events_pending.store(true);
    co_return;
  }
  const auto outcome =
      pending_events_.deliver(shared_->data_channels, id, data_channel::DataChannelEvent::state(event.kind));
  if (outcome == data_channel::Delivery::Buffered) shared_->data_channel_events_pending.store(true);
}

// Retries what was held back. Returns true while something is still held, and the shared flag is
// set to the same value.
bool Driver::flush_data_channel_events() {
  if (pending_events_.empty()) return false;
  const bool held = pending_events_.flush(shared_->data_channels, runtime_->now());
  shared_->data_channel_events_pending.store(held);
  return held;
}

}  // namespace zelko::webrtc::peer_connection
