/*
 * Turns the callbacks of one friend's peer connection into notices for the engine, and moves the
 * friend's remote audio into a ReaderSink. The notices carry the user and the link's generation,
 * so PeerLinks::on_notice can drop those of a connection that has since been replaced. For audio,
 * on_track installs the sink and starts remote_audio_task, which reads until the track ends and
 * then detaches the sink.
 */
#include "voice/links/peer_callbacks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "base/log.hpp"

namespace zelko::voice::engine {
namespace {

constexpr std::string_view kCallbacksTarget = "zelko_client::voice::engine";

}  // namespace

Result<stack::RTCIceCandidateInit> signalled_candidate(const stack::RTCIceCandidate& candidate) {
  auto init = candidate.to_init();
  if (!init) return init;
  // Only the text travels: friends tie it to the one media line by its index.
  return stack::RTCIceCandidateInit{std::move(init->candidate), std::string(), 0, std::nullopt, std::nullopt};
}

boost::asio::awaitable<void> PeerCallbacks::on_ice_candidate(stack::RTCIceCandidate candidate) {
  auto init = signalled_candidate(candidate);
  if (!init) {
    ZLOG_WARN(kCallbacksTarget, "ice candidate not serializable",
              log::field("error", init.error().display()));
    co_return;
  }
  post_notice(notices_, LocalCandidate{user_, generation_, std::move(*init)});
}

boost::asio::awaitable<void> PeerCallbacks::on_ice_connection_state_change(
    stack::RTCIceConnectionState state) {
  // Noted for the join timing alone; the link's state follows on_connection_state_change.
  if (state == stack::RTCIceConnectionState::Connected)
    post_notice(notices_, JoinStep{user_, generation_, JoinStepKind::Ice});
  co_return;
}

boost::asio::awaitable<void> PeerCallbacks::on_ice_gathering_state_change(stack::RTCIceGatheringState state) {
  if (state == stack::RTCIceGatheringState::Complete)
    post_notice(notices_, JoinStep{user_, generation_, JoinStepKind::Gathered});
  co_return;
}

boost::asio::awaitable<void> PeerCallbacks::on_connection_state_change(stack::RTCPeerConnectionState state) {
  post_notice(notices_, PeerConnectionState{user_, generation_, state});
  co_return;
}

boost::asio::awaitable<void> PeerCallbacks::on_track(webrtc::media_stream::TrackRemotePtr track) {
  // The sink is in place before the Driver routes the packet that opened the track.
  auto sink = std::make_shared<ReaderSink>(
      user_, rx_counters_, ring_slot_,
      [notices = notices_, user = user_, generation = generation_]() mutable {
        // The lambda holds copies and not this, so it does not depend on the handler still being
        // there when the first audio comes.
        post_notice(notices, JoinStep{user, generation, JoinStepKind::FirstAudio});
      });
  // Paired with ended() at the close of remote_audio_task.
  sink->started();
  track->set_rtp_sink(sink);
  // Not kept: the reader ends on its own with the track.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        remote_audio_task(std::move(track), std::move(sink)), boost::asio::detached);
}

boost::asio::awaitable<void> remote_audio_task(webrtc::media_stream::TrackRemotePtr track,
                                               std::shared_ptr<ReaderSink> sink) {
  for (;;) {
    auto event = co_await track->read();
    // A failed read ends the loop just as OnEnded does; other events fall through and are ignored.
    if (!event || std::holds_alternative<webrtc::media_stream::track_event::OnEnded>(*event)) break;
    if (auto* rtp = std::get_if<webrtc::media_stream::track_event::OnRtpPacket>(&*event))
      sink->on_rtp(std::move(rtp->packet));
  }
  // The track lets go of the sink first, so ended() comes after routing to it has been switched
  // off.
  track->set_rtp_sink(nullptr);
  sink->ended();
}

}  // namespace zelko::voice::engine
