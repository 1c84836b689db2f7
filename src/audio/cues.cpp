/*
 * Synthesizes short cues from sine tones and adds them to 48 kHz audio. A cue selects a fixed
 * table of tones and a gain; CuePlayer keeps a view of that table and a sample position, so a cue
 * continues across successive mix_into calls until its length is reached. The level outlives
 * individual cues, while start resets everything else.
 */
#include "audio/cues.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace zelko::audio::cues {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Rows are frequency, start and duration. The tables need static storage because CueTones and
// CuePlayer hold only spans into them. Tones may overlap: here both sound from 110 to 140 ms.
constexpr std::array<Tone, 2> kJoined{{{523.25f, 0, 140}, {783.99f, 110, 190}}};
constexpr std::array<Tone, 2> kLeft{{{783.99f, 0, 140}, {523.25f, 110, 190}}};
constexpr std::array<Tone, 2> kFriendJoined{{{659.25f, 0, 90}, {880.0f, 70, 150}}};
constexpr std::array<Tone, 2> kFriendLeft{{{880.0f, 0, 90}, {659.25f, 70, 150}}};
constexpr std::array<Tone, 1> kMuted{{{392.0f, 0, 90}}};
constexpr std::array<Tone, 1> kUnmuted{{{587.33f, 0, 90}}};
constexpr std::array<Tone, 2> kDeafened{{{587.33f, 0, 70}, {392.0f, 60, 110}}};
constexpr std::array<Tone, 2> kUndeafened{{{392.0f, 0, 70}, {587.33f, 60, 110}}};
constexpr std::array<Tone, 2> kFriendLive{{{880.0f, 0, 70}, {1174.66f, 60, 140}}};
constexpr std::array<Tone, 1> kPttOn{{{1318.51f, 0, 30}}};
constexpr std::array<Tone, 1> kPttOff{{{987.77f, 0, 30}}};
constexpr std::array<Tone, 2> kMessage{{{1318.51f, 0, 50}, {1046.5f, 40, 120}}};
constexpr std::array<Tone, 3> kDisconnected{{{659.25f, 0, 110}, {523.25f, 95, 110}, {392.0f, 190, 110}}};
constexpr std::array<Tone, 3> kReconnected{{{392.0f, 0, 90}, {523.25f, 80, 90}, {659.25f, 160, 140}}};
constexpr std::array<Tone, 2> kLinkUp{{{783.99f, 0, 45}, {1174.66f, 35, 70}}};
constexpr std::array<Tone, 2> kLinkLost{{{587.33f, 0, 50}, {392.0f, 40, 80}}};

}  // namespace

CueTones cue_tones(SoundCue cue) {
  switch (cue) {
    case SoundCue::Joined:
      return {1.0f, kJoined};
    case SoundCue::Left:
      return {1.0f, kLeft};
    case SoundCue::FriendJoined:
      return {1.0f, kFriendJoined};
    case SoundCue::FriendLeft:
      return {1.0f, kFriendLeft};
    case SoundCue::Muted:
      return {1.0f, kMuted};
    case SoundCue::Unmuted:
      return {1.0f, kUnmuted};
    case SoundCue::Deafened:
      return {1.0f, kDeafened};
    case SoundCue::Undeafened:
      return {1.0f, kUndeafened};
    case SoundCue::FriendLive:
      return {1.0f, kFriendLive};
    case SoundCue::PttOn:
      return {0.5f, kPttOn};
    case SoundCue::PttOff:
      return {0.5f, kPttOff};
    case SoundCue::Message:
      return {0.7f, kMessage};
    case SoundCue::Disconnected:
      return {1.0f, kDisconnected};
    case SoundCue::Reconnected:
      return {1.0f, kReconnected};
    case SoundCue::LinkUp:
      return {0.5f, kLinkUp};
    case SoundCue::LinkLost:
      return {0.5f, kLinkLost};
  }
  // A value outside the enum gets no tones, so its length is 0 and the player stays inactive.
  return {0.0f, {}};
}

std::uint32_t length_ms(SoundCue cue) {
  float end = 0;
  // Takes the latest end rather than the sum of durations, since tones overlap: Joined lasts 110 +
  // 190 = 300 ms, not 330.
  for (const Tone& t : cue_tones(cue).tones) end = std::max(end, t.start_ms + t.duration_ms);
  return static_cast<std::uint32_t>(end);
}

// CuePlayer does not consult this, so the caller must ask before start. A new cue is held back
// while deafened unless listed here.
bool plays_while_deafened(SoundCue cue) {
  switch (cue) {
    case SoundCue::Deafened:
    case SoundCue::Undeafened:
    case SoundCue::Message:
    case SoundCue::Disconnected:
    case SoundCue::Reconnected:
      return true;
    default:
      return false;
  }
}

void CuePlayer::start(SoundCue cue) {
  const CueTones chosen = cue_tones(cue);
  tones_ = chosen.tones;
  gain_ = chosen.gain;
  position_ = 0;
  // 48 samples per millisecond: 300 ms becomes 14400 samples.
  length_ = length_ms(cue) * 48;
}

void CuePlayer::set_level(float level) {
  level_ = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f;
}

void CuePlayer::mix_into(std::span<float> frame) {
  if (position_ >= length_) return;
  if (level_ <= 0.0f) {
    // A zero level ends the cue instead of pausing it, so raising the level later does not bring
    // back its tail.
    position_ = length_;
    return;
  }
  const float amp = level_ * gain_ * 0.125f;
  for (float& sample : frame) {
    if (position_ >= length_) break;
    // Time in ms comes from the sample count, not from a running sum, so rounding errors do not
    // build up: sample 4800 is 100 ms.
    const double t = static_cast<double>(position_) * 1000.0 / 48000.0;
    double sum = 0.0;
    for (const Tone& tone : tones_) {
      // Measured from the tone's own start, so each sine begins at phase zero.
      const double e = t - tone.start_ms;
      if (e < 0.0 || e >= tone.duration_ms) continue;
      const double decay = 1.0 - e / tone.duration_ms;
      // The level rises linearly over the first 4 ms, which avoids a click, under a squared decay
      // that reaches zero at the tone's end. Halfway through a 140 ms tone the factor is 0.5 * 0.5
      // = 0.25.
      sum += std::sin(kTwoPi * tone.frequency_hz * e / 1000.0) * std::min(e * 0.25, 1.0) * decay * decay;
    }
    // Adds to what the frame already holds and does not limit the sum.
    sample += static_cast<float>(sum) * amp;
    ++position_;
  }
}

}  // namespace zelko::audio::cues
