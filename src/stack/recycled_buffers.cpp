#include "stack/recycled_buffers.hpp"

#include <atomic>

namespace zelko::stack {

const RecycledBuffers::Buffer& RecycledBuffers::take(std::span<const std::uint8_t> bytes) {
  auto& buffer = buffers_[next_];
  next_ = (next_ + 1) % kBuffers;
  if (buffer && buffer.use_count() == 1) {
    // The last holder let go on its own thread: its reads of the bytes come
    // before our writes (its release of the count, our acquire here).
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    buffer = std::make_shared<std::vector<std::uint8_t>>();
  }
  buffer->assign(bytes.begin(), bytes.end());
  return buffer;
}

}  // namespace zelko::stack
