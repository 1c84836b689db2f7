#pragma once
// libpulse's own threaded main loop behind the connection's loop interface:
// what the sound server connections ran on before our own loop, kept here as
// the benchmark's comparator. Its thread takes the same name and raise.
#include <pulse/thread-mainloop.h>

#include <memory>
#include <optional>
#include <string>

#include "audio/priority.hpp"
#include "audio/pulse_loop.hpp"

namespace zelko::bench {

class ThreadedLoop final : public audio::device::pulse::EventLoop {
 public:
  ThreadedLoop(const std::string& thread_name, bool realtime)
      : loop_(pa_threaded_mainloop_new()), realtime_(realtime) {
    if (loop_) pa_threaded_mainloop_set_name(loop_, thread_name.c_str());
  }
  ~ThreadedLoop() override {
    stop();
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  ThreadedLoop(const ThreadedLoop&) = delete;
  ThreadedLoop& operator=(const ThreadedLoop&) = delete;

  static std::unique_ptr<audio::device::pulse::EventLoop> make(const std::string& thread_name,
                                                               bool realtime) {
    return std::make_unique<ThreadedLoop>(thread_name, realtime);
  }

  pa_mainloop_api* api() override { return pa_threaded_mainloop_get_api(loop_); }
  Result<void> start() override {
    if (!loop_) return fail("could not create the sound server loop");
    // The loop's first pass raises its thread, as the connection's first state change used to.
    if (realtime_) pa_mainloop_api_once(api(), &ThreadedLoop::raise, nullptr);
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("could not start the sound server loop");
    started_ = true;
    return {};
  }
  void stop() override {
    if (!started_) return;
    pa_threaded_mainloop_stop(loop_);
    started_ = false;
  }
  void lock() override NO_THREAD_SAFETY_ANALYSIS { pa_threaded_mainloop_lock(loop_); }
  void unlock() override NO_THREAD_SAFETY_ANALYSIS { pa_threaded_mainloop_unlock(loop_); }
  void wait() override NO_THREAD_SAFETY_ANALYSIS { pa_threaded_mainloop_wait(loop_); }
  void signal() override { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  static void raise(pa_mainloop_api*, void*) { raised.emplace(audio::priority::raise_device_thread()); }

  pa_threaded_mainloop* loop_;
  bool realtime_;
  bool started_ = false;
  // Left on the loop's thread as it ends.
  static inline thread_local std::optional<audio::priority::MmcssGuard> raised;
};

}  // namespace zelko::bench
