#include "audio/wake_slot.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zelko::audio::device {

namespace {
// The kernel's wait queue on the state word: the timed wait sleeps instead of
// spinning, and the wake never takes a lock in user space.
long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                   nullptr, 0);
}
}  // namespace

void Parker::unpark() {
  if (state_.exchange(kPermit, std::memory_order_release) == kAsleep) futex(&state_, FUTEX_WAKE, 1, nullptr);
}

bool Parker::park_for(std::chrono::microseconds limit) {
  std::uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kAsleep, std::memory_order_acquire)) {
    state_.exchange(kEmpty, std::memory_order_acquire);  // takes the permit that was waiting
    return true;
  }
  // A wake can come late from a waker of an earlier park; the wait goes on
  // until a waker of this one comes or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    // Sleeps only while no waker has come since the state went to asleep.
    futex(&state_, FUTEX_WAIT, kAsleep, &timeout);
    if (state_.load(std::memory_order_acquire) != kAsleep) break;
  }
  return state_.exchange(kEmpty, std::memory_order_acquire) == kPermit;
}

}  // namespace zelko::audio::device
