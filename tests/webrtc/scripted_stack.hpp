#pragma once
// A stack for the peer-connection tests: plain data the test scripts (what the
// stack hands out) and inspects (what it was given). Single-threaded tests
// only: the test and the code under test share the script without a lock.
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "webrtc/peer_connection/stack_port.hpp"

namespace zelko::webrtc::testing {

struct StackScript {
  stack::RTCConfiguration configuration;
  std::vector<stack::TransceiverState> transceivers;
  std::optional<stack::RTCSessionDescription> current_local, pending_local, current_remote, pending_remote;
  std::optional<Error> refuse_remote_candidate;

  std::deque<stack::StackDatagram> outgoing;
  std::deque<stack::StackEvent> events;
  std::deque<stack::MediaMessage> media;
  std::deque<stack::DataChannelMessage> data_channel_messages;
  std::set<std::uint16_t> data_channels;
  // Records of known channels (a known id without one reads as a new open channel).
  std::map<std::uint16_t, stack::DataChannelInfo> channel_records;
  std::optional<stack::SctpTransportView> sctp;
  std::optional<Error> refuse_data_channel_send;
  std::optional<Error> refuse_rtp;
  stack::RTCDtlsTransportState dtls_state = stack::RTCDtlsTransportState::Connected;
  std::size_t rtp_attempts = 0;
  std::vector<stack::DataChannelMessage> data_channel_sent;
  std::vector<std::pair<std::uint16_t, stack::DataChannelThreshold>> thresholds_set;
  std::vector<std::uint16_t> data_channels_closed;
  std::optional<wire::Instant> timeout;

  std::vector<stack::StackDatagram> received;
  std::vector<stack::RTCIceCandidateInit> local_candidates;
  std::vector<stack::RTCIceCandidateInit> remote_candidates;
  std::vector<std::pair<stack::RTCRtpSenderId, wire::RtpPacket>> written_rtp;
  std::vector<stack::RTCRtpReceiverId> receiver_rtcp;
  int timeouts_run = 0;
  int closes = 0;
  bool restart_requested = false;
  wire::Instant clock{};
};

inline stack::TransceiverState scripted_transceiver(stack::RTCRtpTransceiverDirection direction,
                                                    std::string remote_track_id = "remote-track") {
  stack::TransceiverState t;
  t.mid = "0";
  t.kind = stack::MediaKind::Audio;
  t.direction = direction;
  t.sender.emplace();
  t.sender->track =
      stack::TrackDescription::make("local-stream", "local-track", "mic", stack::MediaKind::Audio, {});
  t.receiver.emplace();
  t.receiver->track = stack::TrackDescription::make("remote-stream", std::move(remote_track_id), "remote",
                                                    stack::MediaKind::Audio, {});
  t.has_transport = true;
  return t;
}

class ScriptedStack final : public peer_connection::StackPort {
 public:
  explicit ScriptedStack(std::shared_ptr<StackScript> script) : s_(std::move(script)) {}

  const stack::RTCConfiguration& get_configuration() const override { return s_->configuration; }
  Result<void> set_configuration(stack::RTCConfiguration configuration) override {
    s_->configuration = std::move(configuration);
    return {};
  }
  Result<stack::RTCSessionDescription> create_offer(std::optional<stack::RTCOfferOptions> options) override {
    if (options && options->ice_restart) s_->restart_requested = true;
    return stack::RTCSessionDescription::offer("v=0\r\n");
  }
  Result<stack::RTCSessionDescription> create_answer(std::optional<stack::RTCAnswerOptions>) override {
    return stack::RTCSessionDescription::answer("v=0\r\n");
  }
  Result<void> set_local_description(wire::Instant, stack::RTCSessionDescription d) override {
    s_->current_local = std::move(d);
    return {};
  }
  Result<void> set_remote_description(wire::Instant, stack::RTCSessionDescription d) override {
    s_->current_remote = std::move(d);
    return {};
  }
  std::optional<stack::RTCSessionDescription> current_local_description() const override {
    return s_->current_local;
  }
  std::optional<stack::RTCSessionDescription> pending_local_description() const override {
    return s_->pending_local;
  }
  std::optional<stack::RTCSessionDescription> current_remote_description() const override {
    return s_->current_remote;
  }
  std::optional<stack::RTCSessionDescription> pending_remote_description() const override {
    return s_->pending_remote;
  }
  stack::CanTrickle can_trickle_ice_candidates() const override { return stack::CanTrickle::True; }
  void restart_ice() override { s_->restart_requested = true; }

  Result<void> add_local_candidate(const stack::RTCIceCandidateInit& c) override {
    s_->local_candidates.push_back(c);
    return {};
  }
  Result<void> add_remote_candidate(const stack::RTCIceCandidateInit& c) override {
    if (s_->refuse_remote_candidate) return std::unexpected(*s_->refuse_remote_candidate);
    s_->remote_candidates.push_back(c);
    return {};
  }

  std::size_t transceiver_count() const override { return s_->transceivers.size(); }
  const stack::TransceiverState* transceiver(std::size_t i) const override {
    return i < s_->transceivers.size() ? &s_->transceivers[i] : nullptr;
  }
  Result<stack::RTCRtpSenderId> add_track(stack::TrackDescription track) override {
    auto t = scripted_transceiver(stack::RTCRtpTransceiverDirection::Sendrecv);
    t.sender->track = std::move(track);
    t.has_transport = false;
    s_->transceivers.push_back(std::move(t));
    return stack::RTCRtpSenderId{s_->transceivers.size() - 1};
  }
  Result<std::size_t> add_transceiver_from_track(stack::TrackDescription track,
                                                 stack::RTCRtpTransceiverInit init) override {
    auto id = add_track(std::move(track));
    s_->transceivers.back().direction = init.direction;
    return id->index;
  }
  Result<std::size_t> add_transceiver_from_kind(stack::MediaKind kind,
                                                stack::RTCRtpTransceiverInit init) override {
    auto t = scripted_transceiver(init.direction);
    t.kind = kind;
    s_->transceivers.push_back(std::move(t));
    return s_->transceivers.size() - 1;
  }
  Result<void> remove_track(stack::RTCRtpSenderId sender) override {
    if (!has_sender(sender)) return std::unexpected(Error("no such sender"));
    s_->transceivers[sender.index].sender->track.reset();
    return {};
  }
  Result<void> set_direction(std::size_t i, stack::RTCRtpTransceiverDirection d) override {
    s_->transceivers.at(i).direction = d;
    return {};
  }
  Result<void> stop_transceiver(std::size_t i) override {
    s_->transceivers.at(i).stopped = true;
    return {};
  }
  Result<void> set_codec_preferences(std::size_t i, std::vector<stack::RTCRtpCodecParameters> c) override {
    s_->transceivers.at(i).codec_preferences = std::move(c);
    return {};
  }

  bool has_sender(stack::RTCRtpSenderId id) const override {
    const auto* t = transceiver(id.index);
    return t && stack::has_send(t->direction) && t->sender;
  }
  bool has_receiver(stack::RTCRtpReceiverId id) const override {
    const auto* t = transceiver(id.index);
    return t && stack::has_recv(t->direction) && t->receiver;
  }
  std::optional<stack::RTCRtpCapabilities> get_capabilities(stack::MediaKind) const override {
    return stack::RTCRtpCapabilities{};
  }
  Result<stack::RTCRtpSendParameters> get_send_parameters(stack::RTCRtpSenderId) const override {
    return stack::RTCRtpSendParameters{};
  }
  Result<void> set_send_parameters(stack::RTCRtpSenderId, stack::RTCRtpSendParameters) override { return {}; }
  Result<void> replace_track(stack::RTCRtpSenderId id,
                             std::optional<stack::TrackDescription> track) override {
    if (track && track->kind != s_->transceivers[id.index].kind)
      return std::unexpected(Error(std::string(stack::kNotSameKind)));
    return {};
  }
  Result<void> set_streams(stack::RTCRtpSenderId, std::vector<std::string>) override { return {}; }
  Result<void> write_rtp(stack::RTCRtpSenderId id, wire::Instant, wire::RtpPacket packet) override {
    ++s_->rtp_attempts;
    if (s_->refuse_rtp) return std::unexpected(*s_->refuse_rtp);
    s_->written_rtp.emplace_back(id, std::move(packet));
    return {};
  }
  Result<void> write_rtcp(stack::RTCRtpSenderId, wire::Instant, interceptor::RtcpList) override { return {}; }
  Result<stack::RTCRtpReceiveParameters> get_receive_parameters(stack::RTCRtpReceiverId) const override {
    return stack::RTCRtpReceiveParameters{};
  }
  Result<std::vector<stack::RTCRtpContributingSource>> get_contributing_sources(
      stack::RTCRtpReceiverId) const override {
    return std::vector<stack::RTCRtpContributingSource>{};
  }
  Result<std::vector<stack::RTCRtpSynchronizationSource>> get_synchronization_sources(
      stack::RTCRtpReceiverId) const override {
    return std::vector<stack::RTCRtpSynchronizationSource>{};
  }
  Result<void> write_receiver_rtcp(stack::RTCRtpReceiverId id, wire::Instant,
                                   interceptor::RtcpList) override {
    s_->receiver_rtcp.push_back(id);
    return {};
  }

  stack::IceTransportView ice_transport() const override { return {}; }
  stack::DtlsTransportView dtls_transport() const override { return {s_->dtls_state, {}}; }
  std::optional<stack::SctpTransportView> sctp_transport() const override { return s_->sctp; }

  Result<std::uint16_t> create_data_channel(std::string label, stack::RTCDataChannelInit options) override {
    const auto id = static_cast<std::uint16_t>(s_->data_channels.size() * 2);
    s_->data_channels.insert(id);
    auto& record = s_->channel_records[id];
    record.id = id;
    record.label = std::move(label);
    record.protocol = options.protocol;
    record.ordered = options.ordered.value_or(true);
    record.negotiated = options.negotiated.value_or(false);
    record.max_packet_life_time = options.max_packet_life_time;
    record.max_retransmits = options.max_retransmits;
    return id;
  }
  bool has_data_channel(std::uint16_t id) const override { return s_->data_channels.contains(id); }
  std::optional<stack::DataChannelInfo> data_channel(std::uint16_t id) const override {
    if (!has_data_channel(id)) return std::nullopt;
    return record(id);
  }
  // Like the stack: the refusals of its state, then the bytes counted as buffered.
  Result<void> send_data_channel(std::uint16_t id, bool is_string,
                                 std::span<const std::uint8_t> data) override {
    if (!has_data_channel(id)) return std::unexpected(Error("data channel closed"));
    auto& r = record(id);
    if (r.ready_state == stack::DataChannelState::Connecting)
      return std::unexpected(Error("data channel is not open yet"));
    if (s_->refuse_data_channel_send) return std::unexpected(*s_->refuse_data_channel_send);
    r.buffered_amount += data.size();
    s_->data_channel_sent.push_back({id, is_string, {data.begin(), data.end()}});
    return {};
  }
  Result<void> set_data_channel_threshold(std::uint16_t id, stack::DataChannelThreshold which,
                                          std::uint32_t value) override {
    if (!has_data_channel(id)) return std::unexpected(Error("data channel closed"));
    (which == stack::DataChannelThreshold::Low ? record(id).low_threshold : record(id).high_threshold) =
        value;
    s_->thresholds_set.emplace_back(id, which);
    return {};
  }
  Result<void> close_data_channel(std::uint16_t id) override {
    if (!has_data_channel(id)) return std::unexpected(Error("data channel closed"));
    record(id).ready_state = stack::DataChannelState::Closed;
    s_->data_channels_closed.push_back(id);
    return {};
  }

  Result<void> handle_read(stack::StackDatagram d) override {
    s_->clock = std::max(s_->clock, d.now);
    s_->received.push_back(std::move(d));
    return {};
  }
  std::optional<stack::StackDatagram> poll_write() override { return pop(s_->outgoing); }
  std::optional<stack::StackEvent> poll_event() override { return pop(s_->events); }
  std::optional<stack::MediaMessage> poll_media() override { return pop(s_->media); }
  std::optional<stack::DataChannelMessage> poll_data_channel_message() override {
    return pop(s_->data_channel_messages);
  }
  std::optional<wire::Instant> poll_timeout() const override { return s_->timeout; }
  Result<void> handle_timeout(wire::Instant now) override {
    ++s_->timeouts_run;
    if (s_->timeout && *s_->timeout <= now) s_->timeout.reset();
    return {};
  }
  wire::Instant now() const override { return s_->clock; }
  stack::StatsReport get_stats(wire::Instant, std::optional<stack::StatsSelector>) const override {
    return {};
  }
  Result<void> close() override {
    ++s_->closes;
    return {};
  }

 private:
  stack::DataChannelInfo& record(std::uint16_t id) const {
    auto [it, made] = s_->channel_records.try_emplace(id);
    if (made) {
      it->second.id = id;
      it->second.ready_state = stack::DataChannelState::Open;
    }
    return it->second;
  }
  template <class T>
  static std::optional<T> pop(std::deque<T>& q) {
    if (q.empty()) return std::nullopt;
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }
  std::shared_ptr<StackScript> s_;
};

}  // namespace zelko::webrtc::testing
