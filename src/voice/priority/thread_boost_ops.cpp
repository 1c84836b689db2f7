/*
 * Fills the voice boost's operations with the Linux ones: the audio task from the audio layer,
 * niceness as the fallback, and the thread's name for the log. install_platform_thread_boost hands
 * them over and has to run before the voice threads start, as each reads the operations when it
 * starts.
 */
#include "voice/priority/thread_boost_ops.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "audio/priority.hpp"
#include "base/log.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_priority.hpp"

namespace zelko::voice::engine {
namespace {

// The step the audio layer also takes for "above normal".
constexpr int kAboveNormalStep = 5;
constexpr std::string_view kRestoreTarget = "zelko_client::stream::boost::imp";

}  // namespace

ThreadBoostOps platform_thread_boost_ops() {
  ThreadBoostOps ops;
  ops.join_audio_task = []() -> std::optional<std::function<void()>> {
    auto handle = audio::priority::av_set_task(audio::priority::kAudio);
    if (!handle) return std::nullopt;
    // Keeps its own copy of the handle, needed later to leave the task.
    return [h = *handle] { (void)audio::priority::av_revert_task(h); };
  };
  ops.read_priority = []() -> std::optional<int> {
    auto nice = platform::thread_niceness();
    if (!nice) return std::nullopt;
    return *nice;
  };
  ops.set_above_normal = [] {
    auto nice = platform::thread_niceness();
    // A lower niceness means a higher priority, so the step is subtracted: 0 becomes -5.
    return nice && platform::set_thread_niceness(*nice - kAboveNormalStep).has_value();
  };
  ops.restore_priority = [](int nice) {
    if (auto restored = platform::set_thread_niceness(nice); !restored)
      ZLOG_DEBUG(kRestoreTarget, "thread priority not restored",
                 log::field("error", restored.error().display()));
  };
  ops.thread_name = [] {
    // On Linux the main thread's id equals the process id.
    if (::syscall(SYS_gettid) == ::getpid()) return std::string("main");
    auto name = platform::current_thread_name();
    return name.empty() ? std::string("?") : name;
  };
  return ops;
}

void install_platform_thread_boost() {
  static std::once_flag once;
  // Later calls do nothing, even from several threads at once.
  std::call_once(once, [] { set_thread_boost_ops(platform_thread_boost_ops()); });
}

}  // namespace zelko::voice::engine
