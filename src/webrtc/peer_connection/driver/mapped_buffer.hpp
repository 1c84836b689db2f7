#pragma once
// A zero-filled receive buffer mapped untouched from the system: sized for the
// largest coalesced group, but only the pages the kernel writes into become
// resident, so a buffer that mostly holds single datagrams costs a page or two.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelko::webrtc::peer_connection {

class MappedBuffer {
 public:
  explicit MappedBuffer(std::size_t size);
  ~MappedBuffer();
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::vector<std::uint8_t> fallback_;  // when the system gives no mapping
};

}  // namespace zelko::webrtc::peer_connection
