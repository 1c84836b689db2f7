#pragma once
// The pipeline thread's park and its wake-up. A wake that comes before the
// park is kept, so the next park returns at once. Waking takes no lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zelko::audio::device {

class Parker {
 public:
  // A permit for the next park; wakes a parked thread. No lock, one syscall at most.
  void unpark();
  // Waits until woken or the time is up; true when woken.
  bool park_for(std::chrono::microseconds limit);

 private:
  std::atomic<std::uint32_t> permit_{0};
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
