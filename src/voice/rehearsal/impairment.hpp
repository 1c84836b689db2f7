#pragma once
// The network impairment: deciding datagram by datagram (in order, from one seeded
// generator) whether a datagram is dropped, delayed or doubled.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_safety.hpp"
#include "voice/records/ids.hpp"
#include "voice/rehearsal/impairment_spec.hpp"

namespace zelko::voice::sockets {

enum class Travel : std::uint8_t { Incoming, Outgoing };

struct Verdict {
  enum class Kind : std::uint8_t { Untouched, Drop, Deliver };
  Kind kind = Kind::Untouched;
  std::uint32_t delay_ms = 0;  // Deliver only
  std::uint8_t copies = 1;     // Deliver only: 1 or 2

  static Verdict untouched() { return {}; }
  static Verdict drop() { return {Kind::Drop, 0, 0}; }
  static Verdict deliver(std::uint32_t delay_ms, std::uint8_t copies) {
    return {Kind::Deliver, delay_ms, copies};
  }
  bool operator==(const Verdict&) const = default;
};

// The decision state of one impairment; pure: the time since installation is passed in.
class ImpairmentState {
 public:
  explicit ImpairmentState(const ImpairmentSpec& spec);

  // The verdict for a datagram of `length` bytes, `t_ms` whole milliseconds after installation.
  Verdict judge(Travel travel, std::size_t length, std::uint64_t t_ms);

  // One draw in [0, 1) of the seeded generator.
  double draw();

 private:
  bool applies(Travel travel) const;

  ImpairDirection dir_;
  bool limited_;
  double busy_until_ = 0;
  std::uint32_t rate_;
  std::uint32_t queue_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blackout_ms_;  // half-open [start, end)
  std::uint64_t rng_;
  float loss_;
  float burst_;
  std::uint32_t delay_;
  std::uint32_t jitter_;
  float dup_;
  bool in_burst_ = false;
};

// An installed impairment: its spec, the instant it began and its decision state.
class Impairment {
 public:
  Impairment(const ImpairmentSpec& spec, Instant start);

  const ImpairmentSpec& spec() const { return spec_; }
  Verdict judge(Travel travel, std::size_t length, Instant now);
  // Seconds left in the current blackout (the longest when windows overlap), else 0.
  double blackout_remaining(Instant now) const;

 private:
  const ImpairmentSpec spec_;
  const Instant start_;
  // One decision at a time, shared by every socket and both directions. May be
  // taken with a socket's hold lock held (its receive judges under it); innermost.
  Mutex mutex_;
  ImpairmentState state_ GUARDED_BY(mutex_);
};

// The impairment in force for a set of peer sockets: installed at most once, then kept, for
// the sockets read it without locks, as long as the slot lives.
class ImpairmentSlot {
 public:
  ImpairmentSlot() = default;
  ImpairmentSlot(const ImpairmentSlot&) = delete;
  ImpairmentSlot& operator=(const ImpairmentSlot&) = delete;

  // False (nothing installed) when the spec impairs nothing or one is already installed.
  bool install(const ImpairmentSpec& spec);

  // The command line's network options: outgoing only, no rate limit, no blackouts.
  bool impair(float loss, float burst, std::uint32_t delay, std::uint32_t jitter, float dup,
              std::uint64_t seed);

  // Reads ZELKO_NET_IMPAIR (or, on the viewer side, ZELKO_NET_IMPAIR_VIEWER first) on the first call.
  void arm_from_env(bool viewer);

  // The spec installed from the environment, if any; arms it on the first call.
  std::optional<ImpairmentSpec> in_force(bool viewer);

  // The installed impairment, or null; lock-free, for the sockets' fast path.
  Impairment* installed() const { return installed_.load(std::memory_order_acquire); }

  // Seconds left in the current blackout of the installed impairment, or 0.
  double blackout_remaining() const;

  // The installed impairment's verdict now; Untouched when none is installed.
  Verdict judge(Travel travel, std::size_t length);

 private:
  Mutex install_mutex_;  // taken alone, also from inside armed_'s call
  std::unique_ptr<Impairment> owned_ GUARDED_BY(install_mutex_);
  std::atomic<Impairment*> installed_{nullptr};
  std::once_flag armed_;
  std::optional<ImpairmentSpec> from_env_;  // written inside armed_'s call, read after it
};

}  // namespace zelko::voice::sockets
