/*
 * Cuts one mapped block into kSlices equal slices: slice i starts at byte i * slice_size.
 */
#include "webrtc/peer_connection/driver/burst_reader.hpp"

namespace zelko::webrtc::peer_connection {

BurstReader::BurstReader(std::size_t slice_size) : slice_size_(slice_size), memory_(kSlices * slice_size) {
  for (std::size_t i = 0; i < kSlices; ++i)
    slices_.push_back(memory_.bytes().subspan(i * slice_size_, slice_size_));
}

}  // namespace zelko::webrtc::peer_connection
