/*
 * Runs the receive side by ticks: one mix call makes up to 480 samples of friends' audio and
 * advances each friend's jitter buffer by a single pop. next_frame fills decoded_ and points
 * frame() at the part due now; mix then measures, levels and sums it, and hands its quietness and
 * peak back for use at the next tick. Leveling settings live in ReceiveMixer and are copied into
 * each receiver, by configure when it is added and by the setters later. Figures go out through
 * relaxed atomics.
 */
#include "audio/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"

namespace zelko::audio::mixer {

namespace {

constexpr const char* kTarget = "zelko_client::audio::pipeline";
constexpr double kTwoPi = 6.283185307179586;
// At most one decode warning per friend in this many ticks (5 s).
constexpr std::uint64_t kWarnEveryTicks = 500;

// Relaxed stores order nothing between figures: a reader may see a new value of one beside an old
// value of another.
void store(Counter& c, std::uint64_t v) { c.store(v, std::memory_order_relaxed); }

// Times the jitter buffer started over, by a jump, a backwards renumbering or a long gap.
std::uint64_t restarts_of(const jitter::JitterCounters& c) { return c.resets + c.realigned; }

}  // namespace

FriendReceiver::FriendReceiver(packet::PacketConsumer ring, JitterMode mode,
                               std::shared_ptr<FriendAudioStats> stats, FriendKey key, opus::Decoder decoder)
    : jitter_(mode.clamped(), packet::kRingSlots),
      ring_(std::move(ring)),
      decoder_(std::move(decoder)),
      stats_(std::move(stats)),
      key_(key),
      decoded_(opus::kMaxPacketSamples, 0.0f) {}

Result<FriendReceiver> FriendReceiver::create(packet::PacketConsumer ring, JitterMode mode,
                                              std::shared_ptr<FriendAudioStats> stats, FriendKey key) {
  auto dec = opus::Decoder::create();
  if (!dec) return std::unexpected(dec.error());
  // Later code dereferences stats_ without a check, so a null pointer is replaced here.
  if (!stats) stats = std::make_shared<FriendAudioStats>();
  return FriendReceiver(std::move(ring), mode, std::move(stats), key, std::move(*dec));
}

// Ten tone packets are decoded, with a concealment after rounds 0, 3, 6 and 9. Swapping in a new
// decoder then keeps the tone out of the friend's audio; called in mid-stream, it also drops the
// history the next packet would build on.
void FriendReceiver::warm_decoder() {
  auto enc = opus::Encoder::create(64000);
  if (!enc) return;
  std::array<float, kFrame> tone{};
  for (std::size_t n = 0; n < kFrame; ++n)
    tone[n] = static_cast<float>(0.2 * std::sin(kTwoPi * 220.0 * static_cast<double>(n) / 48000.0));
  std::array<std::uint8_t, opus::kMaxPacketBytes> buf{};
  for (int round = 0; round < 10; ++round) {
    if (auto len = enc->encode(tone, buf)) (void)decoder_.decode(std::span(buf.data(), *len), frame());
    if (round % 3 == 0) (void)decoder_.decode({}, frame());
  }
  if (auto fresh = opus::Decoder::create()) decoder_ = std::move(*fresh);
}

// Values up to Firm are this friend's own mode; anything larger falls back to the mixer-wide one.
Leveling FriendReceiver::effective_leveling() const {
  if (leveling_override_ <= static_cast<std::uint8_t>(Leveling::Firm))
    return static_cast<Leveling>(leveling_override_);
  return global_leveling_;
}

void FriendReceiver::conceal_after_error(const Error& error, std::size_t frames) {
  stats_->decode_errors.fetch_add(1, std::memory_order_relaxed);
  ++errors_since_warn_;
  // The first error warns at once. If every tick then fails, the next warning comes 500 ticks
  // later with a count of 500, covering the ones held back.
  if (!warned_ || ticks_ - last_warn_tick_ >= kWarnEveryTicks) {
    ZLOG_WARN(kTarget, "could not decode a friend's packet; concealed", log::field("friend", key_.value),
              log::field("error", error.display()), log::field("count", errors_since_warn_));
    warned_ = true;
    last_warn_tick_ = ticks_;
    errors_since_warn_ = 0;
  }
  const std::span<float> lost(decoded_.data(), frames * kFrame);
  if (!decoder_.decode({}, lost)) std::fill(lost.begin(), lost.end(), 0.0f);
}

// Missing frames are held as pending until a Packet or Recover shows that the stream went on. If
// missing grows by one on each of three concealed ticks after loud audio, the next packet adds 3
// to the statistic; a Nothing pop instead discards them.
void FriendReceiver::count_missing_in_speech(jitter::JitterPop::Kind kind, std::uint64_t missing_before,
                                             std::uint64_t restarts_before) {
  using Kind = jitter::JitterPop::Kind;
  const auto& c = jitter_.counters();
  // A buffer that started over ends the stream: what went missing before was a pause.
  if (kind == Kind::Nothing || restarts_of(c) != restarts_before) {
    pending_in_speech_ = 0;
    return;
  }
  // speech_peak_ still describes an earlier tick here, since mix notes the new peak only after
  // next_frame returns.
  if (speech_peak_ >= kQuietPeak) pending_in_speech_ += c.missing - missing_before;
  if ((kind == Kind::Packet || kind == Kind::Recover) && pending_in_speech_ > 0) {
    stats_->missing_in_speech.fetch_add(pending_in_speech_, std::memory_order_relaxed);
    pending_in_speech_ = 0;
  }
}

void FriendReceiver::note_played_peak(float peak) {
  // A concealment leaves the peak alone; otherwise its fading level could make a long loss in
  // speech look like silence.
  if (played_received_) speech_peak_ = peak;
}

bool FriendReceiver::next_frame(PipelineStats& pipeline) {
  using Kind = jitter::JitterPop::Kind;
  ++ticks_;
  jitter_.set_floor(std::min<std::uint32_t>(stats_->jitter_floor.load(std::memory_order_relaxed), 12));
  packet::AudioPacket p;
  // Taken before the pushes, because an arriving packet can restart the buffer as well as a pop.
  const std::uint64_t restarts_before = restarts_of(jitter_.counters());
  while (ring_ && ring_.pop(p)) jitter_.push(p.seq, p.data(), opus::packet_frames(p.data()));

  // Taken after the pushes, so the difference holds just what this pop found missing.
  const std::uint64_t missing_before = jitter_.counters().missing;
  const jitter::JitterPop pop = jitter_.pop();
  count_missing_in_speech(pop.kind, missing_before, restarts_before);
  played_received_ = pop.kind != Kind::Conceal;
  if (pop.kind == Kind::Nothing) return false;
  if (pop.kind == Kind::Continue) {
    // The rest of a longer packet; nothing left means a broken invariant, played as silence.
    if (play_at_ + 2 * kFrame <= decoded_.size()) {
      // The next part starts one frame on and needs 480 samples of its own, hence the two frames
      // in the check: from play_at_ 480 it covers 960 to 1440. Nothing is decoded on such a tick.
      play_at_ += kFrame;
    } else {
      play_at_ = 0;
      std::fill_n(decoded_.begin(), kFrame, 0.0f);
    }
    return true;
  }
  play_at_ = 0;
  // Capping at the buffer's size keeps span inside decoded_ whatever length the pop reports.
  const std::size_t frames =
      std::min(pop.kind == Kind::Conceal ? std::size_t{1} : pop.frames, decoded_.size() / kFrame);
  const std::span<float> span(decoded_.data(), frames * kFrame);
  Result<int> r = 0;
  switch (pop.kind) {
    case Kind::Packet:
      // The packet itself sets how much is decoded, so it gets the whole buffer; concealment and
      // FEC instead fill exactly the span they are given.
      r = decoder_.decode(pop.data, decoded_);
      stats_->decoded.fetch_add(1, std::memory_order_relaxed);
      break;
    case Kind::Conceal:
      r = decoder_.decode({}, span);
      stats_->concealed.fetch_add(1, std::memory_order_relaxed);
      add(pipeline.concealed);
      break;
    case Kind::Recover:
      // pop.data is the packet after the gap and stays buffered for its own decode later. The
      // rebuilt frames count as both concealed and recovered.
      r = decoder_.decode_fec(pop.data, span);
      stats_->concealed.fetch_add(frames, std::memory_order_relaxed);
      stats_->recovered.fetch_add(frames, std::memory_order_relaxed);
      add(pipeline.concealed, frames);
      break;
    case Kind::Nothing:
    case Kind::Continue:
      break;
  }
  if (!r) {
    // The failed call may have left decoded_ partly written, so the full span is filled again.
    conceal_after_error(r.error(), frames);
  } else if (*r < static_cast<int>(span.size())) {
    // Shorter than the frames it stands for: the rest is silence.
    std::fill(span.begin() + std::max(*r, 0), span.end(), 0.0f);
  }
  // Guard the mix against a decoder handing back non-finite samples.
  for (float& x : span)
    if (!std::isfinite(x)) x = 0.0f;
  return true;
}

// limiter_ can read tuning_ because tuning_ is declared before it and so is initialized first,
// already clamped.
ReceiveMixer::ReceiveMixer(std::shared_ptr<PipelineStats> stats, const Tuning& tuning, bool normalize,
                           Leveling leveling)
    : stats_(std::move(stats)),
      tuning_(tuning.clamped()),
      limiter_(tuning_.limiter_ceiling_dbfs),
      normalize_(normalize),
      leveling_(leveling) {
  friends_.reserve(16);
}

void ReceiveMixer::configure(FriendReceiver& r) const {
  r.normalize_ = normalize_;
  // Tuning goes in before the compressor is configured, which reads its target from leveling_.
  r.leveling_.set_tuning(tuning_);
  r.global_leveling_ = leveling_;
  r.compressor_.configure(r.effective_leveling(), r.leveling_.target_dbfs());
}

void ReceiveMixer::add_friend(FriendReceiver receiver) {
  ZELKO_ASSERT_OWNER(owner_);
  // A second receiver with the same key replaces the first, whose gain, correction and buffered
  // audio are dropped.
  remove_friend(receiver.key());
  configure(receiver);
  friends_.push_back(std::move(receiver));
  store(stats_->peers, friends_.size());
}

void ReceiveMixer::remove_friend(FriendKey key) {
  ZELKO_ASSERT_OWNER(owner_);
  std::erase_if(friends_, [&](const FriendReceiver& r) { return r.key() == key; });
  store(stats_->peers, friends_.size());
}

// The pointer is good only until a friend is added or removed, as either can move the receivers.
const FriendReceiver* ReceiveMixer::find(FriendKey key) const {
  for (const auto& r : friends_)
    if (r.key() == key) return &r;
  return nullptr;
}

void ReceiveMixer::set_friend_gain(FriendKey key, float gain) {
  // std::clamp lets NaN through, and a NaN gain would spoil the whole sum. Infinity is clamped to
  // 4.
  if (std::isnan(gain)) return;
  for (auto& r : friends_)
    if (r.key() == key) r.gain_ = std::clamp(gain, 0.0f, 4.0f);
}

void ReceiveMixer::set_friend_leveling(FriendKey key, std::uint8_t mode) {
  for (auto& r : friends_) {
    if (r.key() != key) continue;
    r.leveling_override_ = mode;
    r.compressor_.configure(r.effective_leveling(), r.leveling_.target_dbfs());
  }
}

void ReceiveMixer::set_friend_correction(FriendKey key, float db) {
  for (auto& r : friends_) {
    if (r.key() != key) continue;
    if (std::isfinite(db)) r.leveling_.set_correction(db);
    r.stats_->leveling_db.store(r.normalize_ ? r.leveling_.correction_db() : 0.0f, std::memory_order_relaxed);
  }
}

void ReceiveMixer::set_output_gain(float gain) {
  if (std::isnan(gain)) return;
  output_gain_ = std::clamp(gain, 0.0f, 16.0f);
}

void ReceiveMixer::set_normalize(bool normalize) {
  // Turning this off leaves each friend's correction in place; it is just neither applied nor
  // published.
  normalize_ = normalize;
  for (auto& r : friends_) r.normalize_ = normalize;
}

void ReceiveMixer::set_tuning(const Tuning& tuning) {
  tuning_ = tuning.clamped();
  limiter_.set_ceiling(tuning_.limiter_ceiling_dbfs);
  for (auto& r : friends_) {
    r.leveling_.set_tuning(tuning_);
    r.compressor_.set_target(r.leveling_.target_dbfs());
  }
}

void ReceiveMixer::set_leveling(Leveling leveling) {
  leveling_ = leveling;
  for (auto& r : friends_) {
    r.global_leveling_ = leveling;
    r.compressor_.configure(r.effective_leveling(), r.leveling_.target_dbfs());
  }
}

void ReceiveMixer::set_jitter(JitterMode mode) {
  // The mode is not kept in the mixer: a friend added later uses the one its receiver was created
  // with.
  for (auto& r : friends_) r.jitter_.set_mode(mode.clamped());
}

void ReceiveMixer::start_test_tone() {
  // 60 ticks of 10 ms make 0.6 s; calling again starts the tone over.
  tone_frames_ = 60;
  tone_counter_ = 0;
}

void ReceiveMixer::cue(SoundCue cue) {
  // A refused cue is dropped, not saved for later. One already started plays on after deafening.
  if (deafened_ && !cues::plays_while_deafened(cue)) return;
  cues_.start(cue);
}

void ReceiveMixer::warm_decoders() {
  for (auto& r : friends_) r.warm_decoder();
}

void ReceiveMixer::mix(std::span<float> out) {
  ZELKO_ASSERT_OWNER(owner_);
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t n = std::min(out.size(), kFrame);

  for (auto& r : friends_) {
    FriendAudioStats& fs = *r.stats_;
    if (!r.next_frame(*stats_)) {
      // The quiet flag set in this loop is first used by the next tick's pop.
      r.jitter_.set_quiet(true);
      fs.level.store(0.0f, std::memory_order_relaxed);
    } else {
      std::span<float> frame = r.frame().first(n);
      // Measured before any gain, so the quiet and speech decisions do not depend on volume or
      // leveling.
      const float pk = dynamics::peak(frame);
      r.jitter_.set_quiet(pk < kQuietPeak);
      r.note_played_peak(pk);
      const float g = r.normalize_ ? r.leveling_.gain(frame) : 1.0f;
      if (r.compressor_.mode() != Leveling::Off) {
        // Leveling comes before the compressor and the friend's gain after it, so turning a friend
        // up or down does not change how hard they are compressed. The published level leaves that
        // gain out in both branches.
        for (float& x : frame) x *= g;
        r.compressor_.process(frame);
        // Gain reduction in hundredths of a dB: -3.456 dB gives 346. The finite check matters
        // because casting infinity to an integer is undefined.
        const float cdb = std::round(std::max(-r.compressor_.gain_db(), 0.0f) * 100.0f);
        if (cdb > 0.0f && std::isfinite(cdb))
          atomic_max(fs.max_compression_cdb, static_cast<std::uint32_t>(cdb));
        for (std::size_t i = 0; i < n; ++i) out[i] += frame[i] * r.gain_;
        fs.level.store(dynamics::peak(frame), std::memory_order_relaxed);
      } else {
        const float k = r.gain_ * g;
        for (std::size_t i = 0; i < n; ++i) out[i] += frame[i] * k;
        fs.level.store(pk * g, std::memory_order_relaxed);
      }
      fs.leveling_db.store(r.normalize_ ? r.leveling_.correction_db() : 0.0f, std::memory_order_relaxed);
    }
    // These are running totals, so they are stored rather than added, even on ticks when nothing
    // plays.
    const auto& c = r.jitter_.counters();
    store(fs.lost, c.lost);
    store(fs.late, c.late);
    store(fs.dup, c.dup);
    store(fs.resets, c.resets);
    store(fs.realigned, c.realigned);
    store(fs.inserted, c.inserted);
    store(fs.skipped, c.skipped);
    store(fs.depth, r.jitter_.buffered());
    store(fs.target, r.jitter_.target());
  }

  // Tapped before deafening, so the tap's reader still gets the friends' voices; they are decoded
  // all the same, which keeps buffers and decoders in step.
  if (mix_tap_) mix_tap_.push_slice(out.first(n));
  if (deafened_) std::fill(out.begin(), out.end(), 0.0f);
  cues_.mix_into(out);
  if (clip_) {
    const std::size_t got = clip_.pop_slice(std::span(clip_frame_.data(), n));
    // Only the samples just popped are added; the rest of clip_frame_ may hold an earlier tick's
    // audio.
    for (std::size_t i = 0; i < got; ++i) out[i] += clip_frame_[i];
  }
  if (tone_frames_ > 0) {
    --tone_frames_;
    for (std::size_t i = 0; i < n; ++i)
      out[i] += static_cast<float>(
          0.1 * std::sin(kTwoPi * 440.0 * static_cast<double>(tone_counter_ + i) / 48000.0));
    // The phase carries over between ticks: 480 samples hold 4.4 cycles of 440 Hz, so starting
    // each frame from zero would click.
    tone_counter_ += static_cast<std::uint32_t>(kFrame);
  }
  if (output_gain_ != 1.0f)
    for (float& x : out) x *= output_gain_;
  // The limiter runs after everything that adds or scales, so the output gain cannot lift the
  // signal past its work; the peak is read from its result.
  limiter_.process(out);
  stats_->output_peak.store(dynamics::peak(out), std::memory_order_relaxed);
}

}  // namespace zelko::audio::mixer
