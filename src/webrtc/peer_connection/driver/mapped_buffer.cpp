/*
 * Backs the buffer with an anonymous private mapping, or with a zeroed vector if mmap fails;
 * mapped_ records which, so the destructor unmaps only a real mapping.
 */
#include "webrtc/peer_connection/driver/mapped_buffer.hpp"

#include <sys/mman.h>

namespace zelko::webrtc::peer_connection {

MappedBuffer::MappedBuffer(std::size_t size) : size_(size) {
  if (size_ == 0) return;
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    data_ = static_cast<std::uint8_t*>(p);
    mapped_ = true;
  } else {
    fallback_.assign(size_, 0);
    data_ = fallback_.data();
  }
}

MappedBuffer::~MappedBuffer() {
  if (mapped_) ::munmap(data_, size_);
}

}  // namespace zelko::webrtc::peer_connection
