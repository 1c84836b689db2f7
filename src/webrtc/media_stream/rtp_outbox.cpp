#include "webrtc/media_stream/rtp_outbox.hpp"

#include <bit>

namespace zelko::webrtc::media_stream {

// Each cell's turn says whose it is: i + lap * size free for the producer of
// position i + lap * size, one more once that producer has filled it.
RtpOutbox::RtpOutbox(std::size_t capacity)
    : cells_(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity)), mask_(cells_.size() - 1) {
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].turn.store(i, std::memory_order_relaxed);
}

RtpOutbox::Push RtpOutbox::push(stack::RTCRtpSenderId sender, wire::RtpPacket& packet) {
  if (closed_.load(std::memory_order_acquire)) return Push::Closed;
  std::size_t pos = tail_.load(std::memory_order_relaxed);
  Cell* cell = nullptr;
  for (;;) {
    cell = &cells_[pos & mask_];
    const std::size_t turn = cell->turn.load(std::memory_order_acquire);
    const auto ahead = static_cast<std::ptrdiff_t>(turn - pos);
    if (ahead == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (ahead < 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return Push::Full;
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
  cell->value.emplace(QueuedRtp{sender, std::move(packet)});
  cell->turn.store(pos + 1, std::memory_order_release);
  // Pairs with the fence in park(): either the Driver sees this packet, or this
  // push sees the Driver parked and rings it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (parked_.load(std::memory_order_relaxed) && parked_.exchange(false, std::memory_order_acq_rel))
    bell_->notify();
  return Push::Queued;
}

bool RtpOutbox::park() {
  parked_.store(true, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return ready();
}

bool RtpOutbox::ready() const {
  return cells_[head_ & mask_].turn.load(std::memory_order_acquire) == head_ + 1;
}

std::optional<QueuedRtp> RtpOutbox::pop() {
  Cell& cell = cells_[head_ & mask_];
  if (cell.turn.load(std::memory_order_acquire) != head_ + 1) return std::nullopt;
  std::optional<QueuedRtp> out = std::move(cell.value);
  cell.value.reset();
  cell.turn.store(head_ + cells_.size(), std::memory_order_release);
  ++head_;
  return out;
}

void RtpOutbox::close() {
  closed_.store(true, std::memory_order_release);
  while (pop()) {
  }
}

}  // namespace zelko::webrtc::media_stream
