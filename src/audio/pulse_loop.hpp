#pragma once
// The loop a sound server connection runs on. libpulse drives its socket, its
// shared ring's wake-ups, its timers and its deferred work through its
// main-loop interface; OwnLoop implements that interface over ppoll on a
// thread of its own, so that a wake-up costs only what the server's message
// needs: work deferred during a pass runs before the next poll without a
// system call, and the loop's own eventfd is written only when another thread
// changes something while the loop sleeps (and read only then, so never in
// vain). Other threads call libpulse with the loop locked; callbacks run on the
// loop's thread with it locked.
#include <pulse/mainloop-api.h>
#include <sys/poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/thread_safety.hpp"

namespace zelko::audio::device::pulse {

// What a connection needs of the loop that runs it.
class CAPABILITY("mutex") EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual pa_mainloop_api* api() = 0;
  // Starts the loop's thread; stop() ends it (again: nothing), never on that thread.
  virtual Result<void> start() = 0;
  virtual void stop() = 0;
  virtual void lock() ACQUIRE() = 0;
  virtual void unlock() RELEASE() = 0;
  // Waits for signal() with the lock released meanwhile; never on the loop's thread.
  virtual void wait() REQUIRES(this) = 0;
  virtual void signal() = 0;
};

// Makes the loop of a connection whose thread takes the name (15 bytes at
// most) and, when realtime, the sound server thread's raise as it starts.
using LoopMaker = std::function<std::unique_ptr<EventLoop>(const std::string& thread_name, bool realtime)>;
std::unique_ptr<EventLoop> make_own_loop(const std::string& thread_name, bool realtime);

class OwnLoop final : public EventLoop {
 public:
  OwnLoop(std::string thread_name, bool realtime);
  // Stops the thread and frees the events libpulse left, with their destroy callbacks.
  ~OwnLoop() override;
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  pa_mainloop_api* api() override { return &api_; }
  Result<void> start() override;
  void stop() override;
  void lock() override ACQUIRE(mutex_) { mutex_.lock(); }
  void unlock() override RELEASE(mutex_) { mutex_.unlock(); }
  void wait() override REQUIRES(mutex_);
  void signal() override { signal_.notify_all(); }

  // Polls that have returned: one per wake-up, and one more for each pass
  // whose deferred work stayed enabled.
  std::uint64_t polls() const { return polls_.load(std::memory_order_relaxed); }

 private:
  struct Io;
  struct Timer;
  struct Defer;

  void run();
  void run_deferred() REQUIRES(mutex_);
  void dispatch_timers() REQUIRES(mutex_);
  void dispatch_io() REQUIRES(mutex_);
  // Frees the events marked dead, each after its destroy callback.
  void sweep() REQUIRES(mutex_);
  void rebuild() REQUIRES(mutex_);
  // Null for no timeout; zero while deferred work is enabled.
  const timespec* timeout(timespec& room) REQUIRES(mutex_);
  // Wakes a sleeping loop for another thread's change.
  void changed() REQUIRES(mutex_);
  // libpulse calls the interface with the loop locked.
  void held() const ZELKO_THREAD_ATTR(assert_capability(mutex_)) {}

  static OwnLoop* of(pa_mainloop_api* a) { return static_cast<OwnLoop*>(a->userdata); }
  static pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                             void* userdata);
  static void io_enable(pa_io_event* e, pa_io_event_flags_t events);
  static void io_free(pa_io_event* e);
  static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb);
  static pa_time_event* time_new(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb,
                                 void* userdata);
  static void time_restart(pa_time_event* e, const timeval* tv);
  static void time_free(pa_time_event* e);
  static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb);
  static pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata);
  static void defer_enable(pa_defer_event* e, int b);
  static void defer_free(pa_defer_event* e);
  static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb);
  static void quit(pa_mainloop_api* a, int retval);

  const std::string name_;
  const bool realtime_;
  pa_mainloop_api api_{};
  Mutex mutex_;
  std::condition_variable_any signal_;
  std::vector<std::unique_ptr<Io>> ios_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<Timer>> timers_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<Defer>> defers_ GUARDED_BY(mutex_);
  // The poll set, rebuilt before a poll when the io events changed; entry 0 is
  // the wake-up eventfd. Only the loop's thread touches these.
  std::vector<pollfd> fds_;
  std::vector<Io*> polled_;
  bool dirty_ GUARDED_BY(mutex_) = true;
  // Between the unlock before a poll and the lock after it.
  bool polling_ GUARDED_BY(mutex_) = false;
  bool wake_sent_ GUARDED_BY(mutex_) = false;
  bool quit_ GUARDED_BY(mutex_) = false;
  int wake_fd_ = -1;
  int wake_error_ = 0;
  std::atomic<std::uint64_t> polls_{0};
  std::thread thread_;
};

}  // namespace zelko::audio::device::pulse
