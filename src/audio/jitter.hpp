#pragma once
// Per-friend jitter buffer: reorders packets by sequence number, holds an
// adaptive or fixed depth and decides per tick whether to play, conceal, rebuild
// from the next packet's FEC, or play nothing. Pops are the clock. Sequence
// numbers count 10 ms frames: a packet of k frames covers k numbers and is
// followed by k - 1 Continue pops while the rest of it plays.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/config.hpp"
#include "audio/packet.hpp"

namespace zelko::audio::jitter {

struct JitterPop {
  // Continue: the next 10 ms of the audio the last Packet or Recover produced.
  enum class Kind : std::uint8_t { Nothing, Packet, Conceal, Recover, Continue };
  Kind kind = Kind::Nothing;
  // Packet: the packet to play; Recover: the next packet (which stays buffered).
  std::span<const std::uint8_t> data;
  // 10 ms frames this pop starts: the packet's length, or the gap Recover rebuilds.
  std::size_t frames = 1;
};

struct JitterCounters {
  std::uint64_t delivered = 0;
  std::uint64_t missing = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::uint64_t dup = 0;
  std::uint64_t resets = 0;
  std::uint64_t realigned = 0;
  std::uint64_t inserted = 0;
  std::uint64_t skipped = 0;
};

class VoiceJitterBuffer {
 public:
  // Aborts when the capacity is 1 or less or the target does not fit below it.
  VoiceJitterBuffer(JitterMode mode, std::size_t capacity);

  // frames: the 10 ms frames the packet holds (at least 1, at most 12).
  void push(std::uint16_t seq, std::span<const std::uint8_t> data, std::size_t frames = 1);
  // The returned data stays valid until the next push or pop.
  JitterPop pop();

  void set_mode(JitterMode mode);
  void set_floor(std::size_t depth);
  // Set by the mixer: the friend's last decoded frame was near silence.
  void set_quiet(bool quiet) { quiet_ = quiet; }

  const JitterCounters& counters() const { return counters_; }
  std::size_t buffered() const { return buffered_; }
  // The 10 ms frames the buffered packets hold.
  std::size_t buffered_frames() const { return buffered_frames_; }
  std::size_t target() const { return target_; }
  std::size_t auto_target() const { return auto_target_; }
  std::size_t floor() const { return floor_; }
  bool playing() const { return playing_; }
  std::uint64_t clock() const { return clock_; }

 private:
  struct Slot {
    std::array<std::uint8_t, packet::kPayloadBytes> payload{};
    std::int64_t seq = 0;
    std::uint64_t len = 0;
    std::size_t frames = 1;
  };
  static constexpr std::size_t kHistory = 256;

  void reset_all();
  void clear_history();
  std::size_t slot_of(std::int64_t seq) const;
  JitterPop take(std::size_t slot, JitterPop::Kind kind, bool clear);

  // push, in its order.
  std::int64_t unwrap(std::uint16_t seq);
  void restart_if_far(std::int64_t seq);
  void follow_backward_renumbering(std::int64_t seq);
  void record_arrival_delay(std::int64_t seq);
  void count_late();
  void store(std::int64_t seq, std::span<const std::uint8_t> data, std::size_t frames);
  // pop, in its order.
  void update_auto_target();
  bool ready_to_play(std::uint64_t now);
  void adapt_target(std::uint64_t now);
  std::optional<JitterPop> keep_head_age_on_target(std::uint64_t now);
  JitterPop play_head();
  bool holds(std::int64_t seq) const;
  void drop(std::size_t slot);
  void drop_covered(std::int64_t from, std::int64_t to);

  bool fixed_ = false;
  std::size_t capacity_;
  bool changed_ = false;
  std::uint64_t last_change_ = 0;
  bool had_late_ = false;
  std::uint64_t last_late_ = 0;
  bool skip_pending_ = false;
  std::uint64_t skip_since_ = 0;

  std::vector<Slot> slots_;
  std::vector<std::uint8_t> present_;
  std::size_t target_ = 2;
  std::int64_t head_ = 0;
  std::uint64_t missing_run_ = 0;
  std::size_t buffered_ = 0;
  std::size_t buffered_frames_ = 0;
  // Continue pops left of the packet playing, and the frames of the last one played.
  std::size_t continuing_ = 0;
  std::size_t pace_ = 1;
  JitterCounters counters_;
  std::uint64_t clock_ = 0;
  bool seen_ = false;
  std::int64_t last_unwrapped_ = 0;
  std::uint16_t last_raw_ = 0;

  std::array<std::int64_t, kHistory> delays_{};
  std::size_t delay_count_ = 0;
  std::size_t delay_write_ = 0;
  std::size_t window_ = 0;
  std::int64_t min_delay_ = 0;
  std::int64_t max_delay_ = 0;

  std::size_t auto_target_ = 2;
  std::uint64_t last_adjust_ = 0;
  std::int64_t prev_late_seq_ = 0;
  std::int64_t prev_lateness_ = 0;
  std::uint32_t late_run_ = 0;
  std::size_t floor_ = 0;
  std::uint32_t empty_pops_ = 0;
  std::uint32_t window_late_ = 0;
  std::uint32_t prev_window_late_ = 0;
  bool started_ = false;
  bool playing_ = false;
  bool arrivals_ = false;
  bool quiet_ = false;

  std::array<std::uint8_t, packet::kPayloadBytes> out_{};
};

}  // namespace zelko::audio::jitter
