/*
 * Carries out the operations of a peer connection on state it shares with the Driver. Calls that
 * touch the stack go through with_stack, and follow-up work is queued for the Driver as a command
 * once the stack has accepted the change. Transceiver objects are kept by the stack's index and
 * made on demand under transceivers_mutex. close marks the connection closed, wakes the Driver and
 * ends its task, while the destructor can only ask, as it cannot wait.
 */
#include "webrtc/peer_connection/peer_connection.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/select.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"

namespace zelko::webrtc::peer_connection {

namespace {

constexpr std::string_view kTarget = "webrtc::peer_connection";
// How long close lets the Driver finish by itself before it aborts the task.
constexpr auto kCloseWait = std::chrono::milliseconds(100);

Error driver_stopped() { return Error(std::string(kDriverStopped)); }

}  // namespace

command::UpdateIceConfiguration ice_configuration_of(const stack::RTCConfiguration& configuration) {
  command::UpdateIceConfiguration out;
  for (const auto& s : configuration.ice_servers)
    out.ice_servers.push_back({s.urls, s.username, s.credential});
  // The cast needs both policy enums to give the same number to the same policy.
  out.ice_transport_policy = static_cast<RTCIceTransportPolicy>(configuration.ice_transport_policy);
  return out;
}

PeerConnection::PeerConnection(SharedPtr shared, std::optional<runtime::TaskHandle> task,
                               Receiver<bool> driver_done, bool owns_driver)
    : shared_(std::move(shared)),
      task_(std::move(task)),
      driver_done_(std::move(driver_done)),
      owns_driver_(owns_driver) {}

PeerConnection::~PeerConnection() {
  // Without ownership the Driver is left running. A destructor cannot co_await, so Close is tried
  // once without waiting; the closed flag, set before it, stands even if the queue refuses.
  if (!owns_driver_) return;
  shared_->closed.store(true);
  (void)shared_->commands.try_send(command::Close{});
}

// May be called from inside a Driver callback. from_own_driver then rules out the steps that would
// wait for the Driver, which is itself waiting for that callback to return.
boost::asio::awaitable<void> PeerConnection::close() {
  // Read before anything can suspend: a callback of our own Driver runs on its strand.
  const bool from_own_driver = shared_->called_from_own_driver();
  // A failure here is only logged, because returning early would leave the Driver and its task
  // running.
  if (auto closed = shared_->with_stack([](SessionPort& s) { return s.close(); }); !closed) {
    ZLOG_WARN(kTarget, fmt::format("closing the stack failed: {}", closed.error().display()));
  }
  // Set before the notify, so that a waiter it wakes already finds the flag true.
  shared_->closed.store(true);
  shared_->progress.notify();
  if (auto refused = shared_->commands.try_send(command::Close{});
      refused && refused->first == TrySendError::Full && !from_own_driver) {
    // The Driver also ends when it finds the connection closed, so a Close
    // that cannot be queued from inside its own callback is not needed.
    co_await shared_->commands.send(std::move(refused->second));
  }
  // The task and the done receiver are moved out under their locks and used afterwards, so no
  // mutex is held across a co_await and a later close finds no task to abort.
  std::optional<runtime::TaskHandle> task;
  {
    MutexLock lock(task_mutex_);
    task = std::exchange(task_, std::nullopt);
  }
  std::optional<Receiver<bool>> done;
  {
    MutexLock lock(done_mutex_);
    done = std::exchange(driver_done_, std::nullopt);
  }
  if (task) {
    if (from_own_driver) {
      // Aborting here would cancel the very task this coroutine is running in; detached, the
      // Driver can end by itself after the callback.
      task->detach();
    } else {
      if (done) {
        // Waits for the Driver's done signal or the 100 ms alarm, whichever comes first. Both ring
        // the same bell, and each ring makes the select test the branches again.
        Select select;
        done->set_bell(select.bell());
        auto ex = co_await boost::asio::this_coro::executor;
        Alarm alarm(ex, select.bell());
        alarm.arm_after(kCloseWait);
        const std::function<bool()> branches[] = {[&] { return done->ready(); },
                                                  [&] { return alarm.ready(); }};
        co_await select.ready(branches);
      }
      // Runs whichever branch won, so a Driver still busy after the wait is cut off.
      task->abort();
    }
  }
  shared_->clear_registries();
}

// Sends the Driver no command; gathering is asked for once the description is applied in
// set_local_description.
Result<stack::RTCSessionDescription> PeerConnection::create_offer(
    std::optional<stack::RTCOfferOptions> options) {
  if (options && options->ice_restart && shared_->rebind_on_restart) shared_->rebind_pending.store(true);
  return shared_->with_stack([&](SessionPort& s) { return s.create_offer(options); });
}

Result<stack::RTCSessionDescription> PeerConnection::create_answer(
    std::optional<stack::RTCAnswerOptions> options) {
  return shared_->with_stack([&](SessionPort& s) { return s.create_answer(options); });
}

boost::asio::awaitable<Result<void>> PeerConnection::set_local_description(
    stack::RTCSessionDescription description) {
  auto applied = shared_->with_stack([&](SessionPort& s) {
    return s.set_local_description(shared_->runtime->now(), std::move(description));
  });
  // A refusal by the stack queues nothing. Once applied, the description stays applied even if the
  // send below fails, so an error from this method does not prove that the stack turned it down.
  if (!applied) co_return applied;
  DriverCommand gathering = command::IceGathering{};
  co_return co_await send_command(shared_->commands, std::move(gathering));
}

// Pending goes before current, so during a renegotiation this gives the newer description. Both
// are read in one with_stack call, so that no change falls between the two reads.
std::optional<stack::RTCSessionDescription> PeerConnection::local_description() const {
  return shared_->with_stack([](SessionPort& s) {
    if (auto pending = s.pending_local_description()) return pending;
    return s.current_local_description();
  });
}
std::optional<stack::RTCSessionDescription> PeerConnection::current_local_description() const {
  return shared_->with_stack([](SessionPort& s) { return s.current_local_description(); });
}
std::optional<stack::RTCSessionDescription> PeerConnection::pending_local_description() const {
  return shared_->with_stack([](SessionPort& s) { return s.pending_local_description(); });
}
stack::CanTrickle PeerConnection::can_trickle_ice_candidates() const {
  return shared_->with_stack([](SessionPort& s) { return s.can_trickle_ice_candidates(); });
}

boost::asio::awaitable<Result<void>> PeerConnection::set_remote_description(
    stack::RTCSessionDescription description) {
  auto applied = shared_->with_stack([&](SessionPort& s) {
    // Compared here because the call below moves the description away. ICE credentials that differ
    // from the current ones mean that the peer restarts ICE; a first description has nothing to
    // differ from, and answers are left out.
    if (shared_->rebind_on_restart && description.sdp_type != stack::RTCSdpType::Answer) {
      if (auto current = s.current_remote_description()) {
        auto before = stack::extract_ice_credentials(current->sdp);
        auto after = stack::extract_ice_credentials(description.sdp);
        if (before && after && *before != *after) shared_->rebind_pending.store(true);
      }
    }
    return s.set_remote_description(shared_->runtime->now(), std::move(description));
  });
  if (!applied) co_return applied;
  co_await shared_->notify_write_once();
  co_return Result<void>{};
}

std::optional<stack::RTCSessionDescription> PeerConnection::remote_description() const {
  return shared_->with_stack([](SessionPort& s) {
    if (auto pending = s.pending_remote_description()) return pending;
    return s.current_remote_description();
  });
}
std::optional<stack::RTCSessionDescription> PeerConnection::current_remote_description() const {
  return shared_->with_stack([](SessionPort& s) { return s.current_remote_description(); });
}
std::optional<stack::RTCSessionDescription> PeerConnection::pending_remote_description() const {
  return shared_->with_stack([](SessionPort& s) { return s.pending_remote_description(); });
}

// The stack gets the candidate first, and its refusal ends the call. A passive TCP candidate waits
// for the other side to connect, so that kind alone is also handed to the Driver for dialling.
boost::asio::awaitable<Result<void>> PeerConnection::add_ice_candidate(stack::RTCIceCandidateInit candidate) {
  auto added = shared_->with_stack([&](SessionPort& s) { return s.add_remote_candidate(candidate); });
  if (!added) co_return added;
  (void)shared_->commands.try_send(command::WriteNotify{});
  // unmarshal gets the text without its prefix: "candidate:1 1 udp" goes in as "1 1 udp". The
  // stack was given the candidate unchanged.
  std::string_view text = candidate.candidate;
  constexpr std::string_view kPrefix = "candidate:";
  if (text.size() >= 10 && text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  auto parsed = ice::Candidate::unmarshal(text);
  if (!parsed) co_return Result<void>{};  // the stack took it; only the dialling is skipped
  const auto type = parsed->network_type();
  if ((type == ice::NetworkType::Tcp4 || type == ice::NetworkType::Tcp6) &&
      parsed->tcp_type() == ice::TcpType::Passive) {
    DriverCommand dial = command::RemoteIceTcpPassiveCandidate{std::move(*parsed)};
    // Waits for room, unlike the WriteNotify above, because without this command the candidate
    // would not be dialled.
    co_return co_await send_command(shared_->commands, std::move(dial));
  }
  co_return Result<void>{};
}

// The stack is told and the rebind flag raised before the command is queued, so the Driver finds
// both in place when it takes IceGathering.
boost::asio::awaitable<Result<void>> PeerConnection::restart_ice() {
  shared_->with_stack([](SessionPort& s) { s.restart_ice(); });
  if (shared_->rebind_on_restart) shared_->rebind_pending.store(true);
  DriverCommand gathering = command::IceGathering{};
  co_return co_await send_command(shared_->commands, std::move(gathering));
}

// Queues the same command as restart_ice but leaves the stack and the rebind flag as they are.
boost::asio::awaitable<Result<void>> PeerConnection::gather_again() {
  DriverCommand gathering = command::IceGathering{};
  co_return co_await send_command(shared_->commands, std::move(gathering));
}

stack::RTCConfiguration PeerConnection::get_configuration() const {
  return shared_->with_stack([](SessionPort& s) { return s.get_configuration(); });
}

boost::asio::awaitable<Result<void>> PeerConnection::set_configuration(
    stack::RTCConfiguration configuration) {
  auto applied = shared_->with_stack([&](SessionPort& s) -> Result<command::UpdateIceConfiguration> {
    if (auto r = s.set_configuration(std::move(configuration)); !r) return std::unexpected(r.error());
    // Read back in the same with_stack call that set it, since the caller's copy has been moved
    // away and the Driver should get what the stack now holds.
    return ice_configuration_of(s.get_configuration());
  });
  if (!applied) co_return std::unexpected(applied.error());
  // A failed send is reported with the fixed driver-stopped text, so the command's own text, which
  // lists the ICE servers, does not reach the caller.
  if (!co_await send_command(shared_->commands, std::move(*applied)))
    co_return std::unexpected(driver_stopped());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<data_channel::DataChannelPtr>> PeerConnection::create_data_channel(
    std::string label, stack::RTCDataChannelInit options) {
  auto id = shared_->with_stack(
      [&](DataChannelPort& s) { return s.create_data_channel(std::move(label), options); });
  if (!id) co_return std::unexpected(id.error());
  auto [tx, rx] = bounded_channel<data_channel::DataChannelEvent>(data_channel::kDataChannelQueue);
  // On a closed connection tx is not registered and goes when this coroutine ends, so the returned
  // channel has no one to feed its queue.
  if (!shared_->closed.load()) {
    // A queue already registered under the id closes when it was the last sender.
    shared_->data_channels.retire(*id);
    shared_->data_channels.register_queue(*id, std::move(tx));
  }
  co_await shared_->notify_write_once();
  co_return std::make_shared<data_channel::DataChannel>(shared_, std::move(rx), *id);
}

// The caller must hold transceivers_mutex. One object is kept for an index, so repeated calls give
// the same pointer, with any sender installed on it earlier.
rtp_transceiver::RtpTransceiverPtr PeerConnection::ensure_transceiver(std::uint64_t index) {
  auto& slot = shared_->transceivers[index];
  if (!slot) slot = std::make_shared<rtp_transceiver::RtpTransceiver>(shared_, index);
  return slot;
}

std::vector<rtp_transceiver::RtpTransceiverPtr> PeerConnection::get_transceivers() {
  // The count is fetched before transceivers_mutex is taken, so this method does not hold the
  // mutex while it calls into the stack.
  const std::size_t n = shared_->with_stack([](TransceiverPort& s) { return s.transceiver_count(); });
  MutexLock lock(shared_->transceivers_mutex);
  // Entries at or past the count go: with n = 2, indexes 0 and 1 stay and 2 is dropped. The loop
  // below then fills the gaps, so the result has exactly n entries.
  std::erase_if(shared_->transceivers, [n](const auto& entry) { return entry.first >= n; });
  for (std::uint64_t i = 0; i < n; ++i) ensure_transceiver(i);
  std::vector<rtp_transceiver::RtpTransceiverPtr> out;
  for (const auto& [index, t] : shared_->transceivers) out.push_back(t);
  return out;
}

std::vector<rtp_transceiver::RtpSenderPtr> PeerConnection::get_senders() {
  std::vector<rtp_transceiver::RtpSenderPtr> out;
  for (const auto& t : get_transceivers()) {
    // A failed lookup and a null sender are both passed over, so the list can be shorter than the
    // one from get_transceivers.
    if (auto s = t->sender(); s && *s) out.push_back(*s);
  }
  return out;
}

std::vector<rtp_transceiver::RtpReceiverPtr> PeerConnection::get_receivers() {
  std::vector<rtp_transceiver::RtpReceiverPtr> out;
  for (const auto& t : get_transceivers()) {
    // Filters as get_senders does, on the receiving side.
    if (auto r = t->receiver(); r && *r) out.push_back(*r);
  }
  return out;
}

// Takes transceivers_mutex itself, so callers lock it only after this returns. The sender's id is
// the transceiver's index, which is how remove_track gets from a sender back to its transceiver.
Result<rtp_transceiver::RtpSenderPtr> PeerConnection::install_sender(
    std::uint64_t index, const media_stream::TrackLocalPtr& track) {
  MutexLock lock(shared_->transceivers_mutex);
  auto transceiver = ensure_transceiver(index);
  auto sender = std::make_shared<rtp_transceiver::RtpSender>(shared_, track, stack::RTCRtpSenderId{index});
  if (auto installed = transceiver->set_sender(sender); !installed) return std::unexpected(installed.error());
  return sender;
}

Result<rtp_transceiver::RtpSenderPtr> PeerConnection::add_track(const media_stream::TrackLocalPtr& track) {
  // Lock order: the stack, then the track's description.
  auto id = shared_->with_stack([&](TransceiverPort& s) { return s.add_track(track->description()); });
  if (!id) return std::unexpected(id.error());
  return install_sender(id->index, track);
}

Result<void> PeerConnection::remove_track(const rtp_transceiver::RtpSenderPtr& sender) {
  // The stack decides first, and its refusal leaves our objects untouched. Afterwards the
  // transceiver stays in the map and only its sender is cleared.
  auto removed = shared_->with_stack([&](TransceiverPort& s) { return s.remove_track(sender->id()); });
  if (!removed) return removed;
  MutexLock lock(shared_->transceivers_mutex);
  auto it = shared_->transceivers.find(sender->id().index);
  if (it == shared_->transceivers.end())
    return std::unexpected(Error(std::string(stack::kTransceiverNotExisted)));
  return it->second->set_sender(nullptr);
}

Result<rtp_transceiver::RtpTransceiverPtr> PeerConnection::add_transceiver_from_track(
    const media_stream::TrackLocalPtr& track, stack::RTCRtpTransceiverInit init) {
  auto index = shared_->with_stack(
      [&](TransceiverPort& s) { return s.add_transceiver_from_track(track->description(), init); });
  if (!index) return std::unexpected(index.error());
  if (auto sender = install_sender(*index, track); !sender) return std::unexpected(sender.error());
  // Locked only now, as install_sender has taken and released the same mutex; ensure_transceiver
  // then finds the object made there.
  MutexLock lock(shared_->transceivers_mutex);
  return ensure_transceiver(*index);
}

Result<rtp_transceiver::RtpTransceiverPtr> PeerConnection::add_transceiver_from_kind(
    stack::MediaKind kind, stack::RTCRtpTransceiverInit init) {
  // Filled by copying the track's description inside the with_stack call, so the pointer to the
  // stack's transceiver is not used after it. For a direction that does not send it stays empty,
  // and the transceiver gets no sender here.
  std::optional<stack::TrackDescription> carried;
  auto index = shared_->with_stack([&](TransceiverPort& s) -> Result<std::size_t> {
    auto i = s.add_transceiver_from_kind(kind, init);
    if (!i) return i;
    const auto* t = s.transceiver(*i);
    if (t && stack::has_send(t->direction) && t->sender && t->sender->track) carried = t->sender->track;
    return i;
  });
  if (!index) return std::unexpected(index.error());
  if (carried) {
    auto track = media_stream::TrackLocalStaticRtp::create(std::move(*carried));
    if (auto sender = install_sender(*index, track); !sender) return std::unexpected(sender.error());
  }
  MutexLock lock(shared_->transceivers_mutex);
  return ensure_transceiver(*index);
}

stack::StatsReport PeerConnection::get_stats(wire::Instant now,
                                             std::optional<stack::StatsSelector> selector) const {
  return shared_->with_stack([&](SessionPort& s) { return s.get_stats(now, selector); });
}

PeerConnection::RtpDatagrams PeerConnection::rtp_datagrams() const {
  // The two loads are relaxed and separate: each count is good by itself, but the pair is not a
  // snapshot of one moment.
  return {shared_->rtp_out.load(std::memory_order_relaxed),
          shared_->rtp_unsent.load(std::memory_order_relaxed)};
}

// Gives none while the stack has no SCTP transport. Otherwise each call makes a new object over
// the same shared state, so pointers from two calls differ.
std::optional<SctpTransportPtr> PeerConnection::sctp() const {
  if (!shared_->with_stack([](TransportPort& s) { return s.sctp_transport().has_value(); }))
    return std::nullopt;
  return std::make_shared<SctpTransport>(shared_, std::string(stack::kSctpTransportId),
                                         std::string(stack::kDtlsTransportId),
                                         std::string(stack::kIceTransportId));
}

}  // namespace zelko::webrtc::peer_connection
