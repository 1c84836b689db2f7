/*
 * Reads a comma-separated text of key=value items into an ImpairmentSpec and prints a spec back as
 * one readable line. The parser walks the text item by item, trims the pieces and gives numbers to
 * strict readers that must consume the whole value. The first bad item ends the parse with an
 * error quoting it, so a caller gets a complete spec or none. Keys left out keep the struct's
 * defaults; a repeated key overwrites the earlier value, except blackout, which adds another
 * window.
 */
#include "voice/rehearsal/impairment_spec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace zelko::voice::sockets {
namespace {

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// from_chars refuses a leading plus, so one is taken off here.
std::string_view without_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return s;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  s = without_plus(s);
  // A digit must follow the optional plus, which turns away an empty value, "-5" and "++5".
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops quietly at the first character it can't use, so without the end test "40ms"
  // would pass as 40. A number too large for T sets ec instead.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Finite decimal numbers only: infinities and NaN would poison every decision.
std::optional<float> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars takes a minus of its own, so "+-5" and "--5" would get through without this test.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // from_chars also reads the words inf and nan as numbers; the isfinite test is what refuses
  // them.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::string float_text(float v) {
  char buf[64];
  // Without a precision this writes the fewest digits that read back as the same float, with no
  // exponent: 5 gives "5", 0.5 gives "0.5".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::unexpected<Error> failure(std::string_view item, std::string_view message) {
  return fail(fmt::format("`{}`: {}", item, message));
}

}  // namespace

std::string_view direction_text(ImpairDirection dir) {
  switch (dir) {
    case ImpairDirection::In:
      return "In";
    case ImpairDirection::Out:
      return "Out";
    case ImpairDirection::Both:
      return "Both";
  }
  return "Both";
}

Result<ImpairmentSpec> ImpairmentSpec::parse(std::string_view text) {
  ImpairmentSpec spec;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Empty items are skipped, so an empty text yields the defaults and a doubled or trailing
    // comma does no harm.
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) return failure(item, "expected key=value");
      const std::string_view key = trim(item.substr(0, eq));
      const std::string_view value = trim(item.substr(eq + 1));
      const auto bad = [&](std::string_view message) { return failure(item, message); };
      if (key == "loss") {
        const auto v = parse_float(value);
        if (!v) return bad("loss wants a percentage");
        // Percentages out of range are pulled in, not refused: 150 becomes 100 and -3 becomes 0.
        spec.loss = std::clamp(*v, 0.0f, 100.0f);
      } else if (key == "burst") {
        const auto v = parse_float(value);
        if (!v) return bad("burst wants a mean run length");
        spec.burst = std::max(*v, 1.0f);
      } else if (key == "delay" || key == "jitter") {
        const auto v = parse_unsigned<std::uint32_t>(value);
        if (!v) return bad(key == "delay" ? "delay wants ms" : "jitter wants ms");
        (key == "delay" ? spec.delay : spec.jitter) = *v;
      } else if (key == "dup") {
        const auto v = parse_float(value);
        if (!v) return bad("dup wants a percentage");
        spec.dup = std::clamp(*v, 0.0f, 100.0f);
      } else if (key == "rate") {
        const auto v = parse_unsigned<std::uint32_t>(value);
        if (!v) return bad("rate wants kbps");
        spec.rate = *v;
      } else if (key == "queue") {
        const auto v = parse_unsigned<std::uint32_t>(value);
        if (!v) return bad("queue wants ms");
        spec.queue = *v;
      } else if (key == "blackout") {
        // "10/5" is a window that starts at second 10 and lasts 5 seconds; spaces around the slash
        // are allowed.
        const auto slash = value.find('/');
        if (slash == std::string_view::npos) return bad("blackout wants start_s/len_s");
        const auto start = parse_unsigned<std::uint32_t>(trim(value.substr(0, slash)));
        if (!start) return bad("blackout start wants seconds");
        const auto length = parse_unsigned<std::uint32_t>(trim(value.substr(slash + 1)));
        if (!length) return bad("blackout length wants seconds");
        spec.blackouts.emplace_back(*start, *length);
      } else if (key == "dir") {
        if (value == "in") {
          spec.dir = ImpairDirection::In;
        } else if (value == "out") {
          spec.dir = ImpairDirection::Out;
        } else if (value == "both") {
          spec.dir = ImpairDirection::Both;
        } else {
          return bad("dir wants in, out or both");
        }
      } else if (key == "seed") {
        const auto v = parse_unsigned<std::uint64_t>(value);
        if (!v) return bad("seed wants a number");
        spec.seed = *v;
      } else if (key == "ws") {
        // Any other word reads as false and raises no error.
        spec.ws = value == "true" || value == "1";
      } else {
        return bad("unknown knob");
      }
    }
    // The last item has no comma after it. Going on would add 1 to npos, which wraps to 0, and the
    // same item would be read forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Orders by start, then by length, so specs listing the same windows in a different order
  // compare equal. Overlapping windows are kept as they are.
  std::sort(spec.blackouts.begin(), spec.blackouts.end());
  return spec;
}

bool ImpairmentSpec::impairs_nothing() const {
  // The negated comparisons count a negative or NaN percentage as no impairment, since the fields
  // can also be set without the parser.
  return rate == 0 && delay == 0 && jitter == 0 && !(loss > 0) && !(dup > 0) && blackouts.empty();
}

std::string display_text(const ImpairmentSpec& spec) {
  std::string out = fmt::format("loss {}% (bursts of {}), delay {}+{} ms, dup {}%", float_text(spec.loss),
                                float_text(spec.burst), spec.delay, spec.jitter, float_text(spec.dup));
  // The queue limit matters only to the rate limiter, so it is shown only with a rate.
  if (spec.rate != 0) out += fmt::format(", rate {} kbps (queue {} ms)", spec.rate, spec.queue);
  for (const auto& [start, length] : spec.blackouts) out += fmt::format(", blackout {}+{} s", start, length);
  out += fmt::format(", dir {}, seed {}", direction_text(spec.dir), spec.seed);
  if (spec.ws) out += ", ws frozen in blackouts";
  return out;
}

}  // namespace zelko::voice::sockets
