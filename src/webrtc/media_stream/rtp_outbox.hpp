#pragma once
// The RTP packets a connection's local tracks hand to its Driver, apart from the
// command queue: a bounded ring any thread fills without a lock or a wait, that the
// Driver empties at the start of each pass. A full ring drops the packet and counts
// it. Only a packet that finds the Driver parked rings its doorbell, so a burst
// costs one wake-up and a Driver already at work is not woken at all.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/doorbell.hpp"
#include "stack/track.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::webrtc::media_stream {

inline constexpr std::size_t kRtpOutbox = 128;  // 1.28 s of 10 ms packets for one friend

struct QueuedRtp {
  stack::RTCRtpSenderId sender;
  wire::RtpPacket packet;
};

class RtpOutbox {
 public:
  enum class Push { Queued, Full, Closed };

  explicit RtpOutbox(std::size_t capacity = kRtpOutbox);
  RtpOutbox(const RtpOutbox&) = delete;
  RtpOutbox& operator=(const RtpOutbox&) = delete;

  // Any thread; never waits. Full and Closed leave the packet where it was.
  Push push(stack::RTCRtpSenderId sender, wire::RtpPacket& packet);

  // The Driver's side (one thread at a time).
  // The doorbell rung for a packet that finds the Driver parked; set before the first park.
  void set_bell(DoorbellPtr bell) { bell_ = std::move(bell); }
  // Parks: from now on the next push rings. True when a packet already waits.
  bool park();
  // At work again: pushes stop ringing until the next park.
  void unpark() { parked_.store(false, std::memory_order_relaxed); }
  bool ready() const;
  // Takes every packet queued so far, oldest first.
  std::optional<QueuedRtp> pop();
  // Drops what waits and refuses every later push: the Driver has ended.
  void close();

  // Packets refused as full since the last call.
  std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }
  std::size_t capacity() const { return cells_.size(); }

 private:
  struct Cell {
    std::atomic<std::size_t> turn{0};
    std::optional<QueuedRtp> value;
  };

  std::vector<Cell> cells_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> tail_{0};  // producers
  alignas(64) std::size_t head_ = 0;              // the Driver
  std::atomic<bool> parked_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> dropped_{0};
  DoorbellPtr bell_;
};

using RtpOutboxPtr = std::shared_ptr<RtpOutbox>;

}  // namespace zelko::webrtc::media_stream
