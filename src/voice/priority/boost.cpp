/*
 * Raises voice threads one by one and the whole process while audio is open. At start-up the
 * platform's operations are stored once behind a mutex; boost_voice_thread copies them on each
 * starting thread and passes them to boost_thread_with, which leaves the undo action in that
 * thread's own slot. Apart from that, AudioPriorityHold takes a counted hold on the process
 * priority and gives it back through the stream::boost functions.
 */
#include "voice/priority/boost.hpp"

#include "base/log.hpp"
#include "base/thread_safety.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/rehearsal/env_switches.hpp"

namespace zelko::voice::engine {

namespace {

struct InstalledOps {
  Mutex mutex;  // taken alone: by whoever installs the ops and by each voice thread as it starts
  ThreadBoostOps ops GUARDED_BY(mutex);
};
InstalledOps& installed_ops() {
  static InstalledOps installed;
  return installed;
}

// One slot per thread: the guard is destroyed as its thread ends, so the undo runs on the thread
// that was raised.
thread_local std::optional<PriorityGuard> kept_guard;

}  // namespace

bool voice_boost_enabled() { return !no_voice_boost(); }

PriorityGuard& PriorityGuard::operator=(PriorityGuard&& o) noexcept {
  if (this != &o) {
    reset();
    undo_ = std::exchange(o.undo_, nullptr);
  }
  return *this;
}

void PriorityGuard::reset() {
  // Emptied before the call, so the undo action runs at most once.
  if (auto undo = std::exchange(undo_, nullptr)) undo();
}

void set_thread_boost_ops(ThreadBoostOps ops) {
  InstalledOps& installed = installed_ops();
  MutexLock lock(installed.mutex);
  installed.ops = std::move(ops);
}

void keep_priority_guard(PriorityGuard guard) {
  kept_guard.reset();  // the old guard is undone before the new one is kept
  kept_guard.emplace(std::move(guard));
}

std::optional<std::string_view> boost_thread_with(const ThreadBoostOps& ops) {
  if (!voice_boost_enabled()) return std::nullopt;
  std::string_view kind = "none";
  PriorityGuard guard;
  std::optional<std::function<void()>> leave;
  if (ops.join_audio_task) leave = ops.join_audio_task();
  if (leave) {
    kind = "realtime";
    guard = PriorityGuard(std::move(*leave));
  } else if (ops.read_priority && ops.set_above_normal) {
    // The old priority must be known before anything is changed, or there would be nothing to go
    // back to.
    if (const auto previous = ops.read_priority(); previous && ops.set_above_normal()) {
      kind = "above normal";
      // Captures copies because the guard outlives `ops`, which is a local in boost_voice_thread.
      guard = PriorityGuard([restore = ops.restore_priority, p = *previous] {
        if (restore) restore(p);
      });
    }
  }
  const std::string name = ops.thread_name ? ops.thread_name() : std::string("?");
  ZLOG_DEBUG(kTarget, "voice thread priority", log::field("thread", name), log::field("kind", kind));
  keep_priority_guard(std::move(guard));
  return kind;
}

void boost_voice_thread() {
  ThreadBoostOps ops;
  {
    InstalledOps& installed = installed_ops();
    MutexLock lock(installed.mutex);
    // Copied so that the lock isn't held while the operations run.
    ops = installed.ops;
  }
  boost_thread_with(ops);
}

void AudioPriorityHold::on_open() {
  if (holding_ || !voice_boost_enabled()) return;
  // Set before the attempt, so a refused hold is still given back by release and a second on_open
  // doesn't take another.
  holding_ = true;
  if (auto held = stream::boost::hold_process_class(hold_)) {
    ZLOG_INFO(kTarget, "voice boost: process class above normal", log::field("holders", hold_.holders()));
  } else {
    ZLOG_INFO(kTarget, "voice boost: process class not raised", log::field("error", held.error().display()));
  }
}

void AudioPriorityHold::release() {
  if (std::exchange(holding_, false)) stream::boost::restore_process_class(hold_);
}

}  // namespace zelko::voice::engine

namespace zelko::stream::boost {

Result<int> raise_process_class() { return platform::raise_process_priority(); }

Result<void> set_process_class(int priority) { return platform::set_process_nice(priority); }

Result<void> hold_process_class(platform::CountedPriorityHold& hold) { return hold.hold(); }

void restore_process_class(platform::CountedPriorityHold& hold) {
  if (auto restored = hold.release(); !restored) {
    ZLOG_DEBUG(voice::engine::kBoostTarget, "process class not restored",
               log::field("error", restored.error().display()));
  }
}

}  // namespace zelko::stream::boost
