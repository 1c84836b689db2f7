#pragma once
// The data side of debug audio: one record per 10 ms frame with the three
// signals around the echo canceller and the frame's echo figures, a ring from
// the pipeline to the recorder, the recorder's 20 s history, and the two files
// a capture becomes (a three-channel WAV image and a JSON sidecar).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/spsc_ring.hpp"

namespace zelko::audio::debugtap {

inline constexpr std::size_t kFrame = 480;
inline constexpr std::size_t kRingRecords = 200;      // 2 s
inline constexpr std::size_t kHistoryRecords = 2000;  // 20 s

struct TapRecord {
  std::array<std::int16_t, kFrame> mic{};
  std::array<std::int16_t, kFrame> ref{};
  std::array<std::int16_t, kFrame> out{};
  float r = 0;
  float erle_db = 0;
  float mic_db = 0;
  float ref_db = 0;
  float out_db = 0;
  std::uint8_t lag = 0;
  std::uint8_t bulk = 0;
  bool moving = false;
  bool leaking = false;
  bool ducking = false;
  bool cancelling = false;
  bool far = false;
  bool muted = false;
  bool unremoved = false;
};

using TapProducer = RingProducer<TapRecord>;
using TapConsumer = RingConsumer<TapRecord>;
// A ring of 200 records (2 s), pipeline to recorder.
std::pair<TapProducer, TapConsumer> make_tap_ring();

// A sample in [-1, 1] as 16 bits: clamped, times 32767, rounded half away from
// zero; not a number gives 0.
std::int16_t to_pcm16(float x);

// The recorder's last 2000 records, oldest overwritten first.
class TapHistory {
 public:
  TapHistory();
  void push(const TapRecord& record);
  std::size_t count() const { return count_; }
  // i-th of the newest n records, oldest first (i < n <= count()).
  const TapRecord& recent(std::size_t n, std::size_t i) const;

 private:
  std::vector<TapRecord> records_;
  std::size_t write_ = 0;
  std::size_t count_ = 0;
};

struct CaptureMeta {
  std::string reason;
  std::optional<std::string> input;
  std::optional<std::string> output;
};

struct CapturePair {
  std::vector<std::uint8_t> wav;
  std::string json;
  std::string reason;
  float seconds = 0;  // records / 100
};

// The newest count records (at most the history's count), oldest first.
std::vector<std::uint8_t> wav_bytes(const TapHistory& history, std::size_t count);
std::string sidecar_json(const CaptureMeta& meta, const TapHistory& history, std::size_t count);
CapturePair capture_pair(const CaptureMeta& meta, const TapHistory& history, std::size_t count);

}  // namespace zelko::audio::debugtap
