// The voice model's handling of server messages.
#include <algorithm>

#include "base/log.hpp"
#include "voice/model/model.hpp"
#include "voice/model/model_log.hpp"

namespace zelko::voice::model {
namespace {

using namespace std::chrono_literals;
using engine::LinkState;
using engine::action::Engine;
using protocol::ServerMsg;
namespace command = engine::command;

// Position in the roster decides who calls whom, so callers need the index and not just
// membership. A repeated user yields the first place.
std::optional<std::size_t> index_of(const std::vector<UserId>& list, UserId user) {
  auto it = std::find(list.begin(), list.end(), user);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

// A link called again at once: as a redial, but the attempts start again.
void recall(FriendLink& link, Instant now) {
  link.reset_for_dial(now);
  link.attempts = 0;
}

}  // namespace

// Each handler returns the actions its message calls for. Message types without a branch yield
// none, and an echo blame is merely logged.
Actions VoiceModel::on_server_message(const ServerMsg& msg, Instant now) {
  return std::visit(
      [&](const auto& m) -> Actions {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ServerMsg::Ready>) {
          return on_ready(m, now);
        } else if constexpr (std::is_same_v<T, ServerMsg::Presence>) {
          return on_presence(m, now);
        } else if constexpr (std::is_same_v<T, ServerMsg::VoiceRoster>) {
          return on_roster(m, now);
        } else if constexpr (std::is_same_v<T, ServerMsg::RtcOffer>) {
          return on_offer(m, now);
        } else if constexpr (std::is_same_v<T, ServerMsg::RtcAnswer>) {
          return on_answer(m, now);
        } else if constexpr (std::is_same_v<T, ServerMsg::RtcIce>) {
          return on_ice(m, now);
        } else if constexpr (std::is_same_v<T, ServerMsg::Error>) {
          return on_error(m);
        } else if constexpr (std::is_same_v<T, ServerMsg::EchoBlamed>) {
          ZLOG_WARN(kTarget, "a friend's client says our microphone returns the call (echo)",
                    log::field("by", m.by.value()));
          return {};
        } else {
          return {};
        }
      },
      msg.value);
}

Actions VoiceModel::on_ready(const ServerMsg::Ready& m, Instant now) {
  me_ = m.me.id;
  proto_version_ = m.proto_version;
  Actions out;
  // A resume keeps the links and the audio going: we rejoin with the resume flag and give the
  // other members 20 s to reappear in a roster. Without it the links are closed and the room is
  // joined afresh, but the call record runs on, as finish_call is not called.
  if (m.voice_resume && room_.kind == Room::Kind::InVoice) {
    resume_deadline_ = now + 20s;
    push_voice_join(room_.channel, true, out);
    return out;
  }
  if (room_.kind == Room::Kind::Idle) return out;
  // Our rejoin closes the links: their friends go unheard until new ones carry them.
  for (const auto& [user, link] : room_.links)
    if (link.state == LinkState::Connected) call_.on_connection_lost(user, now);
  // Parts the friends while room_ still lists them; the next statement replaces the room and its
  // links.
  end_room(now);
  room_ = Room{Room::Kind::Joining, room_.channel, {}};
  held_offers_.clear();
  out.push_back(Engine{command::CloseAll{}});
  push_voice_join(room_.channel, false, out);
  return out;
}

Actions VoiceModel::on_presence(const ServerMsg::Presence& m, Instant now) {
  if (m.online) return {};
  // An offline user's offer is dropped whatever our room state, so a later roster cannot have us
  // answer someone who is gone.
  held_offers_.erase(m.user.id);
  if (room_.kind != Room::Kind::InVoice) return {};
  auto it = room_.links.find(m.user.id);
  if (it == room_.links.end()) return {};
  Actions out;
  close(m.user.id, it->second, out);
  room_.links.erase(it);
  part(m.user.id, now, true);
  return out;
}

// Brings our links in line with the server's member list. Removed members are closed first, which
// frees places for new ones; then calling roles are settled, the room becomes InVoice, and friends
// reachable again are called. Held offers come last because they need the new roster and links.
Actions VoiceModel::on_roster(const ServerMsg::VoiceRoster& m, Instant now) {
  std::set<UserId> fresh_unreachable;
  for (const auto& state : m.states) {
    if (state.unreachable && state.user != me_) fresh_unreachable.insert(state.user);
  }
  for (const UserId user : m.suspended) {
    if (user != me_) fresh_unreachable.insert(user);
  }
  // The unreachable set built above is discarded for a roster of another channel, so unreachable_
  // keeps describing our own room.
  if (room_.kind == Room::Kind::Idle || room_.channel != m.channel_id) return {};

  Actions out;
  const auto k = index_of(m.members, me_);
  // A roster of our channel without us means we are no longer in it. The call ends as in leave,
  // but no VoiceLeave is sent.
  if (!k) {
    status_ = "Voice was taken over by another session.";
    finish_call(now);
    end_room(now);
    room_ = Room{};
    held_offers_.clear();
    out.push_back(Engine{command::CloseAll{}});
    if (audio_started_) {
      audio_started_ = false;
      out.push_back(engine::action::StopAudio{});
    }
    return out;
  }

  std::map<UserId, FriendLink> links;
  if (room_.kind == Room::Kind::InVoice) links = std::move(room_.links);
  roster_members_ = m.members;
  // Until the resume deadline passes, a missing member may just be reconnecting too, so their link
  // stays; tick removes those still absent when it expires.
  const bool held = resume_deadline_ && now < *resume_deadline_;
  if (!held) {
    for (auto it = links.begin(); it != links.end();) {
      if (!index_of(m.members, it->first)) {
        close(it->first, it->second, out);
        part(it->first, now, true);
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The links we hold stay; new members take the places left, in roster order.
  std::set<UserId> walked;
  std::vector<std::pair<UserId, Instant>> left_out;
  for (std::size_t i = 0; i < m.members.size(); ++i) {
    const UserId user = m.members[i];
    if (user == me_ || !walked.insert(user).second) continue;  // a repeated member counts once
    // Members call those listed before them. With A, us, C in the roster, we call A and C calls
    // us; both ends reach the same answer from the same list.
    const bool they_call = i > *k;
    auto it = links.find(user);
    if (it == links.end()) {
      if (links.size() >= kMaxLinks) {
        // left_out_ is sorted by id, and pairing the user with the earliest instant lands on their
        // entry if there is one. Someone left out before keeps the original time; a newcomer gets
        // `now`.
        auto was = std::lower_bound(left_out_.begin(), left_out_.end(), std::pair(user, Instant::min()));
        left_out.emplace_back(user, was != left_out_.end() && was->first == user ? was->second : now);
        continue;
      }
      auto& link = links.emplace(user, FriendLink::fresh(they_call, now)).first->second;
      if (!they_call) dial(user, link, now, out);
      continue;
    }
    FriendLink& link = it->second;
    // The role flips when members ahead of us come or go. A connected link is left alone, since
    // calling again would interrupt working audio, and an unreachable friend is called once
    // reachable.
    if (link.they_call == they_call) continue;
    link.they_call = they_call;
    link.dial_waiting = false;
    if (!they_call && link.state != LinkState::Connected && !fresh_unreachable.contains(user)) {
      recall(link, now);
      dial(user, link, now, out);
    }
  }
  // Restores the order that the binary search above relies on at the next roster.
  std::sort(left_out.begin(), left_out.end());
  left_out_ = std::move(left_out);
  room_ = Room{Room::Kind::InVoice, m.channel_id, std::move(links)};
  for (const auto& [user, link] : room_.links) meet(user, link, now);
  // Also those whose links a rejoin closed and whom this roster no longer names.
  call_.on_left_unless([&](UserId user) { return room_.links.contains(user); }, now);

  std::vector<UserId> reachable_again;
  // Both sets are ordered, as set_difference requires. It has to run before unreachable_ is
  // overwritten, or the friends who came back could not be told apart.
  std::set_difference(unreachable_.begin(), unreachable_.end(), fresh_unreachable.begin(),
                      fresh_unreachable.end(), std::back_inserter(reachable_again));
  unreachable_ = std::move(fresh_unreachable);
  for (const UserId user : reachable_again) {
    auto it = room_.links.find(user);
    if (it == room_.links.end()) continue;
    FriendLink& link = it->second;
    // link_rule skipped these friends while they were unreachable, so they are called now, with
    // the attempts starting again from zero.
    if (!link.they_call && link.state != LinkState::Connected) {
      recall(link, now);
      dial(user, link, now, out);
    }
  }
  note_left_out(now);

  auto answered = answer_held_offers(now);
  out.insert(out.end(), std::make_move_iterator(answered.begin()), std::make_move_iterator(answered.end()));
  return out;
}

Actions VoiceModel::answer_held_offers(Instant now) {
  Actions out;
  for (auto it = held_offers_.begin(); it != held_offers_.end();) {
    const UserId from = it->first;
    if (!is_room_member(from)) {
      ++it;
      continue;
    }
    // Moved out before the erase, which destroys the entry and hands back the next one.
    HeldOffer held = std::move(it->second);
    it = held_offers_.erase(it);
    Actions answer = answer_offer(from, held.sdp, now);
    // No answer means the offer was refused, so its candidates have no connection to join and go
    // with it. Otherwise the Answer precedes them in the list, so the engine knows the connection
    // first.
    if (answer.empty()) continue;
    out.insert(out.end(), std::make_move_iterator(answer.begin()), std::make_move_iterator(answer.end()));
    for (auto& candidate : held.candidates) {
      out.push_back(Engine{command::RemoteIce{from, std::move(candidate)}});
    }
  }
  return out;
}

std::size_t VoiceModel::held_bytes() const {
  std::size_t bytes = 0;
  for (const auto& [user, held] : held_offers_) bytes += held.sdp.size() + held.candidate_bytes;
  return bytes;
}

// What the server sends is held or queued for the engine only within these bounds.
bool VoiceModel::refuse_oversized(UserId from, std::size_t bytes, std::size_t limit, Instant now) {
  if (bytes <= limit) return false;
  // The text is refused each time, but a line is written only when the tally returns a count, so a
  // flood does not fill the log.
  if (auto dropped = oversized_.drop(now))
    ZLOG_WARN(kTarget, "signalling text over its size limit; refused", log::field("user", from.value()),
              log::field("bytes", bytes), log::field("limit", limit), log::field("dropped", *dropped));
  return true;
}

Actions VoiceModel::on_offer(const ServerMsg::RtcOffer& m, Instant now) {
  if (m.from == me_ || room_.kind == Room::Kind::Idle) return {};
  if (refuse_oversized(m.from, m.sdp.size(), kMaxSdpBytes, now)) return {};
  if (!is_room_member(m.from)) {
    // A user whose offer is already held may replace it even when the places are full, as that
    // takes no new one.
    if (!held_offers_.contains(m.from) && held_offers_.size() >= kHeldOffers) {
      if (auto dropped = held_refused_.drop(now))
        ZLOG_WARN(kTarget, "too many offers from users outside our voice room; extra ones dropped",
                  log::field("user", m.from.value()), log::field("dropped", *dropped));
      return {};
    }
    // Never answered before a roster of our room names the sender: our
    // microphone goes to room members only. The roster may just be late.
    ZLOG_INFO(kTarget, "offer from a user outside our voice room; held until a roster names them",
              log::field("user", m.from.value()));
    // Replaces the whole entry: candidates gathered for the earlier offer belong to the old
    // description and are dropped, and the 5 s wait starts again.
    held_offers_[m.from] = HeldOffer{m.sdp, now, {}};
    return {};
  }
  return answer_offer(m.from, m.sdp, now);
}

Actions VoiceModel::answer_offer(UserId from, const std::string& sdp, Instant now) {
  const auto k = index_of(roster_members_, me_);
  const auto i = index_of(roster_members_, from);
  // A member listed before us is one we call, so answering would set up two connections for one
  // pair. A sender missing from the roster passes this test; that can be a friend whose link is
  // kept during a resume.
  if (k && i && *i < *k) {
    ZLOG_INFO(kTarget, "offer from a member we call; ignored", log::field("user", from.value()));
    return {};
  }
  // A friend who already has a link is answered even at the limit, since the new link replaces the
  // old one.
  if (!room_.links.contains(from) && room_.links.size() >= kMaxLinks) {
    if (auto refused = past_bound_offers_.drop(now))
      ZLOG_INFO(kTarget, "offer from a member we hold no link with; not answered",
                log::field("user", from.value()), log::field("refused", *refused));
    return {};
  }
  // The offer starts a new connection, so state and timers begin afresh. History, counters and the
  // record of the last fall carry over, so the statistics and a pending outage span the change.
  FriendLink link = FriendLink::fresh(true, now);
  if (auto it = room_.links.find(from); it != room_.links.end()) {
    link.history = std::move(it->second.history);
    link.last_counters = it->second.last_counters;
    link.down = std::move(it->second.down);
  }
  link.engine_knows = true;
  meet(from, link, now);
  room_.links.insert_or_assign(from, std::move(link));
  return {Engine{command::Answer{from, sdp}}};
}

Actions VoiceModel::on_answer(const ServerMsg::RtcAnswer& m, Instant now) {
  if (room_.kind != Room::Kind::InVoice || !room_.links.contains(m.from)) return {};
  if (refuse_oversized(m.from, m.sdp.size(), kMaxSdpBytes, now)) return {};
  return {Engine{command::RemoteAnswer{m.from, m.sdp}}};
}

Actions VoiceModel::on_ice(const ServerMsg::RtcIce& m, Instant now) {
  const bool linked = room_.kind == Room::Kind::InVoice && room_.links.contains(m.from);
  auto held = held_offers_.find(m.from);
  // Candidates need a link or a held offer to belong to; others are dropped before they cost a log
  // line or a budget entry.
  if (!linked && held == held_offers_.end()) return {};
  if (refuse_oversized(m.from, m.candidate.size(), kMaxCandidateBytes, now)) return {};
  // A link takes precedence over a held offer. The budget is created on the friend's first
  // candidate and erased when they part, so a return starts with a new one.
  if (linked) {
    // One friend's flood must not crowd out the others' candidates or anyone's offer.
    auto& budget = ice_budgets_[m.from];
    if (!budget.take(now)) {
      if (auto dropped = budget.dropped().drop(now))
        ZLOG_WARN(kTarget, "too many ice candidates from a friend; extra ones dropped",
                  log::field("user", m.from.value()), log::field("dropped", *dropped));
      return {};
    }
    return {Engine{command::RemoteIce{m.from, m.candidate}}};
  }
  auto& offer = held->second;
  // Both bounds must hold: 64 candidates, and 65536 bytes together. One past either is dropped
  // silently, while a smaller one later may still fit.
  if (offer.candidates.size() < kHeldCandidates &&
      offer.candidate_bytes + m.candidate.size() <= kHeldCandidateBytes) {
    offer.candidate_bytes += m.candidate.size();
    offer.candidates.push_back(m.candidate);
  }
  return {};
}

Actions VoiceModel::on_error(const ServerMsg::Error& m) {
  const bool ends_join =
      m.code == "not_in_voice" || m.code == "channel_not_found" || m.code == "not_voice_channel";
  // These codes end a join that is still waiting. Once InVoice the same error changes nothing, so
  // a late reply cannot tear down a running call.
  if (!ends_join || room_.kind != Room::Kind::Joining) return {};
  status_ = m.message;
  room_ = Room{};
  held_offers_.clear();
  // join had audio started before the server agreed, so a refused join has to stop it again.
  if (!audio_started_) return {};
  audio_started_ = false;
  return {engine::action::StopAudio{}};
}

}  // namespace zelko::voice::model
