#pragma once
// The stack's media: the transceivers with their senders and receivers, the
// interceptor chain, the RTP streams each way and the queue of received media.
// Its own state only: the clock, the event queue and the transport are handed
// in; whether a change asks for negotiation is the caller's to act on.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ring_queue.hpp"
#include "interceptor/chain.hpp"
#include "stack/codec.hpp"
#include "stack/event.hpp"
#include "stack/remote_description.hpp"
#include "stack/secure_transport.hpp"
#include "stack/stats.hpp"
#include "stack/track.hpp"
#include "stack/transceiver.hpp"
#include "wire/crypto.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::stack {

class MediaStreams {
 public:
  MediaStreams(MediaEngine engine, std::unique_ptr<interceptor::InterceptorChain> chain,
               std::size_t max_receive_streams, std::shared_ptr<const wire::crypto::Provider> crypto);

  const MediaEngine& engine() const { return engine_; }
  const std::vector<TransceiverState>& transceivers() const { return transceivers_; }

  // What the application does. A true result: the change asks for negotiation.
  Result<std::size_t> add_transceiver(MediaKind kind, RTCRtpTransceiverDirection direction,
                                      std::optional<TrackDescription> track,
                                      std::vector<std::string> streams);
  // A transceiver of the kind that never sent takes the track, as a remote offer makes them.
  std::optional<std::size_t> reuse_for(TrackDescription& track);
  // A sending transceiver of the kind with a track of its own.
  Result<std::size_t> add_transceiver_of_kind(MediaKind kind, RTCRtpTransceiverInit init);
  Result<bool> remove_track(std::size_t index);
  Result<bool> set_direction(std::size_t index, RTCRtpTransceiverDirection direction);
  Result<bool> stop(std::size_t index, std::deque<StackEvent>& events);
  Result<void> set_codec_preferences(std::size_t index, std::vector<RTCRtpCodecParameters> codecs);
  Result<void> replace_track(std::size_t index, std::optional<TrackDescription> track);
  Result<void> set_streams(std::size_t index, std::vector<std::string> stream_ids);
  bool has_sender(std::size_t index) const;
  bool has_receiver(std::size_t index) const;
  Result<RTCRtpSendParameters> send_parameters(std::size_t index) const;
  Result<RTCRtpReceiveParameters> receive_parameters(std::size_t index) const;
  Result<std::vector<RTCRtpContributingSource>> contributing_sources(std::size_t index) const;
  Result<std::vector<RTCRtpSynchronizationSource>> synchronization_sources(std::size_t index) const;

  // What the descriptions settle, section by section.
  void set_mid(std::size_t index, std::string mid);
  // The codecs and header extensions both sides have, from the remote section's.
  void negotiate(std::size_t index, const RemoteMedia& remote);
  // Our answer applied: its direction, and whether the section was accepted.
  void answered_locally(std::size_t index, RTCRtpTransceiverDirection direction, bool accepted);
  // The remote answer accepted the section in its direction.
  void answered_remotely(std::size_t index, RTCRtpTransceiverDirection remote_direction);
  // The remote answer rejected the section; an open receiver's track ends.
  void rejected_remotely(std::size_t index, std::deque<StackEvent>& events);
  // The receivers' track ids, stream ids and SSRCs from the remote description.
  void learn_remote_tracks(const RemoteSession& remote,
                           const std::vector<std::optional<std::size_t>>& sections);
  // The negotiated streams told to the interceptors.
  void attach_streams();

  // Media both ways. Writes go through the chain to the transport.
  Result<void> write_rtp(std::size_t sender, Instant now, wire::RtpPacket packet, SecureTransport& transport);
  Result<void> write_rtcp(Instant now, interceptor::RtcpList packets, SecureTransport& transport);
  // Received and unprotected; false: an SSRC no transceiver takes (dropped).
  bool handle_rtp(Instant now, wire::RtpPacket packet, const wire::TransportContext& ctx, std::size_t size,
                  std::deque<StackEvent>& events);
  void handle_rtcp(Instant now, interceptor::RtcpList list, const wire::TransportContext& ctx);
  // The chain's reads to the media queue and its writes to the transport.
  void drain_chain(Instant now, SecureTransport& transport);
  void drain_chain_writes(Instant now, SecureTransport& transport);
  std::optional<MediaMessage> poll_media();

  std::optional<Instant> poll_timeout() const { return chain_->poll_timeout(); }
  void handle_timeout(Instant now, SecureTransport& transport);
  // Every transceiver stopped, the chain closed and the queue emptied.
  void close();

  std::uint64_t unknown_ssrc_drops() const { return unknown_ssrc_drops_; }
  void add_stream_stats(Instant now, const std::optional<StatsSelector>& selector, StatsReport& report) const;

 private:
  // One remote RTP stream we receive.
  struct ReceiveStream {
    std::size_t transceiver = 0;
    bool named = false;  // by the remote description: kept, where one we only heard may be let go
    bool opened = false;
    bool attached = false;  // told to the interceptors
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::optional<Instant> last_packet;
    TrackId track_id;  // its receiver's, as the media queue labels the packets
  };

  Result<std::string> random_text(std::size_t n) const;
  std::optional<std::size_t> claim_stream(std::uint32_t ssrc, std::uint8_t payload_type);
  // At the cap, the stream not named by the description that was heard longest ago
  // goes; false when every stream is named.
  bool make_room();
  std::string track_id_of_rtcp(const interceptor::RtcpList& list) const;
  void drain_chain_reads();

  MediaEngine engine_;
  std::unique_ptr<interceptor::InterceptorChain> chain_;
  std::size_t max_receive_streams_;
  std::shared_ptr<const wire::crypto::Provider> crypto_;
  std::vector<TransceiverState> transceivers_;
  std::map<std::uint32_t, ReceiveStream> receive_streams_;
  std::map<std::uint32_t, std::size_t> local_streams_;  // our SSRC -> transceiver
  RingQueue<MediaMessage> media_;
  std::optional<Instant> last_unknown_ssrc_log_;
  std::uint64_t unknown_ssrc_drops_ = 0;
};

}  // namespace zelko::stack
