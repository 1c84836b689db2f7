/*
 * Runs the Driver against queues in the shared StackScript instead of a real stack. Datagrams,
 * candidates and RTP packets that come in are noted in the script, and the poll calls pop what is
 * queued there, oldest first. An RTP write can itself queue a datagram or an event and set the
 * timeout, so a later poll returns what the write brought about. Within this class the clock moves
 * only in handle_read.
 */
#pragma once
// The Driver's port over a script: it takes datagrams, candidates and media
// into the script and hands out what the test queued.
#include <algorithm>
#include <memory>

#include "stack_script.hpp"
#include "webrtc/peer_connection/stack_ports.hpp"

namespace zelko::webrtc::testing {

class ScriptedPump final : public peer_connection::StackPump {
 public:
  explicit ScriptedPump(std::shared_ptr<StackScript> script) : s_(std::move(script)) {}

  const stack::RTCConfiguration& get_configuration() const override { return s_->configuration; }
  Result<void> add_local_candidate(const stack::RTCIceCandidateInit& c) override {
    s_->local_candidates.push_back(c);
    return {};
  }
  const stack::TransceiverState* transceiver(std::size_t i) const override { return s_->transceiver(i); }
  bool has_sender(stack::RTCRtpSenderId id) const override { return s_->has_sender(id); }
  bool has_receiver(stack::RTCRtpReceiverId id) const override { return s_->has_receiver(id); }
  Result<void> write_rtp(stack::RTCRtpSenderId id, wire::Instant now, wire::RtpPacket packet) override {
    // The attempt and its thread are noted before the refusal check, so a refused write shows up
    // in both but not in written_rtp.
    ++s_->rtp_attempts;
    s_->rtp_threads.push_back(std::this_thread::get_id());
    if (s_->refuse_rtp) return std::unexpected(*s_->refuse_rtp);
    if (s_->rtp_route) {
      stack::StackDatagram d;
      d.now = now;
      d.transport = *s_->rtp_route;
      const auto seq = packet.header.sequence_number;
      // High byte first: sequence number 258 (0x0102) becomes the bytes 1 and 2.
      d.payload = {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
      s_->outgoing.push_back(std::move(d));
    }
    // Replaces a timeout already set. With a delay of 20 ms, writes at 0 and 15 ms leave one
    // timeout at 35 ms.
    if (s_->timeout_after_rtp) s_->timeout = now + *s_->timeout_after_rtp;
    if (s_->event_after_rtp) s_->events.push_back(*s_->event_after_rtp);
    // Comes last because the packet is moved away here and its header is read above.
    s_->written_rtp.emplace_back(id, std::move(packet));
    return {};
  }
  Result<void> write_rtcp(stack::RTCRtpSenderId, wire::Instant, interceptor::RtcpList) override { return {}; }
  Result<void> write_receiver_rtcp(stack::RTCRtpReceiverId id, wire::Instant,
                                   interceptor::RtcpList) override {
    s_->receiver_rtcp.push_back(id);
    return {};
  }
  stack::DtlsTransportView dtls_transport() const override { return s_->dtls_transport(); }
  bool has_data_channel(std::uint16_t id) const override { return s_->data_channels.contains(id); }

  Result<void> handle_read(const stack::StackDatagramView& d) override {
    // The clock does not go back: datagrams stamped 5 ms and then 3 ms leave it at 5 ms.
    s_->clock = std::max(s_->clock, d.now);
    ++s_->received_count;
    if (s_->keep_received) s_->received.push_back(d.owned());
    // Runs after the clock and the count are updated, so a callback that looks at the script finds
    // this datagram already included.
    if (s_->on_read) s_->on_read(d);
    return {};
  }
  std::optional<stack::StackDatagram> poll_write() override { return pop_front(s_->outgoing); }
  std::optional<stack::StackEvent> poll_event() override { return pop_front(s_->events); }
  bool has_events() override { return !s_->events.empty(); }
  std::optional<stack::MediaMessage> poll_media() override { return pop_front(s_->media); }
  std::optional<stack::DataChannelMessage> poll_data_channel_message() override {
    return pop_front(s_->data_channel_messages);
  }
  std::optional<wire::Instant> poll_timeout() const override { return s_->timeout; }
  Result<void> handle_timeout(wire::Instant now) override {
    ++s_->timeouts_run;
    // A timeout due exactly at now is cleared too; a later one stays. If a due one stayed set,
    // poll_timeout would keep announcing a deadline that has passed. timeouts_run counts early
    // calls as well.
    if (s_->timeout && *s_->timeout <= now) s_->timeout.reset();
    return {};
  }
  wire::Instant now() const override { return s_->clock; }

 private:
  std::shared_ptr<StackScript> s_;
};

}  // namespace zelko::webrtc::testing
