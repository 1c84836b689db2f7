/*
 * Turns 10 ms microphone frames into Opus packets and publishes level, echo and loss figures in
 * the shared stats. For each tick push_far_end() takes the frame being played, then process() runs
 * its stages in place on work_. The echo detector is fed both far and near levels, and its verdict
 * steers the canceller's lag, the automatic gain and the ducking. Filter history, counters and the
 * gate's hangover carry over between frames, so frames must come in order and on one thread.
 */
#include "audio/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace zelko::audio::capture {
namespace {

constexpr const char* kTarget = "zelko_client::audio::pipeline";

// 90 Hz second-order Butterworth high-pass at 48 kHz.
constexpr float kB0 = 0.991704166f, kB1 = -1.98340833f, kB2 = 0.991704166f;
// Feedback terms, which high_pass() subtracts.
constexpr float kA1 = -1.98333955f, kA2 = 0.983477175f;

// Read once, when a processor is made, so a later change of the variable does not reach it. Only
// the exact text "1" turns the suppressor off.
bool residual_allowed_by_env() {
  const char* v = std::getenv("ZELKO_NO_RESIDUAL");
  return !(v && std::strcmp(v, "1") == 0);
}

// Soft knee over 0.5 that never reaches 1.
float soft_gain(float x, float gain) {
  // Up to 0.5 the sample is only scaled. Above that the curve leaves the knee with slope 1, so
  // there is no corner: 0.5 at gain 2 gives m = 1 and k = 0.5 + 0.5 * (1 - 1/e), about 0.82.
  const float y = x * gain;
  const float m = std::fabs(y);
  if (!(m > 0.5f)) return y;
  const float k = 0.5f + 0.5f * (1.0f - std::exp(-2.0f * (m - 0.5f)));
  return std::copysign(k, y);
}

}  // namespace

AudioResult<CaptureProcessor> CaptureProcessor::create(const PipelineConfig& config,
                                                       std::shared_ptr<PipelineStats> stats) {
  // The bitrate is capped at INT32_MAX because a larger value would turn negative in the cast.
  auto encoder =
      opus::Encoder::create(static_cast<std::int32_t>(std::min<std::uint32_t>(config.bitrate, INT32_MAX)));
  if (!encoder) return std::unexpected(encoder.error());
  return CaptureProcessor(config, std::move(stats), std::move(*encoder));
}

// Missing stats are replaced by a private set, so the other methods use stats_ without a null
// check.
CaptureProcessor::CaptureProcessor(const PipelineConfig& config, std::shared_ptr<PipelineStats> stats,
                                   opus::Encoder encoder)
    : aec_(std::make_unique<aec::EchoCanceller>()),
      residual_(std::make_unique<residual::ResidualSuppressor>()),
      gate_(config.gate),
      record_(std::make_unique<debugtap::TapRecord>()),
      detector_(config.force_echo_leak),
      encoder_(std::move(encoder)),
      stats_(stats ? std::move(stats) : std::make_shared<PipelineStats>()),
      compressor_(config.compressor),
      denoise_(config.denoise),
      agc_on_(config.agc),
      echo_guard_(config.echo_guard),
      residual_allowed_(residual_allowed_by_env()),
      echo_cancel_(config.echo_cancel) {}

void CaptureProcessor::set_input_gain(float gain) {
  // NaN and infinity leave the previous gain in place.
  if (std::isfinite(gain)) input_gain_ = std::clamp(gain, 0.0f, 4.0f);
}

void CaptureProcessor::set_gate(const Gate& gate) {
  gate_ = gate;
  // Hangover left from the old gate would hold the new one open; from zero, a voice gate stays
  // shut until a frame reaches its threshold.
  hangover_ = 0;
}

void CaptureProcessor::set_echo_guard(bool on) {
  // While the guard is off the canceller gets references but no microphone frames, so it starts
  // afresh when the guard comes back. Turning on a guard that is already on keeps the canceller's
  // state.
  if (on && !echo_guard_) aec_->reset();
  echo_guard_ = on;
}

void CaptureProcessor::set_bitrate(std::int32_t bits_per_second) {
  const int r = encoder_.set_bitrate(bits_per_second);
  if (r < 0) {
    ZLOG_WARN(kTarget, "could not set the encoder's bitrate", log::field("error", r),
              log::field("bits_per_second", bits_per_second));
  }
}

void CaptureProcessor::set_expected_loss(std::uint32_t percent) {
  const std::uint32_t perc = std::min<std::uint32_t>(percent, 100);
  const int r = encoder_.set_expected_loss(perc);
  if (r < 0) {
    ZLOG_WARN(kTarget, "could not set the encoder's loss protection", log::field("error", r),
              log::field("perc", perc));
  }
}

void CaptureProcessor::push_far_end(std::span<const float> played) {
  ZELKO_ASSERT_OWNER(owner_);
  // A short frame is padded with silence and a long one cut, so the canceller's reference moves on
  // by one whole frame per call.
  const std::size_t n = std::min(played.size(), kFrame);
  for (std::size_t i = 0; i < n; ++i) far_copy_[i] = std::isfinite(played[i]) ? played[i] : 0.0f;
  std::fill(far_copy_.begin() + n, far_copy_.end(), 0.0f);
  far_db_ = dynamics::level_meter(far_copy_);
  detector_.push_far(far_db_);
  aec_->push_reference(far_copy_);
}

void CaptureProcessor::high_pass(std::span<float> x) {
  for (float& s : x) {
    float y = kB0 * s + kB1 * x1_ + kB2 * x2_ - kA1 * y1_ - kA2 * y2_;
    // Tiny results become zero, or the feedback would fade through denormal numbers, which are
    // slow on many processors.
    if (std::fabs(y) < 1e-20f) y = 0.0f;
    x2_ = x1_;
    x1_ = s;
    y2_ = y1_;
    y1_ = y;
    s = y;
  }
}

void CaptureProcessor::realign(bool echo) {
  if (!echo) return;
  // Lags count 10 ms frames. A forced leak without a locked lag is taken as 6, matching the 60 ms
  // that publish_echo_figures() reports.
  const int estimate = detector_.forced_leak() && !detector_.locked() ? 6 : detector_.locked_lag();
  const int current = aec_->lag();
  // The lag is left alone while the estimate is 0 to 25 frames past it, so small shifts cause no
  // move. From lag 0, an estimate of 40 fails this test and gives lag 30, which then serves
  // estimates from 30 to 55. A later estimate of 28 falls before 30 and moves the lag to 18.
  if (estimate >= current && estimate + 5 <= current + 30) return;
  const int lag = std::min(estimate + 5 < 31 ? 0 : estimate - 10, aec::kMaxLag);
  if (lag != current) aec_->set_lag(lag);
}

// Counts up on frames whose echo is not being removed and down on others. Without a detected leak
// a frame still counts when the far end is active, the level is moving, correlation is at least
// 0.4 and the canceller is off or gains less than 10 dB.
void CaptureProcessor::count_unremoved(bool echo, bool cancelling, float erle) {
  const bool moving = detector_.deviation() >= 6.0f && detector_.movement() >= 10;
  const bool far = aec_->far_end_active() || far_db_ > -60.0f;
  bool up;
  if (echo) {
    up = !(cancelling && erle >= 10.0f);
  } else {
    up = far && moving && detector_.correlation() >= 0.4f && (!cancelling || erle < 10.0f);
  }
  if (up) {
    unremoved_count_ = std::min<std::uint32_t>(unremoved_count_ + 1, 500);
  } else if (unremoved_count_ > 0) {
    --unremoved_count_;
  }
  // The two limits keep the flag from flickering. Setting it takes 500 net counts, at least 5 s of
  // frames; from there it clears after a fall to 250, at least 2.5 s.
  if (unremoved_count_ >= 500) unremoved_flag_ = true;
  if (unremoved_count_ <= 250) unremoved_flag_ = false;
}

AudioResult<std::optional<CapturePacket>> CaptureProcessor::process(std::span<const float> mic) {
  ZELKO_ASSERT_OWNER(owner_);
  take_frame(mic);
  high_pass(work_);
  const bool cancelling = echo_guard_ && echo_cancel_;
  if (cancelling) cancel_echo();
  // Measured between the canceller and the noise suppressor, so the tap shows the canceller's own
  // result. The samples are copied here too, since later stages overwrite work_.
  const float out_db = dynamics::level_meter(work_);
  const bool tapping = static_cast<bool>(debug_tap_);
  if (tapping) {
    for (std::size_t i = 0; i < kFrame; ++i) record_->out[i] = debugtap::to_pcm16(work_[i]);
  }
  const float voice_probability = suppress_noise();
  // The detector gets the level before automatic gain, input gain and ducking, so those cannot
  // distort its comparison with the far end.
  const bool echo = detector_.process(dynamics::level_meter(work_));
  if (cancelling) realign(echo);
  shape_level(voice_probability, echo);
  // Ducking while only echo is heard.
  const bool ducking = echo_guard_ && detector_.echo_only();
  ducker_.apply(work_, ducking);
  const float erle = publish_echo_figures(echo, cancelling);
  if (tapping) tap_frame(echo, ducking, cancelling, erle, out_db);
  feed_peak_and_note_tap();
  // Withheld frames use up a number too. After packet 9 with withheld 0, two gated frames make the
  // next packet 12 with withheld 2, which tells the gap from lost packets. A frame that fails to
  // encode uses a number without adding to withheld_.
  const std::uint16_t sequence = sequence_++;
  if (!passes_gate(voice_probability)) {
    add(stats_->muted_frames);
    ++withheld_;
    return std::optional<CapturePacket>();
  }
  return encode(sequence);
}

// The frame, with anything not finite taken as silence.
void CaptureProcessor::take_frame(std::span<const float> mic) {
  PipelineStats& st = *stats_;
  const std::size_t n = std::min(mic.size(), kFrame);
  for (std::size_t i = 0; i < n; ++i) raw_[i] = std::isfinite(mic[i]) ? mic[i] : 0.0f;
  std::fill(raw_.begin() + n, raw_.end(), 0.0f);
  work_ = raw_;
  bool all_zero = true;
  std::uint64_t clipped = 0;
  for (float s : raw_) {
    all_zero = all_zero && s == 0.0f;
    clipped += std::fabs(s) >= 0.999f;
  }
  if (all_zero) add(st.silent_frames);
  if (clipped) add(st.clipped_samples, clipped);
}

// The echo canceller, then the residual suppressor on what it removed.
void CaptureProcessor::cancel_echo() {
  pre_ = work_;
  aec_->process(work_);
  if (residual_allowed_) {
    // The suppressor's history is dropped whenever foreground_valid() changes, in either
    // direction, so it does not carry over from one state to the other.
    if (aec_->foreground_valid() != residual_active_) {
      residual_->reset();
      residual_active_ = aec_->foreground_valid();
    }
    if (residual_active_) {
      // Input minus output leaves in pre_ the part the canceller took away.
      for (std::size_t i = 0; i < kFrame; ++i) pre_[i] -= work_[i];
      residual_->process(work_, pre_, detector_.echo_only(), aec_->far_end_active());
    }
  } else if (residual_active_) {
    residual_->reset();
    residual_active_ = false;
  }
}

// Returns the voice probability (1 when the suppressor is off).
float CaptureProcessor::suppress_noise() {
  if (!denoise_) return 1.0f;
  // The suppressor is fed samples in the 16-bit range, so 0.5 goes in as 16384. The way back is
  // clamped because its output may overshoot.
  for (std::size_t i = 0; i < kFrame; ++i) scaled_[i] = work_[i] * 32768.0f;
  const float p = denoiser_.process(scaled_, scaled_);
  for (std::size_t i = 0; i < kFrame; ++i) work_[i] = std::clamp(scaled_[i] * (1.0f / 32768.0f), -1.0f, 1.0f);
  return p;
}

// Level tracking and automatic gain, compressor, input gain, limiter.
void CaptureProcessor::shape_level(float voice_probability, bool echo) {
  PipelineStats& st = *stats_;
  const bool voice = denoise_ && voice_probability >= 0.5f;
  // Without the noise suppressor there is no voice probability to judge by, so a frame counts as
  // possible speech unless echo is detected with the guard on. The tracker is updated even while
  // automatic gain is off; only applying the gain depends on agc_on_.
  const bool speech_possible = (!denoise_ || voice) && !(echo_guard_ && echo);
  const float gain = agc_.update(dynamics::level_db(work_), speech_possible);
  if (agc_on_ && gain != 1.0f) {
    for (float& s : work_) s *= gain;
  }
  compressor_.process(work_);
  st.voice_probability.store(voice_probability, std::memory_order_relaxed);
  st.agc_gain_db.store(agc_on_ ? agc_.correction_db() : 0.0f, std::memory_order_relaxed);
  if (input_gain_ != 1.0f) {
    for (float& s : work_) s = soft_gain(s, input_gain_);
  }
  // Comes after the input gain, so peaks raised by it are still limited.
  limiter_.process(work_);
}

// Returns the canceller's echo return loss enhancement (0 when not cancelling).
float CaptureProcessor::publish_echo_figures(bool echo, bool cancelling) {
  PipelineStats& st = *stats_;
  const bool forced_only = detector_.forced_leak() && !detector_.locked();
  const float erle = cancelling ? aec_->erle_db() : 0.0f;
  const std::uint64_t lag_ms = forced_only ? 60 : static_cast<std::uint64_t>(detector_.locked_lag()) * 10;
  st.leaking.store(echo ? 1 : 0, std::memory_order_relaxed);
  st.echo_lag_ms.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(lag_ms, UINT32_MAX)),
                       std::memory_order_relaxed);
  st.echo_r.store(detector_.correlation(), std::memory_order_relaxed);
  st.duck_db.store(ducker_.duck_db(), std::memory_order_relaxed);
  st.erle_db.store(erle, std::memory_order_relaxed);
  // Must run before the flag is stored, so that the stats, and tap_frame() after it, include this
  // frame.
  count_unremoved(echo, cancelling, erle);
  st.unremoved.store(unremoved_flag_ ? 1 : 0, std::memory_order_relaxed);
  return erle;
}

void CaptureProcessor::tap_frame(bool echo, bool ducking, bool cancelling, float erle, float out_db) {
  debugtap::TapRecord& r = *record_;
  for (std::size_t i = 0; i < kFrame; ++i) {
    r.mic[i] = debugtap::to_pcm16(raw_[i]);
    r.ref[i] = debugtap::to_pcm16(far_copy_[i]);
  }
  // Lags are capped at 255 because the record keeps them in one byte.
  r.lag = static_cast<std::uint8_t>(std::min(detector_.best_lag(), 255));
  r.r = detector_.correlation();
  r.moving = detector_.deviation() >= 6.0f && detector_.movement() >= 10;
  r.leaking = echo;
  r.ducking = ducking;
  r.cancelling = cancelling;
  r.erle_db = erle;
  r.bulk = static_cast<std::uint8_t>(std::min(aec_->lag(), 255));
  r.far = aec_->far_end_active() || far_db_ > -60.0f;
  r.mic_db = dynamics::level_meter(raw_);
  r.ref_db = far_db_;
  r.out_db = out_db;
  r.muted = muted_;
  r.unremoved = unremoved_flag_;
  if (!debug_tap_.push(r)) add(stats_->tap_drops);
}

void CaptureProcessor::feed_peak_and_note_tap() {
  stats_->capture_peak.store(dynamics::peak(work_), std::memory_order_relaxed);
  if (note_tap_) {
    // This comes before the mute and gate checks, so a voice note also gets frames that are not
    // sent. Losses are counted in samples: 400 of 480 written adds 80.
    const std::size_t written = note_tap_.push_slice(std::span<const float>(work_));
    if (written < kFrame) add(stats_->note_drops, kFrame - written);
  }
}

// False while muted, or while the voice gate is closed and its hangover is spent.
bool CaptureProcessor::passes_gate(float voice_probability) {
  // Mute returns before the gate is looked at, so the hangover stands still while muted.
  if (muted_) return false;
  if (const auto* vad = std::get_if<Gate::Vad>(&gate_.value)) {
    if (voice_probability >= vad->threshold) {
      // Each frame at or over the threshold refills the hangover. With hangover_frames at 3, three
      // quieter frames still pass and the fourth is withheld.
      hangover_ = vad->hangover_frames;
    } else if (hangover_ == 0) {
      return false;
    } else {
      --hangover_;
    }
  }
  return true;
}

AudioResult<std::optional<CapturePacket>> CaptureProcessor::encode(std::uint16_t sequence) {
  auto len = encoder_.encode(work_, packet_);
  if (!len) return std::unexpected(len.error());
  if (*len > opus::kMaxPacketBytes)
    return std::unexpected(audio_error::opus_too_large(opus::kMaxPacketBytes));
  add(stats_->bytes_encoded, *len);
  return std::optional<CapturePacket>(
      CapturePacket{sequence, withheld_, std::span<const std::uint8_t>(packet_.data(), *len)});
}

// Drives the suppressor and encoder directly, using scaled_ and packet_ as scratch, so sequence_,
// withheld_ and the stats stay untouched. The suppressor gets 1 s of frames and the encoder 0.2 s.
void CaptureProcessor::warm_up() {
  std::array<float, kFrame> tone{};
  for (std::size_t n = 0; n < kFrame; ++n)
    tone[n] = static_cast<float>(
        0.2 * std::sin(2.0 * 3.14159265358979323846 * 220.0 * static_cast<double>(n) / 48000.0));
  // Even frames hold the tone, odd ones silence; the results are thrown away.
  for (int i = 0; i < 100; ++i) {
    for (std::size_t n = 0; n < kFrame; ++n) scaled_[n] = (i % 2 == 0 ? tone[n] : 0.0f) * 32768.0f;
    (void)denoiser_.process(scaled_, scaled_);
  }
  for (int i = 0; i < 20; ++i) (void)encoder_.encode(tone, packet_);
}

}  // namespace zelko::audio::capture
