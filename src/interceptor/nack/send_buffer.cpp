/*
 * Keeps sent packets in a ring whose slot is the low bits of the sequence number. add empties the
 * slots of skipped numbers as the newest advances, and get returns a packet only from the window
 * that ends at the newest.
 */
#include "interceptor/nack/send_buffer.hpp"

#include "interceptor/nack/receive_log.hpp"

namespace zelko::interceptor::nack {

std::optional<SendBuffer> SendBuffer::create(std::uint16_t size) {
  // The slot mask works only for a power of two.
  if (size == 0 || (size & (size - 1)) != 0) return std::nullopt;
  return SendBuffer(size);
}

void SendBuffer::add(const wire::RtpPacket& p) {
  const std::uint16_t s = p.header.sequence_number;
  if (!started_) {
    slots_[s & mask_] = p;
    newest_ = s;
    started_ = true;
    return;
  }
  if (s == newest_) return;  // the copy stored first stays
  if (is_newer(s, newest_)) {
    const auto gap = static_cast<std::uint16_t>(s - newest_);
    // With size 8, going from 5 to 13 replaces the whole window, while going from 5 to 8 empties
    // just the slots of 6 and 7.
    if (gap >= size_) {
      for (auto& slot : slots_) slot.reset();
    } else {
      for (auto x = static_cast<std::uint16_t>(newest_ + 1); x != s; ++x) slots_[x & mask_].reset();
    }
    newest_ = s;
    slots_[s & mask_] = p;
    return;
  }
  // A whole buffer or more behind: its slot belongs to a newer packet.
  if (static_cast<std::uint16_t>(newest_ - s) >= size_) return;
  slots_[s & mask_] = p;
}

const wire::RtpPacket* SendBuffer::get(std::uint16_t s) const {
  if (!started_ || is_newer(s, newest_)) return nullptr;
  if (static_cast<std::uint16_t>(newest_ - s) >= size_) return nullptr;
  const auto& slot = slots_[s & mask_];
  if (!slot || slot->header.sequence_number != s) return nullptr;
  return &*slot;
}

}  // namespace zelko::interceptor::nack
