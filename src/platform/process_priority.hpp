#pragma once
// The process-wide priority raise while the audio is open: a nice value
// stands in for the priority class, and holds are counted so that several
// holders share one raise and the last one restores what was there before.
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/error.hpp"

namespace zelko::platform {

// The nice value that stands for "above normal".
inline constexpr int kAboveNormalNice = -5;

// The nice value of the process (its main thread).
Result<int> process_nice();
// Sets the nice value of every thread of the process; fails (EACCES, EPERM)
// when raising is not permitted, without changing anything else.
Result<void> set_process_nice(int nice);
// Reads the nice value and sets the above-normal one; the value read before.
Result<int> raise_process_priority();

struct PriorityOps {
  std::function<Result<int>()> raise;         // the value before the raise
  std::function<Result<void>(int)> set_back;  // restores that value
};

class CountedPriorityHold {
 public:
  explicit CountedPriorityHold(PriorityOps ops) : ops_(std::move(ops)) {}
  // Every attempt counts as a holder, also a refused one; only the first raises.
  Result<void> hold();
  // The last holder restores the value, when the raise had been made; the
  // error is that of a failed restore.
  Result<void> release();
  std::uint32_t holders() const;

 private:
  mutable std::mutex mutex_;
  PriorityOps ops_;
  std::uint32_t holders_ = 0;
  bool raised_ = false;
  int previous_ = 0;
};

// The process's own hold, on the real nice values.
CountedPriorityHold& process_priority_hold();

}  // namespace zelko::platform
