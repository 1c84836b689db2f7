#pragma once
// Plain configuration records of the audio pipeline: copied into the pipeline
// thread at start and changed later through its commands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace zelko::audio {

// Targets and limits of level control. Values that are not finite take their
// default; the rest are clamped to their ranges by clamped().
struct Tuning {
  float target_dbfs = -20.0f;
  float max_correction_db = 12.0f;
  float slew_db_per_s = 6.0f;
  float limiter_ceiling_dbfs = -1.0f;
  float speak_threshold_dbfs = -34.0f;
  float speak_hold_ms = 350.0f;

  Tuning clamped() const;
  friend bool operator==(const Tuning&, const Tuning&) = default;
};

// Clamps v to [lo, hi]; a value that is not finite becomes fallback.
float clamp_finite(float v, float lo, float hi, float fallback);

struct Gate {
  struct Open {
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Vad {
    float threshold = 0.6f;
    std::uint32_t hangover_frames = 30;
    friend bool operator==(const Vad&, const Vad&) = default;
  };
  std::variant<Open, Vad> value{Open{}};

  static Gate open() { return Gate{Open{}}; }
  static Gate vad(float threshold, std::uint32_t hangover_frames) {
    return Gate{Vad{threshold, hangover_frames}};
  }
  friend bool operator==(const Gate&, const Gate&) = default;
};

struct JitterMode {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Fixed {
    std::size_t depth = 1;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  std::variant<Auto, Fixed> value{Auto{}};

  static JitterMode automatic() { return JitterMode{Auto{}}; }
  static JitterMode fixed(std::size_t depth) { return JitterMode{Fixed{depth}}; }
  bool is_auto() const { return std::holds_alternative<Auto>(value); }
  // A fixed depth clamped to 1..20; Auto unchanged.
  JitterMode clamped() const;
  friend bool operator==(const JitterMode&, const JitterMode&) = default;
};

enum class Compressor : std::uint8_t { Off = 0, Light = 1, Strong = 2 };
// 1 - 1/ratio: 0, 2/3, 5/6.
float compressor_amount(Compressor c);

enum class Leveling : std::uint8_t { Off = 0, Gentle = 1, Firm = 2 };
// A friend's own preset byte: this value follows the global preset.
inline constexpr std::uint8_t kFollowGlobalLeveling = 255;

struct LevelingPreset {
  float coefficient;
  float makeup;
  float threshold_offset_db;
};
LevelingPreset leveling_preset(Leveling l);

struct AudioSource {
  struct Microphone {
    friend bool operator==(const Microphone&, const Microphone&) = default;
  };
  struct Tone {
    float frequency_hz;
    friend bool operator==(const Tone&, const Tone&) = default;
  };
  struct Talk {
    float frequency_hz;
    friend bool operator==(const Talk&, const Talk&) = default;
  };
  struct Voice {
    float frequency_hz;
    friend bool operator==(const Voice&, const Voice&) = default;
  };
  struct EchoBack {
    std::uint32_t delay_ms = 0;
    float attenuation_db = 0;
    bool silent = false;
    // At least 10 ms; the attenuation's magnitude.
    std::uint32_t effective_delay_ms() const;
    float effective_attenuation_db() const;
    friend bool operator==(const EchoBack&, const EchoBack&) = default;
  };
  struct Recorded {
    friend bool operator==(const Recorded&, const Recorded&) = default;
  };
  struct Silence {
    friend bool operator==(const Silence&, const Silence&) = default;
  };
  std::variant<Microphone, Tone, Talk, Voice, EchoBack, Recorded, Silence> value{Microphone{}};

  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  friend bool operator==(const AudioSource&, const AudioSource&) = default;
};

enum class SoundCue : std::uint8_t {
  Joined = 0,
  Left,
  FriendJoined,
  FriendLeft,
  Muted,
  Unmuted,
  Deafened,
  Undeafened,
  FriendLive,
  PttOn,
  PttOff,
  Message,
  Disconnected,
  Reconnected,
  LinkUp,
  LinkLost,
};
inline constexpr int kSoundCueCount = 16;

struct PipelineConfig {
  bool denoise = true;
  Gate gate;
  std::uint32_t bitrate = 64000;
  JitterMode jitter;
  bool normalize = true;
  Tuning tuning;
  bool agc = true;
  Compressor compressor = Compressor::Light;
  Leveling leveling = Leveling::Off;
  bool echo_guard = true;
  bool echo_cancel = true;
  bool force_echo_leak = false;
  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

// Debug texts: record name, then fields by name in braces; unions by variant name.
std::string debug_text(const Tuning& t);
std::string debug_text(const Gate& g);
std::string debug_text(const JitterMode& j);
std::string debug_text(Compressor c);
std::string debug_text(Leveling l);
std::string debug_text(const AudioSource& s);
std::string debug_text(SoundCue c);
std::string debug_text(const PipelineConfig& c);

}  // namespace zelko::audio
