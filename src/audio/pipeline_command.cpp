/*
 * Carries out commands by handing each variant alternative to the capture chain or the receive
 * mixer. Visiting picks the matching overload; some of them reject or clamp numbers first, and
 * those that carry ring ends move them out of the command. The jitter mode belongs to the caller,
 * so a friend added later starts with the mode set last. The numeric tag follows from the order of
 * the variant.
 */
#include "audio/pipeline_command.hpp"

#include <cmath>
#include <string_view>

#include "base/log.hpp"

namespace zelko::audio::pipeline {

namespace {

constexpr std::string_view kDeviceTarget = "zelko_client::audio::device";
constexpr std::string_view kPipelineTarget = "zelko_client::audio::pipeline";

// Gains from outside that are not finite never reach the audio.
bool usable_gain(float gain, std::string_view what) {
  if (std::isfinite(gain)) return true;
  ZLOG_DEBUG(kPipelineTarget, "gain that is not a finite number ignored", log::field("setting", what),
             log::field("gain", gain));
  return false;
}

// One overload per alternative, so a command added to the variant without one does not compile.
// The parameters are non-const references because ring ends are moved out of them.
struct Apply {
  AudioPipeline& p;
  JitterMode& jitter;

  void operator()(cmd::AddPeer& c) const {
    auto receiver =
        mixer::FriendReceiver::create(std::move(c.ring), jitter, c.stats, mixer::FriendKey{c.key});
    if (!receiver) {
      ZLOG_ERROR(kDeviceTarget, "could not create decoder for peer",
                 log::field("error", receiver.error().display()), log::field("key", c.key));
      return;
    }
    // Done before the friend joins the mixer, so no tick meets a cold decoder.
    receiver->warm_decoder();
    p.mixer().add_friend(std::move(*receiver));
    if (c.correction_db) p.mixer().set_friend_correction(mixer::FriendKey{c.key}, *c.correction_db);
  }
  void operator()(cmd::RemovePeer& c) const { p.mixer().remove_friend(mixer::FriendKey{c.key}); }
  void operator()(cmd::SetPeerGain& c) const {
    if (usable_gain(c.gain, "peer gain")) p.mixer().set_friend_gain(mixer::FriendKey{c.key}, c.gain);
  }
  void operator()(cmd::SetMuted& c) const { p.capture().set_muted(c.on); }
  void operator()(cmd::SetDeafened& c) const { p.mixer().set_deafened(c.on); }
  void operator()(cmd::SetInputGain& c) const {
    if (usable_gain(c.gain, "input gain")) p.capture().set_input_gain(c.gain);
  }
  void operator()(cmd::SetOutputGain& c) const {
    if (usable_gain(c.gain, "output gain")) p.mixer().set_output_gain(c.gain);
  }
  void operator()(cmd::SetDenoise& c) const { p.capture().set_denoise(c.on); }
  void operator()(cmd::SetNormalize& c) const { p.mixer().set_normalize(c.on); }
  void operator()(cmd::SetTuning& c) const { p.mixer().set_tuning(c.tuning); }
  void operator()(cmd::SetGate& c) const { p.capture().set_gate(c.gate); }
  void operator()(cmd::SetAgc& c) const { p.capture().set_agc(c.on); }
  void operator()(cmd::SetCompressor& c) const { p.capture().set_compressor(c.mode); }
  void operator()(cmd::SetExpectedLoss& c) const { p.capture().set_expected_loss(c.percent); }
  void operator()(cmd::SetBitrate& c) const {
    // Capped before the cast to a signed type: 3000000000 becomes 2147483647 instead of a negative
    // rate.
    p.capture().set_bitrate(static_cast<std::int32_t>(std::min<std::uint32_t>(c.bits_per_second, INT32_MAX)));
  }
  void operator()(cmd::SetLeveling& c) const { p.mixer().set_leveling(c.leveling); }
  void operator()(cmd::SetFriendLeveling& c) const {
    p.mixer().set_friend_leveling(mixer::FriendKey{c.key}, c.preset);
  }
  void operator()(cmd::SetEchoGuard& c) const { p.capture().set_echo_guard(c.on); }
  void operator()(cmd::SetJitter& c) const {
    // The clamped mode is stored as well as applied, so present and later friends get the same
    // one.
    jitter = c.mode.clamped();
    p.mixer().set_jitter(jitter);
  }
  void operator()(cmd::TestTone&) const { p.mixer().start_test_tone(); }
  void operator()(cmd::Cue& c) const { p.mixer().cue(c.cue); }
  void operator()(cmd::SetSoundsLevel& c) const {
    // NaN is tested first because std::clamp would pass it through; it means silence here, while
    // infinity ends up at 1.
    p.mixer().set_sounds_level(std::isnan(c.level) ? 0.0f : std::clamp(c.level, 0.0f, 1.0f));
  }
  void operator()(cmd::SetNoteTap& c) const {
    if (c.ring)
      p.capture().set_voice_note_tap(std::move(*c.ring));
    else
      p.capture().clear_voice_note_tap();
  }
  void operator()(cmd::SetDebugTap& c) const {
    if (c.ring)
      p.capture().set_debug_tap(std::move(*c.ring));
    else
      p.capture().clear_debug_tap();
  }
  void operator()(cmd::SetClipSource& c) const {
    p.mixer().set_clip_ring(c.ring ? std::move(*c.ring) : RingConsumer<float>());
  }
};

}  // namespace

std::uint32_t PipelineCommand::tag() const {
  // AddPeer takes two numbers, so the others move up by one: RemovePeer has index 1 and tag 2,
  // SetClipSource index 24 and tag 25. Reordering the variant renumbers the commands.
  if (const auto* add = std::get_if<cmd::AddPeer>(&value)) return add->correction_db ? 1 : 0;
  return static_cast<std::uint32_t>(value.index()) + 1;
}

void apply_command(AudioPipeline& pipeline, PipelineCommand&& command, JitterMode& jitter) {
  std::visit(Apply{pipeline, jitter}, command.value);
}

}  // namespace zelko::audio::pipeline
