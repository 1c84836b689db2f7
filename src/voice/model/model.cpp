/*
 * Moves the client into and out of a voice room and, on each tick, decides which friends to call,
 * which links to restart and which to call again. Nothing here talks to the network or the engine:
 * the functions append actions to a list, and their order in it is the order of execution. A join
 * leaves the room in Joining with no links; the roster handler fills the links and sets InVoice,
 * the state the link rules need. Calls and redials draw on one shared bucket, dials_. Ending a
 * room has a fixed order: finish_call, then end_room, then a new value for room_.
 */
#include "voice/model/model.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "voice/model/model_log.hpp"

namespace zelko::voice::model {
namespace {

using namespace std::chrono_literals;
using engine::LinkState;
using engine::action::Engine;
using engine::action::Send;
using protocol::ClientMsg;
namespace command = engine::command;

}  // namespace

void VoiceModel::push_voice_join(ChannelId channel, bool resume, Actions& out) const {
  out.push_back(Send{ClientMsg::VoiceJoin{channel, resume}});
  if (muted_ || deafened_) out.push_back(Send{ClientMsg::VoiceState{muted_, deafened_}});
}

// Has to run before end_room: the row filter asks who is still in the room, and end_room parts
// them and empties left_out_. With no call to report, the earlier last_report_ stays.
void VoiceModel::finish_call(Instant now) {
  loss_.reset();
  auto report = call_.finish(now);
  if (!report) return;
  keep_rows(*report, kMaxLinks, [&](UserId user) {
    auto mate = roommates_.find(user);
    return mate != roommates_.end() && mate->second.in_room();
  });
  report->unlisted += left_out_.size();
  last_report_ = std::move(report);
}

void VoiceModel::meet(UserId user, const FriendLink& link, Instant now) {
  auto [it, fresh] = roommates_.try_emplace(user);
  Roommate& mate = it->second;
  // A friend still in the room keeps the old `since`, so meeting them again on each roster is
  // harmless. The role is refreshed either way, because a new roster order can swap who calls.
  if (fresh || !mate.in_room()) {  // (back) in the room from now
    mate.since = now;
    mate.parted.reset();
    mate.left = false;
  }
  mate.role = link.role();
}

void VoiceModel::part(UserId user, Instant now, bool they_left) {
  ice_budgets_.erase(user);
  auto it = roommates_.find(user);
  if (it == roommates_.end() || !it->second.in_room()) return;
  it->second.parted = now;
  it->second.left = they_left;
  // Our own room ending is no leave of theirs: a rejoin that finds them is the same call.
  if (they_left) call_.on_left(user, now);
  // Friends who carried audio are kept by name without limit. The count below includes the friend
  // just parted, so with kKeptUnheard at 32 the 33rd unheard one is erased and merely counted.
  if (it->second.heard) return;
  const auto unheard = std::count_if(roommates_.begin(), roommates_.end(), [](const auto& entry) {
    return !entry.second.in_room() && !entry.second.heard;
  });
  if (static_cast<std::size_t>(unheard) <= kKeptUnheard) return;
  roommates_.erase(it);
  unheard_parted_ += 1;
  call_.fold_unheard(user);
}

// Reads room_.links without clearing them, so callers must replace room_ afterwards, not before.
void VoiceModel::end_room(Instant now) {
  for (const auto& [user, link] : room_.links) part(user, now, false);
  left_out_.clear();
  left_out_said_.reset();
}

Actions VoiceModel::join(ChannelId channel, Instant now) {
  if (room_.kind != Room::Kind::Idle && room_.channel == channel) return {};
  Actions out;
  status_.reset();
  resume_deadline_.reset();
  unreachable_.clear();
  if (room_.kind == Room::Kind::InVoice) out.push_back(Engine{command::CloseAll{}});
  finish_call(now);
  end_room(now);
  call_.start(now);
  // Audio keeps running when we switch channels, so StartAudio goes out once until a leave, a
  // takeover or a failed join stops it.
  if (!audio_started_) {
    audio_started_ = true;
    out.push_back(engine::action::StartAudio{});
  }
  push_voice_join(channel, false, out);
  room_ = Room{Room::Kind::Joining, channel, {}};
  held_offers_.clear();
  return out;
}

Actions VoiceModel::leave(Instant now) {
  if (room_.kind == Room::Kind::Idle) return {};
  status_.reset();
  resume_deadline_.reset();
  unreachable_.clear();
  Actions out{Send{ClientMsg::VoiceLeave{}}, Engine{command::CloseAll{}}};
  finish_call(now);
  end_room(now);
  room_ = Room{};
  we_speaking_ = false;
  echo_.clear();
  held_offers_.clear();
  if (audio_started_) {
    audio_started_ = false;
    out.push_back(engine::action::StopAudio{});
  }
  return out;
}

Actions VoiceModel::tick(Instant now) {
  bool resume_expired = false;
  // The deadline is cleared here whatever the room's state; the members it protected are dealt
  // with further down, once we know we are InVoice.
  if (resume_deadline_ && now >= *resume_deadline_) {
    resume_deadline_.reset();
    resume_expired = true;
  }
  for (auto it = held_offers_.begin(); it != held_offers_.end();) {
    if (age(it->second.at, now) >= kHeldOfferLife) {
      ZLOG_INFO(kTarget, "offer from a user outside our voice room dropped",
                log::field("user", it->first.value()));
      it = held_offers_.erase(it);
    } else {
      ++it;
    }
  }
  if (room_.kind != Room::Kind::InVoice) return {};

  Actions out;
  for (const auto& [user, blamed] : echo_.evaluate(now)) {
    if (blamed) {
      ZLOG_WARN(kTarget, "echo blame: this friend's microphone returns the call",
                log::field("user", user.value()));
      if (proto_version_ > 1) {
        out.push_back(Send{ClientMsg::EchoBlame{user}});
      } else {
        ZLOG_INFO(kTarget, "echo blame: the server predates the hint to the named friend");
      }
    } else {
      ZLOG_INFO(kTarget, "echo blame cleared", log::field("user", user.value()));
    }
    call_.on_echo_blame(user, blamed, now);
  }

  // While the deadline ran, on_roster kept links to members the roster no longer named. Now they
  // go, before link_rule could spend a dial on them.
  if (resume_expired) {
    for (auto it = room_.links.begin(); it != room_.links.end();) {
      if (std::find(roster_members_.begin(), roster_members_.end(), it->first) == roster_members_.end()) {
        close(it->first, it->second, out);
        part(it->first, now, true);
        it = room_.links.erase(it);
      } else {
        ++it;
      }
    }
  }

  for (auto& [user, link] : room_.links) link_rule(user, link, now, out);
  note_left_out(now);
  return out;
}

void VoiceModel::link_rule(UserId user, FriendLink& link, Instant now, Actions& out) {
  // A call still waiting for the dial budget blocks the other rules. state_since restarts when it
  // goes out, so the set-up time counts from the call and not from the wait.
  if (link.dial_waiting) {
    if (dials_.take(now)) {
      link.dial_waiting = false;
      link.state_since = now;
      call(user, link, out);
    }
    return;
  }
  // The side that calls also repairs the link, so both ends do not redial at once.
  if (link.they_call || unreachable_.contains(user)) return;
  switch (link.state) {
    case LinkState::Connected:
      return;
    case LinkState::Failed:
      if (link.next_attempt && now < *link.next_attempt) return;
      redial(user, link, now, out);
      return;
    case LinkState::Signaling:
    case LinkState::Connecting:
    case LinkState::Disconnected:
      break;
  }
  // A link that was up gets ICE restarts first. Lost at 0 s with a tick each second and no other
  // restart, it is restarted at 1, 3, 5 and 7 s and redialled at 8 s.
  if (link.lost_since) {
    if (age(*link.lost_since, now) >= 8s) {
      redial(user, link, now, out);
    } else if (!link.last_restart || age(*link.last_restart, now) >= 2s) {
      link.last_restart = now;
      out.push_back(Engine{command::RestartIce{user}});
    }
  } else if (link.state == LinkState::Disconnected) {
    redial(user, link, now, out);
  } else if (age(link.state_since, now) >= (link.attempts == 0 ? kFirstRedial : Duration(3s))) {
    redial(user, link, now, out);
  }
}

void VoiceModel::redial(UserId user, FriendLink& link, Instant now, Actions& out) {
  // Without a token the link stays untouched, so attempts and timers do not advance for a call
  // that was not made.
  if (!dials_.take(now)) return;
  link.attempts += 1;
  link.reset_for_dial(now);
  call(user, link, out);
}

void VoiceModel::dial(UserId user, FriendLink& link, Instant now, Actions& out) {
  link.dial_waiting = !dials_.take(now);
  if (!link.dial_waiting) call(user, link, out);
}

void VoiceModel::call(UserId user, FriendLink& link, Actions& out) {
  link.engine_knows = true;
  out.push_back(Engine{command::Call{user}});
}

void VoiceModel::close(UserId user, const FriendLink& link, Actions& out) {
  // engine_knows covers a link that waits for a new call but was called or answered before: the
  // engine still holds it and needs the Close.
  if (!link.dial_waiting || link.engine_knows) out.push_back(Engine{command::Close{user}});
}

// Said when the count changes, at most once a second: a roster that keeps changing
// must not become a line per roster.
void VoiceModel::note_left_out(Instant now) {
  const std::size_t count = left_out_.size();
  if (count == left_out_said_.value_or(0)) return;
  // The new count is not stored on this path, so a later tick still sees the difference and
  // reports it.
  if (left_out_said_at_ && age(*left_out_said_at_, now) < 1s) return;
  left_out_said_ = count;
  left_out_said_at_ = now;
  if (count == 0) return;
  ZLOG_WARN(kTarget, "more members in our voice room than we hold links with; the rest are left out",
            log::field("left_out", count), log::field("links", kMaxLinks));
}

void VoiceModel::mark_our_side(Instant now) {
  if (room_.kind != Room::Kind::InVoice) return;
  for (auto& [user, link] : room_.links) {
    link.down.our_side_at = now;
    // Drops already booked against a friend are moved to our side; the kind check keeps one drop
    // from being moved twice.
    if (link.down.pending && link.down.cause.kind() != LinkCause::Kind::OurSide) {
      link.down.cause = LinkCause::our_side();
      call_.move_drop_to_our_side(user);
    }
  }
}

bool VoiceModel::all_links_just_lost(Instant now) const {
  // One lost link says nothing about whose fault it is, so at least two must have fallen within 2
  // s.
  if (room_.kind != Room::Kind::InVoice || room_.links.size() < 2) return false;
  return std::all_of(room_.links.begin(), room_.links.end(), [&](const auto& entry) {
    const FriendLink& link = entry.second;
    return link.state != LinkState::Connected && link.lost_since && age(*link.lost_since, now) <= 2s;
  });
}

bool VoiceModel::is_room_member(UserId user) const {
  // roster_members_ outlives the room, so without this check an old roster would still admit its
  // members.
  if (room_.kind != Room::Kind::InVoice) return false;
  return room_.links.contains(user) ||
         std::find(roster_members_.begin(), roster_members_.end(), user) != roster_members_.end();
}

std::vector<LinkNotice> VoiceModel::take_link_notices() { return std::exchange(link_reports_, {}); }

std::optional<CallReport> VoiceModel::take_last_report() { return std::exchange(last_report_, std::nullopt); }

}  // namespace zelko::voice::model
