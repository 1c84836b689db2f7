#pragma once
// The pipeline thread's park and its wake-up. A wake that comes before the
// park is kept, so the next park returns at once. Waking takes no lock.
#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>

namespace zelko::audio::device {

class Parker {
 public:
  void unpark() {
    if (!pending_.exchange(true, std::memory_order_acq_rel)) sem_.release();
  }
  // Waits until woken or the time is up; true when woken.
  bool park_for(std::chrono::microseconds limit) {
    const bool woken = sem_.try_acquire_for(limit);
    if (woken) pending_.store(false, std::memory_order_release);
    return woken;
  }

 private:
  std::binary_semaphore sem_{0};
  std::atomic<bool> pending_{false};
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
