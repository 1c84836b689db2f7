#pragma once
// How the engine builds one friend's peer connection: the codecs it offers, its
// interceptors (the stack's own and the loss tap), the short ICE timings, the runtime
// with the larger socket buffers, and the local track that carries our audio to the
// friend.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "stack/config.hpp"
#include "voice/links/engine_notice.hpp"
#include "voice/links/ice_settings.hpp"
#include "voice/media/ring_slot.hpp"
#include "voice/media/track_reader.hpp"
#include "voice/records/config.hpp"
#include "voice/rehearsal/socket_knobs.hpp"
#include "voice/supervision/loss_tap.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"
#include "webrtc/peer_connection/peer_connection.hpp"
#include "webrtc/runtime/reactor_pool.hpp"
#include "webrtc/transport/turn_relayer.hpp"

namespace zelko::voice::engine {

inline constexpr std::uint8_t kOpusPayloadType = 111;

stack::RTCRtpCodecParameters opus_codec();
stack::RTCRtpCodecParameters red_codec();

// A failed remote answer that only arrived too late (a plain, case-sensitive substring test).
bool is_stale_answer_error(std::string_view error);

// How long a relay candidate waits before it may be nominated.
Duration relay_acceptance_wait(bool force_relay, bool in_relayed_links, bool remembered_relayed);

// The stack configuration of one link: Opus (and redundant audio unless `with_red` is
// false), the default interceptors and the loss tap, ICE servers and timings.
Result<stack::StackConfig> peer_stack_config(const VoiceConfig& config, Duration relay_wait, bool with_red,
                                             std::shared_ptr<rtcp::LossRecord> loss);

// Never 0: a keyed hash of the wall clock and the friend.
std::uint32_t link_ssrc(UserId user);

// Our audio to one friend: stream "zelko", track "mic-for-{user}", label "microphone".
std::shared_ptr<webrtc::media_stream::TrackLocalStaticRtp> local_audio_track(UserId user, std::uint32_t ssrc);

// What one link is built from.
struct LinkRequest {
  UserId user;
  std::uint64_t generation = 0;
  VoiceConfig voice;
  bool in_relayed_links = false;
  bool remembered_relayed = false;
  std::vector<std::string> udp_addresses;                  // empty: what probe_ipv6 finds
  std::shared_ptr<sockets::SocketKnobs> knobs;             // the rehearsal knobs of the link's sockets
  std::shared_ptr<webrtc::runtime::ReactorPool> reactors;  // the engine's, shared by every link
  std::shared_ptr<webrtc::transport::TurnTimeouts> turn_timeouts;  // the engine's count
  // The ICE servers with their names resolved (the engine's); unset: the voice
  // configuration's own, which the connection's driver then looks up itself.
  std::optional<std::vector<stack::RTCIceServer>> servers;
};

// One built link's connection, track and the records it shares with its tasks.
struct LinkParts {
  webrtc::peer_connection::PeerConnectionPtr pc;
  webrtc::rtp_transceiver::RtpSenderPtr sender;
  std::shared_ptr<webrtc::media_stream::TrackLocalStaticRtp> track;
  std::uint32_t ssrc = 0;
  std::shared_ptr<RxCounters> rx_counters;
  std::shared_ptr<reopen::RingSlot> ring_slot;
  std::shared_ptr<rtcp::LossRecord> loss;
};

// Builds the connection (its driver on the caller's executor) and adds our track. The
// error is the failing component's display text.
boost::asio::awaitable<Result<LinkParts>> build_link(LinkRequest request, NoticeSender notices);

// Starts, once per process and on a thread of its own, the links' one-time crypto start-up
// (libsrtp2's self-tests take about a hundred milliseconds), so that a call made soon after
// start-up does not wait for it in its first link's build. A failure shows again, as the
// link's error, when a link is built.
void warm_up_link_crypto();

}  // namespace zelko::voice::engine
