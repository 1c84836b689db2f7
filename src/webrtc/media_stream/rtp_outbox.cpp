#include "webrtc/media_stream/rtp_outbox.hpp"

#include <bit>
#include <thread>

namespace zelko::webrtc::media_stream {

namespace {

void pause_briefly(int spins) {
  if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

}  // namespace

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
  // Pairs with the fences after every release of the token: either this push
  // finds the token free, or whoever freed it finds this packet.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  serve();
  return Push::Queued;
}

void RtpOutbox::serve() {
  for (;;) {
    Token free = kFree;
    if (!token_.compare_exchange_strong(free, kPusher, std::memory_order_seq_cst)) return;
    bool call = false;
    try {
      call = send_->send_queued();
    } catch (...) {
      // A token never freed would hold the Driver's next wake-up for good.
      token_.store(kFree, std::memory_order_seq_cst);
      throw;
    }
    if (call) called_.store(true, std::memory_order_release);
    token_.store(kFree, std::memory_order_seq_cst);
    if (call) bell_->notify();
    // A push that found the token held while this one sent relies on the holder.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!queued_at_head()) return;
  }
}

void RtpOutbox::attach(DoorbellPtr bell, InlineSend* send) {
  bell_ = std::move(bell);
  send_ = send;
}

bool RtpOutbox::park() {
  token_.store(kFree, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!queued_at_head()) return true;
  Token free = kFree;
  if (!token_.compare_exchange_strong(free, kDriver, std::memory_order_seq_cst)) return true;
  called_.store(false, std::memory_order_relaxed);  // the pass that follows answers it
  return false;
}

void RtpOutbox::unpark() {
  take_from_pusher(kDriver);
  called_.store(false, std::memory_order_relaxed);
  wakes_.fetch_add(1, std::memory_order_relaxed);
}

void RtpOutbox::take_from_pusher(Token to) {
  // A pusher holds the token for one send step: a stack write and a system call.
  for (int spins = 0;; ++spins) {
    Token t = token_.load(std::memory_order_acquire);
    if (t == kRetired) return;
    if (t == kPusher) {
      pause_briefly(spins);
      continue;
    }
    if (token_.compare_exchange_weak(t, to, std::memory_order_seq_cst)) return;
  }
}

bool RtpOutbox::queued_at_head() const {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  return cells_[head & mask_].turn.load(std::memory_order_acquire) == head + 1;
}

bool RtpOutbox::ready() const { return queued_at_head(); }

std::optional<QueuedRtp> RtpOutbox::pop() {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  Cell& cell = cells_[head & mask_];
  if (cell.turn.load(std::memory_order_acquire) != head + 1) return std::nullopt;
  std::optional<QueuedRtp> out = std::move(cell.value);
  cell.value.reset();
  cell.turn.store(head + cells_.size(), std::memory_order_release);
  head_.store(head + 1, std::memory_order_relaxed);
  return out;
}

void RtpOutbox::close() {
  take_from_pusher(kRetired);
  closed_.store(true, std::memory_order_release);
  while (pop()) {
  }
}

}  // namespace zelko::webrtc::media_stream
