/*
 * Gathers the events and statistics of one call and turns them into a report. Events open and
 * close timed periods, while the audio counters are cumulative, so a first and a latest snapshot
 * are kept and their difference is reported. When the audio starts again, the ended session's
 * growth moves into carried totals and a new first snapshot is taken. start must come first, since
 * handlers that check active() ignore events outside a call, and finish ends the call.
 */
#include "voice/model/call_record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelko::voice::model {
namespace {

using engine::AudioHintKind;

// Gives 0 for a counter below its base, where the unsigned subtraction would wrap to a huge
// number.
std::uint64_t grown(std::uint64_t latest, std::uint64_t first) { return latest > first ? latest - first : 0; }

}  // namespace

// Everything is reset, so nothing from an earlier call reaches the next report.
void CallRecord::start(Instant now) {
  *this = CallRecord{};
  start_ = now;
}

Timed* CallRecord::hint_total(AudioHintKind::Tag tag) {
  switch (tag) {
    case AudioHintKind::Tag::SilentMic:
      return &silent_mic_;
    case AudioHintKind::Tag::ClippingMic:
      return &clipping_mic_;
    case AudioHintKind::Tag::Starved:
      return &starved_;
    case AudioHintKind::Tag::MicHearsSpeakers:
      return &mic_hears_speakers_;
  }
  // Reached only by a value outside the listed tags; the caller dereferences the result, so it
  // must not be null.
  return &silent_mic_;
}

void CallRecord::on_hint(const std::optional<AudioHintKind>& hint, Instant now) {
  if (!active()) return;
  // One hint runs at a time, and the next closes it: a silent microphone from 10 s and clipping
  // from 14 s add 4 s to the silent total. The same hint repeated loses no time, as its period is
  // closed and reopened at the same moment.
  if (hint_ && hint_since_) {
    hint_total(*hint_)->total += age(*hint_since_, now);
  }
  hint_.reset();
  hint_since_.reset();
  if (hint) {
    hint_ = hint->tag;
    hint_since_ = now;
    if (hint->tag == AudioHintKind::Tag::Starved) starved_app_ = hint->app;
  }
}

void CallRecord::on_echo_guard(bool leaking, Instant now) {
  leaking ? echo_heard_.begin(now) : echo_heard_.end(now);
}

void CallRecord::on_echo_removed(std::uint32_t removed_db) {
  echo_removed_db_ = std::max(echo_removed_db_.value_or(0), removed_db);
}

void CallRecord::on_speakers_only(bool on, Instant now) {
  if (!active()) return;
  if (on) {
    speakers_only_.begin(now);
  } else {
    speakers_only_.end(now);
    // The next fall of the frame count is then taken for this change and not counted as a
    // reopening.
    restart_expected_ = true;
  }
}

void CallRecord::on_devices_lost(Instant now) {
  if (!active()) return;
  devices_down_.begin(now);
  // A look begun during an earlier outage must not decide when this one ends.
  down_probe_.reset();
}

void CallRecord::on_audio_open(Instant now) {
  // A new pipeline's counters start at 0.
  if (active() && devices_down_.since) down_probe_.emplace(now, 0);
}

// The pipeline makes a frame for every 10 ms of sound its devices carry; what it makes at
// its start before they run only fills its queue of 150 ms (a snapshot comes once a second).
// Running again, it has been back for as long as the sound it made since the last look.
void CallRecord::watch_devices_back(const engine::AudioStats& s, Instant now) {
  if (!devices_down_.since || !down_probe_) return;
  const auto [since, frames] = *down_probe_;
  const Duration looked = age(since, now);
  // A short look could take the filled queue for running devices. Over 1 s, its 150 ms stays well
  // under the half asked for below.
  if (looked < std::chrono::milliseconds(900)) return;
  const auto made = std::chrono::milliseconds(10) * static_cast<std::int64_t>(grown(s.frames, frames));
  if (made * 2 >= looked) {
    // With 600 ms of sound made in a 1 s look, the outage ended 600 ms ago. The end is never put
    // before the look began.
    devices_down_.end(made < looked ? now - made : since);
    down_probe_.reset();
  } else {
    // Too little sound so far: the next look starts from here, so the dead time does not weigh on
    // it.
    down_probe_.emplace(now, s.frames);
  }
}

void CallRecord::on_devices_switched() {
  if (active()) restart_expected_ = true;
}

void CallRecord::on_stalled(const std::string& what) {
  if (active()) stalls_.push_back(what);
}

void CallRecord::on_upload_economy(bool on, Instant now) {
  if (!active()) return;
  on ? upload_economy_.begin(now) : upload_economy_.end(now);
}

void CallRecord::on_loss_majority(bool on, Instant now) {
  if (!active()) return;
  on ? loss_majority_.begin(now) : loss_majority_.end(now);
}

void CallRecord::on_echo_blame(UserId user, bool blamed, Instant now) {
  if (!active()) return;
  // This adds an entry even when the blame is only being lifted; finish leaves out entries with no
  // time.
  auto& timed = echo_friends_[user];
  blamed ? timed.begin(now) : timed.end(now);
}

void CallRecord::on_link_lost(UserId user, Instant now) {
  if (!active()) return;
  auto& f = friends_[user];
  // Counts a drop and adds the friend if not yet known, whereas on_connection_lost below does
  // neither.
  f.drops += 1;
  f.hearing.on_connection_lost(now);
}

void CallRecord::on_connection_lost(UserId user, Instant now) {
  if (!active()) return;
  if (auto it = friends_.find(user); it != friends_.end()) it->second.hearing.on_connection_lost(now);
}

void CallRecord::on_left(UserId user, Instant now) {
  if (!active()) return;
  if (auto it = friends_.find(user); it != friends_.end()) it->second.hearing.on_left(now);
}

void CallRecord::on_left_unless(const std::function<bool(UserId)>& linked, Instant now) {
  if (!active()) return;
  for (auto& [user, f] : friends_)
    if (!linked(user)) f.hearing.on_left(now);
}

std::set<UserId> CallRecord::mostly_unheard(Instant now) const {
  std::set<UserId> out;
  if (!active()) return out;
  for (const auto& [user, f] : friends_)
    if (f.hearing.mostly_unheard(now)) out.insert(user);
  return out;
}

void CallRecord::move_drop_to_our_side(UserId user) {
  if (!active()) return;
  auto it = friends_.find(user);
  // A drop is moved only if the friend has one, so the sum of both sides stays the same.
  if (it != friends_.end() && it->second.drops > 0) {
    it->second.drops -= 1;
    our_side_drops_ += 1;
  }
}

void CallRecord::on_audio_stats(const engine::AudioStats& s, Instant now) {
  if (!active()) return;
  watch_devices_back(s, now);
  if (!first_audio_) {
    // The snapshot at 3 s or later becomes the base, which keeps start-up glitches out of the
    // counts: 4 underruns then and 9 at the end are reported as 5.
    if (age(*start_, now) >= std::chrono::seconds(3)) {
      first_audio_ = s;
      latest_audio_ = s;
    }
    return;
  }
  // The frame count only falls when a new session counts from 0. If underruns had gone from 4 to
  // 9, 5 are carried and the new session is measured from this snapshot.
  if (s.frames < latest_audio_->frames) {
    // The audio started again: keep what the ended session counted.
    const auto& f = *first_audio_;
    const auto& l = *latest_audio_;
    carried_.capture_xruns += grown(l.capture_xruns, f.capture_xruns);
    carried_.output_xruns += grown(l.output_xruns, f.output_xruns);
    carried_.underruns += grown(l.underruns, f.underruns);
    carried_.overruns += grown(l.overruns, f.overruns);
    carried_.drift_drops += grown(l.drift_drops, f.drift_drops);
    carried_.late_frames += grown(l.late_frames, f.late_frames);
    carried_.send_stalls += grown(l.send_stalls, f.send_stalls);
    carried_.send_drops += grown(l.send_drops, f.send_drops);
    // Peaks cannot be subtracted, so the larger one is kept, whatever the base snapshot held.
    carried_.max_gap_ms = std::max(carried_.max_gap_ms, l.max_gap_us / 1000);
    carried_.max_process_us = std::max(carried_.max_process_us, l.max_process_us);
    carried_.max_capture_pause_ms = std::max(carried_.max_capture_pause_ms, l.max_capture_pause_us / 1000);
    carried_.max_send_stall_ms = std::max(carried_.max_send_stall_ms, l.max_send_stall_us / 1000);
    first_audio_ = s;
    latest_audio_ = s;
    if (!restart_expected_) reopens_ += 1;
    // One announced change excuses one restart; the next one counts again.
    restart_expected_ = false;
    return;
  }
  latest_audio_ = s;
}

void CallRecord::on_peer_stats(const engine::PeerStats& s, Instant now) {
  if (!active()) return;
  auto& f = friends_[s.user];
  const std::uint64_t before = f.counts.totals().received;
  f.counts.update(s);
  // Totals are compared because a new connection counts from 0. After 500, a snapshot of 0 leaves
  // the total at 500 and is no audio, while a following 20 makes it 520 and is.
  if (f.counts.totals().received > before) f.hearing.on_audio(now);
  rtp_out_ += s.rtp_out;
  rtp_unsent_ += s.rtp_unsent;
  // A snapshot without a route leaves the last known one in place for the report.
  if (s.route) {
    f.route = s.route->relayed() ? "relay" : "direct";
    if (s.route->rtt_ms) f.route = fmt::format("{}, {} ms", f.route, *s.route->rtt_ms);
  }
}

void CallRecord::fold_unheard(UserId user) {
  if (!active()) return;
  // The friend's drops and hearing times go with the entry; the report keeps only the count of
  // folded friends.
  friends_.erase(user);
  folded_ += 1;
}

void keep_rows(CallReport& report, std::size_t most, const std::function<bool(UserId)>& in_room) {
  auto& rows = report.friends;
  if (rows.size() <= most) return;
  const auto rank = [&](const FriendCallRow& row) {
    // Friends who were heard come first, then those still in the room, then the rest. With room
    // for two, an unheard friend 1 who left, a heard friend 2 and an unheard friend 3 in the room
    // leave rows 2 and 3, and unlisted grows by 1.
    return row.received > 0 ? 0 : in_room(row.user) ? 1 : 2;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  for (auto it = rows.begin() + static_cast<std::ptrdiff_t>(most); it != rows.end(); ++it) {
    report.unlisted += 1;
    if (it->received > 0) report.unlisted_heard += 1;
  }
  rows.resize(most);
  // Ranking only chose the rows; the report lists them by user.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.user < b.user; });
}

std::optional<CallReport> CallRecord::finish(Instant now) {
  if (!active()) return std::nullopt;
  CallReport r;
  for (const auto& [user, f] : friends_) {
    FriendCallRow row;
    row.route = f.route.empty() ? "no route" : f.route;
    row.user = user;
    const ReceiveCounts totals = f.counts.totals();
    row.received = totals.received;
    row.lost = totals.lost;
    row.concealed = totals.concealed;
    row.recovered = totals.recovered;
    row.missing_in_speech = totals.missing_in_speech;
    row.red = totals.red;
    row.late = totals.late;
    // Taken from the latest snapshot alone, as a buffer length cannot be summed over connections.
    row.buffer_ms = f.counts.last().buffer_frames * 10;
    row.drops = f.drops;
    row.not_heard = f.hearing.unheard(now);
    r.friends.push_back(std::move(row));
  }
  for (const auto& [user, timed] : echo_friends_) {
    const Duration d = timed.upto(now);
    if (d > Duration::zero()) r.echo_friends.emplace_back(user, d);
  }
  r.stalls = stalls_;
  r.starved_app = starved_app_;
  r.echo_removed_db = echo_removed_db_;
  r.length = age(*start_, now);
  r.echo_heard = echo_heard_.upto(now);

  const auto hinted = [&](AudioHintKind::Tag tag, const Timed& timed) {
    Duration d = timed.total;
    // The hint still showing has not been added to its total yet, so its time up to now is added
    // here.
    if (hint_ == tag && hint_since_) d += age(*hint_since_, now);
    return d;
  };
  r.silent_mic = hinted(AudioHintKind::Tag::SilentMic, silent_mic_);
  r.clipping_mic = hinted(AudioHintKind::Tag::ClippingMic, clipping_mic_);
  r.starved = hinted(AudioHintKind::Tag::Starved, starved_);
  r.mic_hears_speakers = hinted(AudioHintKind::Tag::MicHearsSpeakers, mic_hears_speakers_);
  r.speakers_only = speakers_only_.upto(now);
  r.devices_down = devices_down_.upto(now);
  r.loss_majority = loss_majority_.upto(now);
  r.upload_economy = upload_economy_.total;  // an open economy period is not counted

  const bool both = first_audio_ && latest_audio_;
  const auto diff = [&](std::uint64_t engine::AudioStats::*field) {
    // A call that ended before a base snapshot was taken has nothing to compare and adds 0.
    return both ? grown((*latest_audio_).*field, (*first_audio_).*field) : 0;
  };
  r.capture_xruns = carried_.capture_xruns + diff(&engine::AudioStats::capture_xruns);
  r.output_xruns = carried_.output_xruns + diff(&engine::AudioStats::output_xruns);
  r.underruns = carried_.underruns + diff(&engine::AudioStats::underruns);
  r.overruns = carried_.overruns + diff(&engine::AudioStats::overruns);
  r.drift_drops = carried_.drift_drops + diff(&engine::AudioStats::drift_drops);
  r.late_frames = carried_.late_frames + diff(&engine::AudioStats::late_frames);
  r.send_stalls = carried_.send_stalls + diff(&engine::AudioStats::send_stalls);
  r.send_drops = carried_.send_drops + diff(&engine::AudioStats::send_drops);
  r.max_gap_ms = carried_.max_gap_ms;
  r.max_process_us = carried_.max_process_us;
  r.max_capture_pause_ms = carried_.max_capture_pause_ms;
  r.max_send_stall_ms = carried_.max_send_stall_ms;
  if (latest_audio_) {
    const auto& l = *latest_audio_;
    r.max_gap_ms = std::max(r.max_gap_ms, l.max_gap_us / 1000);
    r.max_process_us = std::max(r.max_process_us, l.max_process_us);
    r.max_capture_pause_ms = std::max(r.max_capture_pause_ms, l.max_capture_pause_us / 1000);
    r.max_send_stall_ms = std::max(r.max_send_stall_ms, l.max_send_stall_us / 1000);
    if (l.frames > 0) {
      // Frames give the duration: 6000 frames are 60 s, and 240000 bytes over that are 32 kbit/s.
      // With 900 packets sent and 100 unsent, the share below makes it 28.8. Bytes and frames
      // cover the last audio session only.
      r.send_kbps =
          static_cast<double>(l.bytes_encoded) * 8.0 / (static_cast<double>(l.frames) * 0.01) / 1000.0;
      // What we sent is what left our sockets: the share of our packets the network
      // never took (a cable out) is not counted. With nobody to send to, all counts.
      if (const auto all = rtp_out_ + rtp_unsent_; all > 0)
        r.send_kbps *= static_cast<double>(rtp_out_) / static_cast<double>(all);
    }
  }
  r.reopens = reopens_;
  r.our_side_drops = our_side_drops_;
  // Starts from the folded friends; keep_rows adds the rows it cuts.
  r.unlisted = folded_;
  // This ends the call, so a second finish returns nothing.
  start_.reset();
  return r;
}

}  // namespace zelko::voice::model
