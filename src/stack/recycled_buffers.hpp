#pragma once
// Storage for the media the stack decrypts and hands out: a few shared buffers
// taken in turn, each used again once nothing cut from it is held any more, so
// a packet that is read and dropped within a pass costs no allocation. A buffer
// still held (a packet waiting in a track's queue) stays with its holders and
// its place gets a new one.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zelko::stack {

class RecycledBuffers {
 public:
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

  // A buffer holding a copy of `bytes`, shared with nobody yet.
  const Buffer& take(std::span<const std::uint8_t> bytes);

 private:
  static constexpr std::size_t kBuffers = 8;
  std::array<Buffer, kBuffers> buffers_;
  std::size_t next_ = 0;
};

}  // namespace zelko::stack
