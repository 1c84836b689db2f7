#include "audio/wake_slot.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zelko::audio::device {

namespace {
// The kernel's wait queue on the permit word: the timed wait sleeps instead of
// spinning, and the wake never takes a lock in user space.
long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                   nullptr, 0);
}
}  // namespace

void Parker::unpark() {
  if (permit_.exchange(1, std::memory_order_release) == 0) futex(&permit_, FUTEX_WAKE, 1, nullptr);
}

bool Parker::park_for(std::chrono::microseconds limit) {
  if (permit_.exchange(0, std::memory_order_acquire) == 1) return true;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const timespec timeout{
      static_cast<time_t>(secs.count()),
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(limit - secs).count())};
  // Sleeps only while no permit has arrived since the exchange above.
  futex(&permit_, FUTEX_WAIT, 0, &timeout);
  return permit_.exchange(0, std::memory_order_acquire) == 1;
}

}  // namespace zelko::audio::device
