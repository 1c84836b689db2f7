/*
 * Moves the calling thread into real-time scheduling and puts back its earlier state when the
 * guard goes. join_mmcss gets a handle from av_set_task and wraps it in an MmcssGuard, whose
 * leave() hands the saved state to av_revert_task. A refusal yields an empty guard instead of an
 * error, so callers check holds_task() if they care.
 */
#include "audio/priority.hpp"

#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace zelko::audio::priority {

namespace {

constexpr std::string_view kTarget = "zelko_client::audio::priority";
constexpr const char* kNoMmcss = "ZELKO_NO_MMCSS";
// Above normal, as the fallback raises a thread that may not go real-time.
constexpr int kAboveNormalStep = 5;

// Any name other than kProAudio gets 10, unknown ones included.
int realtime_priority(std::string_view task) { return task == kProAudio ? 20 : 10; }

}  // namespace

bool switch_set(const char* value) {
  // Only null, "" and "0" count as off; "false" or "00" count as on.
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

MmcssGuard::MmcssGuard(MmcssGuard&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)), task_(std::move(other.task_)) {}

MmcssGuard& MmcssGuard::operator=(MmcssGuard&& other) noexcept {
  if (this != &other) {
    // Gives back the task held so far before its saved state is overwritten.
    leave();
    handle_ = std::exchange(other.handle_, std::nullopt);
    task_ = std::move(other.task_);
  }
  return *this;
}

MmcssGuard::~MmcssGuard() { leave(); }

void MmcssGuard::leave() {
  if (!handle_) return;
  const TaskHandle handle = *handle_;
  // Cleared before the revert, so a failed one is logged and not tried again.
  handle_.reset();
  if (auto r = av_revert_task(handle); !r)
    ZLOG_DEBUG(kTarget, fmt::format("could not leave the real-time task {}", task_),
               log::field("error", r.error().display()));
}

Result<TaskHandle> av_set_task(std::string_view task) {
  const int prio = realtime_priority(task);
  auto before = platform::enter_realtime(prio);
  if (!before) {
    // Once more, as the scheduler may refuse a first request transiently.
    before = platform::enter_realtime(prio);
    if (!before) return std::unexpected(before.error());
  }
  // Keeps the state from before the raise, which av_revert_task needs to undo it.
  return TaskHandle{*before, static_cast<std::uint32_t>(prio)};
}

Result<void> av_revert_task(const TaskHandle& handle) { return platform::restore_scheduling(handle.before); }

MmcssGuard join_mmcss(std::string_view task) {
  auto handle = av_set_task(task);
  if (!handle) {
    ZLOG_DEBUG(kTarget, fmt::format("real-time task {} unavailable; the thread keeps normal priority", task),
               log::field("error", handle.error().display()));
    return MmcssGuard();
  }
  return MmcssGuard(*handle, std::string(task));
}

MmcssGuard raise_audio_thread() {
  if (switch_set(std::getenv(kNoMmcss))) {
    ZLOG_DEBUG(kTarget, fmt::format("{} set: audio pipeline thread keeps normal priority", kNoMmcss));
    return MmcssGuard();
  }
  return join_mmcss(kProAudio);
}

MmcssGuard raise_device_thread() {
  if (switch_set(std::getenv(kNoMmcss))) {
    ZLOG_DEBUG(kTarget, fmt::format("{} set: sound server thread keeps normal priority", kNoMmcss));
    return MmcssGuard();
  }
  return join_mmcss(kProAudio);
}

FallbackResult raise_with_fallback(std::string_view task) {
  MmcssGuard guard = join_mmcss(task);
  // The niceness step is tried only when real-time was refused.
  if (guard.holds_task()) return guard;
  auto previous = platform::thread_niceness();
  if (!previous) return std::monostate{};
  // Lower niceness means higher priority: 0 becomes -5. Raised restores nothing itself; it only
  // carries the old value.
  if (!platform::set_thread_niceness(*previous - kAboveNormalStep)) return std::monostate{};
  return Raised{*previous};
}

}  // namespace zelko::audio::priority
