#pragma once
// Counters and gauges shared by the pipeline, the device callbacks and the
// engine. Plain atomic stores and additions; maxima by compare-and-swap.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelko::audio {

using Counter = std::atomic<std::uint64_t>;
using Gauge = std::atomic<float>;

// Raises a to v when v is larger.
inline void atomic_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void atomic_max(std::atomic<std::uint32_t>& a, std::uint32_t v) {
  std::uint32_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void add(Counter& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// How much audio already handed to the output device is still unplayed.
// One thread records (the playback callback), any thread reads. The start and
// the count are read as the pair one record wrote: a sequence counter, odd
// while a record is under way, makes a reader that overlapped a record try
// again, and the recording side never waits.
class PlayoutBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  PlayoutBacklog() : base_(Clock::now()) {}
  void record(std::uint64_t samples, Clock::time_point now = Clock::now());
  // count * clamp(1 - elapsed * rate / count, 0, 1); rate 0 counts as 1.
  double read(std::uint32_t rate, Clock::time_point now = Clock::now()) const;

 private:
  Clock::time_point base_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::int64_t> start_ns_{0};
  std::atomic<std::uint64_t> count_{0};
};

struct PipelineStats {
  // The tick.
  Counter frames{0};
  Counter late_frames{0};
  Counter max_process_us{0};
  Counter packets_sent{0};
  Counter send_drops{0};
  // The capture chain.
  Counter bytes_encoded{0};
  Counter silent_frames{0};
  Counter clipped_samples{0};
  Counter muted_frames{0};
  Counter tap_drops{0};
  Counter note_drops{0};
  Gauge capture_peak{0.0f};
  Gauge voice_probability{0.0f};
  Gauge agc_gain_db{0.0f};
  std::atomic<std::uint32_t> echo_lag_ms{0};
  Gauge erle_db{0.0f};
  Gauge echo_r{0.0f};
  Gauge duck_db{0.0f};
  std::atomic<std::uint8_t> leaking{0};
  std::atomic<std::uint8_t> unremoved{0};
  // The receive mixer.
  Counter peers{0};
  Counter concealed{0};
  Gauge output_peak{0.0f};
  // The capture stream's callbacks.
  Counter capture_callbacks{0};
  Counter capture_gap_us{0};
  Counter max_capture_gap_us{0};
  Counter overruns{0};
  Counter stream_errors{0};
  Counter capture_xruns{0};
  std::atomic<std::uint8_t> device_lost{0};
  // The playback stream's callbacks.
  Counter render_callbacks{0};
  Counter underruns{0};
  Counter output_xruns{0};
  PlayoutBacklog backlog;
  // The pipeline thread.
  Counter long_gaps{0};
  Counter max_gap_us{0};
  Counter drift_drops{0};
  Gauge drift_ppm{0.0f};
  Gauge ring_ms{0.0f};
};

}  // namespace zelko::audio
