#include "webrtc/peer_connection/driver/burst_reader.hpp"

#include <sys/mman.h>

namespace zelko::webrtc::peer_connection {

BurstReader::BurstReader(std::size_t slice_size) : slice_size_(slice_size) {
  const std::size_t bytes = kSlices * slice_size_;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    memory_ = static_cast<std::uint8_t*>(p);
    mapped_ = bytes;
    for (std::size_t i = 0; i < kSlices; ++i) slices_.emplace_back(memory_ + i * slice_size_, slice_size_);
  } else {
    // Without a mapping one read per call still works.
    fallback_.assign(slice_size_, 0);
    slices_.emplace_back(fallback_);
  }
}

BurstReader::~BurstReader() {
  if (memory_ != nullptr) ::munmap(memory_, mapped_);
}

}  // namespace zelko::webrtc::peer_connection
