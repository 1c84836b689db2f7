#pragma once
// The reads that follow a completed receive: up to 64 more datagram groups
// from the same socket without waiting, so a burst is taken in one wake-up.
// Several groups come in one call, each into a slice as large as a receive
// buffer, so a coalesced group is never cut short; the slices are mapped, so
// only what the kernel writes into becomes resident.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "webrtc/peer_connection/driver/mapped_buffer.hpp"
#include "webrtc/runtime/socket.hpp"

namespace zelko::webrtc::peer_connection {

class BurstReader {
 public:
  static constexpr std::size_t kGroups = 64;  // groups per burst
  static constexpr std::size_t kSlices = 16;  // groups per call at most

  explicit BurstReader(std::size_t slice_size);

  // Hands every group to `deliver(bytes, meta)` in arrival order; stops after
  // kGroups groups or at the first call that is not ready or fails (that
  // error is dropped: the armed receive sees a lasting one). True when it
  // stopped at a socket that had nothing more.
  template <class Deliver>
  bool read(runtime::AsyncUdpSocket& socket, Deliver&& deliver) {
    for (std::size_t taken = 0; taken < kGroups;) {
      const std::size_t want = std::min(slices_.size(), kGroups - taken);
      auto got = socket.try_recv_batch(std::span(slices_).first(want), std::span(meta_).first(want));
      if (!got || (*got && **got == 0)) return true;
      if (!*got) return false;
      for (std::size_t i = 0; i < **got && i < want; ++i)
        deliver(std::span<const std::uint8_t>(slices_[i]), meta_[i]);
      taken += **got;
    }
    return false;
  }

 private:
  std::size_t slice_size_;
  MappedBuffer memory_;
  std::vector<std::span<std::uint8_t>> slices_;
  std::array<runtime::UdpRecvMeta, kSlices> meta_;  // made once; each read fills what it took
};

}  // namespace zelko::webrtc::peer_connection
