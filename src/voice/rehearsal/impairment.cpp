/*
 * Decides what happens to each datagram from a spec, a seeded generator and the time since
 * installation, and keeps at most one such impairment installed. ImpairmentSlot takes the spec
 * from a caller or the environment; Impairment turns instants into elapsed time and locks around
 * ImpairmentState, which makes the decision. Generator, burst flag and link occupancy carry over
 * between datagrams, so equal verdicts need the same seed, datagrams, order and times.
 */
#include "voice/rehearsal/impairment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace zelko::voice::sockets {
namespace {

constexpr std::string_view kSocketsTarget = "zelko_client::voice::sockets";
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// A state of zero would make xorshift return zero for ever (every draw 0: all lost, all doubled).
std::uint64_t initial_state(std::uint64_t seed) {
  // Only a seed equal to kGolden gives 0 here; it then starts from the same state as seed 0.
  const std::uint64_t x = seed ^ kGolden;
  return x != 0 ? x : kGolden;
}

std::uint32_t round_ms(double ms) {
  const double r = std::round(ms);  // halves away from zero
  // Written as a negation so that NaN gives 0 as well; the limits keep the cast within range.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

ImpairmentState::ImpairmentState(const ImpairmentSpec& spec)
    : dir_(spec.dir),
      limited_(spec.rate != 0),
      rate_(spec.rate),
      queue_(spec.queue),
      rng_(initial_state(spec.seed)),
      loss_(spec.loss),
      burst_(spec.burst),
      delay_(spec.delay),
      jitter_(spec.jitter),
      dup_(spec.dup) {
  for (const auto& [start, length] : spec.blackouts) {
    // Widened before multiplying so that large seconds don't wrap. Start 5 and length 2 give
    // [5000, 7000).
    const std::uint64_t from = std::uint64_t{start} * 1000;
    blackout_ms_.emplace_back(from, from + std::uint64_t{length} * 1000);
  }
}

double ImpairmentState::draw() {
  std::uint64_t x = rng_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  rng_ = x;
  // The top 24 bits divided by 2^24: at most 16777215/16777216, so 1 is never reached.
  return static_cast<double>((x * 0x2545F4914F6CDD1DULL) >> 40) / 16777216.0;
}

bool ImpairmentState::applies(Travel travel) const {
  switch (dir_) {
    case ImpairDirection::In:
      return travel == Travel::Incoming;
    case ImpairDirection::Out:
      return travel == Travel::Outgoing;
    case ImpairDirection::Both:
      return true;
  }
  return true;
}

// The order of the steps is part of the result: an early return skips the later draws, and one
// draw more or less shifts the verdicts that follow.
Verdict ImpairmentState::judge(Travel travel, std::size_t length, std::uint64_t t_ms) {
  if (!applies(travel)) return Verdict::untouched();
  for (const auto& [from, to] : blackout_ms_) {
    if (t_ms >= from && t_ms < to) return Verdict::drop();
  }
  double p = static_cast<double>(loss_) / 100.0;
  p = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
  if (p > 0) {
    // Certain loss needs no draw, and returning here keeps 1 - p below from being zero.
    if (p >= 1) return Verdict::drop();
    const double b = std::isnan(burst_) ? 1.0 : std::max(static_cast<double>(burst_), 1.0);
    if (b > 1) {
      const double u = draw();
      // A burst ends with probability 1/b, which makes its mean length b, and starts with a
      // probability that keeps the overall loss at p. For p = 0.1 and b = 5 these are 0.2 and
      // about 0.022, and 0.022 / (0.022 + 0.2) is 0.1. The datagram that ends a burst is not lost
      // to it.
      if (in_burst_) {
        if (u >= 1 / b) return Verdict::drop();
        in_burst_ = false;
      } else if (u < std::min((1 / b) * p / (1 - p), 1.0)) {
        in_burst_ = true;
        return Verdict::drop();
      }
    } else if (draw() < p) {
      return Verdict::drop();
    }
  }
  std::uint32_t queueing = 0;
  if (limited_) {
    const double t = static_cast<double>(t_ms);
    // The moment the link has finished sending this datagram, with rate_ in bits per millisecond.
    // At rate 1000, 1200 bytes take 9.6 ms; a second one at the same moment finishes after 19.2
    // and is delayed by 19, or dropped if queue_ is 15. A dropped one leaves busy_until_ as it
    // was.
    const double f = std::max(busy_until_, t) + static_cast<double>(length) * 8.0 / rate_;
    if (f - t > queue_) return Verdict::drop();
    busy_until_ = f;
    queueing = round_ms(f - t);
  }
  std::uint32_t extra = 0;
  if (jitter_ > 0) {
    const double u = draw();
    // Whole values from 0 to jitter_, equally likely: with jitter 20 a draw of 0.5 gives
    // floor(10.5) = 10. The minimum guards against rounding up to 21.
    extra = static_cast<std::uint32_t>(
        std::min<double>(jitter_, std::floor((static_cast<double>(jitter_) + 1) * u)));
  }
  std::uint8_t copies = 1;
  if (dup_ > 0 && static_cast<double>(dup_) > 100.0 * draw()) copies = 2;
  return Verdict::deliver(queueing + extra + delay_, copies);
}

Impairment::Impairment(const ImpairmentSpec& spec, Instant start)
    : spec_(spec), start_(start), state_(spec) {}

Verdict Impairment::judge(Travel travel, std::size_t length, Instant now) {
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(age(start_, now)).count();
  MutexLock lock(mutex_);
  return state_.judge(travel, length, static_cast<std::uint64_t>(t));
}

double Impairment::blackout_remaining(Instant now) const {
  const double elapsed = std::chrono::duration<double>(age(start_, now)).count();
  double longest = 0;
  for (const auto& [start, length] : spec_.blackouts) {
    const double end = static_cast<double>(start) + static_cast<double>(length);
    // With windows 5 to 15 and 12 to 14, at 12 seconds 3 and 2 are left, and 3 is returned.
    if (elapsed >= start && elapsed < end) longest = std::max(longest, end - elapsed);
  }
  return longest;
}

bool ImpairmentSlot::install(const ImpairmentSpec& spec) {
  if (spec.impairs_nothing()) return false;
  MutexLock lock(install_mutex_);
  if (owned_) return false;
  // Never replaced: sockets read it without locks for as long as the slot lives.
  owned_ = std::make_unique<Impairment>(spec, Clock::now());
  // Pairs with the acquire load in installed(), so a socket that sees the pointer sees the
  // finished object.
  installed_.store(owned_.get(), std::memory_order_release);
  return true;
}

bool ImpairmentSlot::impair(float loss, float burst, std::uint32_t delay, std::uint32_t jitter, float dup,
                            std::uint64_t seed) {
  ImpairmentSpec spec;
  spec.loss = loss;
  spec.burst = burst;
  spec.delay = delay;
  spec.jitter = jitter;
  spec.dup = dup;
  spec.seed = seed;
  spec.dir = ImpairDirection::Out;
  return install(spec);
}

void ImpairmentSlot::arm_from_env(bool viewer) {
  // The first call's viewer value decides for good. Concurrent callers wait here until it is done,
  // which lets in_force read from_env_ without a lock.
  std::call_once(armed_, [this, viewer] {
    const auto read = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
      return std::string(v);
    };
    const char* name = "ZELKO_NET_IMPAIR";
    std::optional<std::string> value;
    if (viewer) {
      value = read("ZELKO_NET_IMPAIR_VIEWER");
      if (value) name = "ZELKO_NET_IMPAIR_VIEWER";
    }
    // Reached by a viewer whose own variable is unset or not UTF-8; one that merely fails to parse
    // does not fall back.
    if (!value) value = read("ZELKO_NET_IMPAIR");
    if (!value) return;
    auto spec = ImpairmentSpec::parse(*value);
    if (!spec) {
      ZLOG_ERROR(kSocketsTarget, fmt::format("{} not understood; nothing impaired", name),
                 log::field("error", spec.error()), log::field("value", *value));
      return;
    }
    if (spec->impairs_nothing()) return;
    if (install(*spec)) {
      ZLOG_INFO(kSocketsTarget, fmt::format("network impairment in force ({})", name),
                log::field("spec", display_text(*spec)));
      // Set only after a successful install, so in_force stays empty when an impairment from
      // elsewhere came first.
      from_env_ = *spec;
    } else {
      ZLOG_WARN(kSocketsTarget, fmt::format("network impairment from {} ignored: another one is armed", name),
                log::field("spec", display_text(*spec)));
    }
  });
}

std::optional<ImpairmentSpec> ImpairmentSlot::in_force(bool viewer) {
  arm_from_env(viewer);
  return from_env_;
}

double ImpairmentSlot::blackout_remaining() const {
  const Impairment* imp = installed();
  return imp != nullptr ? imp->blackout_remaining(Clock::now()) : 0.0;
}

Verdict ImpairmentSlot::judge(Travel travel, std::size_t length) {
  Impairment* imp = installed();
  if (imp == nullptr) return Verdict::untouched();
  return imp->judge(travel, length, Clock::now());
}

}  // namespace zelko::voice::sockets
