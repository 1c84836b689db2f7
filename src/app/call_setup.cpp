#include "app/call_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "app/log_target.hpp"
#include "app/wav_in_file.hpp"
#include "audio/harness.hpp"
#include "audio/mix_converter.hpp"
#include "audio/wav_stream.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "ice/url.hpp"
#include "voice/rehearsal/impairment.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::zelko_call {

namespace {

// A --wav-in file loops for the whole call, so a call needs no more of it than
// its own length (and a second for the source's lead). A call of this length or
// more takes a file no longer than this: the converted talker stays within 110 MiB.
constexpr std::uint64_t kWavInLimitSeconds = 600;

WavInOutcome refuse(const std::string& path, const std::string& error) {
  ZLOG_ERROR(kTarget, "--wav-in", log::field("error", error), log::field("path", path));
  return WavInOutcome::Refused;
}

// A conversion's error also names the rate.
WavInOutcome refuse(const std::string& path, const std::string& error, std::uint32_t rate) {
  ZLOG_ERROR(kTarget, "--wav-in", log::field("error", error), log::field("rate", rate),
             log::field("path", path));
  return WavInOutcome::Refused;
}

std::string too_long() {
  return fmt::format("longer than {} s, the most a call of {} s or more takes", kWavInLimitSeconds,
                     kWavInLimitSeconds);
}

// Why the engine cannot use a --stun URL: the stack refuses one that does not parse (no call
// at all), the gatherer skips a secure one, and a TURN URL there has no credentials.
std::optional<std::string> stun_url_fault(std::string_view text) {
  auto url = ice::IceUrl::parse(text);
  if (!url) return url.error().display();
  if (url->scheme == ice::IceUrlScheme::Stuns) return "secure STUN is not supported";
  if (url->scheme != ice::IceUrlScheme::Stun) return "not a STUN URL";
  return std::nullopt;
}

// The same for --turn: the relayer skips every TURN URL but plain TURN over UDP, and the stack
// refuses one without a user name and a password.
std::optional<std::string> turn_url_fault(std::string_view text, const Args& args) {
  auto url = ice::IceUrl::parse(text);
  if (!url) return url.error().display();
  if (url->scheme == ice::IceUrlScheme::Stun || url->scheme == ice::IceUrlScheme::Stuns)
    return "not a TURN URL";
  if (url->scheme == ice::IceUrlScheme::Turns) return "secure TURN is not supported";
  if (url->proto != ice::IceUrlProtocol::Udp) return "TURN over TCP is not supported";
  if (args.turn_user.value_or("").empty() || args.turn_pass.value_or("").empty())
    return "needs --turn-user and --turn-pass";
  return std::nullopt;
}

// A URL as the error shows it: what stands before an "@" may be a user name and password.
std::string shown_url(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = text.find(':');
  const auto scheme = colon < at ? text.substr(0, colon + 1) : std::string_view();
  return fmt::format("{}{}@{}", scheme, log::kRedacted, text.substr(at + 1));
}

void unusable_url(std::string_view option, std::string_view text, const std::string& fault) {
  ZLOG_ERROR(kTarget, "ice settings", log::field("error", fault), log::field("option", option),
             log::field("value", shown_url(text)));
}

}  // namespace

bool ice_settings_usable(const Args& args) {
  for (const std::string_view text : args.stun) {
    // The engine trims each STUN URL and leaves out one that is blank.
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    const auto trimmed = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (auto fault = stun_url_fault(trimmed)) {
      unusable_url("--stun", text, *fault);
      return false;
    }
  }
  if (args.turn) {
    if (auto fault = turn_url_fault(*args.turn, args)) {
      unusable_url("--turn", *args.turn, *fault);
      return false;
    }
  }
  auto config = ice_overrides(args);
  if (config && config->force_relay && !config->turn) {
    ZLOG_ERROR(kTarget, "ice settings", log::field("error", "force_relay needs a TURN server"));
    return false;
  }
  return true;
}

namespace {

WavInOutcome read_wav_in(const std::string& path, const Args& args, audio::harness::CallFiles& files,
                         std::function<bool()> stop_requested) {
  auto file = WavInFile::open(path, std::move(stop_requested));
  if (!file) return refuse(path, file.error().display());
  WavInFile& in = **file;
  const auto failed = [&](const Error& e) {
    return in.stopped() ? WavInOutcome::Stopped : refuse(path, e.display());
  };
  auto header = audio::wav::read_header(in);
  if (!header) return failed(header.error());
  const std::uint32_t rate = header->format.rate;
  const std::uint64_t limit = kWavInLimitSeconds * rate;
  const bool long_call = args.seconds >= kWavInLimitSeconds;
  // One frame past the limit tells a file too long for a long call.
  auto reader = audio::wav::MonoReader::open(in, *header, long_call ? limit + 1 : (args.seconds + 1) * rate);
  if (!reader) return failed(reader.error());
  auto converter = audio::harness::MixConverter::create(rate, args.wav_gain);
  if (!converter) return refuse(path, converter.error().display(), rate);
  // A file on disk shows its length at once; a pipe only as it is read.
  const std::uint64_t frame_bytes = header->format.channels * (header->format.bits / 8u);
  if (const auto left = in.bytes_left();
      long_call && left && std::min(reader->frames_left(), *left / frame_bytes) > limit)
    return refuse(path, too_long());
  converter->reserve(static_cast<std::size_t>(std::min(reader->frames_left(), limit) * 48000 / rate));
  std::vector<float> block(8192);
  for (;;) {
    auto n = reader->read(block);
    if (!n) return failed(n.error());
    if (*n == 0) break;
    if (auto pushed = converter->push(std::span(block).first(*n)); !pushed)
      return refuse(path, pushed.error().display(), rate);
  }
  if (reader->frames_read() > limit) return refuse(path, too_long());
  auto mix = std::move(*converter).finish();
  if (!mix) return refuse(path, mix.error().display(), rate);
  ZLOG_INFO(kTarget, "recorded talker (looped)",
            log::field("seconds", static_cast<float>(mix->size()) / 48000.0f), log::field("rate", rate),
            log::field("gain_db", args.wav_gain), log::field("path", path));
  files.submit_mix(std::move(*mix));
  return WavInOutcome::Ready;
}

}  // namespace

WavInOutcome prepare_wav_in(const Args& args, audio::harness::CallFiles& files,
                            std::function<bool()> stop_requested) {
  if (!args.wav_in) return WavInOutcome::Ready;
  // The converted talker is the one allocation that a file sizes: a system that cannot give
  // it refuses the file, not the whole run.
  try {
    return read_wav_in(*args.wav_in, args, files, std::move(stop_requested));
  } catch (const std::bad_alloc&) {
    return refuse(*args.wav_in, "not enough memory for the converted file");
  }
}

void set_mix_output(const Args& args, audio::harness::CallFiles& files) {
  if (args.wav_out) files.set_mix_path(*args.wav_out);
}

std::string display_text(const NetImpairment& n) {
  return fmt::format("loss {}% (bursts of {}), delay {}+{} ms, dup {}%", n.loss_pct, n.burst, n.delay_ms,
                     n.jitter_ms, n.dup_pct);
}

std::optional<voice::sockets::ImpairmentSpec> install_net_impairment(const Args& args,
                                                                     voice::sockets::ImpairmentSlot& slot) {
  auto in_force = slot.in_force(false);
  const NetImpairment n = net_impairment_from_args(args);
  if (!n.asks_for_something()) return in_force;
  if (in_force) {
    ZLOG_WARN(kTarget, "--net-* flags ignored: ZELKO_NET_IMPAIR is in force");
    return in_force;
  }
  ZLOG_WARN(kTarget, "impairing every datagram we send", log::field("impairment", display_text(n)),
            log::field("seed", args.net_seed));
  slot.impair(n.loss_pct, n.burst, n.delay_ms, n.jitter_ms, n.dup_pct, args.net_seed);
  return std::nullopt;
}

void apply_loss_option(const Args& args, voice::sockets::SocketKnobs& knobs) {
  if (!args.loss) return;
  ZLOG_WARN(kTarget, "dropping incoming packets at random (--loss)", log::field("percent", *args.loss));
  knobs.set_random_loss(*args.loss);
}

}  // namespace zelko::zelko_call
