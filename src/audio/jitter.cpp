#include "audio/jitter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zelko::audio::jitter {

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// 120 ms, the longest packet.
constexpr std::size_t kMaxPacketFrames = 12;

std::size_t initial_target(const JitterMode& mode) {
  if (const auto* f = std::get_if<JitterMode::Fixed>(&mode.value))
    return std::clamp<std::size_t>(f->depth, 1, 20);
  return 2;
}

}  // namespace

VoiceJitterBuffer::VoiceJitterBuffer(JitterMode mode, std::size_t capacity)
    : fixed_(!mode.is_auto()), capacity_(capacity), target_(initial_target(mode)) {
  if (capacity_ <= 1 || target_ >= capacity_) broken("target must fit in capacity");
  slots_.resize(capacity_);
  present_.assign(capacity_, 0);
}

std::size_t VoiceJitterBuffer::slot_of(std::int64_t seq) const {
  const auto cap = static_cast<std::int64_t>(capacity_);
  return static_cast<std::size_t>(((seq % cap) + cap) % cap);
}

void VoiceJitterBuffer::clear_history() {
  delay_count_ = 0;
  delay_write_ = 0;
  min_delay_ = 0;
  max_delay_ = 0;
}

void VoiceJitterBuffer::reset_all() {
  std::fill(present_.begin(), present_.end(), 0);
  playing_ = false;
  missing_run_ = 0;
  buffered_ = 0;
  buffered_frames_ = 0;
  continuing_ = 0;
  clear_history();
}

void VoiceJitterBuffer::push(std::uint16_t seq, std::span<const std::uint8_t> data, std::size_t frames) {
  const std::int64_t u = unwrap(seq);
  frames = std::clamp<std::size_t>(frames, 1, kMaxPacketFrames);
  restart_if_far(u);
  follow_backward_renumbering(u);
  // Timed by its last frame, the newest sound in it: packets of any length then
  // show the same delay, and a change of length leaves the history valid.
  record_arrival_delay(u + static_cast<std::int64_t>(frames) - 1);
  arrivals_ = true;
  if (u < head_) {
    count_late();
    return;
  }
  store(u, data, frames);
}

// By the signed 16-bit step from the last number seen.
std::int64_t VoiceJitterBuffer::unwrap(std::uint16_t seq) {
  std::int64_t u = seq;
  if (seen_) u = last_unwrapped_ + static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - last_raw_));
  seen_ = true;
  last_unwrapped_ = u;
  last_raw_ = seq;
  return u;
}

// The first packet starts the buffer; a jump too far to keep anything restarts it.
void VoiceJitterBuffer::restart_if_far(std::int64_t u) {
  if (!started_) {
    head_ = u;
    started_ = true;
  }
  const auto cap = static_cast<std::int64_t>(capacity_);
  if (u - head_ >= cap || head_ - u >= cap) {
    reset_all();
    head_ = u;
    ++counters_.resets;
  }
}

// A run of late packets, each one behind the last: the sender renumbered backwards.
void VoiceJitterBuffer::follow_backward_renumbering(std::int64_t u) {
  if (!(u < head_ && playing_ && buffered_ == 0)) {
    late_run_ = 0;
    return;
  }
  const std::int64_t lateness = head_ - u;
  if (late_run_ > 0 && u == prev_late_seq_ + 1 && std::llabs(lateness - prev_lateness_) <= 1) {
    ++late_run_;
  } else {
    late_run_ = 1;
  }
  prev_late_seq_ = u;
  prev_lateness_ = lateness;
  if (late_run_ > 7) {
    reset_all();
    head_ = u;
    late_run_ = 0;
    ++counters_.realigned;
  }
}

void VoiceJitterBuffer::record_arrival_delay(std::int64_t u) {
  const std::int64_t delay = static_cast<std::int64_t>(clock_) - u;
  if (delay_count_ > 0 && (delay < min_delay_ - 500 || delay > max_delay_ + 500)) clear_history();
  if (delay_count_ == 0) {
    min_delay_ = max_delay_ = delay;
  } else {
    min_delay_ = std::min(min_delay_, delay);
    max_delay_ = std::max(max_delay_, delay);
  }
  delays_[delay_write_] = delay;
  delay_write_ = (delay_write_ + 1) % kHistory;
  delay_count_ = std::min(delay_count_ + 1, kHistory);
  if (++window_ >= kHistory) {
    window_ = 0;
    prev_window_late_ = window_late_;
    window_late_ = 0;
  }
}

// Too late to play.
void VoiceJitterBuffer::count_late() {
  ++counters_.late;
  ++window_late_;
  had_late_ = true;
  last_late_ = clock_;
}

// Unless the slot is taken.
void VoiceJitterBuffer::store(std::int64_t u, std::span<const std::uint8_t> data, std::size_t frames) {
  counters_.lost += missing_run_;
  missing_run_ = 0;
  const std::size_t s = slot_of(u);
  if (present_[s] != 0) {
    if (slots_[s].seq == u) ++counters_.dup;
    return;
  }
  Slot& slot = slots_[s];
  const std::size_t n = std::min(data.size(), packet::kPayloadBytes);
  std::copy_n(data.begin(), n, slot.payload.begin());
  slot.seq = u;
  slot.len = n;
  slot.frames = frames;
  present_[s] = 1;
  ++buffered_;
  buffered_frames_ += frames;
  empty_pops_ = 0;
  late_run_ = 0;
}

JitterPop VoiceJitterBuffer::take(std::size_t s, JitterPop::Kind kind, bool clear) {
  const Slot& slot = slots_[s];
  if (slot.len > packet::kPayloadBytes) broken("jitter slot longer than its payload");
  std::copy_n(slot.payload.begin(), slot.len, out_.begin());
  const std::size_t frames = slot.frames;
  if (clear) drop(s);
  return JitterPop{kind, std::span<const std::uint8_t>(out_.data(), slot.len), frames};
}

bool VoiceJitterBuffer::holds(std::int64_t seq) const {
  const std::size_t s = slot_of(seq);
  return present_[s] != 0 && slots_[s].seq == seq;
}

void VoiceJitterBuffer::drop(std::size_t s) {
  present_[s] = 0;
  --buffered_;
  buffered_frames_ -= slots_[s].frames;
}

// Packets numbered inside a longer one that played: their time is gone.
void VoiceJitterBuffer::drop_covered(std::int64_t from, std::int64_t to) {
  for (std::int64_t q = from; q < to; ++q)
    if (holds(q)) drop(slot_of(q));
}

JitterPop VoiceJitterBuffer::pop() {
  ++clock_;
  const std::uint64_t now = clock_;
  if (arrivals_ && delay_count_ > 0) update_auto_target();
  arrivals_ = false;
  if (continuing_ > 0) {
    --continuing_;
    return {JitterPop::Kind::Continue, {}};
  }
  if (!ready_to_play(now)) return {};
  adapt_target(now);
  if (auto stretched = keep_head_age_on_target(now)) return *stretched;
  return play_head();
}

// From the spread of arrival delays: the lowest against the third highest.
void VoiceJitterBuffer::update_auto_target() {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t top[3] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::min()};
  for (std::size_t i = 0; i < delay_count_; ++i) {
    const std::int64_t d = delays_[i];
    lo = std::min(lo, d);
    if (d > top[0]) {
      top[2] = top[1];
      top[1] = top[0];
      top[0] = d;
    } else if (d > top[1]) {
      top[2] = top[1];
      top[1] = d;
    } else if (d > top[2]) {
      top[2] = d;
    }
  }
  min_delay_ = lo;
  max_delay_ = top[0];
  const std::int64_t third = delay_count_ >= 3 ? top[2] : lo;
  const std::int64_t limit = window_late_ + prev_window_late_ >= 5 ? 25 : 12;
  auto_target_ = static_cast<std::size_t>(std::clamp<std::int64_t>(third - lo + 1, 2, limit));
}

// Buffering until the target is held, and buffering again after a long run of empty pops.
bool VoiceJitterBuffer::ready_to_play(std::uint64_t now) {
  if (!started_) return false;
  if (!playing_) {
    if (buffered_frames_ < std::max<std::size_t>(target_, 1)) return false;
    // A longer packet brings several frames at once: hold it until it is as far
    // behind its arrival as the position rule below wants.
    if (holds(head_)) {
      const std::size_t frames = slots_[slot_of(head_)].frames;
      if (frames > 1 && static_cast<std::int64_t>(now) - (head_ + min_delay_) <
                            static_cast<std::int64_t>(target_ + 2 * (frames - 1)))
        return false;
      pace_ = frames;
    }
    playing_ = true;
    last_adjust_ = now;
    skip_pending_ = false;
  } else if (buffered_ == 0) {
    if (++empty_pops_ >= 50) {
      started_ = false;
      playing_ = false;
      empty_pops_ = 0;
      buffered_ = 0;
      buffered_frames_ = 0;
      ++counters_.resets;
      return false;
    }
  }
  return true;
}

// Slowly: up at most once in 100 pops, down after 1000 pops without a late packet.
void VoiceJitterBuffer::adapt_target(std::uint64_t now) {
  if (fixed_ || delay_count_ == 0) return;
  const std::size_t wanted = std::max(auto_target_, floor_);
  if (target_ < wanted) {
    if (!changed_ || now - last_change_ > 99) {
      ++target_;
      changed_ = true;
      last_change_ = now;
    }
  } else if (target_ > wanted) {
    const std::uint64_t since = had_late_ ? std::max(last_change_, last_late_) : last_change_;
    if (now - since >= 1000) {
      --target_;
      changed_ = true;
      last_change_ = now;
    }
  }
}

// Stretches by one frame (a concealment, returned) or skips one.
std::optional<JitterPop> VoiceJitterBuffer::keep_head_age_on_target(std::uint64_t now) {
  const std::int64_t ahead = static_cast<std::int64_t>(now) - (head_ + min_delay_);
  // A packet of k frames plays k - 1 frames ahead of its last frame's time, and
  // k - 1 more keep the next packet here when one is lost, for its FEC.
  const auto target = static_cast<std::int64_t>(target_ + 2 * (pace_ - 1));
  if (ahead < target) {
    skip_pending_ = false;
    if (now - last_adjust_ > 99) {
      last_adjust_ = now;
      ++counters_.inserted;
      return JitterPop{JitterPop::Kind::Conceal, {}};
    }
  } else if (ahead > target && now - last_adjust_ > 99) {
    if (!skip_pending_) {
      skip_pending_ = true;
      skip_since_ = now;
    }
    const std::size_t hs = slot_of(head_);
    const bool head_present = holds(head_);
    const bool hold = head_present && (buffered_ < 2 || (now - skip_since_ <= 199 && !quiet_));
    if (!hold) {
      std::int64_t step = 1;
      if (head_present) {
        step = static_cast<std::int64_t>(slots_[hs].frames);
        drop(hs);
        drop_covered(head_ + 1, head_ + step);
      }
      head_ += step;
      ++counters_.skipped;
      last_adjust_ = now;
      skip_pending_ = false;
    }
  } else if (ahead == target) {
    skip_pending_ = false;
  }
  return std::nullopt;
}

// The head's packet, or the next one's in-band recovery data, or a concealment.
// A packet of k frames moves the head by k; its recovery data rebuilds the k
// frames before it, so it is used once exactly that gap is left.
JitterPop VoiceJitterBuffer::play_head() {
  using Kind = JitterPop::Kind;
  const std::int64_t old = head_;
  const std::size_t os = slot_of(old);
  if (holds(old)) {
    const auto frames = static_cast<std::int64_t>(slots_[os].frames);
    head_ = old + frames;
    drop_covered(old + 1, head_);
    ++counters_.delivered;
    counters_.lost += missing_run_;
    missing_run_ = 0;
    continuing_ = static_cast<std::size_t>(frames - 1);
    pace_ = static_cast<std::size_t>(frames);
    return take(os, Kind::Packet, true);
  }
  for (std::size_t gap = 1; gap <= kMaxPacketFrames; ++gap) {
    const std::int64_t next = old + static_cast<std::int64_t>(gap);
    if (!holds(next)) continue;
    if (slots_[slot_of(next)].frames != gap) break;
    head_ = next;
    counters_.missing += gap;
    counters_.lost += missing_run_ + gap;
    missing_run_ = 0;
    continuing_ = gap - 1;
    return take(slot_of(next), Kind::Recover, false);
  }
  ++head_;
  ++counters_.missing;
  ++missing_run_;
  return {Kind::Conceal, {}};
}

void VoiceJitterBuffer::set_mode(JitterMode mode) {
  if (const auto* f = std::get_if<JitterMode::Fixed>(&mode.value)) {
    target_ = std::min(capacity_ - 1, std::clamp<std::size_t>(f->depth, 1, 20));
    fixed_ = true;
    return;
  }
  if (!fixed_) return;
  target_ = std::clamp<std::size_t>(target_, 2, 25);
  changed_ = true;
  last_change_ = clock_;
  fixed_ = false;
}

void VoiceJitterBuffer::set_floor(std::size_t depth) { floor_ = std::min<std::size_t>(depth, 12); }

}  // namespace zelko::audio::jitter
