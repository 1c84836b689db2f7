#pragma once
// What the scripted stack ports share: plain data the test scripts (what the
// stack hands out) and inspects (what it was given), and the answers more than
// one port gives. The code under test uses it under the connection's stack lock;
// a test whose packets are written from another thread reads it under that lock too.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stack/stack.hpp"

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
  // What each RTP write the stack takes brings about: a datagram on this route whose
  // payload is the packet's sequence number (big-endian), a timeout this long after
  // the write's instant, an event.
  std::optional<wire::TransportContext> rtp_route;
  std::optional<wire::Duration> timeout_after_rtp;
  std::optional<stack::StackEvent> event_after_rtp;
  std::vector<std::thread::id> rtp_threads;  // the thread of each RTP write

  std::vector<stack::StackDatagram> received;  // copies, while keep_received
  bool keep_received = true;
  std::size_t received_count = 0;
  // What a stack would make of a datagram, as it reads it.
  std::function<void(const stack::StackDatagramView&)> on_read;
  std::vector<stack::RTCIceCandidateInit> local_candidates;
  std::vector<stack::RTCIceCandidateInit> remote_candidates;
  std::vector<std::pair<stack::RTCRtpSenderId, wire::RtpPacket>> written_rtp;
  std::vector<stack::RTCRtpReceiverId> receiver_rtcp;
  int timeouts_run = 0;
  int closes = 0;
  bool restart_requested = false;
  wire::Instant clock{};

  const stack::TransceiverState* transceiver(std::size_t i) const {
    return i < transceivers.size() ? &transceivers[i] : nullptr;
  }
  bool has_sender(stack::RTCRtpSenderId id) const {
    const auto* t = transceiver(id.index);
    return t && stack::has_send(t->direction) && t->sender;
  }
  bool has_receiver(stack::RTCRtpReceiverId id) const {
    const auto* t = transceiver(id.index);
    return t && stack::has_recv(t->direction) && t->receiver;
  }
  stack::DtlsTransportView dtls_transport() const { return {dtls_state, {}}; }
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

template <class T>
std::optional<T> pop_front(std::deque<T>& q) {
  if (q.empty()) return std::nullopt;
  T v = std::move(q.front());
  q.pop_front();
  return v;
}

}  // namespace zelko::webrtc::testing
