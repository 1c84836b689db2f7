#pragma once
// The receive mixer: every friend's next 10 ms frame from its packet ring through
// a jitter buffer and a decoder (or concealed; a longer packet is decoded whole
// and played out over the following ticks), leveled, compressed, scaled and
// summed; then the mix tap, deafening, cues, clips, the test tone, the output
// gain and the output limiter. Runs on the pipeline thread only.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "audio/config.hpp"
#include "audio/cues.hpp"
#include "audio/dynamics.hpp"
#include "audio/jitter.hpp"
#include "audio/opus_codec.hpp"
#include "audio/packet.hpp"
#include "audio/pipeline_stats.hpp"
#include "base/spsc_ring.hpp"
#include "base/thread_owner.hpp"

namespace zelko::audio::mixer {

inline constexpr std::size_t kFrame = 480;
// A decoded frame whose peak stays below this is near silence.
inline constexpr float kQuietPeak = 0.003f;

// The friend a receive state belongs to (the user id; 0 for our own monitored voice).
struct FriendKey {
  std::int64_t value = 0;
  friend auto operator<=>(const FriendKey&, const FriendKey&) = default;
};

// One friend's receive figures, shared with the engine.
struct FriendAudioStats {
  Counter decoded{0};
  Counter concealed{0};
  Counter recovered{0};
  // Frames missing when due while the friend was talking, concealed or rebuilt from FEC
  // alike; counted once their stream went on, so the end of a talk spurt is not loss.
  Counter missing_in_speech{0};
  // Packets that failed to decode and were concealed instead.
  Counter decode_errors{0};
  Counter lost{0};
  Counter late{0};
  Counter dup{0};
  Counter resets{0};
  Counter realigned{0};
  Counter inserted{0};
  Counter skipped{0};
  Counter depth{0};
  Counter target{0};
  Gauge level{0.0f};
  Gauge leveling_db{0.0f};
  std::atomic<std::uint32_t> max_compression_cdb{0};
  // Raised by the engine's reader from redundant audio; never lowered.
  std::atomic<std::uint32_t> jitter_floor{0};
};

using SampleProducer = RingProducer<float>;
using SampleConsumer = RingConsumer<float>;

class FriendReceiver {
 public:
  // Fails with the codec's code when no decoder can be made.
  static Result<FriendReceiver> create(packet::PacketConsumer ring, JitterMode mode,
                                       std::shared_ptr<FriendAudioStats> stats, FriendKey key);

  FriendKey key() const { return key_; }
  const std::shared_ptr<FriendAudioStats>& stats() const { return stats_; }
  const jitter::VoiceJitterBuffer& jitter_buffer() const { return jitter_; }
  float gain() const { return gain_; }
  // Exercises the codec with a test tone, then starts over with a clean decoder.
  void warm_decoder();

 private:
  friend class ReceiveMixer;
  FriendReceiver(packet::PacketConsumer ring, JitterMode mode, std::shared_ptr<FriendAudioStats> stats,
                 FriendKey key, opus::Decoder decoder);
  // Decodes or conceals this tick's frame (then in frame()); false when nothing plays.
  bool next_frame(PipelineStats& pipeline);
  // Counts this tick's missing frames in speech from the jitter buffer's figures before the pop.
  void count_missing_in_speech(jitter::JitterPop::Kind kind, std::uint64_t missing_before,
                               std::uint64_t restarts_before);
  // The peak of the frame about to play: received audio tells whether the friend talks.
  void note_played_peak(float peak);
  // Conceals the frames a failed decode should have filled.
  void conceal_after_error(const Error& error, std::size_t frames);
  std::span<float> frame() { return {decoded_.data() + play_at_, kFrame}; }
  Leveling effective_leveling() const;

  jitter::VoiceJitterBuffer jitter_;
  dynamics::Leveling leveling_;
  dynamics::FriendCompressor compressor_;
  packet::PacketConsumer ring_;
  opus::Decoder decoder_;
  std::shared_ptr<FriendAudioStats> stats_;
  FriendKey key_;
  // The last decoded packet, concealment or recovery; frame() is its part playing now.
  std::vector<float> decoded_;
  std::size_t play_at_ = 0;
  // Whether this tick's frame came from received audio (not a concealment).
  bool played_received_ = false;
  // The peak of the last frame played from received audio, and missing frames in speech
  // not yet counted because their stream has not gone on yet.
  float speech_peak_ = 0.0f;
  std::uint64_t pending_in_speech_ = 0;
  float gain_ = 1.0f;
  bool normalize_ = true;
  Leveling global_leveling_ = Leveling::Off;
  std::uint8_t leveling_override_ = kFollowGlobalLeveling;
  // Rate limit of the decode warning, in ticks.
  std::uint64_t ticks_ = 0;
  std::uint64_t last_warn_tick_ = 0;
  std::uint64_t errors_since_warn_ = 0;
  bool warned_ = false;
};

class ReceiveMixer {
 public:
  ReceiveMixer(std::shared_ptr<PipelineStats> stats, const Tuning& tuning, bool normalize, Leveling leveling);

  // Fills out with this tick's output frame. A friend's bad packet is concealed, never fatal.
  void mix(std::span<float> out);

  void add_friend(FriendReceiver receiver);
  void remove_friend(FriendKey key);
  void set_friend_gain(FriendKey key, float gain);
  void set_friend_leveling(FriendKey key, std::uint8_t mode);
  // A friend's starting leveling correction (dB, clamped into its maximum) when
  // finite; then publishes the correction (0 while normalize is off).
  void set_friend_correction(FriendKey key, float db);
  void set_deafened(bool deafened) { deafened_ = deafened; }
  void set_output_gain(float gain);
  void set_normalize(bool normalize);
  void set_tuning(const Tuning& tuning);
  void set_leveling(Leveling leveling);
  void set_jitter(JitterMode mode);
  void start_test_tone();
  void cue(SoundCue cue);
  void set_sounds_level(float level) { cues_.set_level(level); }
  void set_clip_ring(SampleConsumer ring) { clip_ = std::move(ring); }
  void set_mix_ring(SampleProducer ring) { mix_tap_ = std::move(ring); }
  void warm_decoders();

  std::size_t friend_count() const { return friends_.size(); }
  const FriendReceiver* find(FriendKey key) const;
  const Tuning& tuning() const { return tuning_; }
  float output_gain() const { return output_gain_; }
  bool deafened() const { return deafened_; }

 private:
  void configure(FriendReceiver& r) const;

  std::vector<FriendReceiver> friends_;
  cues::CuePlayer cues_;
  std::shared_ptr<PipelineStats> stats_;
  Tuning tuning_;
  dynamics::Limiter limiter_;
  SampleConsumer clip_;
  std::array<float, kFrame> clip_frame_{};
  SampleProducer mix_tap_;
  float output_gain_ = 1.0f;
  std::uint32_t tone_frames_ = 0;
  std::uint32_t tone_counter_ = 0;
  bool deafened_ = false;
  bool normalize_ = true;
  Leveling leveling_ = Leveling::Off;
  ThreadOwner owner_;  // the pipeline thread, bound at the first call
};

}  // namespace zelko::audio::mixer
