#pragma once
// Scheduling of the calling thread: a real-time class for audio work and a
// niceness fallback. Every call acts on the calling thread only and reports
// refusal as an error; nothing here logs.
#include <cstdint>

#include "base/error.hpp"

namespace zelko::platform {

// How a thread was scheduled before it was raised, for putting it back.
struct SchedulingState {
  int policy = 0;
  int priority = 0;
};

// Moves the thread into the round-robin real-time class at the given priority
// (1..99); returns what it had before. Refused without the right to do so.
Result<SchedulingState> enter_realtime(int priority);
// Puts a thread back as enter_realtime found it.
Result<void> restore_scheduling(const SchedulingState& before);

// The thread's niceness (-20..19; lower runs first).
Result<int> thread_niceness();
Result<void> set_thread_niceness(int nice);

}  // namespace zelko::platform
