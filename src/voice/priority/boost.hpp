#pragma once
// The voice priority boost: every voice thread raises itself as it starts,
// and the process holds a raised priority while the engine has its audio open.
// Both are off with ZELKO_NO_VOICE_BOOST; every refusal only costs the boost.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/process_priority.hpp"

namespace zelko::voice::engine {

bool voice_boost_enabled();

// A thread's raise, undone when dropped or replaced.
class PriorityGuard {
 public:
  PriorityGuard() = default;
  explicit PriorityGuard(std::function<void()> undo) : undo_(std::move(undo)) {}
  PriorityGuard(PriorityGuard&& o) noexcept : undo_(std::exchange(o.undo_, nullptr)) {}
  PriorityGuard& operator=(PriorityGuard&& o) noexcept;
  ~PriorityGuard() { reset(); }
  void reset();

 private:
  std::function<void()> undo_;
};

// What a voice thread needs of the platform's thread priority layer.
struct ThreadBoostOps {
  // Joins the scheduler's audio task; the leave action, or nothing when refused.
  std::function<std::optional<std::function<void()>>()> join_audio_task;
  std::function<std::optional<int>()> read_priority;
  std::function<bool()> set_above_normal;
  std::function<void(int)> restore_priority;  // logs its own failure
  std::function<std::string()> thread_name;   // "main", the name, or "?"
};
// Installed once at start-up; without it a voice thread stays as it is ("none").
void set_thread_boost_ops(ThreadBoostOps ops);

// Raises the calling thread with the given operations and keeps the guard in
// the thread's slot; the kind ("realtime", "above normal", "none"), or nothing
// when the boost is off.
std::optional<std::string_view> boost_thread_with(const ThreadBoostOps& ops);
// The start hook of every voice thread.
void boost_voice_thread();
// Keeps the guard for the calling thread, undoing the one kept before.
void keep_priority_guard(PriorityGuard guard);

// The engine's one hold on the process priority while its audio is open.
class AudioPriorityHold {
 public:
  explicit AudioPriorityHold(platform::CountedPriorityHold& hold = platform::process_priority_hold())
      : hold_(hold) {}
  ~AudioPriorityHold() { release(); }
  // On opening the audio: one hold, unless one is kept or the boost is off.
  void on_open();
  // On closing an open pipeline and at the end: gives back a kept hold, also a refused one.
  void release();
  bool holding() const { return holding_; }

 private:
  platform::CountedPriorityHold& hold_;
  bool holding_ = false;
};

}  // namespace zelko::voice::engine

namespace zelko::stream::boost {

// Raises the process to the above-normal priority; the priority it had before.
Result<int> raise_process_class();
Result<void> set_process_class(int priority);
// One counted hold on the raised process priority ("the first holder's raise was refused").
Result<void> hold_process_class(platform::CountedPriorityHold& hold = platform::process_priority_hold());
// Lets go of one hold; the last one restores the priority, logging a failure.
void restore_process_class(platform::CountedPriorityHold& hold = platform::process_priority_hold());

}  // namespace zelko::stream::boost
