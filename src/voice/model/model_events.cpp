// The voice model's handling of engine events.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "voice/model/model.hpp"
#include "voice/model/model_log.hpp"
#include "voice/model/report.hpp"

namespace zelko::voice::model {
namespace {

using namespace std::chrono_literals;
using engine::LinkState;
namespace event = engine::event;

// Turns cumulative counters into the growth since the last sample. From 500 to 620 gives 120; from
// 500 to 40 gives 40, what the new connection has counted so far. A first sample gives 0, as there
// is nothing to compare it with.
std::uint64_t delta(std::uint64_t now, std::optional<std::uint64_t> before) {
  if (!before) return 0;
  return now >= *before ? now - *before : now;  // a count that went backwards is a new connection
}

// Wait before a failed link is called again. `attempts` counts the redials since the link was last
// connected, so a first failure waits 1 s, one after a single redial 3 s, and from the third
// redial on 20 s.
Duration retry_delay(std::uint32_t attempts) {
  switch (attempts) {
    case 0:
      return 1s;
    case 1:
      return 3s;
    case 2:
      return 8s;
    default:
      return 20s;
  }
}

}  // namespace

// Picks the handler by event type at compile time. A type with no branch here is ignored without
// an error, so a new event needs its own branch to have an effect.
void VoiceModel::on_engine_event(const engine::EngineEvent& ev, Instant now) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::Link>) {
          on_link(e, now);
        } else if constexpr (std::is_same_v<T, event::LinkRebuilt>) {
          on_link_rebuilt(e, now);
        } else if constexpr (std::is_same_v<T, event::PeerStats>) {
          on_peer_stats(e, now);
        } else if constexpr (std::is_same_v<T, event::Speaking>) {
          on_speaking(e, now);
        } else if constexpr (std::is_same_v<T, event::AudioStats>) {
          call_.on_audio_stats(e, now);
        } else if constexpr (std::is_same_v<T, event::UplinkEconomy>) {
          call_.on_upload_economy(e.verdict.has_value(), now);
        } else if constexpr (std::is_same_v<T, event::EchoGuard>) {
          call_.on_echo_guard(e.leaking, now);
        } else if constexpr (std::is_same_v<T, event::EchoCancel>) {
          if (e.removed_db) call_.on_echo_removed(*e.removed_db);
        } else if constexpr (std::is_same_v<T, event::AudioOpen>) {
          // The prefix marks the statuses set by the audio failures below. Others, such as the
          // takeover message, must survive the device opening.
          if (status_ && status_->starts_with("Audio:")) status_.reset();
          call_.on_audio_open(now);
        } else if constexpr (std::is_same_v<T, event::AudioClosed>) {
          // Goes through on_hint so that the call record also learns that the hint ended. With the
          // device closed we cannot be speaking, and clearing the flag lets the next speech count
          // as a new onset.
          if (hint_) on_hint(std::nullopt, now);
          we_speaking_ = false;
        } else if constexpr (std::is_same_v<T, event::AudioFailed>) {
          status_ = "Audio: " + e.message;
          call_.on_devices_lost(now);
        } else if constexpr (std::is_same_v<T, event::AudioLost>) {
          status_ = "Audio: the sound device went away; reopening\u2026";
          call_.on_devices_lost(now);
        } else if constexpr (std::is_same_v<T, event::AudioHint>) {
          on_hint(e.hint, now);
        } else if constexpr (std::is_same_v<T, event::AudioStalled>) {
          call_.on_stalled(e.what);
        } else if constexpr (std::is_same_v<T, event::SpeakersOnly>) {
          call_.on_speakers_only(e.reason.has_value(), now);
        } else if constexpr (std::is_same_v<T, event::DevicesSwitched>) {
          call_.on_devices_switched();
        } else if constexpr (std::is_same_v<T, event::Trouble>) {
          mark_our_side(now);
        } else if constexpr (std::is_same_v<T, event::VoiceError>) {
          status_ = e.message;
        }
      },
      ev);
}

void VoiceModel::on_link(const event::Link& e, Instant now) {
  if (room_.kind != Room::Kind::InVoice) return;
  auto it = room_.links.find(e.user);
  // A repeated state is ignored; otherwise it would restart state_since and put off the redial
  // that link_rule times from it.
  if (it == room_.links.end() || it->second.state == e.state) return;
  FriendLink& link = it->second;

  // Built before link.state changes, because it needs the old state next to the new one.
  auto entries = report::link_down_report(link, e.state, now, false);
  const bool lost = link.state == LinkState::Connected && e.state != LinkState::Connected;
  if (lost) link.lost_since = now;
  link.state = e.state;
  link.state_since = now;
  // A working link forgets its troubles: the next fall starts again with the shortest retry delay
  // and an immediate restart.
  if (e.state == LinkState::Connected) {
    link.attempts = 0;
    link.next_attempt.reset();
    link.lost_since.reset();
    link.last_restart.reset();
  } else if (e.state == LinkState::Failed) {
    link.next_attempt = now + retry_delay(link.attempts);
  }
  if (lost) {
    call_.on_link_lost(e.user, now);
    // The drop is first booked by on_link_lost and then moved, so the order of these two calls
    // matters.
    const bool ours = std::any_of(entries.begin(), entries.end(), [](const LinkReportEntry& entry) {
      const auto* l = std::get_if<LinkLost>(&entry);
      return l && l->cause.kind() == LinkCause::Kind::OurSide;
    });
    if (ours) call_.move_drop_to_our_side(e.user);
  }
  for (auto& entry : entries) link_reports_.push_back({e.user, std::move(entry)});
  // Checked last, since it reads the state and lost_since set above. When the last of several
  // links falls within 2 s of the others, the blame shifts to our side for the whole room.
  if (lost && all_links_just_lost(now)) mark_our_side(now);
}

void VoiceModel::on_link_rebuilt(const event::LinkRebuilt& e, Instant now) {
  if (room_.kind != Room::Kind::InVoice) return;
  auto it = room_.links.find(e.user);
  if (it == room_.links.end()) return;
  FriendLink& link = it->second;
  if (link.down.pending) {
    link.down.rebuild = e.how;
    link.down.rebuilt_at = now;
  }
  // Stamped for a restart the engine reports as well, so link_rule waits 2 s from it before asking
  // for another.
  if (e.how == engine::RebuildHow::IceRestart) link.last_restart = now;
}

void VoiceModel::on_peer_stats(const engine::PeerStats& s, Instant now) {
  call_.on_peer_stats(s, now);
  // Once set, `heard` keeps the friend's entry from being folded into a bare count when they part.
  // It is set before the room check, so it does not depend on a link being present.
  if (s.received > 0)
    if (auto mate = roommates_.find(s.user); mate != roommates_.end()) mate->second.heard = true;
  if (room_.kind != Room::Kind::InVoice) return;
  auto it = room_.links.find(s.user);
  if (it == room_.links.end()) return;
  FriendLink& link = it->second;

  StatsSample sample;
  if (s.route) {
    std::string route = fmt::format("{}\u2192{} {}", engine::candidate_kind_text(s.route->local_kind),
                                    engine::candidate_kind_text(s.route->remote_kind), s.route->text);
    if (s.route->rtt_ms) route += fmt::format(" {} ms", *s.route->rtt_ms);
    link.down.route = std::move(route);
    sample.rtt_ms = s.route->rtt_ms;
    sample.relayed = s.route->relayed();
  }
  const auto before = link.last_counters;
  sample.received = delta(s.received, before ? std::optional(before->first) : std::nullopt);
  sample.concealed = delta(s.concealed, before ? std::optional(before->second) : std::nullopt);
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint32_t>::max();
  // A frame counts as 10 ms, so 12 frames give 120 ms. The bound is tested before multiplying, so
  // a huge count ends at the 32-bit maximum instead of wrapping.
  sample.buffer_ms =
      static_cast<std::uint32_t>(s.buffer_frames >= kMaxMs / 10 ? kMaxMs : s.buffer_frames * 10);
  if (link.history.size() >= kHistorySamples) link.history.pop_front();
  link.history.push_back(sample);
  link.last_counters = std::pair(s.received, s.concealed);

  // More frames can be recovered than were missing in speech; an unsigned subtraction would then
  // wrap to a huge loss, so the result stops at 0.
  const std::uint64_t unrecovered = s.missing_in_speech > s.recovered ? s.missing_in_speech - s.recovered : 0;
  const LossChange change = loss_.update(s.user, s.delivered, unrecovered, now);
  // Stats keep arriving while the majority lasts; the record and the log hear of its start and its
  // end alone.
  if (change == LossChange::NoChange) return;
  call_.on_loss_majority(loss_.on(), now);
  if (loss_.on()) {
    ZLOG_WARN(kTarget, "incoming loss on most links: our own connection drops what friends send",
              log::field("lossy", loss_.lossy()), log::field("of", loss_.friends_counted()),
              log::field("worst_pct", loss_.worst_pct()));
  } else {
    ZLOG_INFO(kTarget, "incoming loss on most links ended");
  }
}

void VoiceModel::on_speaking(const event::Speaking& e, Instant now) {
  // No user means our own microphone. Our speech is followed even outside a room, and an onset is
  // recorded just on the change from silent to speaking, so repeated events do not add onsets.
  if (!e.user) {
    if (e.speaking && !we_speaking_) echo_.record_onset(std::nullopt, now);
    we_speaking_ = e.speaking;
    return;
  }
  if (room_.kind != Room::Kind::InVoice) return;
  auto it = room_.links.find(*e.user);
  if (it == room_.links.end()) return;
  if (e.speaking && !it->second.speaking) echo_.record_onset(*e.user, now);
  it->second.speaking = e.speaking;
}

void VoiceModel::on_hint(const std::optional<engine::AudioHintKind>& hint, Instant now) {
  hint_ = hint;
  call_.on_hint(hint, now);
}

}  // namespace zelko::voice::model
