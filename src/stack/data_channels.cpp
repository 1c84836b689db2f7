// Data channels on the stack: SCTP started over the connected DTLS once an
// application section is negotiated, DTLS application data pumped both ways,
// and the set's channels, events and messages under the stack's 16-bit ids.
#include <limits>

#include "base/log.hpp"
#include "stack/stack_impl.hpp"

namespace zelko::stack {

namespace {

// Stale ids (channels the set forgot) are swept once the table is this big.
constexpr std::size_t kIdSweep = 1024;
// Received messages waiting for the application. Past the cap the association
// stops reading, so a peer cannot make us hold more than this plus what SCTP's
// own receive window lets in; reading resumes once the queue is down to half.
constexpr std::size_t kHeldMessageBytes = std::size_t{1} << 20;
// The gap between this and the cap keeps reads from flipping on and off with each message taken:
// they stop at 1048576 bytes and resume only below 524288.
constexpr std::size_t kResumeMessageBytes = kHeldMessageBytes / 2;
// What a message costs besides its payload, so that empty ones count too.
constexpr std::size_t kMessageOverhead = 64;

// pump adds this weight and poll_message subtracts it, so a queued message must not change size in
// between. An empty message weighs 64, so 16384 of them fill the cap.
std::size_t message_weight(const DataChannelMessage& m) { return m.data.size() + kMessageOverhead; }

// Unset flags become ordered and not negotiated. The other optionals pass through as they are, and
// no combination is checked here.
DataChannelOptions options_of(const RTCDataChannelInit& init) {
  DataChannelOptions o;
  o.ordered = init.ordered.value_or(true);
  o.max_packet_life_time = init.max_packet_life_time;
  o.max_retransmits = init.max_retransmits;
  o.protocol = init.protocol;
  o.negotiated = init.negotiated.value_or(false);
  o.id = init.id;
  return o;
}

}  // namespace

DataChannels::DataChannels() : set_(std::make_unique<DataChannelSet>()) {}

// The flag is never reset, so later channels answer false and do not ask for another negotiation;
// build_offer reads it through wanted().
bool DataChannels::want_application() {
  const bool first = !wanted_;
  wanted_ = true;
  return first;
}

// Finds the channel's id or gives it a new one. channel_ids_ and short_ids_ mirror each other, so
// each change here must touch both.
std::optional<std::uint16_t> DataChannels::short_id(DataChannelId id) {
  if (auto it = short_ids_.find(id); it != short_ids_.end()) return it->second;
  // The predicate drops the reverse entry before the forward one goes. If all 1024 or more
  // channels are live, nothing is freed and the next new id sweeps again.
  if (channel_ids_.size() >= kIdSweep) {
    std::erase_if(channel_ids_, [&](const auto& e) {
      if (set_->has_channel(e.second)) return false;
      short_ids_.erase(e.second);
      return true;
    });
  }
  // Every 16-bit id but 0, each given again only after its channel is gone.
  constexpr std::size_t kIds = std::numeric_limits<std::uint16_t>::max();
  // The sweep has just run, so a full table here means 65535 channels the set still knows, and the
  // search below could not succeed.
  if (channel_ids_.size() >= kIds) return std::nullopt;
  for (std::size_t tries = 0; tries < kIds; ++tries) {
    const auto candidate = next_short_id_;
    // The counter moves on even past a taken id, so a freed id is not reused until the counter
    // comes round to it. After 65534 comes 65535, then 1, which keeps 0 out.
    next_short_id_ = next_short_id_ == kIds ? 1 : static_cast<std::uint16_t>(next_short_id_ + 1);
    auto it = channel_ids_.find(candidate);
    if (it != channel_ids_.end()) {
      // Below the sweep size the table may still hold forgotten channels. Their pair is removed
      // whole, or short_ids_ would keep pointing at an id that now means another channel.
      if (set_->has_channel(it->second)) continue;
      short_ids_.erase(it->second);
      channel_ids_.erase(it);
    }
    channel_ids_[candidate] = id;
    short_ids_[id] = candidate;
    return candidate;
  }
  return std::nullopt;
}

// A table entry can outlive its channel until it is swept or reused, so the set is asked too; a
// stale id then reads as unknown.
std::optional<DataChannelId> DataChannels::long_id(std::uint16_t id) const {
  auto it = channel_ids_.find(id);
  if (it == channel_ids_.end() || !set_->has_channel(it->second)) return std::nullopt;
  return it->second;
}

// Can be called at any time and repeatedly: it returns without effect until the section is
// negotiated and DTLS is connected.
void DataChannels::maybe_start(Instant now, DtlsEndpoint& dtls, bool closed, std::deque<StackEvent>& events) {
  if (closed || !sctp_ || set_->started()) return;
  if (dtls.state() != RTCDtlsTransportState::Connected) return;
  auto params = *sctp_;
  // The role comes from the DTLS endpoint itself, over whatever the negotiated parameters hold,
  // because it decides whether our stream ids are even or odd.
  params.dtls_client = dtls.role() == DtlsRole::Client;
  if (auto r = set_->start(params, now); !r) {
    ZLOG_WARN(kTarget, "SCTP could not start", log::field("error", r.error().display()));
    return;
  }
  ZLOG_DEBUG(kTarget, "SCTP started", log::field("remote_port", params.remote_port),
             log::field("max_message_size", params.remote_max_message_size));
  // Moves the association's first packets into DTLS now instead of at some later call.
  pump(now, dtls, closed, events);
}

void DataChannels::pump(Instant now, DtlsEndpoint& dtls, bool closed, std::deque<StackEvent>& events) {
  // Comes before the packets are fed, so that they meet an association that reads again. At
  // exactly 524288 bytes the hold stays.
  if (set_->reads_held() && message_bytes_ < kResumeMessageBytes) set_->hold_reads(false);
  while (auto p = dtls.poll_application()) set_->handle_dtls_data(*p, now);
  const auto dtls_state = dtls.state();
  if (set_->started() &&
      (dtls_state == RTCDtlsTransportState::Closed || dtls_state == RTCDtlsTransportState::Failed)) {
    set_->close();  // nothing can carry it any more
  }
  while (auto p = set_->poll_dtls_data()) {
    // Packets are still taken out and dropped when DTLS cannot carry them, so they do not pile up
    // in the set.
    if (dtls_state != RTCDtlsTransportState::Connected) continue;
    if (auto r = dtls.write_application(*p); !r)
      ZLOG_DEBUG(kTarget, "SCTP packet not sent", log::field("error", r.error().display()));
  }
  // A closed stack still gets its last packets out above, but hears no more events or messages.
  if (closed) return;
  while (auto e = set_->poll_event()) {
    auto id = short_id(e->channel);
    if (!id) {
      // Every id is held by a live channel: the peer's new one cannot be told.
      (void)set_->close_channel(e->channel);
      continue;
    }
    if (e->kind == DataChannelEventKind::Open) ++opened_;
    if (e->kind == DataChannelEventKind::Close) ++closed_;
    events.push_back(StackEvent{StackEventKind::DataChannel,
                                StackDataChannelEvent{static_cast<std::uint8_t>(e->kind), *id}});
  }
  // The cap is tested before each message, not after, so the last one may overshoot it: at 1048575
  // bytes one more message of whatever size is still taken.
  while (message_bytes_ < kHeldMessageBytes) {
    auto m = set_->poll_message();
    if (!m) break;
    auto id = short_id(m->channel);
    if (!id) continue;
    auto& queued =
        messages_.emplace_back(DataChannelMessage{*id, m->message.is_string, std::move(m->message.data)});
    // Weighs the queued copy, since the payload has been moved out of the polled record.
    message_bytes_ += message_weight(queued);
  }
  if (message_bytes_ >= kHeldMessageBytes) set_->hold_reads(true);
}

// The deadline is checked here, so an early call does nothing. Packets and events that result wait
// in the set for the next pump.
void DataChannels::handle_timeout(Instant now) {
  if (auto t = set_->poll_timeout(); t && *t <= now) set_->handle_timeout(now);
}

// The set closes first, so that its farewell packets exist when the loop polls for them.
void DataChannels::close(DtlsEndpoint& dtls) {
  set_->close();
  while (auto p = set_->poll_dtls_data()) {
    if (dtls.state() == RTCDtlsTransportState::Connected) (void)dtls.write_application(*p);
  }
}

// Nothing is shown before negotiation, even if channels were already made. The stack's own closing
// overrides the state the set reports.
std::optional<SctpTransportView> DataChannels::view(bool closed) const {
  if (!sctp_) return std::nullopt;
  SctpTransportView v;
  v.state = closed ? SctpTransportState::Closed : set_->state();
  v.max_message_size = set_->max_message_size();
  v.max_channels = set_->max_channels();
  return v;
}

Result<std::uint16_t> DataChannels::create(std::string label, const RTCDataChannelInit& init) {
  auto id = set_->create_channel(std::move(label), options_of(init));
  if (!id) return std::unexpected(id.error());
  auto short_id = this->short_id(*id);
  // The channel had to exist before it could get a short id; without one the application could
  // never reach it, so it is closed again.
  if (!short_id) {
    (void)set_->close_channel(*id);
    return fail("no free data channel id");
  }
  return *short_id;
}

std::optional<DataChannelInfo> DataChannels::info(std::uint16_t channel_id) const {
  auto id = long_id(channel_id);
  if (!id) return std::nullopt;
  const auto* info = set_->channel(*id);
  if (!info) return std::nullopt;
  // Returns a copy, which stays valid after the set forgets the channel.
  return *info;
}

Result<void> DataChannels::send(std::uint16_t channel_id, bool is_string,
                                std::span<const std::uint8_t> data) {
  auto id = long_id(channel_id);
  if (!id) return fail("data channel closed");
  return set_->send(*id, is_string, data);
}

Result<void> DataChannels::set_threshold(std::uint16_t channel_id, DataChannelThreshold which,
                                         std::uint32_t value) {
  auto id = long_id(channel_id);
  if (!id) return fail("data channel closed");
  return set_->set_threshold(*id, which, value);
}

Result<void> DataChannels::close_channel(std::uint16_t channel_id) {
  auto id = long_id(channel_id);
  if (!id) return fail("data channel closed");
  return set_->close_channel(*id);
}

// Hands out messages in arrival order over all channels. It does not reopen reads itself: the
// caller checks can_resume_reads and pumps.
std::optional<DataChannelMessage> DataChannels::poll_message() {
  if (messages_.empty()) return std::nullopt;
  auto m = std::move(messages_.front());
  messages_.pop_front();
  message_bytes_ -= message_weight(m);
  return m;
}

// The same test as at the top of pump, so a pump made on a true answer does release the hold.
bool DataChannels::can_resume_reads() const {
  return set_->reads_held() && message_bytes_ < kResumeMessageBytes;
}

// Both are reset together to keep the count true. A hold on reads lasts until the next pump.
void DataChannels::clear_messages() {
  messages_.clear();
  message_bytes_ = 0;
}

// --- the stack's side --------------------------------------------------------

void Stack::Impl::maybe_start_sctp() {
  // This only leaves packets inside DTLS; the loop after it sends them to the peer.
  data.maybe_start(clock, transport->dtls(), closed, events);
  while (auto d = transport->dtls().poll_datagram()) send_to_peer(std::move(*d));
}

void Stack::Impl::pump_sctp() {
  data.pump(clock, transport->dtls(), closed, events);
  while (auto d = transport->dtls().poll_datagram()) send_to_peer(std::move(*d));
}

// --- the interface -----------------------------------------------------------

bool Stack::has_sctp_transport() const { return impl_->data.negotiated(); }

std::optional<SctpTransportView> Stack::sctp_transport() const { return impl_->data.view(impl_->closed); }

Result<std::uint16_t> Stack::create_data_channel(std::string label, RTCDataChannelInit init) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return std::unexpected(r.error());
  auto id = s.data.create(std::move(label), init);
  if (!id) {
    // Pumps on failure too, since create may have made a channel and closed it again, leaving news
    // in the set.
    s.pump_sctp();
    return id;
  }
  // want_application must stay first in the condition: it sets the flag the next offer reads.
  // Negotiation is requested only for the first channel, and not if a section already exists.
  if (s.data.want_application() && !s.negotiation->has_application_section()) s.request_negotiation();
  s.pump_sctp();
  return id;
}

bool Stack::has_data_channel(std::uint16_t channel_id) const { return impl_->data.has_channel(channel_id); }

std::optional<DataChannelInfo> Stack::data_channel(std::uint16_t channel_id) const {
  return impl_->data.info(channel_id);
}

Result<void> Stack::send_data_channel(std::uint16_t channel_id, bool is_string,
                                      std::span<const std::uint8_t> data) {
  auto& s = *impl_;
  if (s.closed) return fail("data channel closed");
  if (!s.data.has_channel(channel_id)) return fail("data channel closed");
  // The result is kept while the pump runs, so that accepted data leaves at once and the caller
  // still learns of an error.
  auto r = s.data.send(channel_id, is_string, data);
  s.pump_sctp();
  return r;
}

Result<void> Stack::set_data_channel_threshold(std::uint16_t channel_id, DataChannelThreshold which,
                                               std::uint32_t value) {
  auto& s = *impl_;
  if (!s.data.has_channel(channel_id)) return fail("data channel closed");
  auto r = s.data.set_threshold(channel_id, which, value);
  s.pump_sctp();
  return r;
}

Result<void> Stack::close_data_channel(std::uint16_t channel_id) {
  auto& s = *impl_;
  if (!s.data.has_channel(channel_id)) return fail("data channel closed");
  auto r = s.data.close_channel(channel_id);
  s.pump_sctp();
  return r;
}

std::optional<DataChannelMessage> Stack::poll_data_channel_message() {
  auto& s = *impl_;
  auto m = s.data.poll_message();
  // Without this pump, reads held for a full queue would stay held until something else pumped.
  // The message is already out of the queue, so the pump cannot disturb it.
  if (m && !s.closed && s.data.can_resume_reads()) s.pump_sctp();
  return m;
}

}  // namespace zelko::stack
