#pragma once
// The capture chain: one 10 ms microphone frame (480 samples, 48 kHz, mono) in,
// at most one Opus packet out. Stages, in order: silence and clipping counts,
// 90 Hz high-pass, echo canceller and residual echo suppressor, noise
// suppressor, echo detector, automatic gain, compressor, input gain, limiter,
// ducking, the debug and voice-note taps, mute, the voice gate and the encoder.
// Runs on the pipeline thread only; nothing is allocated per frame.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/aec.hpp"
#include "audio/audio_error.hpp"
#include "audio/config.hpp"
#include "audio/debug_tap.hpp"
#include "audio/dynamics.hpp"
#include "audio/echo_detector.hpp"
#include "audio/noise_suppressor.hpp"
#include "audio/opus_codec.hpp"
#include "audio/pipeline_stats.hpp"
#include "audio/residual.hpp"
#include "base/spsc_ring.hpp"
#include "base/thread_owner.hpp"

namespace zelko::audio::capture {

inline constexpr std::size_t kFrame = 480;

struct CapturePacket {
  std::uint16_t sequence = 0;
  // Frames not sent by choice (muted, gate shut) up to this one, wrapping.
  std::uint16_t withheld = 0;
  std::span<const std::uint8_t> data;  // valid until the next process()
};

class CaptureProcessor {
 public:
  // Fails only when the Opus encoder cannot be made.
  static AudioResult<CaptureProcessor> create(const PipelineConfig& config,
                                              std::shared_ptr<PipelineStats> stats);

  // The tick's far-end frame (what is played now): far level, detector history,
  // the tap's reference copy and the canceller's reference. Call before process().
  void push_far_end(std::span<const float> played);
  // One microphone frame; non-finite samples count as 0.
  AudioResult<std::optional<CapturePacket>> process(std::span<const float> mic);

  // Settings between frames.
  void set_muted(bool muted) { muted_ = muted; }
  void set_input_gain(float gain);
  void set_denoise(bool on) { denoise_ = on; }
  void set_gate(const Gate& gate);
  void set_agc(bool on) { agc_on_ = on; }
  void set_compressor(Compressor mode) { compressor_.set_mode(mode); }
  void set_echo_guard(bool on);
  void set_bitrate(std::int32_t bits_per_second);
  void set_expected_loss(std::uint32_t percent);
  void set_voice_note_tap(RingProducer<float> ring) { note_tap_ = std::move(ring); }
  void set_debug_tap(debugtap::TapProducer ring) { debug_tap_ = std::move(ring); }
  void clear_voice_note_tap() { note_tap_ = RingProducer<float>(); }
  void clear_debug_tap() { debug_tap_ = debugtap::TapProducer(); }

  // Primes the noise suppressor and the encoder before the first frame; sends nothing.
  void warm_up();

  const aec::EchoCanceller& canceller() const { return *aec_; }
  const echo::EchoDetector& detector() const { return detector_; }
  float far_level_db() const { return far_db_; }
  bool residual_active() const { return residual_active_; }
  bool unremoved() const { return unremoved_flag_; }
  float duck_db() const { return ducker_.duck_db(); }

 private:
  CaptureProcessor(const PipelineConfig& config, std::shared_ptr<PipelineStats> stats, opus::Encoder encoder);
  void high_pass(std::span<float> x);
  void realign(bool echo);
  void count_unremoved(bool echo, bool cancelling, float erle);
  // process, in its order.
  void take_frame(std::span<const float> mic);
  void cancel_echo();
  float suppress_noise();
  void shape_level(float voice_probability, bool echo);
  float publish_echo_figures(bool echo, bool cancelling);
  void tap_frame(bool echo, bool ducking, bool cancelling, float erle, float out_db);
  void feed_peak_and_note_tap();
  bool passes_gate(float voice_probability);
  AudioResult<std::optional<CapturePacket>> encode(std::uint16_t sequence);

  // The big filter state lives on the heap so the processor moves cheaply.
  std::unique_ptr<aec::EchoCanceller> aec_;
  std::unique_ptr<residual::ResidualSuppressor> residual_;
  Gate gate_;
  std::uint32_t hangover_ = 0;
  dynamics::CaptureAgc agc_;
  std::uint32_t unremoved_count_ = 0;
  bool unremoved_flag_ = false;
  std::unique_ptr<debugtap::TapRecord> record_;
  echo::EchoDetector detector_;
  denoise::NoiseSuppressor denoiser_;
  opus::Encoder encoder_;
  std::shared_ptr<PipelineStats> stats_;
  std::array<float, kFrame> pre_{};
  dynamics::Limiter limiter_{-1.0f};
  std::array<std::uint8_t, opus::kMaxPacketBytes> packet_{};
  std::array<float, kFrame> work_{};
  std::array<float, kFrame> raw_{};
  std::array<float, kFrame> scaled_{};
  RingProducer<float> note_tap_;
  debugtap::TapProducer debug_tap_;
  std::array<float, kFrame> far_copy_{};
  dynamics::CaptureCompressor compressor_;
  dynamics::Ducker ducker_;
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
  float input_gain_ = 1.0f;
  float far_db_ = -60.0f;
  std::uint16_t sequence_ = 0;
  std::uint16_t withheld_ = 0;
  bool denoise_ = true;
  bool agc_on_ = true;
  bool echo_guard_ = true;
  bool residual_allowed_ = true;
  bool residual_active_ = false;
  bool echo_cancel_ = true;
  bool muted_ = false;
  ThreadOwner owner_;  // the pipeline thread, bound at the first call
};

}  // namespace zelko::audio::capture
