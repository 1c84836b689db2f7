#pragma once
// The one thread an object is used from, for objects whose header says so
// ("engine thread only", "pipeline thread only"). ZELKO_ASSERT_OWNER at the
// entry of their methods aborts in checking builds when another thread calls;
// release builds (NDEBUG) check nothing.
#include <atomic>
#include <thread>

namespace zelko {

class ThreadOwner {
 public:
  ThreadOwner() = default;
  // A copy or a moved-to object belongs to whoever uses it next.
  ThreadOwner(const ThreadOwner&) noexcept {}
  ThreadOwner& operator=(const ThreadOwner&) noexcept {
    release();
    return *this;
  }

  // True when the calling thread owns the object; the first caller becomes the owner.
  bool held_by_caller() noexcept {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id expected{};
    if (owner_.compare_exchange_strong(expected, me, std::memory_order_relaxed)) return true;
    return expected == me;
  }
  // Forgets the owner: for an object built on one thread and handed to the one it lives on.
  void release() noexcept { owner_.store(std::thread::id{}, std::memory_order_relaxed); }

 private:
  std::atomic<std::thread::id> owner_{};
};

// Writes which object and where to the standard error, then aborts.
[[noreturn]] void owner_violation(const char* what, const char* file, int line) noexcept;

}  // namespace zelko

#ifdef NDEBUG
#define ZELKO_ASSERT_OWNER(owner) ((void)0)
#else
#define ZELKO_ASSERT_OWNER(owner) \
  ((owner).held_by_caller() ? (void)0 : ::zelko::owner_violation(#owner, __FILE__, __LINE__))
#endif
