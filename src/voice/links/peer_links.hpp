#pragma once
// The engine's friends' links: building one per friend, calling, answering, applying
// the friend's answer and candidates, restarting ICE, closing, and turning the links'
// notices into events. Runs on the engine thread only; the connections' own tasks reach
// it through notices.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/thread_owner.hpp"
#include "voice/links/engine_notice.hpp"
#include "voice/links/join_timing.hpp"
#include "voice/links/peer_setup.hpp"
#include "voice/links/server_resolver.hpp"
#include "voice/media/send_thread.hpp"
#include "voice/records/config.hpp"
#include "voice/records/event.hpp"
#include "voice/records/link_state.hpp"
#include "voice/supervision/link_supervision.hpp"
#include "voice/supervision/supervision.hpp"

namespace zelko::voice::engine {

// What a link still waiting for the friend's description keeps of their candidates: a
// peer sends a few dozen, the rest of a flood is dropped.
inline constexpr std::size_t kPendingCandidates = 128;
inline constexpr std::size_t kPendingCandidateBytes = 64 * 1024;

// One friend's link.
struct PeerLink {
  LinkParts parts;
  std::uint64_t generation = 0;
  Instant created_at{};
  std::vector<stack::RTCIceCandidateInit> pending_candidates;
  std::size_t pending_bytes = 0;
  std::size_t pending_dropped = 0;
  bool remote_description_applied = false;
  bool awaiting_answer = false;
  bool caller = false;
  bool connected_mark = false;
  bool restart_outstanding = false;
  bool speaking = false;
  LinkState state = LinkState::Signaling;
  // The friend's received packets seen once a second, and the hold of a link that ICE
  // called disconnected while the friend's voice still arrived.
  HeldLink audio_watch;
  // Every packet from the friend, seen once a second: a connected link that brings
  // nothing has lost the friend's direction, whatever ICE says.
  FriendPath path;
  // The join's milestones since the link was built.
  JoinSteps join;
  // How many earlier packets the send thread adds as redundancy (0 or 2).
  std::shared_ptr<std::atomic<std::uint8_t>> red_copies = std::make_shared<std::atomic<std::uint8_t>>(0);
  // The decision on those copies; the send thread gets 0 while the upload economy is on.
  RedundancyState redundancy;
  // Filled once the link connected and its sender reported the negotiated codecs.
  std::optional<std::uint8_t> sending_pt;
  std::optional<std::uint8_t> red_pt;
  // Built while the devices were still opening; "sending audio" waits for them.
  bool built_while_opening = false;
  bool sending_deferred = false;
  // The candidate kinds (local, remote) of the last reported route.
  std::optional<std::pair<CandidateKind, CandidateKind>> route_kinds;
  // Built while server names were still being looked up: it gets the servers later.
  bool servers_pending = false;
  // Our RTP datagrams as the last statistics told them.
  webrtc::peer_connection::PeerConnection::RtpDatagrams rtp_told;
};

// The payload types the sender negotiated, picked as the send thread needs them.
struct SenderCodecs {
  std::uint8_t opus_pt = 0;
  std::optional<std::uint8_t> red_pt;
};
// Opus is the first "audio/opus" (any case), else the first codec; nothing for no codecs.
std::optional<SenderCodecs> pick_sender_codecs(const std::vector<stack::RTCRtpCodecParameters>& codecs);

// What the open audio gives every link: a place in the send thread's list and the
// pipeline's end of the friend's incoming ring.
struct AudioPath {
  std::shared_ptr<TxTrackList> tx_tracks;
  // The pipeline takes the friend in and hands back the producer end of its new ring.
  std::function<audio::packet::PacketProducer(UserId, const std::shared_ptr<RxCounters>&)> add_peer;
  std::function<void(UserId)> remove_peer;
  // The encoder's protection: its expected loss in percent, and its bitrate.
  std::function<void(std::uint8_t)> set_expected_loss;
  std::function<void(std::uint32_t)> set_bitrate;
};

class PeerLinks {
 public:
  // The ICE server names are looked up from here on, by `lookup`, once for every link.
  PeerLinks(VoiceConfig voice, NoticeSender notices, Sender<EngineEvent> events,
            ServerResolver::Lookup lookup = resolve_host_port);

  // Where the connections' own tasks run (their drivers and readers); unset: on the
  // executor of the call that builds the link.
  void set_runtime(boost::asio::any_io_executor runtime) { runtime_ = std::move(runtime); }
  // Where links bind their UDP sockets; empty: what the IPv6 probe finds.
  void set_udp_addresses(std::vector<std::string> addresses) { udp_addresses_ = std::move(addresses); }
  void set_socket_knobs(std::shared_ptr<sockets::SocketKnobs> knobs) { knobs_ = std::move(knobs); }
  // Every TURN transaction time-out of the links' connections.
  std::uint64_t turn_timeouts() const { return turn_timeouts_->load(std::memory_order_relaxed); }
  // The friends whose route runs over a relay now, and those remembered from earlier calls.
  void set_relayed_links(std::set<UserId> friends) { relayed_links_ = std::move(friends); }
  void set_remembered_relayed(std::set<UserId> friends) { remembered_relayed_ = std::move(friends); }

  // The audio opened: every existing link gets its ring and send entry, as do later ones.
  void attach_audio(AudioPath path);
  // The audio closed: links stay, without ring and send entry.
  void detach_audio();
  // An open of the devices runs beside the links: links built meanwhile get their audio
  // when it completes (attach_audio), so they are not told the call carries no sound.
  void audio_opening();
  // That open has ended, opened (attach_audio came first) or not.
  void audio_opening_ended();

  PeerLink* find(UserId user);
  // The leveling gain a friend's closed link left, for its next one.
  std::optional<float> carried_gain(UserId user) const;
  std::vector<UserId> friend_ids() const;
  std::uint64_t last_generation() const { return generation_; }

  boost::asio::awaitable<Result<PeerLink*>> open_link(UserId user);
  boost::asio::awaitable<Result<void>> call(UserId user);
  boost::asio::awaitable<Result<void>> restart_ice(UserId user, bool forced);
  boost::asio::awaitable<void> add_buffered_candidates(UserId user);
  boost::asio::awaitable<void> close_link(UserId user);
  boost::asio::awaitable<void> close_all();

  // The dispatch of the signalling commands; failures are reported as VoiceError events.
  boost::asio::awaitable<void> on_call(UserId user);
  boost::asio::awaitable<void> on_answer(UserId user, std::string sdp);
  boost::asio::awaitable<void> on_remote_answer(UserId user, std::string sdp);
  boost::asio::awaitable<void> on_remote_ice(UserId user, std::string candidate_json);
  boost::asio::awaitable<void> on_restart_ice(UserId user);

  // The link half of the once-a-second tick, at the current time.
  boost::asio::awaitable<void> stats_pass();
  // Every friend's statistics and route as PeerStats at `now`, and nothing else of the tick.
  void report_stats(Instant now);
  // The same at `now`: held links whose voice stopped fall, redundant copies and the
  // encoder's expected loss follow the friends' loss, the upload economy is judged, every
  // friend's statistics and route go out as PeerStats and the stream share follows.
  // Gives the friends whose links fell broken (held too long, or silent while ICE said
  // connected): they are repaired as a link that went down, by restart_fallen.
  std::vector<UserId> link_tick(Instant now);
  boost::asio::awaitable<void> restart_fallen(std::vector<UserId> friends);
  const std::set<UserId>& relayed_links() const { return relayed_links_; }
  const std::set<UserId>& remembered_relayed() const { return remembered_relayed_; }
  const LinkSupervision& supervision() const { return supervision_; }
  // Switches the upload economy: the friends' redundancy and the encoder follow.
  void report_uplink_economy(bool on);
  // What the encoder is told now, also a freshly opened one.
  EncoderProtection encoder_protection() const;

  // Notes one milestone of the friend's join; the first audio logs the join's timing.
  void note_join_step(UserId user, JoinStepKind step, Instant now);

  // A notice of one of the links; notices of replaced links are dropped.
  boost::asio::awaitable<void> on_notice(EngineNotice notice);

  void emit(EngineEvent event) { (void)events_.try_send(std::move(event)); }
  void emit_voice_error(std::optional<UserId> user, std::string message);

 private:
  boost::asio::awaitable<void> on_connection_state(UserId user, stack::RTCPeerConnectionState state);
  void sender_ready(UserId user, PeerLink& link);
  std::vector<UserId> fall_silent_holds(Instant now);
  // True when the link fell because nothing came from the friend while ICE said connected.
  bool watch_friend_path(UserId user, PeerLink& link, std::uint64_t packets, Instant now);
  void adapt_links_protection();
  void judge_economy(Instant now);
  void report_friend_stats(UserId user, PeerLink& link, const stack::StatsReport& report);
  void follow_stream_share(const std::vector<UserId>& friends);
  void tell_encoder_expected_loss();
  void give_audio(UserId user, PeerLink& link);
  void log_sending(UserId user, const PeerLink& link);
  boost::asio::awaitable<Result<void>> answer_offer(UserId user, const std::string& sdp,
                                                    bool same_connection);
  // Links built before every server name had its answer take the servers and gather again.
  boost::asio::awaitable<void> on_servers_resolved();

  VoiceConfig voice_;
  NoticeSender notices_;
  Sender<EngineEvent> events_;
  std::optional<boost::asio::any_io_executor> runtime_;
  std::vector<std::string> udp_addresses_;
  std::shared_ptr<sockets::SocketKnobs> knobs_ = std::make_shared<sockets::SocketKnobs>();
  // The reactor threads of every link's connection; they end with the engine.
  std::shared_ptr<webrtc::runtime::ReactorPool> reactors_ = std::make_shared<webrtc::runtime::ReactorPool>();
  std::shared_ptr<webrtc::transport::TurnTimeouts> turn_timeouts_ =
      std::make_shared<webrtc::transport::TurnTimeouts>(0);
  std::set<UserId> relayed_links_;
  std::set<UserId> remembered_relayed_;
  std::optional<AudioPath> audio_;
  bool audio_opening_ = false;
  std::map<UserId, PeerLink> peers_;
  std::uint64_t generation_ = 0;
  LinkSupervision supervision_;
  std::map<UserId, float> carried_gains_;
  std::unique_ptr<ServerResolver> servers_;
  ThreadOwner owner_;  // the engine thread, bound at the first call
};

}  // namespace zelko::voice::engine
