/*
 * Builds, negotiates, restarts and closes the peer connections to friends, one PeerLink per user
 * in peers_. Calls and the friends' signals enter through the on_ methods; a connection's own
 * callbacks return through on_notice, which checks their generation. Remote candidates wait in the
 * link until the remote description is applied, and sender_ready opens the outgoing track once
 * connected. The audio pipeline may come before or after a link, so both attach_audio and
 * open_link call give_audio. Links are looked up again after awaits, because they may have been
 * closed meanwhile.
 */
#include "voice/links/peer_links.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <utility>

#include "base/log.hpp"
#include "base/outside_text.hpp"
#include "protocol/ice_candidate.hpp"
#include "stack/remote_description.hpp"
#include "voice/links/candidate_screen.hpp"
#include "voice/links/peer_stats.hpp"
#include "voice/links/signal_step.hpp"
#include "voice/media/ring_slot.hpp"
#include "voice/media/rtp_track_sink.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/rehearsal/env_switches.hpp"

namespace zelko::voice::engine {
namespace {

// Only mime is lowered, so wanted must be given in lower case: "audio/OPUS" matches "audio/opus".
// The size check comes first because std::equal reads as many characters of wanted as mime has.
bool mime_is(std::string_view mime, std::string_view wanted) {
  return mime.size() == wanted.size() &&
         std::equal(mime.begin(), mime.end(), wanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
         });
}

// Closed counts as Disconnected, not Failed; states not listed, such as New, read as Connecting.
LinkState link_state_of(stack::RTCPeerConnectionState s) {
  switch (s) {
    case stack::RTCPeerConnectionState::Connected:
      return LinkState::Connected;
    case stack::RTCPeerConnectionState::Disconnected:
    case stack::RTCPeerConnectionState::Closed:
      return LinkState::Disconnected;
    case stack::RTCPeerConnectionState::Failed:
      return LinkState::Failed;
    default:
      return LinkState::Connecting;
  }
}

std::int64_t uid(UserId user) { return user.value(); }

// The text a waiting candidate holds, with absent fields as zero; on_remote_ice adds it up against
// kPendingCandidateBytes.
std::size_t candidate_bytes(const stack::RTCIceCandidateInit& c) {
  return c.candidate.size() + c.sdp_mid.value_or("").size() + c.username_fragment.value_or("").size() +
         c.url.value_or("").size();
}

}  // namespace

// Falls back to the first codec when Opus is not listed. For example, audio/red 63 followed by
// audio/opus 111 gives opus_pt 111 and red_pt 63; a list with just audio/PCMU 0 gives opus_pt 0
// and no red_pt.
std::optional<SenderCodecs> pick_sender_codecs(const std::vector<stack::RTCRtpCodecParameters>& codecs) {
  if (codecs.empty()) return std::nullopt;
  SenderCodecs out;
  auto opus = std::find_if(codecs.begin(), codecs.end(),
                           [](auto& c) { return mime_is(c.capability.mime_type, "audio/opus"); });
  out.opus_pt = (opus == codecs.end() ? codecs.front() : *opus).payload_type;
  auto red = std::find_if(codecs.begin(), codecs.end(),
                          [](auto& c) { return mime_is(c.capability.mime_type, "audio/red"); });
  if (red != codecs.end()) out.red_pt = red->payload_type;
  return out;
}

void PeerLinks::attach_audio(AudioPath path) {
  ZELKO_ASSERT_OWNER(owner_);
  audio_ = std::move(path);
  // A new pipeline starts from its configuration: tell it what the links decided, the
  // economy's settings included, so the engine and the encoder agree.
  const auto protection = encoder_protection();
  if (audio_->set_expected_loss) audio_->set_expected_loss(protection.expected_loss);
  // Outside the economy the bitrate is left as the pipeline was configured.
  if (supervision_.economy && audio_->set_bitrate) audio_->set_bitrate(protection.bitrate);
  // Links opened before the pipeline existed get their ring and track entry now, and those that
  // were already connected have their delayed "sending audio" line logged.
  for (auto& [user, link] : peers_) {
    give_audio(user, link);
    if (std::exchange(link.sending_deferred, false)) log_sending(user, link);
  }
}

void PeerLinks::audio_opening() {
  ZELKO_ASSERT_OWNER(owner_);
  // Lets open_link and sender_ready tell devices that are still opening from devices that are not
  // open, and put off their log lines.
  audio_opening_ = true;
}

void PeerLinks::audio_opening_ended() {
  ZELKO_ASSERT_OWNER(owner_);
  audio_opening_ = false;
  for (auto& [user, link] : peers_) {
    // open_link kept quiet about these links while the devices were opening. The warning is due
    // now only if no pipeline was attached.
    if (std::exchange(link.built_while_opening, false) && !audio_)
      ZLOG_WARN(kTarget, "audio devices are not open; this call will carry no sound",
                log::field("user", uid(user)));
    // When attach_audio ran first it already cleared this flag, so the line is not logged twice.
    if (std::exchange(link.sending_deferred, false)) log_sending(user, link);
  }
}

void PeerLinks::detach_audio() {
  ZELKO_ASSERT_OWNER(owner_);
  if (!audio_) return;
  {
    // The inner block releases the lock before audio_.reset(), which may destroy the mutex along
    // with the list.
    std::lock_guard lock(audio_->tx_tracks->mutex);
    audio_->tx_tracks->tracks.clear();
  }
  // The slots belong to the links and stay with them; a later attach_audio fills them again.
  for (auto& [user, link] : peers_) link.parts.ring_slot->clear();
  audio_.reset();
}

// Needs audio_ to be set, and must run once per link and pipeline: it appends an entry without
// looking for an existing one, so a second call would list the friend twice.
void PeerLinks::give_audio(UserId user, PeerLink& link) {
  link.parts.ring_slot->put(audio_->add_peer(user, link.parts.rx_counters));
  TxTrack entry;
  entry.user = user;
  entry.track = std::make_shared<RtpTrackSink>(link.parts.track);
  entry.red_switch = link.red_copies;
  entry.ssrc = link.parts.ssrc;
  // A link that connected before the pipeline came starts active with the payload types
  // sender_ready stored. Otherwise the entry stays inactive until sender_ready fills it in.
  if (link.sending_pt) {
    entry.active = true;
    entry.payload_type = *link.sending_pt;
    entry.has_red = link.red_pt.has_value();
    entry.red_pt = link.red_pt.value_or(kRedPayloadType);
  }
  // Taken after the entry is complete, so the mutex is held just for the append.
  std::lock_guard lock(audio_->tx_tracks->mutex);
  audio_->tx_tracks->tracks.push_back(std::move(entry));
}

PeerLinks::PeerLinks(VoiceConfig voice, NoticeSender notices, Sender<EngineEvent> events,
                     ServerResolver::Lookup lookup)
    : voice_(std::move(voice)), notices_(std::move(notices)), events_(std::move(events)) {
  // The callback owns a copy of the notice sender and only posts; the links are updated later,
  // when on_notice handles ServersResolved.
  servers_ = std::make_unique<ServerResolver>(
      ice_servers(voice_), std::move(lookup),
      [notices = notices_]() mutable { post_notice(notices, ServersResolved{}); });
}

// Null when there is no link. Look the link up again after a co_await rather than keeping the
// pointer, as it may have been closed by then.
PeerLink* PeerLinks::find(UserId user) {
  ZELKO_ASSERT_OWNER(owner_);
  auto it = peers_.find(user);
  return it == peers_.end() ? nullptr : &it->second;
}

std::optional<float> PeerLinks::carried_gain(UserId user) const {
  auto it = carried_gains_.find(user);
  if (it == carried_gains_.end()) return std::nullopt;
  return it->second;
}

// A copy of the ids, so a caller such as close_all can remove links while walking it.
std::vector<UserId> PeerLinks::friend_ids() const {
  std::vector<UserId> ids;
  for (auto& [id, link] : peers_) ids.push_back(id);
  return ids;
}

void PeerLinks::emit_voice_error(std::optional<UserId> user, std::string message) {
  // The call loop tells the user, by the friend's name; this is the engine's own trace.
  if (user) {
    ZLOG_DEBUG(kTarget, "voice", log::field("user", uid(*user)), log::field("message", message));
  } else {
    ZLOG_DEBUG(kTarget, "voice", log::field("message", message));
  }
  emit(event::VoiceError{user, std::move(message)});
}

boost::asio::awaitable<Result<PeerLink*>> PeerLinks::open_link(UserId user) {
  ZELKO_ASSERT_OWNER(owner_);
  // Taken before the old link is closed, so the join timing includes that close and the building
  // of the new connection.
  const Instant created = Clock::now();
  // A friend has at most one link, so the old one goes first. If the build then fails, the friend
  // is left with none.
  co_await close_link(user);
  // A fresh number for each build lets on_notice tell late notices of the previous connection from
  // those of this one.
  const std::uint64_t generation = ++generation_;
  LinkRequest request;
  request.user = user;
  request.generation = generation;
  request.voice = voice_;
  request.in_relayed_links = relayed_links_.contains(user);
  request.remembered_relayed = remembered_relayed_.contains(user);
  request.udp_addresses = udp_addresses_;
  request.knobs = knobs_;
  request.reactors = reactors_;
  request.turn_timeouts = turn_timeouts_;
  // Read before the list is taken. An answer landing between the two then costs at most a repeated
  // update; in the other order the link could miss its servers.
  const bool servers_pending = !servers_->settled();
  request.servers = servers_->servers();
  // Built on the runtime, so the connection's driver lives there and not on our thread.
  Result<LinkParts> parts = std::unexpected(Error("link not built"));
  if (runtime_) {
    // Only the build runs on the runtime; use_awaitable brings the result back to this coroutine,
    // which alone touches peers_.
    parts = co_await boost::asio::co_spawn(*runtime_, build_link(std::move(request), notices_),
                                           boost::asio::use_awaitable);
  } else {
    parts = co_await build_link(std::move(request), notices_);
  }
  if (!parts) co_return std::unexpected(parts.error());
  PeerLink link;
  link.parts = std::move(*parts);
  link.generation = generation;
  link.created_at = created;
  link.join.began = created;
  // Judged after the build, since the devices may have opened or failed while it was awaited.
  link.built_while_opening = !audio_ && audio_opening_;
  link.servers_pending = servers_pending;
  // The last answer may have come while this link was being built, its notice handled.
  if (servers_pending && servers_->settled()) post_notice(notices_, ServersResolved{});
  if (!audio_ && !audio_opening_)
    ZLOG_WARN(kTarget, "audio devices are not open; this call will carry no sound",
              log::field("user", uid(user)));
  auto [it, inserted] = peers_.insert_or_assign(user, std::move(link));
  // A pipeline attached during the build walked peers_ before this link was in it, so the link
  // gets its audio here.
  if (audio_) give_audio(user, it->second);
  emit(event::Link{user, LinkState::Signaling});
  co_return &it->second;
}

boost::asio::awaitable<Result<void>> PeerLinks::call(UserId user) {
  ZELKO_ASSERT_OWNER(owner_);
  auto link = co_await open_link(user);
  if (!link) co_return std::unexpected(link.error());
  (*link)->caller = true;
  (*link)->join.caller = true;
  // A copy of its own, so the steps below do not reach through a link that may be closed during
  // the await.
  auto pc = (*link)->parts.pc;
  auto offer = pc->create_offer(std::nullopt);
  if (!offer) co_return std::unexpected(offer.error());
  auto set = co_await signal_step(pc->set_local_description(*offer));
  if (!set) co_return std::unexpected(set.error());
  // Set before the offer is sent, because on_remote_answer ignores an answer for a link without
  // this mark.
  if (auto* l = find(user)) l->awaiting_answer = true;
  emit(event::Signal{protocol::ClientMsg{protocol::ClientMsg::RtcOffer{user, offer->sdp}}});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> PeerLinks::restart_ice(UserId user, bool forced) {
  ZELKO_ASSERT_OWNER(owner_);
  auto* link = find(user);
  // In these cases nothing is done and success is returned: not our call and not forced, not yet
  // connected once, connected again, or restarts switched off. The caller cannot tell this from a
  // restart that was offered.
  if (!link || !(forced || link->caller) || !link->connected_mark || link->state == LinkState::Connected ||
      no_ice_restart())
    co_return Result<void>{};
  // Stays set until the connection reports Connected; meanwhile restart_fallen skips the link.
  link->restart_outstanding = true;
  // Candidates that now arrive may belong to the friend's new ICE credentials, which come with the
  // answer, so they are buffered again until it is applied.
  link->remote_description_applied = false;
  ZLOG_INFO(kTarget, "voice link fell; restarting ice on the same connection", log::field("user", uid(user)));
  auto pc = link->parts.pc;
  stack::RTCOfferOptions options;
  // New ICE credentials on the same connection: the DTLS fingerprint stays, and by it the friend's
  // on_answer recognises a restart.
  options.ice_restart = true;
  auto offer = pc->create_offer(options);
  if (!offer) co_return std::unexpected(offer.error());
  auto set = co_await signal_step(pc->set_local_description(*offer));
  if (!set) co_return std::unexpected(set.error());
  if (auto* l = find(user)) l->awaiting_answer = true;
  emit(event::Signal{protocol::ClientMsg{protocol::ClientMsg::RtcOffer{user, offer->sdp}}});
  emit(event::LinkRebuilt{user, RebuildHow::IceRestart});
  co_return Result<void>{};
}

boost::asio::awaitable<void> PeerLinks::add_buffered_candidates(UserId user) {
  ZELKO_ASSERT_OWNER(owner_);
  auto* link = find(user);
  if (!link) co_return;
  // The list is taken out before the first await, so the link's own list can change without
  // disturbing this walk.
  auto pending = std::exchange(link->pending_candidates, {});
  link->pending_bytes = 0;
  auto pc = link->parts.pc;
  for (auto& candidate : pending) {
    // A rejected candidate is logged and the rest are still tried; one bad address need not cost
    // the link its other paths.
    auto added = co_await signal_step(pc->add_ice_candidate(candidate));
    if (!added)
      ZLOG_WARN(kTarget, "buffered ice candidate rejected", log::field("user", uid(user)),
                log::field("error", added.error().display()));
  }
}

boost::asio::awaitable<void> PeerLinks::close_link(UserId user) {
  ZELKO_ASSERT_OWNER(owner_);
  auto it = peers_.find(user);
  if (it == peers_.end()) co_return;
  // Moved out and erased before anything is awaited: from here find() no longer returns it, its
  // late notices are dropped, and a second close_link returns at once.
  PeerLink link = std::move(it->second);
  peers_.erase(it);
  // The friend's levelling gain outlives the link when engine::carried_gain accepts it, and can be
  // read back through carried_gain().
  if (const float gain = link.parts.rx_counters->audio.leveling_db.load(std::memory_order_relaxed);
      engine::carried_gain(gain))
    carried_gains_[user] = gain;
  // Otherwise the friend would go on being shown as speaking after the link is gone.
  if (link.speaking) emit(event::Speaking{user, false});
  if (audio_) {
    // The pipeline lets go of the friend and of the outgoing track before the connection is
    // closed.
    if (audio_->remove_peer) audio_->remove_peer(user);
    std::lock_guard lock(audio_->tx_tracks->mutex);
    std::erase_if(audio_->tx_tracks->tracks, [&](const TxTrack& t) { return t.user == user; });
  }
  // close() waits a bounded time of its own and cannot fail.
  co_await link.parts.pc->close();
  ZLOG_INFO(kTarget, "peer connection closed", log::field("user", uid(user)));
}

boost::asio::awaitable<void> PeerLinks::close_all() {
  ZELKO_ASSERT_OWNER(owner_);
  for (auto user : friend_ids()) co_await close_link(user);
  // What was judged about the upload ends with the links. The remembered relayed friends and
  // carried gains are kept for later ones.
  supervision_.uplink = {};
  supervision_.rtt_ms.clear();
  if (uplink::economy_reset(supervision_.economy_estimate)) emit(event::UplinkEconomy{std::nullopt});
  report_uplink_economy(false);
}

boost::asio::awaitable<void> PeerLinks::on_call(UserId user) {
  ZELKO_ASSERT_OWNER(owner_);
  auto called = co_await call(user);
  if (called) co_return;
  emit_voice_error(user, "could not call: " + called.error().display());
  // Removes what a failed call left behind; does nothing if the link was not built at all.
  co_await close_link(user);
}

boost::asio::awaitable<Result<void>> PeerLinks::answer_offer(UserId user, const std::string& sdp,
                                                             bool same_connection) {
  if (!same_connection) {
    auto built = co_await open_link(user);
    if (!built) co_return std::unexpected(built.error());
  }
  auto* link = find(user);
  if (!link) co_return Result<void>{};
  // A held link is one ICE already called disconnected; the friend's restart says the path
  // is gone for them too. It falls before its rebuild, not after it through the restart's
  // own "connecting", which read as a link rebuilt while connected and then lost.
  if (same_connection && link->audio_watch.hold) {
    link->audio_watch.hold.reset();
    link->state = LinkState::Disconnected;
    ZLOG_INFO(kTarget, "ice restart offered on a held link; it falls", log::field("user", uid(user)));
    emit(event::Link{user, LinkState::Disconnected});
  }
  // Read after a held link has fallen. The event at the end then repeats Disconnected for such a
  // link, and for others the state they had before the new descriptions were applied.
  const LinkState noted = link->state;
  auto pc = link->parts.pc;
  auto applied = co_await signal_step(pc->set_remote_description(stack::RTCSessionDescription::offer(sdp)));
  if (!applied) co_return std::unexpected(applied.error());
  note_join_step(user, JoinStepKind::RemoteDescription, Clock::now());
  auto answer = pc->create_answer(std::nullopt);
  if (!answer) co_return std::unexpected(answer.error());
  auto set = co_await signal_step(pc->set_local_description(*answer));
  if (!set) co_return std::unexpected(set.error());
  // Raised before the buffer is emptied: a candidate arriving during the flush is then added
  // directly, instead of being put in a list that nobody empties again.
  if (auto* l = find(user)) l->remote_description_applied = true;
  co_await add_buffered_candidates(user);
  emit(event::Signal{protocol::ClientMsg{protocol::ClientMsg::RtcAnswer{user, answer->sdp}}});
  // A new link had its Signaling event from open_link, so just the restart needs telling.
  if (same_connection) {
    emit(event::LinkRebuilt{user, RebuildHow::IceRestart});
    emit(event::Link{user, noted});
  }
  co_return Result<void>{};
}

// The sdp is the friend's offer, which this side answers; the friend's answers to our offers go to
// on_remote_answer.
boost::asio::awaitable<void> PeerLinks::on_answer(UserId user, std::string sdp) {
  ZELKO_ASSERT_OWNER(owner_);
  // Read before anything is built: an offer we cannot use must not cost a working link.
  if (auto readable = stack::read_remote_description(sdp); !readable) {
    const auto error = readable.error().display();
    if (auto* link = find(user)) {
      ZLOG_WARN(kTarget, "unreadable offer; the link stays as it is", log::field("user", uid(user)),
                log::field("error", cut_text(error)));
      // The call model took the offer for a new link: it learns the state it still has.
      emit(event::Link{user, link->state});
      co_return;
    }
    emit_voice_error(user, "could not answer: " + error);
    co_return;
  }
  bool same = false;
  if (auto* link = find(user)) {
    // The same DTLS fingerprint means the friend kept the connection and restarts ICE. Another
    // one, or no current description yet, means a new connection, and answer_offer replaces the
    // link.
    if (auto current = link->parts.pc->current_remote_description())
      same = same_fingerprint(current->sdp, sdp);
  }
  if (same)
    ZLOG_INFO(kTarget, "ice restart offered; answering on the same connection",
              log::field("user", uid(user)));
  auto answered = co_await answer_offer(user, sdp, same);
  if (answered) co_return;
  emit_voice_error(user, "could not answer: " + answered.error().display());
  // Unlike an unreadable offer, a failure this far in leaves the connection half negotiated, so
  // the link is closed even when it was a restart.
  co_await close_link(user);
}

boost::asio::awaitable<void> PeerLinks::on_remote_answer(UserId user, std::string sdp) {
  ZELKO_ASSERT_OWNER(owner_);
  auto* link = find(user);
  if (!link || !link->awaiting_answer) {
    ZLOG_DEBUG(kTarget, "rtc_answer for a link that is not waiting for one; ignored",
               log::field("user", uid(user)));
    co_return;
  }
  if (link->restart_outstanding) {
    auto current = link->parts.pc->current_remote_description();
    // The friend answered our restart from a different connection, which the present DTLS session
    // cannot carry on with. on_call goes through open_link, which closes this link and offers
    // anew.
    if (current && !same_fingerprint(current->sdp, sdp)) {
      ZLOG_INFO(kTarget, "restart answered with a new connection; calling afresh",
                log::field("user", uid(user)));
      emit(event::LinkRebuilt{user, RebuildHow::NewConnection});
      co_await on_call(user);
      co_return;
    }
  }
  auto pc = link->parts.pc;
  auto applied = co_await signal_step(pc->set_remote_description(stack::RTCSessionDescription::answer(sdp)));
  if (!applied) {
    const auto error = applied.error().display();
    if (is_stale_answer_error(error)) {
      ZLOG_DEBUG(kTarget, "stale rtc_answer; ignored", log::field("user", uid(user)),
                 log::field("error", error));
    } else {
      emit_voice_error(user, "bad answer: " + error);
    }
    // awaiting_answer stays set, so a later, fitting answer can still be applied.
    co_return;
  }
  if (auto* l = find(user)) {
    // As in answer_offer, the flag goes up before the buffered candidates are added.
    l->remote_description_applied = true;
    l->awaiting_answer = false;
  }
  note_join_step(user, JoinStepKind::RemoteDescription, Clock::now());
  co_await add_buffered_candidates(user);
}

boost::asio::awaitable<void> PeerLinks::on_remote_ice(UserId user, std::string candidate_json) {
  ZELKO_ASSERT_OWNER(owner_);
  auto candidate = protocol::ice_candidate::from_json<stack::RTCIceCandidateInit>(candidate_json);
  if (!candidate) {
    emit_voice_error(user, "bad ice candidate: " + candidate.error().display());
    co_return;
  }
  // Noted before the screening below, so a candidate that is then skipped still counts as the
  // first remote one.
  note_join_step(user, JoinStepKind::RemoteCandidate, Clock::now());
  if ((voice_.force_relay || relayed_links_.contains(user)) && is_private_candidate(candidate->candidate)) {
    ZLOG_DEBUG(kTarget, "private candidate skipped on a relayed link", log::field("user", uid(user)),
               log::field("candidate", cut_text(candidate_json)));
    co_return;
  }
  auto* link = find(user);
  if (!link) {
    emit_voice_error(user, "bad ice candidate: no such peer");
    co_return;
  }
  if (!link->remote_description_applied) {
    const std::size_t bytes = candidate_bytes(*candidate);
    // Both the number and the bytes are bounded, as the friend decides how much is sent. A
    // candidate that exactly fills the byte limit is still kept.
    if (link->pending_candidates.size() >= kPendingCandidates ||
        link->pending_bytes + bytes > kPendingCandidateBytes) {
      // Said once per link: a flood would otherwise fill the log as well.
      if (link->pending_dropped++ == 0)
        ZLOG_WARN(kTarget, "too many ice candidates before the friend's description; extra ones dropped",
                  log::field("user", uid(user)));
      co_return;
    }
    link->pending_bytes += bytes;
    link->pending_candidates.push_back(std::move(*candidate));
    co_return;
  }
  auto pc = link->parts.pc;
  auto added = co_await signal_step(pc->add_ice_candidate(std::move(*candidate)));
  if (!added) emit_voice_error(user, "bad ice candidate: " + added.error().display());
}

boost::asio::awaitable<void> PeerLinks::on_restart_ice(UserId user) {
  ZELKO_ASSERT_OWNER(owner_);
  // Forced, so it also works on a link the friend called, which restart_ice would otherwise leave
  // alone.
  auto restarted = co_await restart_ice(user, true);
  if (!restarted)
    ZLOG_WARN(kTarget, "ice restart failed; the call model rebuilds", log::field("user", uid(user)),
              log::field("error", restarted.error().display()));
}

boost::asio::awaitable<void> PeerLinks::on_notice(EngineNotice notice) {
  ZELKO_ASSERT_OWNER(owner_);
  if (auto* c = std::get_if<LocalCandidate>(&notice)) {
    auto* link = find(c->user);
    // A candidate stamped with generation 4 that arrives after the link was rebuilt as 5 is
    // dropped; otherwise the friend would receive it as belonging to the new connection.
    if (!link || link->generation != c->generation) co_return;
    note_join_step(c->user, JoinStepKind::LocalCandidate, Clock::now());
    emit(event::Signal{protocol::ClientMsg{
        protocol::ClientMsg::RtcIce{c->user, protocol::ice_candidate::to_json(c->candidate)}}});
  } else if (auto* s = std::get_if<PeerConnectionState>(&notice)) {
    auto* link = find(s->user);
    if (!link || link->generation != s->generation) co_return;
    co_await on_connection_state(s->user, s->state);
  } else if (auto* j = std::get_if<JoinStep>(&notice)) {
    auto* link = find(j->user);
    if (!link || link->generation != j->generation) co_return;
    note_join_step(j->user, j->step, Clock::now());
  } else if (std::holds_alternative<ServersResolved>(notice)) {
    co_await on_servers_resolved();
  }
}

boost::asio::awaitable<void> PeerLinks::on_servers_resolved() {
  const auto servers = servers_->servers();
  for (auto user : friend_ids()) {
    auto* link = find(user);
    if (!link || !link->servers_pending) continue;
    // Cleared before the awaits: open_link and the resolver may both post ServersResolved, and the
    // second must not make the link gather again.
    link->servers_pending = false;
    auto pc = link->parts.pc;
    auto configuration = pc->get_configuration();
    // The rest of the connection's configuration is read back and handed over unchanged.
    configuration.ice_servers = servers;
    if (auto set = co_await pc->set_configuration(std::move(configuration)); !set) {
      ZLOG_WARN(kTarget, "could not give a link its ICE servers", log::field("user", uid(user)),
                log::field("error", set.error().display()));
      continue;
    }
    // Without a local description its first gathering is still to come, with these servers.
    if (!pc->local_description()) continue;
    if (auto gathered = co_await pc->gather_again(); !gathered)
      ZLOG_WARN(kTarget, "could not gather again with the ICE servers", log::field("user", uid(user)),
                log::field("error", gathered.error().display()));
  }
}

boost::asio::awaitable<void> PeerLinks::on_connection_state(UserId user,
                                                            stack::RTCPeerConnectionState pc_state) {
  // Needs a link for this user, which on_notice has just looked up; the pointer is not checked
  // here.
  auto* link = find(user);
  const LinkState state = link_state_of(pc_state);
  const Instant now = Clock::now();
  auto& watch = link->audio_watch;
  // ICE may call a link disconnected while the friend's voice still arrives: hold it
  // until the voice stops too (the once-a-second tick lets it fall then).
  if (pc_state == stack::RTCPeerConnectionState::Disconnected && link->state == LinkState::Connected &&
      heard_recently(link->connected_mark, watch.last_audio, now)) {
    // Repeated reports of Disconnected keep the first time, so they cannot stretch the hold that
    // hold_outlasted measures.
    if (!watch.hold) {
      watch.hold = now;
      ZLOG_INFO(kTarget, "ice says disconnected while their voice arrives; holding the link",
                log::field("user", uid(user)));
    }
    // The link stays Connected and no event goes out, so the call model does not notice a hold
    // that ends well.
    co_return;
  }
  path_follows_ice(link->path);
  // Any state that gets this far ends the hold, whether ICE recovered or the link goes down.
  const bool was_held = std::exchange(watch.hold, std::nullopt).has_value();
  if (was_held && state == LinkState::Connected)
    ZLOG_INFO(kTarget, "ice connected again; the held link never fell", log::field("user", uid(user)));
  ZLOG_INFO(kTarget, "peer connection state", log::field("user", uid(user)),
            log::field("state", link_state_text(state)));
  if (state == LinkState::Connected) note_join_step(user, JoinStepKind::Dtls, now);
  link->state = state;
  if (state == LinkState::Connected) {
    // Set from the first connection on; restart_ice refuses links without it.
    link->connected_mark = true;
    link->restart_outstanding = false;
  }
  emit(event::Link{user, state});
  // Runs at every Connected, after a restart too, and simply writes the negotiated payload types
  // again.
  if (state == LinkState::Connected) sender_ready(user, *link);
  if (state == LinkState::Disconnected) {
    std::vector<UserId> fallen{user};
    // Does something only if we called the friend; a friend who called sees to the restart, or the
    // call model asks through on_restart_ice.
    co_await restart_fallen(std::move(fallen));
  }
}

void PeerLinks::sender_ready(UserId user, PeerLink& link) {
  auto params = link.parts.sender->get_parameters();
  if (!params) {
    ZLOG_WARN(kTarget, "sender parameters unavailable", log::field("user", uid(user)),
              log::field("error", params.error().display()));
    return;
  }
  auto codecs = pick_sender_codecs(params->rtp_parameters.codecs);
  if (!codecs) {
    emit_voice_error(user, "no negotiated audio codec");
    return;
  }
  // Kept on the link as well as in the track entry, so give_audio can start the track at once when
  // a pipeline is attached later.
  link.sending_pt = codecs->opus_pt;
  link.red_pt = codecs->red_pt;
  if (audio_) {
    std::lock_guard lock(audio_->tx_tracks->mutex);
    for (auto& t : audio_->tx_tracks->tracks) {
      if (t.user != user) continue;
      t.active = true;
      t.payload_type = codecs->opus_pt;
      t.has_red = codecs->red_pt.has_value();
      // Without negotiated RED the payload type is just a filler, and has_red says not to use it.
      t.red_pt = codecs->red_pt.value_or(kRedPayloadType);
    }
  }
  // While the devices are still opening nothing is sent yet: said once they are open.
  if (!audio_ && audio_opening_) {
    link.sending_deferred = true;
    return;
  }
  log_sending(user, link);
}

void PeerLinks::log_sending(UserId user, const PeerLink& link) {
  ZLOG_DEBUG(kTarget, "sending audio", log::field("user", uid(user)),
             log::field("payload_type", link.sending_pt.value_or(0)),
             log::field("red_pt", link.red_pt ? std::to_string(*link.red_pt) : std::string("none")));
}

}  // namespace zelko::voice::engine
