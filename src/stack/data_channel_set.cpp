/*
 * Runs data channels over one SCTP association without doing any I/O itself: packets and the time
 * are passed in, while packets, events and messages are polled out. Channels live in channels_
 * under local ids, and streams_ records which SCTP stream numbers are taken and how far their
 * closing has got. Input goes to the association, and after_io then turns its reads into channel
 * changes, asks for stream resets and sends what is queued in outgoing_. Channels may be created
 * before start(), which fixes the DTLS role and with it the stream numbers; they open once the
 * association connects.
 */
#include "stack/data_channel_set.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "stack/dcep_message.hpp"

namespace zelko::stack {

namespace {

constexpr const char* kChannelLogTarget = "stack::data_channel";
// Messages go to SCTP in pieces of this size, so no send buffer has to hold a
// whole large message.
constexpr std::size_t kPiece = 65536;
// However much we advertise, no inbound message grows past this.
constexpr std::size_t kInboundCap = 262144;
// Closed channels stay readable through channel() until this many later ones have closed.
constexpr std::size_t kKeptClosedChannels = 256;
// Packets that arrive before start() beyond this count are dropped.
constexpr std::size_t kEarlyPackets = 8;
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

// Empty messages need identifiers of their own because send() gives them a one-byte body; the
// receiving side tells them apart by the identifier alone and discards that byte.
std::uint32_t channel_data_ppid(bool is_string, bool empty) {
  if (is_string) return empty ? dcep::ppid::kStringEmpty : dcep::ppid::kString;
  return empty ? dcep::ppid::kBinaryEmpty : dcep::ppid::kBinary;
}

// The top bit marks an unordered channel and the low bits the kind of reliability: unordered with
// max_retransmits gives 0x01 | 0x80 = 0x81. handle_control takes the value apart the same way.
// Both limits are never set together, as create_channel refuses that.
dcep::ChannelType dcep_channel_type(const DataChannelInfo& info) {
  const std::uint8_t unordered = info.ordered ? 0x00 : 0x80;
  std::uint8_t base = 0x00;
  if (info.max_retransmits) base = 0x01;
  if (info.max_packet_life_time) base = 0x02;
  return static_cast<dcep::ChannelType>(base | unordered);
}

// force_ordered overrides an unordered channel for a single message, which enqueue uses to keep
// the open in front of the data.
SctpSendOptions channel_send_options(const DataChannelInfo& info, bool force_ordered) {
  SctpSendOptions o;
  o.unordered = !info.ordered && !force_ordered;
  if (info.max_retransmits) {
    o.reliability = SctpReliability::MaxRetransmits;
    o.reliability_value = *info.max_retransmits;
  } else if (info.max_packet_life_time) {
    o.reliability = SctpReliability::MaxLifetime;
    o.reliability_value = *info.max_packet_life_time;
  }
  return o;
}

}  // namespace

DataChannelSet::DataChannelSet(DataChannelSetConfig config) : config_(config) {}

DataChannelSet::~DataChannelSet() = default;

// A configured size of 0 sets no limit of its own, so the cap applies. 65536 stays 65536, while
// 1048576 comes down to 262144.
std::size_t DataChannelSet::max_inbound_message() const {
  if (config_.local_max_message_size == 0) return kInboundCap;
  return std::min<std::size_t>(kInboundCap, config_.local_max_message_size);
}

DataChannelSet::Channel* DataChannelSet::find(DataChannelId id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

// Returns null for an unused stream and also for one that is taken without a channel, as
// refuse_stream leaves it. Code that must tell the two apart looks in streams_ itself.
DataChannelSet::Channel* DataChannelSet::on_stream(std::uint16_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second.channel) return nullptr;
  return find(*it->second.channel);
}

bool DataChannelSet::has_channel(DataChannelId id) const { return channels_.contains(id); }

const DataChannelInfo* DataChannelSet::channel(DataChannelId id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second.info;
}

// A channel uses the same stream number in both directions, so the smaller count decides. Before
// the association connects only the configured count is known, and connected() later closes
// channels whose number turns out too high.
std::uint16_t DataChannelSet::stream_limit() const {
  if (association_ && association_->state() == SctpState::Connected) {
    return std::min(association_->inbound_streams(), association_->outbound_streams());
  }
  return config_.streams;
}

// The DTLS client takes even numbers and the server odd ones, so both sides can pick without
// colliding: a client with 0 and 2 in use gets 4. Without start parameters the role is unknown and
// there is no answer.
std::optional<std::uint16_t> DataChannelSet::free_stream() const {
  if (!params_) return std::nullopt;
  const std::uint32_t limit = stream_limit();
  // The counter is 32 bits wide because a 16-bit one would wrap from 65534 to 0 under a limit of
  // 65535 and never end the loop.
  for (std::uint32_t s = params_->dtls_client ? 0 : 1; s < limit; s += 2) {
    if (!streams_.contains(static_cast<std::uint16_t>(s))) return static_cast<std::uint16_t>(s);
  }
  return std::nullopt;
}

// Checks the options before touching any state, then stores the channel as connecting or, on a
// connected association, opens it at once. A refused call leaves no entry in channels_ or
// streams_.
Result<DataChannelId> DataChannelSet::create_channel(std::string label, const DataChannelOptions& options) {
  if (closed_) return fail("SCTP transport closed");
  if (label.size() > 0xFFFF) return fail("data channel label too long");
  if (options.protocol.size() > 0xFFFF) return fail("data channel protocol too long");
  if (options.max_packet_life_time && options.max_retransmits) {
    return fail("both max packet lifetime and max retransmits given");
  }
  if (options.negotiated && !options.id) return fail("negotiated data channel needs an id");
  if (options.id && *options.id >= stream_limit()) return fail("data channel id out of range");
  if (options.id && streams_.contains(*options.id)) return fail("data channel id in use");

  Channel c;
  c.info.id = next_id_++;
  c.info.label = std::move(label);
  c.info.protocol = options.protocol;
  c.info.ordered = options.ordered;
  c.info.negotiated = options.negotiated;
  c.info.max_packet_life_time = options.max_packet_life_time;
  c.info.max_retransmits = options.max_retransmits;
  c.info.stream = options.id;
  // Before start() the channel is kept without a stream number and gets one there. If none is free
  // now, the call fails before anything is stored.
  if (!c.info.stream && params_) {
    c.info.stream = free_stream();
    if (!c.info.stream) return fail("no free data channel id");
  }
  // Claiming the number here keeps free_stream and a remote open from taking it as well.
  if (c.info.stream) streams_[*c.info.stream].channel = c.info.id;
  const auto id = c.info.id;
  auto& stored = channels_.emplace(id, std::move(c)).first->second;
  if (association_ && association_->state() == SctpState::Connected) {
    announce_open(stored);
    flush_sends();
  }
  return id;
}

Result<void> DataChannelSet::set_threshold(DataChannelId id, DataChannelThreshold which,
                                           std::uint32_t value) {
  auto* c = find(id);
  if (c == nullptr) return fail("data channel closed");
  (which == DataChannelThreshold::Low ? c->info.low_threshold : c->info.high_threshold) = value;
  return {};
}

// Queues one message and tries to pass it to SCTP at once. Success means the message was accepted
// into the queue; an SCTP error while flushing is logged and the message dropped, without a
// failure here.
Result<void> DataChannelSet::send(DataChannelId id, bool is_string, std::span<const std::uint8_t> data) {
  auto* c = find(id);
  if (c == nullptr) return fail("data channel closed");
  if (c->info.ready_state == DataChannelState::Connecting) return fail("data channel is not open yet");
  if (c->info.ready_state != DataChannelState::Open || !c->info.stream) return fail("data channel closed");
  const auto limit = max_message_size();
  if (limit && data.size() > *limit) return fail("outbound packet larger than maximum message size");
  // An empty message travels as one byte under its own identifier.
  std::vector<std::uint8_t> bytes =
      data.empty() ? std::vector<std::uint8_t>{0} : std::vector<std::uint8_t>(data.begin(), data.end());
  const auto before = c->info.buffered_amount;
  c->info.buffered_amount += data.size();
  // The counted size is that of the caller's data, so the placeholder byte of an empty message
  // never shows in buffered_amount.
  enqueue(*c, channel_data_ppid(is_string, data.empty()), std::move(bytes), data.size());
  // The thresholds count as crossed between what the caller saw before and
  // after this call: a message that goes straight to SCTP raises no event.
  in_send_ = true;
  flush_sends();
  in_send_ = false;
  c = find(id);
  if (c == nullptr) return {};
  const auto after = c->info.buffered_amount;
  // With a high threshold of 100, going from 80 to 120 raises the event; a later send from 120 to
  // 150 does not, since the line was already crossed.
  if (before <= c->info.high_threshold && after > c->info.high_threshold) {
    events_.push_back({DataChannelEventKind::BufferedAmountHigh, id});
  }
  if (before > c->info.low_threshold && after <= c->info.low_threshold) {
    events_.push_back({DataChannelEventKind::BufferedAmountLow, id});
  }
  return {};
}

// Closing a channel that is closing or closed succeeds without effect; only an id no longer kept
// is an error. On a live association the Close event follows later, once the stream reset has
// ended.
Result<void> DataChannelSet::close_channel(DataChannelId id) {
  auto* c = find(id);
  if (c == nullptr) return fail("data channel closed");
  if (c->info.ready_state == DataChannelState::Closed || c->info.ready_state == DataChannelState::Closing) {
    return {};
  }
  begin_close(*c);
  flush_resets();
  forget_old_closed();
  return {};
}

// Can succeed only once. The association and the parameters are stored before the channel loop,
// because free_stream needs the DTLS role from them.
Result<void> DataChannelSet::start(const SctpStartParams& params, wire::Instant now) {
  if (closed_) return fail("SCTP transport closed");
  if (association_) return fail("SCTP association already started");
  now_ = now;
  SctpAssociationConfig sc;
  sc.local_port = config_.local_port;
  sc.remote_port = params.remote_port;
  sc.streams = config_.streams;
  sc.max_inbound_message = max_inbound_message();
  auto a = SctpAssociation::connect(sc, now);
  if (!a) return std::unexpected(a.error());
  association_ = std::move(*a);
  params_ = params;
  // Channels made before the DTLS role was known take their stream ids now.
  for (auto& [id, c] : channels_) {
    if (c.info.stream || c.info.ready_state == DataChannelState::Closed) continue;
    c.info.stream = free_stream();
    if (c.info.stream) {
      streams_[*c.info.stream].channel = id;
    } else {
      // All numbers of our parity are taken, so this channel can never open and ends with a Close
      // event. finish_close leaves the map entry in place, which keeps the loop's iteration valid.
      finish_close(c);
    }
  }
  // Held packets are replayed after the waiting channels have their numbers. The exchange empties
  // the queue, and after_io handles the results of all of them together.
  for (auto& packet : std::exchange(early_packets_, {})) association_->handle_dtls_data(packet, now);
  after_io();
  return {};
}

// Channels are closed here directly instead of waiting for the association to report its end.
// Events and messages already queued can still be polled.
void DataChannelSet::close() {
  if (closed_) return;
  closed_ = true;
  if (association_) association_->close();
  association_closed();
  forget_old_closed();
}

void DataChannelSet::handle_dtls_data(std::span<const std::uint8_t> packet, wire::Instant now) {
  // The stored time only moves forward, so an older timestamp cannot disturb the spacing of the
  // refusal log.
  if (now > now_) now_ = now;
  if (!association_) {
    // The peer's INIT can come before our side of DTLS has told us to start:
    // keep the first few packets for start() instead of waiting for a resend.
    if (!closed_ && early_packets_.size() < kEarlyPackets)
      early_packets_.emplace_back(packet.begin(), packet.end());
    return;
  }
  association_->handle_dtls_data(packet, now);
  after_io();
}

std::optional<std::vector<std::uint8_t>> DataChannelSet::poll_dtls_data() {
  if (!association_) return std::nullopt;
  return association_->poll_dtls_data();
}

std::optional<wire::Instant> DataChannelSet::poll_timeout() const {
  if (!association_) return std::nullopt;
  return association_->poll_timeout();
}

void DataChannelSet::handle_timeout(wire::Instant now) {
  if (now > now_) now_ = now;
  if (!association_) return;
  association_->handle_timeout(now);
  after_io();
}

std::optional<DataChannelEvent> DataChannelSet::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = events_.front();
  events_.pop_front();
  return e;
}

std::optional<DataChannelMessageRecord> DataChannelSet::poll_message() {
  if (messages_.empty()) return std::nullopt;
  std::optional<DataChannelMessageRecord> m(std::in_place, std::move(messages_.front()));
  messages_.pop_front();
  return m;
}

// Releasing the hold runs after_io, as no packet or timeout may come soon to collect the reads.
void DataChannelSet::hold_reads(bool hold) {
  if (!association_ || hold == association_->reads_held()) return;
  association_->hold_reads(hold);
  if (!hold) after_io();
}

// Before start() the state is Connecting, or Closed if close() came first; after that the
// association decides.
SctpTransportState DataChannelSet::state() const {
  if (!association_) return closed_ ? SctpTransportState::Closed : SctpTransportState::Connecting;
  switch (association_->state()) {
    case SctpState::Connecting:
      return SctpTransportState::Connecting;
    case SctpState::Connected:
      return SctpTransportState::Connected;
    case SctpState::Closed:
      break;
  }
  return SctpTransportState::Closed;
}

// A remote size of 0 means no limit and becomes the largest 32-bit value. Before start() the
// peer's limit is unknown and nothing is returned.
std::optional<std::uint32_t> DataChannelSet::max_message_size() const {
  if (!params_) return std::nullopt;
  if (params_->remote_max_message_size == 0) return std::numeric_limits<std::uint32_t>::max();
  return params_->remote_max_message_size;
}

std::optional<std::uint16_t> DataChannelSet::max_channels() const {
  if (!association_ || association_->state() != SctpState::Connected) return std::nullopt;
  return std::min(association_->inbound_streams(), association_->outbound_streams());
}

// Must follow every input to the association. Reads come first because they queue acknowledgements
// and mark streams for reset, which the next two steps carry out. Old closed channels are erased
// last, when no step holds a pointer to a channel any more.
void DataChannelSet::after_io() {
  process_reads();
  flush_resets();
  flush_sends();
  forget_old_closed();
}

// Handles the reads in the order the association gives them, so a message that comes before a
// reset of its stream is delivered first.
void DataChannelSet::process_reads() {
  for (auto& read : association_->take_reads()) {
    if (auto* m = std::get_if<SctpMessageIn>(&read)) {
      handle_message(*m);
    } else if (auto* o = std::get_if<SctpOversized>(&read)) {
      if (auto* c = on_stream(o->stream)) {
        ZLOG_WARN(kChannelLogTarget, "data channel message past the size limit dropped; closing the channel",
                  log::field("channel", c->info.id), log::field("limit", max_inbound_message()));
        begin_close(*c);
      }
    } else if (std::holds_alternative<SctpConnected>(read)) {
      connected();
    } else if (std::holds_alternative<SctpClosed>(read)) {
      association_closed();
    } else if (auto* r = std::get_if<SctpStreamsReset>(&read)) {
      handle_reset(*r);
    }
  }
}

// Opens the channels that waited for the association. The stream count is now the negotiated one:
// if 10 streams were agreed, a channel on 12 is closed here although create_channel accepted it.
void DataChannelSet::connected() {
  const auto limit = stream_limit();
  for (auto& [id, c] : channels_) {
    if (c.info.ready_state != DataChannelState::Connecting) continue;
    if (!c.info.stream) {
      finish_close(c);
      continue;
    }
    if (*c.info.stream >= limit) {
      ZLOG_WARN(kChannelLogTarget, "data channel id beyond the association's streams; closing it",
                log::field("channel", id), log::field("stream", *c.info.stream),
                log::field("streams", limit));
      // The number is given up before closing, so no reset is asked for a stream the association
      // does not have.
      streams_.erase(*c.info.stream);
      c.info.stream.reset();
      finish_close(c);
      continue;
    }
    announce_open(c);
  }
}

// Needs a channel with a stream number. Negotiated channels send nothing, as both sides already
// know them. Others count as open as soon as the DCEP open is queued, without waiting for the
// answer; awaiting_ack keeps their data ordered behind it until then.
void DataChannelSet::announce_open(Channel& c) {
  if (!c.info.negotiated) {
    dcep::Open open;
    open.channel_type = dcep_channel_type(c.info);
    open.reliability_parameter = c.info.max_retransmits        ? *c.info.max_retransmits
                                 : c.info.max_packet_life_time ? *c.info.max_packet_life_time
                                                               : 0;
    open.label = c.info.label;
    open.protocol = c.info.protocol;
    c.awaiting_ack = true;
    enqueue(c, dcep::ppid::kControl, dcep::encode(open), 0);
  }
  c.info.ready_state = DataChannelState::Open;
  events_.push_back({DataChannelEventKind::Open, c.info.id});
}

// Ends all channels at once, dropping unsent data without a BufferedAmountLow event. It may run
// twice, from the association's report and from close(): channels already closed raise no second
// event.
void DataChannelSet::association_closed() {
  outgoing_.clear();
  for (auto& [id, c] : channels_) {
    c.info.buffered_amount = 0;
    if (c.info.ready_state != DataChannelState::Closed) {
      c.info.ready_state = DataChannelState::Closed;
      events_.push_back({DataChannelEventKind::Close, id});
      closed_order_.push_back(id);
    }
  }
  streams_.clear();
}

void DataChannelSet::handle_message(SctpMessageIn& m) {
  if (m.ppid == dcep::ppid::kControl) {
    handle_control(m.stream, m.data);
    return;
  }
  const bool is_string = m.ppid == dcep::ppid::kString || m.ppid == dcep::ppid::kStringEmpty;
  const bool empty = m.ppid == dcep::ppid::kStringEmpty || m.ppid == dcep::ppid::kBinaryEmpty;
  if (!is_string && !empty && m.ppid != dcep::ppid::kBinary) {
    ZLOG_DEBUG(kChannelLogTarget, "SCTP message with an unknown payload identifier dropped",
               log::field("stream", m.stream), log::field("ppid", m.ppid));
    return;
  }
  // A closing channel still receives, since the peer may have sent data before it learned of the
  // close.
  auto* c = on_stream(m.stream);
  if (c == nullptr ||
      (c->info.ready_state != DataChannelState::Open && c->info.ready_state != DataChannelState::Closing)) {
    ZLOG_DEBUG(kChannelLogTarget, "SCTP message for no open data channel dropped",
               log::field("stream", m.stream));
    return;
  }
  // Data from the peer means it has our open.
  c->awaiting_ack = false;
  // Removes the placeholder byte, so the application sees an empty message.
  if (empty) m.data.clear();
  messages_.push_back({c->info.id, RTCDataChannelMessage{is_string, std::move(m.data)}});
}

// Handles the DCEP messages that open a channel and acknowledge an open. Anything else on a
// control identifier ends the stream it came on.
void DataChannelSet::handle_control(std::uint16_t stream, std::span<const std::uint8_t> bytes) {
  auto parsed = dcep::parse(bytes);
  auto* existing = on_stream(stream);
  if (!parsed) {
    ZLOG_DEBUG(kChannelLogTarget, "unparsable DCEP message; closing its stream", log::field("stream", stream),
               log::field("error", parsed.error().text()));
    if (existing != nullptr) {
      begin_close(*existing);
    } else if (!streams_.contains(stream)) {
      refuse_stream(stream);
    }
    return;
  }
  if (std::holds_alternative<dcep::Ack>(*parsed)) {
    if (existing != nullptr) existing->awaiting_ack = false;
    return;
  }
  const auto& open = std::get<dcep::Open>(*parsed);
  // The test uses streams_ and not existing, so a refused or half-closed stream also counts as in
  // use until both directions are reset.
  if (streams_.contains(stream)) {
    // An open on a stream in use breaks the protocol: that channel ends.
    ZLOG_DEBUG(kChannelLogTarget, "DCEP open on a stream in use", log::field("stream", stream));
    if (existing != nullptr) begin_close(*existing);
    return;
  }
  // A peer that takes ids of our parity is taken as it is (some peers pick the
  // parity by another role); our own ids skip every stream in use.
  const auto remote_open =
      static_cast<std::size_t>(std::count_if(channels_.begin(), channels_.end(), [](auto& e) {
        // Only channels the peer opened count towards its limit, and closed ones kept for lookup
        // do not.
        return e.second.remote_opened && e.second.info.ready_state != DataChannelState::Closed;
      }));
  if (remote_open >= config_.max_remote_channels) {
    // At most one warning per interval, carrying the number since the last: five silent refusals
    // followed by a logged one report 6.
    if (!last_refusal_log_ || now_ - *last_refusal_log_ >= kRefusalLogInterval) {
      ZLOG_WARN(kChannelLogTarget, "peer opens too many data channels; refusing",
                log::field("limit", config_.max_remote_channels),
                log::field("refused_since_last_report", unlogged_refusals_ + 1));
      last_refusal_log_ = now_;
      unlogged_refusals_ = 0;
    } else {
      ++unlogged_refusals_;
    }
    refuse_stream(stream);
    return;
  }
  Channel c;
  c.info.id = next_id_++;
  c.info.stream = stream;
  c.info.label = open.label;
  c.info.protocol = open.protocol;
  c.info.ordered = open.ordered();
  // Dropping the top bit leaves the reliability kind, so 0x82 reads as 0x02, a lifetime limit;
  // open.ordered() covers the order.
  const auto base = static_cast<std::uint8_t>(open.channel_type) & 0x7F;
  // The channel's limits hold 16 bits, so a larger value is clamped instead of cut: 70000 becomes
  // 65535, not 4464.
  const auto param = static_cast<std::uint16_t>(std::min<std::uint32_t>(open.reliability_parameter, 0xFFFF));
  if (base == 0x01) c.info.max_retransmits = param;
  if (base == 0x02) c.info.max_packet_life_time = param;
  c.remote_opened = true;
  c.info.ready_state = DataChannelState::Open;
  const auto id = c.info.id;
  auto& stored = channels_.emplace(id, std::move(c)).first->second;
  streams_[stream].channel = id;
  // The acknowledgement enters the queue before the application can learn of the channel, so it
  // goes out ahead of our data.
  enqueue(stored, dcep::ppid::kControl, dcep::encode_ack(), 0);
  events_.push_back({DataChannelEventKind::Open, id});
}

// Takes the stream without giving it a channel. The entry makes flush_resets close our side and
// keeps the number from being reused until the peer has reset its side too.
void DataChannelSet::refuse_stream(std::uint16_t stream) {
  auto& use = streams_[stream];
  use.reset_wanted = true;
}

// Without a connected association or a stream there is nothing to reset, so the channel closes at
// once and its number is free. Otherwise it is only marked: flush_resets sends the reset, and
// handle_reset finishes the close.
void DataChannelSet::begin_close(Channel& c) {
  if (c.info.ready_state == DataChannelState::Closed) return;
  const bool live = association_ && association_->state() == SctpState::Connected && c.info.stream;
  if (!live) {
    if (c.info.stream) streams_.erase(*c.info.stream);
    finish_close(c);
    return;
  }
  c.info.ready_state = DataChannelState::Closing;
  streams_[*c.info.stream].reset_wanted = true;
}

// The check on entry gives each channel one Close event and one place in closed_order_, which
// forget_old_closed relies on.
void DataChannelSet::finish_close(Channel& c) {
  if (c.info.ready_state == DataChannelState::Closed) return;
  c.info.ready_state = DataChannelState::Closed;
  events_.push_back({DataChannelEventKind::Close, c.info.id});
  closed_order_.push_back(c.info.id);
}

// Erases the oldest closed channels, so the 257th close drops the first. Pointers to channels may
// dangle after this call.
void DataChannelSet::forget_old_closed() {
  while (closed_order_.size() > kKeptClosedChannels) {
    channels_.erase(closed_order_.front());
    closed_order_.pop_front();
  }
}

// The number becomes free only when both directions are reset; reusing it earlier could mix a new
// channel with the end of the old one.
void DataChannelSet::release_stream_if_done(std::uint16_t stream) {
  auto it = streams_.find(stream);
  if (it != streams_.end() && it->second.out_reset && it->second.in_reset) streams_.erase(it);
}

// Follows the two halves of a close. An incoming reset asks for ours in return; the end of our own
// reset closes the channel. The halves can come in either order, and the channel may be Closed
// while its stream still waits for the peer.
void DataChannelSet::handle_reset(const SctpStreamsReset& r) {
  for (auto stream : r.streams) {
    auto it = streams_.find(stream);
    if (it == streams_.end()) continue;
    auto& use = it->second;
    Channel* c = use.channel ? find(*use.channel) : nullptr;
    if (r.incoming) {
      // The peer closed its side: close ours in answer.
      use.in_reset = true;
      if (!use.out_reset) use.reset_wanted = true;
      if (c != nullptr && c->info.ready_state != DataChannelState::Closed) {
        c->info.ready_state = DataChannelState::Closing;
      }
    } else {
      // Without a request of ours on this stream, the report says nothing about its present use.
      if (!use.reset_sent) continue;
      if (r.failed) {
        ZLOG_DEBUG(kChannelLogTarget, "peer refused a stream reset", log::field("stream", stream));
      }
      // A refused reset is not asked again: the channel is over either way.
      use.out_reset = true;
      if (c != nullptr) finish_close(*c);
    }
    release_stream_if_done(stream);
  }
}

// Asks for all due resets in one request. Streams that cannot go yet keep reset_wanted and are
// looked at again on the next call.
void DataChannelSet::flush_resets() {
  if (!association_ || association_->state() != SctpState::Connected) return;
  std::vector<std::uint16_t> list;
  for (auto& [stream, use] : streams_) {
    if (!use.reset_wanted || use.reset_sent) continue;
    // Data already accepted on the stream goes out before the stream closes.
    if (use.channel) {
      if (auto* c = find(*use.channel); c != nullptr && c->info.buffered_amount > 0) continue;
      // The queue is searched as well because control and empty messages add nothing to
      // buffered_amount; an unsent acknowledgement would otherwise be overtaken by the reset.
      const bool queued = std::any_of(outgoing_.begin(), outgoing_.end(),
                                      [s = stream](const Outgoing& o) { return o.stream == s; });
      if (queued) continue;
    }
    list.push_back(stream);
  }
  if (list.empty()) return;
  auto r = association_->reset_outgoing(list);
  if (!r) {
    ZLOG_DEBUG(kChannelLogTarget, "stream reset failed", log::field("error", r.error().display()));
    return;
  }
  if (!*r) return;  // another reset is under way; asked again after it ends
  // Set only after the association took the request, so a failed or postponed one is tried again.
  for (auto stream : list) streams_[stream].reset_sent = true;
}

// The channel must have a stream number. counted is the share of data that appears in
// buffered_amount, 0 for control messages. The send options are fixed here, so an acknowledgement
// arriving later does not change messages already queued.
void DataChannelSet::enqueue(Channel& c, std::uint32_t ppid, std::vector<std::uint8_t> data,
                             std::size_t counted) {
  Outgoing o;
  o.channel = c.info.id;
  o.stream = *c.info.stream;
  o.ppid = ppid;
  o.data = std::move(data);
  o.counted = counted;
  // Until the peer acknowledges the open, nothing may overtake it.
  o.options = channel_send_options(c.info, c.awaiting_ack || ppid == dcep::ppid::kControl);
  // A lost open or acknowledgement would leave the two sides disagreeing, so control messages are
  // reliable even on a channel with limits.
  if (ppid == dcep::ppid::kControl) o.options.reliability = SctpReliability::Reliable;
  outgoing_.push_back(std::move(o));
}

// Lowers the count without letting the unsigned value wrap below zero. The event marks only the
// downward crossing: with a low threshold of 1000, going from 1500 to 900 raises it and going on
// to 300 does not. During send() it stays silent, as send() compares the totals itself.
void DataChannelSet::reduce_buffered(DataChannelId id, std::size_t bytes) {
  auto* c = find(id);
  if (c == nullptr || bytes == 0) return;
  const auto before = c->info.buffered_amount;
  c->info.buffered_amount -= std::min<std::uint64_t>(bytes, before);
  if (!in_send_ && before > c->info.low_threshold && c->info.buffered_amount <= c->info.low_threshold) {
    events_.push_back({DataChannelEventKind::BufferedAmountLow, id});
  }
}

// Sends from one queue shared by all channels, strictly from the front, so a message that cannot
// proceed holds back those behind it. A message of 150000 bytes goes out as 65536, 65536 and
// 18928, with only the last piece marked as its end.
void DataChannelSet::flush_sends() {
  if (!association_ || association_->state() != SctpState::Connected) return;
  bool sent_any = false;
  while (!outgoing_.empty()) {
    auto& o = outgoing_.front();
    const std::size_t piece = std::min(kPiece, o.data.size() - o.offset);
    auto options = o.options;
    options.end_of_message = o.offset + piece == o.data.size();
    auto n = association_->send(o.stream, o.ppid, std::span(o.data).subspan(o.offset, piece), options);
    if (!n) {
      ZLOG_DEBUG(kChannelLogTarget, "data channel message could not be sent",
                 log::field("channel", o.channel), log::field("error", n.error().display()));
      // The message is given up: its remaining bytes leave buffered_amount, and the loop goes on
      // with the next one.
      reduce_buffered(o.channel, o.counted);
      outgoing_.pop_front();
      continue;
    }
    // SCTP takes nothing more for now. The message keeps its offset and continues from there on a
    // later flush.
    if (*n == 0) break;
    sent_any = true;
    o.offset += *n;
    // Bytes count as handed over in proportion; the one byte of an empty message counts as none.
    const std::size_t handed = std::min(o.counted, *n);
    o.counted -= handed;
    // Copied because pop_front destroys the entry o refers to.
    const auto id = o.channel;
    if (o.offset >= o.data.size()) {
      const auto rest = o.counted;
      outgoing_.pop_front();
      reduce_buffered(id, handed + rest);
    } else {
      reduce_buffered(id, handed);
    }
  }
  // Sending may have removed the last data a closing channel was waiting on, so its reset can go
  // out now.
  if (sent_any) flush_resets();
}

}  // namespace zelko::stack
