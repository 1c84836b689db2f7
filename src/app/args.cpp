/*
 * Turns the command line into an Args value, or into an Exit holding the text and status to end
 * with. One table of options drives both parsing and the help screen: each row carries a setter
 * that converts the text and stores it in an Args field, or returns an error text. parse_from
 * looks up each argument, applies its setter, then checks rules that span several options; parse
 * prints an Exit and ends the process. take_arguments has to run first, since it copies the
 * arguments before their secrets are blanked in place.
 */
#include "app/args.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "app/pause_cycle.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace zelko::zelko_call {
namespace {

// Name: a part of a device's name. A path or a name may not be empty: it would name nothing, or every
// device at once.
enum class Kind { Text, Name, Path, U64, U32, Count, Float, Flag, Ip, UserIds };

using Setter = std::function<std::optional<std::string>(Args&, std::string_view)>;

// One row of the table. A new option needs a row here and a field in Args; parsing and help then
// pick it up, apart from rules between options, which parse_from spells out.
struct Option {
  std::string_view name;
  // Decides what parse_from checks before the setter runs: Flag takes no value, Path skips the
  // UTF-8 check, Path and Name refuse an empty value. For the other kinds the conversion and range
  // checks rest with the setter alone.
  Kind kind;
  std::string_view default_text;  // empty: no default shown
  std::string_view help;          // empty: no help text
  // Returns nullopt on success, otherwise the reason, which parse_from puts after "invalid value
  // ... for ...".
  Setter set;
  // When true, the setter has to append, because it runs once for each time the option is given.
  bool repeatable = false;
};

// Value converters: an error text on refusal.
std::optional<std::string> parse_unsigned(std::string_view v, std::uint64_t& out) {
  // One plus sign is allowed. A lone "+" becomes empty here and is refused by the next check.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return "cannot parse integer from empty string";
  std::uint64_t acc = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the unsigned product would wrap silently. With acc at
    // 1844674407370955161, a digit 5 gives exactly the 64-bit maximum and passes; for a digit 6
    // the limit drops to 1844674407370955160 and the number is refused.
    if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return "number too large to fit in target type";
    acc = acc * 10 + d;
  }
  // Written only after every digit has passed, so a refused value leaves the target as it was.
  out = acc;
  return std::nullopt;
}

// Collects the magnitude as an unsigned number and applies the sign last, because the lowest int64
// has a magnitude that no positive int64 can hold.
std::optional<std::string> parse_signed(std::string_view v, std::int64_t& out) {
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return "cannot parse integer from empty string";
  std::uint64_t mag = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Guards only the 64-bit unsigned accumulator; the tighter signed limits are checked after the
    // loop.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return neg ? "number too small to fit in target type" : "number too large to fit in target type";
    mag = mag * 10 + d;
  }
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg && mag > kMaxPos) return "number too large to fit in target type";
  // The negative side reaches one further: -9223372036854775808 is accepted, while the same digits
  // without the minus are refused above.
  if (neg && mag > kMaxPos + 1) return "number too small to fit in target type";
  // The subtraction is done unsigned, where wrapping is defined. For "-5" it gives 2^64 - 5, which
  // converts to -5; the lowest value also comes out right, where negating it as a signed number
  // would overflow.
  out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return std::nullopt;
}

// Folds ASCII letters only and ignores the locale, which is enough for the fixed words parse_float
// compares with.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal or exponent notation with an optional sign, or inf/infinity/nan in
// any case; nothing else (no hex, no white space).
std::optional<std::string> parse_float(std::string_view v, float& out) {
  // The grammar is checked by hand first, because strtof alone would also take hex and leading
  // white space, and would stop quietly at trailing junk. The sign is taken off only for this
  // check; the conversion below reads the full text.
  std::string_view body = v;
  bool neg = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    out = neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return std::nullopt;
  }
  if (iequals(body, "nan")) {
    out = std::numeric_limits<float>::quiet_NaN();
    return std::nullopt;
  }
  // Digits before and after the point share one count, so "5." and ".5" both pass, while "." and
  // an empty text fail.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return "invalid float literal";
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits: "1e" and "1e+" are refused, where strtof would have read just
    // the 1.
    if (exp_digits == 0) return "invalid float literal";
  }
  // Anything left over, such as the "x" in "1.5x", makes the whole text invalid.
  if (i != body.size()) return "invalid float literal";
  // strtof needs a terminating NUL, which a string_view does not promise.
  const std::string text(v);
  errno = 0;
  out = std::strtof(text.c_str(), nullptr);  // overflow gives inf, as the notation allows
  return std::nullopt;
}

// The words inf and nan parse as floats, but no option has a use for them.
std::optional<std::string> parse_finite(std::string_view v, float& out) {
  // Also catches numbers that overflow: "1e999" is well formed, becomes infinity and is refused
  // here. In that case out has already been overwritten, so a caller must not use it after an
  // error.
  if (auto e = parse_float(v, out)) return e;
  if (!std::isfinite(out)) return "not a finite number";
  return std::nullopt;
}

// The highest tone a friend hears: Opus carries 20 kHz, past half the 48 kHz rate a tone would alias.
constexpr float kHighestTone = 20000.0f;
// What the echo detector can find: it looks for our own sound up to a second late.
constexpr std::uint32_t kLongestEchoDelay = 1000;

// Accepts either address family and keeps nothing but the verdict. The 16 bytes are room for the
// larger, IPv6 form; inet_pton also needs the NUL-terminated copy.
std::optional<std::string> check_ip(std::string_view v) {
  const std::string text(v);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)
    return std::nullopt;
  return "invalid IP address syntax";
}

// A template so that one setter serves every field type that can be assigned a string. The setters
// below capture a pointer to a member, not an object, so the static table can be applied to
// whichever Args is being filled.
template <class T>
Setter text_into(T Args::*field) {
  return [field](Args& a, std::string_view v) -> std::optional<std::string> {
    a.*field = std::string(v);
    return std::nullopt;
  };
}
Setter u64_into(std::uint64_t Args::*field) {
  return [field](Args& a, std::string_view v) { return parse_unsigned(v, a.*field); };
}
// The field stays unset until a value has parsed, so "not given" remains distinct from an explicit
// 0.
Setter opt_u64_into(std::optional<std::uint64_t> Args::*field) {
  return [field](Args& a, std::string_view v) -> std::optional<std::string> {
    std::uint64_t x = 0;
    if (auto e = parse_unsigned(v, x)) return e;
    a.*field = x;
    return std::nullopt;
  };
}
// Reads the number as signed, so that a negative one gets the range message instead of a complaint
// about its minus sign: "-1" with a limit of 1000 yields "-1 is not in 0..=1000".
Setter u32_into(std::uint32_t Args::*field, std::uint32_t most = 4294967295u) {
  return [field, most](Args& a, std::string_view v) -> std::optional<std::string> {
    std::int64_t x = 0;
    if (auto e = parse_signed(v, x)) return e;
    // Here most is widened to 64 bits for the comparison, so values beyond 32 bits are caught
    // before the narrowing cast.
    if (x < 0 || x > most) return fmt::format("{} is not in 0..={}", x, most);
    a.*field = static_cast<std::uint32_t>(x);
    return std::nullopt;
  };
}
// Parses straight into the field, which may hold infinity after a refusal; parse_from then returns
// an Exit and drops the half-filled Args.
Setter float_into(float Args::*field) {
  return [field](Args& a, std::string_view v) { return parse_finite(v, a.*field); };
}
Setter opt_float_into(std::optional<float> Args::*field) {
  return [field](Args& a, std::string_view v) -> std::optional<std::string> {
    float x = 0;
    if (auto e = parse_finite(v, x)) return e;
    a.*field = x;
    return std::nullopt;
  };
}
Setter frequency_into(std::optional<float> Args::*field) {
  return [field](Args& a, std::string_view v) -> std::optional<std::string> {
    float x = 0;
    if (auto e = parse_finite(v, x)) return e;
    // The lower bound is exclusive and the upper one inclusive: 0 is refused, 20000 is accepted.
    if (!(x > 0.0f && x <= kHighestTone)) return "not a frequency above 0 and at most 20000 Hz";
    a.*field = x;
    return std::nullopt;
  };
}
// The text is ignored, as parse_from has already refused a flag written with "=".
Setter flag_into(bool Args::*field) {
  return [field](Args& a, std::string_view) -> std::optional<std::string> {
    a.*field = true;
    return std::nullopt;
  };
}

// Built on first use and unchanged afterwards, so pointers to its rows stay valid; parse_from
// stores and compares them. Row order is the order on the help screen. The default text is only
// printed: apart from the server's, which parse_from fills in, a default shown here has to agree
// with the field's initial value in Args.
const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"server", Kind::Text, kDefaultServer, "Server base URL (`http://` or `https://`)",
       text_into(&Args::server)},
      {"username", Kind::Text, "", "", text_into(&Args::username)},
      {"password", Kind::Text, "", "", text_into(&Args::password)},
      {"invite", Kind::Text, "", "Register with this invite code instead of logging in",
       text_into(&Args::invite)},
      {"channel", Kind::Text, "", "Voice channel name (default: the first voice channel)",
       text_into(&Args::channel)},
      {"seconds", Kind::U64, "30", "How long to stay in the call", u64_into(&Args::seconds)},
      {"tone", Kind::Float, "",
       "Replace the microphone with a sine wave of this frequency (Hz, above 0 and at most 20000)",
       frequency_into(&Args::tone)},
      {"talk", Kind::Float, "",
       "Replace the microphone with a tone of this frequency (Hz, above 0 and at most 20000) that talks "
       "like a voice (bursts of syllables with pauses, never repeating), which friends' echo guards and "
       "normalizers take for speech",
       frequency_into(&Args::talk)},
      {"voiced", Kind::Flag, "",
       "With `--talk`: a voice's timbre (harmonics, gliding pitch, breath) instead of a sine; what an echo "
       "canceller "
       "needs to hear",
       flag_into(&Args::voiced)},
      {"echo-back", Kind::Float, "",
       "Replace the microphone with our own speaker output, this many dB quieter and `--echo-delay` ms late: "
       "a leaky "
       "speaker, to prove the echo guard (watch the \"echo guard\" lines)",
       opt_float_into(&Args::echo_back)},
      {"echo-delay", Kind::U32, "80", "Delay of `--echo-back`, ms (0-1000)",
       u32_into(&Args::echo_delay, kLongestEchoDelay)},
      {"no-echo-guard", Kind::Flag, "", "Switch the echo guard off (it still reports what it hears)",
       flag_into(&Args::no_echo_guard)},
      {"no-echo-cancel", Kind::Flag, "",
       "Keep the echo guard but without its echo canceller (0.38.0): the 0.23.0 behaviour, the duck alone",
       flag_into(&Args::no_echo_cancel)},
      {"input", Kind::Name, "", "Substring of the microphone name (default: system default)",
       text_into(&Args::input)},
      {"output", Kind::Name, "", "Substring of the speaker name (default: system default)",
       text_into(&Args::output)},
      {"no-denoise", Kind::Flag, "", "", flag_into(&Args::no_denoise)},
      {"jitter", Kind::Count, "",
       "Fixed jitter buffer depth in 10 ms packets (default: automatic, as in the app)",
       opt_u64_into(&Args::jitter)},
      {"vad", Kind::Flag, "",
       "Send only while the noise filter hears speech (the app's voice activity gate) instead of always "
       "(0.61.0 "
       "rehearsals)",
       flag_into(&Args::vad)},
      {"loss", Kind::Float, "",
       "Drop this share (percent) of every peer socket's incoming packets at random (0.61.0 rehearsals of "
       "loss)",
       opt_float_into(&Args::loss)},
      {"pause-cycle", Kind::Text, "",
       "Talk and pause in a cycle, `TALK_MS:PAUSE_MS` (0.61.0): the microphone is muted for the pause, as "
       "push to "
       "talk, push to mute or a voice activity gate between sentences do",
       [](Args& a, std::string_view v) -> std::optional<std::string> {
         // The parsed result serves only as a check; the text is stored as typed.
         if (!parse_pause_cycle(v)) return "expected TALK_MS:PAUSE_MS, two whole numbers of milliseconds";
         a.pause_cycle = std::string(v);
         return std::nullopt;
       }},
      {"stun", Kind::Text, "", "STUN server URL (repeatable). Overrides what the server sends",
       [](Args& a, std::string_view v) -> std::optional<std::string> {
         // Appends, so servers keep the order in which they were given.
         a.stun.emplace_back(v);
         return std::nullopt;
       },
       true},
      {"turn", Kind::Text, "",
       "TURN server URL, e.g. `turn:turn.example.com:3478`. Overrides what the server sends",
       text_into(&Args::turn)},
      {"turn-user", Kind::Text, "", "", text_into(&Args::turn_user)},
      {"turn-pass", Kind::Text, "", "", text_into(&Args::turn_pass)},
      {"force-relay", Kind::Flag, "",
       "Use relay candidates only (needs a TURN server from --turn or the server)",
       flag_into(&Args::force_relay)},
      {"direct-fails", Kind::Flag, "",
       "Rehearse a friend whose direct paths all fail (0.77.0): our peer sockets send only to the TURN "
       "server, so ICE "
       "has to find the relay without Force relay (needs a TURN server; `zelko-turn` locally)",
       flag_into(&Args::direct_fails)},
      {"expect-peers", Kind::Count, "",
       "Fail unless at least this many peers connected and delivered audio (default: every friend who "
       "stayed in the room with us long enough to connect)",
       opt_u64_into(&Args::expect_peers)},
      {"list-devices", Kind::Flag, "", "Print audio devices and exit", flag_into(&Args::list_devices)},
      {"say", Kind::Text, "",
       "Post this text to the first text channel once connected (lets GUI smoke tests receive a chat "
       "message, e.g. "
       "one with a link)",
       text_into(&Args::say)},
      {"say-repeat", Kind::Count, "1",
       "Post `--say` this many times (numbered), to fill a chat past one screen",
       u64_into(&Args::say_repeat)},
      {"activity", Kind::Text, "",
       "Report this as the game being played once connected (0.20.0+ servers), so GUI tests can show a "
       "friend's "
       "\"playing\" line",
       text_into(&Args::activity)},
      {"silent", Kind::Flag, "",
       "Play nothing (output gain 0, 0.44.0): friends' audio is still received, decoded and counted, for "
       "rehearsals "
       "on a PC whose speakers should stay quiet. With `--echo-back` (0.82.0) the device plays silence "
       "instead, so "
       "the echo and the canceller still hear the mix",
       flag_into(&Args::silent)},
      {"debug-audio", Kind::Path, "",
       "Audio debug mode (0.87.0): write the last 20 s of microphone, canceller reference and canceller "
       "output (a "
       "three-channel WAV) and the echo numbers (a JSON sidecar) to this folder whenever the echo detector "
       "or watch "
       "fires, and at the end if either did",
       text_into(&Args::debug_audio)},
      {"output-gain", Kind::Float, "",
       "Play friends at this share of full volume, 0-1 (0.82.0): for a real-speaker echo run at a modest "
       "level",
       opt_float_into(&Args::output_gain)},
      {"drop-after", Kind::U64, "",
       "Rehearse a dying path (0.51.0): this many seconds after the first link comes up, every packet of "
       "every peer "
       "socket is dropped for `--drop-for` seconds",
       opt_u64_into(&Args::drop_after)},
      {"drop-for", Kind::U64, "10", "", u64_into(&Args::drop_for)},
      {"kill-sockets-after", Kind::U64, "",
       "Rehearse a path that never comes back (0.58.0): this many seconds after the first link comes up, "
       "every "
       "socket that exists then is dead for good; sockets made later work (a dead relay allocation, a NAT "
       "that "
       "forgot its mapping)",
       opt_u64_into(&Args::kill_sockets_after)},
      {"switch-after", Kind::U64, "",
       "Rehearse a live device switch (0.76.0): this many seconds after the first link comes up, move the "
       "call to "
       "\"other\" devices in place (`Command::SwitchDevices`: the same speakers, another input name, which a "
       "test "
       "tone ignores), as picking a device in Settings does",
       opt_u64_into(&Args::switch_after)},
      {"echo-heard-after", Kind::U64, "",
       "Press \"I hear echo\" this many seconds after the first link comes up (0.87.0): the server asks the "
       "room's "
       "debug-mode clients for their recordings",
       opt_u64_into(&Args::echo_heard_after)},
      {"fake-candidate", Kind::Ip, "",
       "Also announce a host candidate on this address that nothing answers (0.88.0 rehearsal: a friend's "
       "carrier-NAT or VPN address, which a public TURN server refuses with 403), once per friend",
       [](Args& a, std::string_view v) -> std::optional<std::string> {
         if (auto e = check_ip(v)) return e;
         a.fake_candidate = std::string(v);
         return std::nullopt;
       }},
      {"remember-relayed", Kind::UserIds, "",
       "Start as if these user ids' links ran through the relay last time (0.88.0, the app's "
       "`relayed_friends`): "
       "comma-separated",
       [](Args& a, std::string_view v) -> std::optional<std::string> {
         // Gathered apart from args, so a list with one bad id adds none of its ids.
         std::vector<std::int64_t> ids;
         // For "3,7" the first pass reads 3 and leaves "7"; the second finds no comma, reads the
         // rest and stops. An empty piece, as in "3," or "3,,7", is refused by parse_signed.
         for (;;) {
           const auto comma = v.find(',');
           std::int64_t id = 0;
           if (auto e = parse_signed(v.substr(0, comma), id)) return e;
           ids.push_back(id);
           if (comma == std::string_view::npos) break;
           v.remove_prefix(comma + 1);
         }
         // Added to the ids of earlier uses: "3,7" and then "9" give 3, 7, 9. Duplicates are kept.
         a.remember_relayed.insert(a.remember_relayed.end(), ids.begin(), ids.end());
         return std::nullopt;
       },
       true},
      {"wav-in", Kind::Path, "",
       "Replace the microphone with this WAV file (16-bit PCM or 32-bit float, mono or stereo, "
       "from 188 Hz to 12.288 MHz: converted to 48 kHz since 0.92.1), looped for the whole call "
       "(voice-harness)",
       text_into(&Args::wav_in)},
      {"wav-gain", Kind::Float, "0", "Gain applied to `--wav-in`, dB (0.92.1; clamped to full scale)",
       float_into(&Args::wav_gain)},
      {"wav-out", Kind::Path, "",
       "Write what friends sounded like (the mix of decoded talkers, before volume and the limiter, so "
       "`--silent` "
       "does not empty it) to this WAV file, 48 kHz 16-bit mono",
       text_into(&Args::wav_out)},
      {"net-loss", Kind::Float, "0",
       "Impair every datagram this client sends (voice-harness): lose this share, 0-100 %",
       float_into(&Args::net_loss)},
      {"net-burst", Kind::Float, "1", "Mean length of a loss burst, in datagrams (1 = independent losses)",
       float_into(&Args::net_burst)},
      {"net-delay", Kind::U32, "0", "Delay every datagram by this many ms", u32_into(&Args::net_delay)},
      {"net-jitter", Kind::U32, "0", "And by up to this many ms more, uniformly (reorders past 10 ms)",
       u32_into(&Args::net_jitter)},
      {"net-dup", Kind::Float, "0", "Send this share of datagrams twice, 0-100 %",
       float_into(&Args::net_dup)},
      {"net-seed", Kind::U64, "1", "Seed of the impairment's random stream (same seed, same fates)",
       u64_into(&Args::net_seed)},
      {"reconnect", Kind::Flag, "",
       "Reconnect the WebSocket when it drops (a server restart) instead of ending the session; the call "
       "goes on "
       "(resume-links)",
       flag_into(&Args::reconnect)},
  };
  return table;
}

// Makes the placeholder shown in help and errors: "turn-user" becomes "TURN_USER".
std::string value_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = (c == '-') ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// "--name <NAME>" for options with a value, "--name" for flags.
std::string display(const Option& o) {
  if (o.kind == Kind::Flag) return fmt::format("--{}", o.name);
  return fmt::format("--{} <{}>", o.name, value_name(o.name));
}

// Matches the full name without its dashes; abbreviations are not accepted. The result is null for
// an unknown name, so the calls in parse_from that dereference it directly rely on those rows
// staying in the table.
const Option* find(std::string_view name) {
  for (const auto& o : options())
    if (o.name == name) return &o;
  return nullptr;
}

std::string program_name(std::string_view argv0) {
  // Keeps what follows the last slash: "/usr/bin/zelko-call" becomes "zelko-call", and a name
  // without a slash is used whole.
  const auto slash = argv0.find_last_of('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] --username <USERNAME> --password <PASSWORD>", program);
}

// Gives every refusal the same layout, with exit status 2 and the text meant for stderr.
Args::Exit error_exit(std::string_view program, std::string_view message) {
  return {
      2,
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(program)),
      false};
}

// A negative number as the next argument is a value only for wav-gain.
bool looks_like_negative_number(std::string_view v) {
  float ignored = 0;
  // The length test keeps a lone "-" out. "-6" and "-1.5e1" count as numbers, "-x" does not;
  // "-inf" counts too and is refused later by the setter.
  return v.size() > 1 && v.front() == '-' && !parse_float(v, ignored);
}

// Fills lines greedily and ends with a newline. The width includes the indent and is counted in
// bytes. A word too long for a line is put on one of its own, not split.
void wrap_into(std::string& out, std::string_view text, std::size_t indent, std::size_t width) {
  std::size_t col = 0;
  const std::string pad(indent, ' ');
  while (!text.empty()) {
    const auto space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // Zero marks the very first word, which needs the indent but no space or line break before it.
    if (col == 0) {
      out += pad;
      // With a width of 100 and col at 95, a word of 4 still fits, since 95 + 1 + 4 is 100; a word
      // of 5 moves to the next line.
      col = indent;
    } else if (col + 1 + word.size() > width) {
      out += '\n';
      out += pad;
      col = indent;
    } else {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  out += '\n';
}

}  // namespace

std::string Args::help_screen(std::string_view program) {
  std::string out = "Zelko headless voice client: join a channel, connect to everyone there\n\n";
  out += usage_line(program);
  out += "\n\nOptions:\n";
  for (const auto& o : options()) {
    out += "      " + display(o) + "\n";
    std::string body(o.help);
    // The separating space is added only after a help text: "drop-for" has none, so its body is
    // just "[default: 10]".
    if (!o.default_text.empty())
      body += fmt::format("{}[default: {}]", body.empty() ? "" : " ", o.default_text);
    // An option with neither help nor default, such as "username", gets its name line alone;
    // wrapping an empty body would add a blank line.
    if (!body.empty()) wrap_into(out, body, 10, 100);
  }
  // Written by hand because help has no row in the table; parse_from recognises it before any
  // lookup.
  out += "  -h, --help\n          Print help\n";
  return out;
}

// Prints nothing and does not end the process; the caller decides what to do with an Exit.
// Arguments are handled left to right and the first problem wins, so a bad argument before
// "--help" gives the error, while one after it goes unnoticed.
std::variant<Args, Args::Exit> Args::parse_from(std::span<const std::string> argv) {
  const std::string program = argv.empty() ? std::string("zelko-call") : program_name(argv[0]);
  Args args;
  // Holds the options in the order typed, repeats included. The checks after the loop use it to
  // tell what was given, which the values in args cannot show.
  std::vector<const Option*> seen;
  auto given = [&](std::string_view name) {
    for (const auto* o : seen)
      if (o->name == name) return true;
    return false;
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Exit{0, help_screen(program), true};
    // What the user typed goes back escaped: bytes that are not UTF-8 as \x{hex}, controls as \u{hex}.
    if (arg.size() < 3 || arg.substr(0, 2) != "--")
      return error_exit(program, fmt::format("unexpected argument '{}' found", log::escaped(arg)));
    // Splits at the first "=", so a value may contain more of them. In "--seconds=5" the sign is
    // at index 9, and the name is the 7 characters after the dashes.
    const auto eq = arg.find('=');
    const std::string_view name =
        arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
    const Option* opt = find(name);
    if (opt == nullptr)
      return error_exit(program, fmt::format("unexpected argument '--{}' found", log::escaped(name)));
    if (!opt->repeatable && given(opt->name))
      return error_exit(program,
                        fmt::format("the argument '{}' cannot be used multiple times", display(*opt)));
    seen.push_back(opt);
    std::string_view value;
    if (opt->kind == Kind::Flag) {
      // Tests for the sign, not for text after it, so "--vad=" is refused as well.
      if (eq != std::string_view::npos)
        return error_exit(program, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                               log::escaped(arg.substr(eq + 1)), display(*opt)));
    } else if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else {
      // A following argument longer than one character that starts with "-" is taken for an
      // option, so a forgotten value does not swallow it. An empty argument and a lone "-" count
      // as values. A password such as "-abc" therefore has to be written "--password=-abc".
      const bool has_next = i + 1 < argv.size();
      const std::string_view next = has_next ? std::string_view(argv[i + 1]) : std::string_view();
      const bool next_is_value = has_next && (next.size() <= 1 || next.front() != '-' ||
                                              (opt->name == "wav-gain" && looks_like_negative_number(next)));
      if (!next_is_value)
        return error_exit(program,
                          fmt::format("a value is required for '{}' but none was supplied", display(*opt)));
      value = next;
      // Steps over the value, which would otherwise be read as an argument of its own.
      ++i;
    }
    // Covers both spellings, "--input=" and an empty next argument. Other kinds pass an empty
    // value on to their setter, and the plain text setters accept it.
    if (value.empty() && (opt->kind == Kind::Path || opt->kind == Kind::Name))
      return error_exit(program,
                        fmt::format("a value is required for '{}' but none was supplied", display(*opt)));
    // Paths are the file system's bytes; every other value is text.
    std::optional<std::string> err;
    // Comes before the setter so that badly encoded text is not stored.
    if (opt->kind != Kind::Path && !is_valid_utf8(value)) err = "invalid UTF-8";
    if (!err) err = opt->set(args, value);
    if (err)
      return error_exit(
          program, fmt::format("invalid value '{}' for '{}': {}", log::escaped(value), display(*opt), *err));
  }

  // Both names are collected before reporting, so one run tells the user everything that is
  // missing. Only presence counts: an empty username satisfies this check.
  std::vector<std::string> missing;
  for (const char* req : {"username", "password"})
    if (!given(req)) missing.push_back(display(*find(req)));
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const auto& m : missing) msg += "\n  " + m;
    return error_exit(program, msg);
  }
  // Each of these replaces the microphone, so at most one may be given.
  const char* sources[] = {"tone", "talk", "echo-back", "wav-in"};
  const Option* first_source = nullptr;
  // Follows the typed order, so the message names the earlier option first: "--wav-in a.wav --tone
  // 440" reports that "--wav-in <WAV_IN>" cannot be used with "--tone <TONE>".
  for (const auto* o : seen) {
    for (const char* s : sources) {
      if (o->name != s) continue;
      if (first_source != nullptr && first_source != o)
        return error_exit(program, fmt::format("the argument '{}' cannot be used with '{}'",
                                               display(*first_source), display(*o)));
      first_source = o;
    }
  }
  // Checked after the loop, so "--voiced" may stand before or after "--talk".
  if (given("voiced") && !given("talk"))
    return error_exit(program, fmt::format("the following required arguments were not provided:\n  {}",
                                           display(*find("talk"))));
  if (given("wav-gain") && !given("wav-in"))
    return error_exit(program, fmt::format("the following required arguments were not provided:\n  {}",
                                           display(*find("wav-in"))));
  // Depends on presence, not content: "--server=" leaves the address empty and does not bring the
  // default back.
  if (!given("server")) args.server = std::string(kDefaultServer);
  return args;
}

// Overwrites the process's own argument memory, so the values can no longer be read from argv
// afterwards. The option names stay visible.
void Args::scrub_secrets(int argc, char** argv) {
  // NUL bytes, not a mask character: a mask would still show the secret's length.
  constexpr std::string_view kSecret[] = {"--password", "--turn-pass", "--invite"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    for (const auto name : kSecret) {
      // The separate form: the next argument is blanked whatever it looks like, then skipped. If
      // the option comes last there is nothing to blank.
      if (arg == name && i + 1 < argc) {
        std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
        ++i;
        break;
      }
      // The joined form. In "--password=abc" the name takes 10 of the 14 bytes and the sign one
      // more, so 3 bytes are cleared from index 11. Requiring the sign keeps longer names with the
      // same beginning out.
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        std::memset(argv[i] + name.size() + 1, 0, arg.size() - name.size() - 1);
        break;
      }
    }
  }
}

std::vector<std::string> Args::take_arguments(int argc, char** argv) {
  // The deep copy has to come before the scrub; in the other order the secrets would reach
  // parse_from as empty strings.
  std::vector<std::string> all(argv, argv + argc);
  scrub_secrets(argc, argv);
  return all;
}

// Returns only on success. It expects the copy made by take_arguments, with the program name as
// its first element.
Args Args::parse(const std::vector<std::string>& all) {
  auto result = parse_from(all);
  if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
  const auto& exit = std::get<Exit>(result);
  log::drain_console();  // a line logged before (ZELKO_LOG not understood) comes first
  std::fputs(exit.text.c_str(), exit.to_stdout ? stdout : stderr);
  // _Exit is not guaranteed to flush stdio buffers, so without this the help or error text could
  // be lost when output goes to a pipe or file.
  std::fflush(exit.to_stdout ? stdout : stderr);
  // The runtime's threads are running: end at once, without static destructors.
  std::_Exit(exit.status);
}

}  // namespace zelko::zelko_call
