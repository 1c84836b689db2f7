/*
 * Reads the engine's environment switches and acts out device faults for rehearsal. The env
 * readers turn a raw value into a flag, a delay, a count or a word, and treat text they refuse
 * like an unset variable. DevFaultSettings::from_env gathers the fault settings, and DevFaults
 * answers from them when asked. Delays run from the first question about a fault, not from program
 * start. One mutex guards the delays and the microphone fault; the failure count and the fired
 * mark are atomics.
 */
#include "voice/rehearsal/env_switches.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "voice/records/engine_log.hpp"

namespace zelko::voice::engine {
namespace {

// The code point starting at s[i] and its length in bytes (the text is valid UTF-8).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits. For C2 A0, n is 2 and the mask 0x1F, so 0x02
  // shifted by six and joined with 0x20 gives 0xA0.
  char32_t cp = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Unicode white space removed at both ends; nothing for bytes that are not UTF-8.
std::optional<std::string_view> trimmed(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view s(value);
  if (!is_valid_utf8(s)) return std::nullopt;
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, n] = decode_at(s, begin);
    if (!is_space(cp)) break;
    begin += n;
  }
  // end moves only past characters that are not space, so inner spaces survive and trailing ones
  // drop off. Text of nothing but space gives an empty view, not nullopt.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto [cp, n] = decode_at(s, i);
    i += n;
    if (!is_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool flag_of(const char* name) { return env::read_flag(std::getenv(name)); }

// Far enough ahead that adding it to a steady instant cannot overflow.
constexpr double kMaxSeconds = 1e9;

}  // namespace

namespace env {

bool read_flag(const char* value) {
  auto t = trimmed(value);
  return t && *t == "1";
}

// No trimming here: " 1" counts for read_flag but not for this one.
bool read_exact_flag(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

std::optional<Duration> read_seconds(const char* value) {
  auto t = trimmed(value);
  if (!t || t->empty()) return std::nullopt;
  std::string_view s = *t;
  // from_chars takes a leading minus but no plus, so one plus is removed first.
  if (s.front() == '+') s.remove_prefix(1);
  // from_chars would take "inf", "nan" and hex digits after a sign; refuse them.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) {
      return std::nullopt;
    }
  }
  double secs = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs, std::chars_format::general);
  // The whole text must be used up: "1.5.2" stops before ".2" and is refused.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(secs)) return std::nullopt;
  if (secs < 0) secs = 0;
  // Too long a delay is refused, not cut to the limit, whereas a negative one has just become
  // zero.
  if (secs > kMaxSeconds) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

std::uint64_t read_count(const char* value, std::uint64_t max) {
  auto t = trimmed(value);
  if (!t) return 0;
  std::string_view s = *t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so n cannot overflow. With max 4294967295 and n 429496729, a
    // digit 5 passes and a 6 returns 0. max must be at least 9, or the subtraction could wrap.
    if (n > (max - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

// Lowers ASCII letters only, so "CLIP" matches "clip"; an unset variable gives the empty word.
std::string read_word(const char* value) {
  auto t = trimmed(value);
  if (!t) return {};
  std::string word(*t);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

}  // namespace env

// The static reads the environment on the first call and keeps the answer for the whole process,
// as in the next three functions.
bool no_red() {
  static const bool kept = flag_of("ZELKO_NO_RED");
  return kept;
}
bool no_ice_restart() {
  static const bool kept = flag_of("ZELKO_NO_ICE_RESTART");
  return kept;
}
bool no_loss_adapt() {
  static const bool kept = flag_of("ZELKO_NO_LOSS_ADAPT");
  return kept;
}
bool no_tx_gap() {
  static const bool kept = flag_of("ZELKO_NO_TX_GAP");
  return kept;
}
// This switch and the two after it are read anew at each call.
bool no_voice_boost() { return flag_of("ZELKO_NO_VOICE_BOOST"); }
bool no_ipv6() { return env::read_exact_flag(std::getenv("ZELKO_NO_IPV6")); }
bool no_socket_buffers() { return env::read_exact_flag(std::getenv("ZELKO_NO_SOCKET_BUFFERS")); }

// The first call fixes the moment and later ones return it unchanged: a 5 s delay first asked
// about at 100 s stays at 105 s. An absent delay would count as zero, so callers test set() first.
// They also hold the mutex.
Instant DelayedFault::moment(Instant now) {
  if (!moment_) moment_ = now + delay_.value_or(Duration::zero());
  return *moment_;
}

const std::string_view kDevAudioFailError =
    "Failed to get audio client: Cannot change thread mode after it is set. {}\n"
    "             (os error -2147417850) [ZELKO_DEV_AUDIO_FAIL]";

DevFaultSettings DevFaultSettings::from_env() {
  DevFaultSettings s;
  s.no_mic = env::read_seconds(std::getenv("ZELKO_DEV_NO_MIC"));
  // The cast loses nothing, since read_count answers 0 for anything above the 32-bit maximum.
  s.audio_fail = static_cast<std::uint32_t>(
      env::read_count(std::getenv("ZELKO_DEV_AUDIO_FAIL"), std::numeric_limits<std::uint32_t>::max()));
  s.audio_loss = env::read_seconds(std::getenv("ZELKO_DEV_AUDIO_LOSS"));
  s.xruns = env::read_count(std::getenv("ZELKO_DEV_XRUNS"), std::numeric_limits<std::uint64_t>::max());
  s.mic = env::read_word(std::getenv("ZELKO_DEV_MIC"));
  return s;
}

DevFaults::DevFaults(DevFaultSettings settings)
    : no_mic_(settings.no_mic),
      audio_fail_left_(settings.audio_fail),
      audio_loss_(settings.audio_loss),
      xruns_(settings.xruns),
      mic_(std::move(settings.mic)) {}

bool DevFaults::no_mic_fails(bool silence_source, Instant now) {
  // Returning before moment() means a silence source does not start the delay.
  if (silence_source) return false;
  MutexLock lock(mutex_);
  return no_mic_.set() && now < no_mic_.moment(now);
}

std::optional<std::string_view> DevFaults::audio_fail_take() {
  std::uint32_t n = audio_fail_left_.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so concurrent callers each take a separate failure and the count
  // never drops below zero. On success n still holds the count before the take, which is why 0
  // below means none was left.
  while (n > 0 && !audio_fail_left_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  if (n == 0) return std::nullopt;
  return kDevAudioFailError;
}

void DevFaults::audio_loss_due(audio::PipelineStats& stats, Instant now) {
  {
    MutexLock lock(mutex_);
    // The first call starts the delay, so a non-zero one cannot fire on that call.
    if (!audio_loss_.set() || now < audio_loss_.moment(now)) return;
  }
  // Of several callers past the delay, only the first sees false here, so the loss is raised once
  // per object.
  if (audio_loss_fired_.exchange(true)) return;
  ZLOG_WARN(kTarget, "ZELKO_DEV_AUDIO_LOSS: the audio streams count as dead");
  stats.device_lost.store(1, std::memory_order_relaxed);
}

// The result says that a word is set, even if it matches no branch or its stall is not yet due.
bool DevMicFault::apply(AudioStats& s, Duration since_clock) {
  if (word_.empty()) return false;
  if (word_ == "clip") {
    // Amounts to 24 clipped samples per frame: 100 frames give 2400.
    s.clipped_samples = s.frames * 480 / 20;
  } else if (word_ == "silent") {
    s.exact_silent_frames = s.frames;
  } else if (word_ == "starve") {
    // Adds 1 on the first call, 2 on the second and so on, so counters filled afresh for each
    // report gain one more gap every time.
    s.long_gaps += starved_ + 1;
    ++starved_;
  } else if (word_ == "stall" && !stall_over_ && since_clock >= std::chrono::seconds(10)) {
    // The first call after ten seconds only notes the callback count. Later calls hold it there:
    // noted at 500, a real 620 is reported as 500, but a real 30 ends the stall for good.
    if (!frozen_render_) {
      frozen_render_ = s.render_callbacks;
    } else if (s.render_callbacks < *frozen_render_) {
      stall_over_ = true;  // the devices were reopened: the fake is over
    } else {
      s.render_callbacks = *frozen_render_;
    }
  }
  return true;
}

bool DevFaults::apply_mic_fault(AudioStats& stats, Instant now) {
  MutexLock lock(mutex_);
  // The voice clock the faults count from, taken on first use.
  if (!clock_start_) clock_start_ = Clock::now();
  // On the first call the clock may start after the caller's `now`; age then gives zero, not a
  // negative time.
  return mic_.apply(stats, age(*clock_start_, now));
}

}  // namespace zelko::voice::engine
