#pragma once
// The SCTP library is one process-wide object: it is initialised once, without
// threads of its own, and every call into it happens under one process-wide lock.
// Associations are told apart by a token of ours that the library carries as the
// connection address; its output callback hands packets to that token's outbox.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread_safety.hpp"
#include "wire/instant.hpp"

namespace zelko::stack {

// Packets the library wrote for one association, taken out by its owner.
// Filled under the library lock, possibly from another association's thread
// (timers are global), so it has its own lock.
class SctpOutbox {
 public:
  void push(const void* data, std::size_t length);
  std::optional<std::vector<std::uint8_t>> pop();
  bool empty() const;

 private:
  // Taken under the library lock (on_output) or alone by the owner; nothing is taken while held.
  mutable Mutex mutex_;
  std::deque<std::vector<std::uint8_t>> packets_ GUARDED_BY(mutex_);
};

namespace sctp_library {

// Holding one of these is holding the library lock; the library is initialised
// on first entry.
class Guard {
 public:
  Guard();

 private:
  std::unique_lock<std::mutex> lock_;
};

// Registers an outbox and returns the connection-address token for it (never
// null). Under a Guard.
void* attach(Guard&, SctpOutbox* outbox);
// After this no packet reaches the outbox, even for an association that lingers
// in the library. Under a Guard.
void detach(Guard&, void* token);

// Runs the library's timers up to now. The library has one clock for every
// association: it moves only forward, in whole 10 ms ticks; a now far behind it
// (a caller on another time base) starts it again from there.
void advance_timers(Guard&, wire::Instant now);
// The instant the library clock has reached (none before the first advance).
std::optional<wire::Instant> clock(Guard&);

}  // namespace sctp_library
}  // namespace zelko::stack
