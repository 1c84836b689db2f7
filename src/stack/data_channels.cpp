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
constexpr std::size_t kResumeMessageBytes = kHeldMessageBytes / 2;
// What a message costs besides its payload, so that empty ones count too.
constexpr std::size_t kMessageOverhead = 64;

std::size_t message_weight(const DataChannelMessage& m) { return m.data.size() + kMessageOverhead; }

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

std::optional<std::uint16_t> Stack::Impl::short_id(DataChannelId id) {
  if (auto it = short_ids.find(id); it != short_ids.end()) return it->second;
  if (channel_ids.size() >= kIdSweep) {
    std::erase_if(channel_ids, [&](const auto& e) {
      if (data_channels->has_channel(e.second)) return false;
      short_ids.erase(e.second);
      return true;
    });
  }
  // Every 16-bit id but 0, each given again only after its channel is gone.
  constexpr std::size_t kIds = std::numeric_limits<std::uint16_t>::max();
  if (channel_ids.size() >= kIds) return std::nullopt;
  for (std::size_t tries = 0; tries < kIds; ++tries) {
    const auto candidate = next_short_id;
    next_short_id = next_short_id == kIds ? 1 : static_cast<std::uint16_t>(next_short_id + 1);
    auto it = channel_ids.find(candidate);
    if (it != channel_ids.end()) {
      if (data_channels->has_channel(it->second)) continue;
      short_ids.erase(it->second);
      channel_ids.erase(it);
    }
    channel_ids[candidate] = id;
    short_ids[id] = candidate;
    return candidate;
  }
  return std::nullopt;
}

std::optional<DataChannelId> Stack::Impl::long_id(std::uint16_t id) const {
  auto it = channel_ids.find(id);
  if (it == channel_ids.end() || !data_channels->has_channel(it->second)) return std::nullopt;
  return it->second;
}

void Stack::Impl::maybe_start_sctp() {
  if (closed || !sctp || data_channels->started()) return;
  if (dtls->state() != RTCDtlsTransportState::Connected) return;
  auto params = *sctp;
  params.dtls_client = dtls->role() == DtlsRole::Client;
  if (auto r = data_channels->start(params, clock); !r) {
    ZLOG_WARN(kTarget, "SCTP could not start", log::field("error", r.error().display()));
    return;
  }
  ZLOG_DEBUG(kTarget, "SCTP started", log::field("remote_port", params.remote_port),
             log::field("max_message_size", params.remote_max_message_size));
  pump_sctp();
}

void Stack::Impl::pump_sctp() {
  if (data_channels->reads_held() && data_message_bytes < kResumeMessageBytes)
    data_channels->hold_reads(false);
  while (auto p = dtls->poll_application()) data_channels->handle_dtls_data(*p, clock);
  const auto dtls_state = dtls->state();
  if (data_channels->started() &&
      (dtls_state == RTCDtlsTransportState::Closed || dtls_state == RTCDtlsTransportState::Failed)) {
    data_channels->close();  // nothing can carry it any more
  }
  while (auto p = data_channels->poll_dtls_data()) {
    if (dtls_state != RTCDtlsTransportState::Connected) continue;
    if (auto r = dtls->write_application(*p); !r)
      ZLOG_DEBUG(kTarget, "SCTP packet not sent", log::field("error", r.error().display()));
  }
  while (auto d = dtls->poll_datagram()) send_to_peer(std::move(*d));
  if (closed) return;
  while (auto e = data_channels->poll_event()) {
    auto id = short_id(e->channel);
    if (!id) {
      // Every id is held by a live channel: the peer's new one cannot be told.
      (void)data_channels->close_channel(e->channel);
      continue;
    }
    if (e->kind == DataChannelEventKind::Open) ++data_channels_opened;
    if (e->kind == DataChannelEventKind::Close) ++data_channels_closed;
    emit(StackEventKind::DataChannel, StackDataChannelEvent{static_cast<std::uint8_t>(e->kind), *id});
  }
  while (data_message_bytes < kHeldMessageBytes) {
    auto m = data_channels->poll_message();
    if (!m) break;
    auto id = short_id(m->channel);
    if (!id) continue;
    auto& queued =
        data_messages.emplace_back(DataChannelMessage{*id, m->message.is_string, std::move(m->message.data)});
    data_message_bytes += message_weight(queued);
  }
  if (data_message_bytes >= kHeldMessageBytes) data_channels->hold_reads(true);
}

// --- the interface -----------------------------------------------------------

bool Stack::has_sctp_transport() const { return impl_->sctp.has_value(); }

std::optional<SctpTransportView> Stack::sctp_transport() const {
  const auto& s = *impl_;
  if (!s.sctp) return std::nullopt;
  SctpTransportView v;
  v.state = s.closed ? SctpTransportState::Closed : s.data_channels->state();
  v.max_message_size = s.data_channels->max_message_size();
  v.max_channels = s.data_channels->max_channels();
  return v;
}

Result<std::uint16_t> Stack::create_data_channel(std::string label, RTCDataChannelInit init) {
  auto& s = *impl_;
  if (auto r = s.check_open(); !r) return std::unexpected(r.error());
  auto id = s.data_channels->create_channel(std::move(label), options_of(init));
  if (!id) return std::unexpected(id.error());
  auto short_id = s.short_id(*id);
  if (!short_id) {
    (void)s.data_channels->close_channel(*id);
    s.pump_sctp();
    return fail("no free data channel id");
  }
  if (!s.application_wanted && !s.application_section) s.request_negotiation();
  s.application_wanted = true;
  s.pump_sctp();
  return *short_id;
}

bool Stack::has_data_channel(std::uint16_t channel_id) const {
  return impl_->long_id(channel_id).has_value();
}

std::optional<DataChannelInfo> Stack::data_channel(std::uint16_t channel_id) const {
  auto id = impl_->long_id(channel_id);
  if (!id) return std::nullopt;
  const auto* info = impl_->data_channels->channel(*id);
  if (!info) return std::nullopt;
  return *info;
}

Result<void> Stack::send_data_channel(std::uint16_t channel_id, bool is_string,
                                      std::span<const std::uint8_t> data) {
  auto& s = *impl_;
  if (s.closed) return fail("data channel closed");
  auto id = s.long_id(channel_id);
  if (!id) return fail("data channel closed");
  auto r = s.data_channels->send(*id, is_string, data);
  s.pump_sctp();
  return r;
}

Result<void> Stack::set_data_channel_threshold(std::uint16_t channel_id, DataChannelThreshold which,
                                               std::uint32_t value) {
  auto& s = *impl_;
  auto id = s.long_id(channel_id);
  if (!id) return fail("data channel closed");
  auto r = s.data_channels->set_threshold(*id, which, value);
  s.pump_sctp();
  return r;
}

Result<void> Stack::close_data_channel(std::uint16_t channel_id) {
  auto& s = *impl_;
  auto id = s.long_id(channel_id);
  if (!id) return fail("data channel closed");
  auto r = s.data_channels->close_channel(*id);
  s.pump_sctp();
  return r;
}

std::optional<DataChannelMessage> Stack::poll_data_channel_message() {
  auto& s = *impl_;
  if (s.data_messages.empty()) return std::nullopt;
  auto m = std::move(s.data_messages.front());
  s.data_messages.pop_front();
  s.data_message_bytes -= message_weight(m);
  if (!s.closed && s.data_channels->reads_held() && s.data_message_bytes < kResumeMessageBytes) s.pump_sctp();
  return m;
}

}  // namespace zelko::stack
