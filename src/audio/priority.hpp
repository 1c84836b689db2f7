#pragma once
// Real-time scheduling for audio threads. A thread joins a named task ("Pro
// Audio" for the pipeline, "Audio" for the voice engine's threads) for as long
// as it holds the guard; every refusal leaves it at normal priority.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "platform/thread_priority.hpp"

namespace zelko::audio::priority {

inline constexpr std::string_view kProAudio = "Pro Audio";
inline constexpr std::string_view kAudio = "Audio";

// The scheduler slot a task maps to: its real-time priority doubles as the
// task index reported upward.
struct TaskHandle {
  platform::SchedulingState before;
  std::uint32_t index = 0;
};

// Holds a joined task, or nothing. Must be dropped on the thread that made it.
class MmcssGuard {
 public:
  MmcssGuard() = default;
  MmcssGuard(TaskHandle handle, std::string task) : handle_(handle), task_(std::move(task)) {}
  MmcssGuard(MmcssGuard&& other) noexcept;
  MmcssGuard& operator=(MmcssGuard&& other) noexcept;
  MmcssGuard(const MmcssGuard&) = delete;
  MmcssGuard& operator=(const MmcssGuard&) = delete;
  ~MmcssGuard();

  bool holds_task() const { return handle_.has_value(); }
  std::uint32_t task_index() const { return handle_ ? handle_->index : 0; }
  const std::string& task() const { return task_; }

 private:
  void leave();
  std::optional<TaskHandle> handle_;
  std::string task_;
};

// The pipeline thread's raise: "Pro Audio" unless ZELKO_NO_MMCSS is set to a
// value that is neither empty nor "0".
MmcssGuard raise_audio_thread();
// The sound server connection's event thread, which runs the device callbacks:
// "Pro Audio" as the pipeline, under the same switch.
MmcssGuard raise_device_thread();
MmcssGuard join_mmcss(std::string_view task);
Result<TaskHandle> av_set_task(std::string_view task);
Result<void> av_revert_task(const TaskHandle& handle);

// The niceness the thread had before it was raised above normal.
struct Raised {
  int previous = 0;
};
using FallbackResult = std::variant<std::monostate, MmcssGuard, Raised>;
FallbackResult raise_with_fallback(std::string_view task);

// Whether ZELKO_NO_MMCSS (or any such switch) asks to keep normal priority.
bool switch_set(const char* value);

}  // namespace zelko::audio::priority
