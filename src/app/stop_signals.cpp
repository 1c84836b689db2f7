#include "app/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/log_target.hpp"
#include "base/log.hpp"
#include "base/thread_safety.hpp"

namespace zelko::zelko_call {

namespace {

std::atomic<int> g_first_signal{0};
std::atomic<bool> g_requested{false};
int g_wake[2] = {-1, -1};

struct StopBell {
  Mutex mutex;  // taken alone; the bell's own lock is taken inside it as it rings
  DoorbellPtr bell GUARDED_BY(mutex);
};
StopBell& stop_bell() {
  static StopBell slot;
  return slot;
}

// Only async-signal-safe calls here.
void on_signal(int number) {
  int none = 0;
  if (!g_first_signal.compare_exchange_strong(none, number)) _exit(128 + number);
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(g_wake[1], &byte, 1);
  errno = saved;
}

// The handler cannot log or ring a bell itself: this thread does it for it.
void watch() {
  char byte = 0;
  while (::read(g_wake[0], &byte, 1) < 0 && errno == EINTR) {
  }
  const int number = g_first_signal.load();
  ZLOG_WARN(kTarget, "ending the call; a second signal ends it at once",
            log::field("signal", number == SIGINT ? "SIGINT" : "SIGTERM"));
  request_stop();
}

}  // namespace

void install_stop_signals() {
  if (::pipe2(g_wake, O_CLOEXEC) != 0) return;
  try {
    std::thread(watch).detach();
  } catch (const std::system_error&) {
    return;  // without the watcher the signals keep their default: the process ends
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    if (sigaction(number, nullptr, &before) == 0 && number == SIGINT && before.sa_handler == SIG_IGN)
      continue;
    sigaction(number, &action, nullptr);
  }
  // A parent that held them while it started us must not leave them held.
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
}

bool stop_requested() { return g_requested.load(std::memory_order_acquire); }

void request_stop() {
  g_requested.store(true, std::memory_order_release);
  StopBell& slot = stop_bell();
  MutexLock lock(slot.mutex);
  if (slot.bell) slot.bell->notify();
}

void ring_on_stop(DoorbellPtr bell) {
  StopBell& slot = stop_bell();
  MutexLock lock(slot.mutex);
  slot.bell = std::move(bell);
  if (slot.bell && stop_requested()) slot.bell->notify();
}

}  // namespace zelko::zelko_call
