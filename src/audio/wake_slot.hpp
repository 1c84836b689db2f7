#pragma once
// The pipeline thread's park and its wake-up. A wake that comes before the
// park is kept, so the next park returns at once. Waking takes no lock and
// makes a system call only when the thread is really asleep, so the device
// callbacks and command senders can wake it freely.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zelko::audio::device {

// One parking thread; any number of wakers.
class Parker {
 public:
  // A permit for the next park; wakes a parked thread.
  void unpark();
  // Waits until woken or the time is up; true when woken.
  bool park_for(std::chrono::microseconds limit);

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kPermit = 1;
  static constexpr std::uint32_t kAsleep = 2;
  std::atomic<std::uint32_t> state_{kEmpty};
};

// Set once, to the pipeline thread's parker, right after that thread is ready;
// until then nobody is woken.
class PipelineWakeSlot {
 public:
  void set(std::shared_ptr<Parker> parker) {
    held_ = std::move(parker);
    raw_.store(held_.get(), std::memory_order_release);
  }
  void wake() const {
    if (Parker* p = raw_.load(std::memory_order_acquire)) p->unpark();
  }
  bool is_set() const { return raw_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::shared_ptr<Parker> held_;
  std::atomic<Parker*> raw_{nullptr};
};

}  // namespace zelko::audio::device
