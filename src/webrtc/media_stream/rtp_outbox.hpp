#pragma once
// The RTP packets a connection's local tracks hand to its Driver, apart from the
// command queue: a bounded ring any thread fills without a lock or a wait. A full
// ring drops the packet and counts it.
//
// Who empties the ring is settled by the send token. The Driver holds it while it
// is at work and frees it only for its wait; packets pushed meanwhile wait in the
// ring for its pass. A pusher that finds the token free takes it and does the
// Driver's send step itself, at once, on its own thread: nobody is woken. What it
// cannot finish it leaves to the Driver and rings its doorbell.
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

  // The Driver's send step as a pusher runs it under the token.
  class InlineSend {
   public:
    virtual ~InlineSend() = default;
    // Takes every queued packet into the connection and sends what leaves without
    // waiting; true when something is left for the Driver's next pass.
    virtual bool send_queued() = 0;
  };

  explicit RtpOutbox(std::size_t capacity = kRtpOutbox);
  RtpOutbox(const RtpOutbox&) = delete;
  RtpOutbox& operator=(const RtpOutbox&) = delete;

  // Any thread; never waits for the Driver. Full and Closed leave the packet where
  // it was. Queued may mean sent already, when the packet found the Driver parked.
  Push push(stack::RTCRtpSenderId sender, wire::RtpPacket& packet);

  // The Driver's side. Attached before its first park; the token is the Driver's
  // from the start, so packets pushed before wait for its first pass.
  void attach(DoorbellPtr bell, InlineSend* send);
  // Frees the token for the wait. False when packets wait that no pusher will take
  // (they came while the Driver was at work): the Driver kept the token and passes again.
  bool park();
  // Takes the token back after the wait, waiting the few microseconds a pusher may
  // still hold it, and answers the pushers' call.
  void unpark();
  // A pusher left something for the Driver and rang it.
  bool called() const { return called_.load(std::memory_order_acquire); }
  // Times the Driver took the token back from a wait.
  std::uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }
  // The Driver waits: a pusher may send in its stead.
  bool driver_parked() const {
    const Token t = token_.load(std::memory_order_relaxed);
    return t == kFree || t == kPusher;
  }

  // Only the token's holder: the Driver at work, or the pusher inside send_queued.
  bool ready() const;
  std::optional<QueuedRtp> pop();

  // The Driver has ended: waits for a pusher inside the send step, refuses every
  // later push and drops what waits.
  void close();

  // Packets refused as full since the last call.
  std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }
  std::size_t capacity() const { return cells_.size(); }

 private:
  enum Token : std::uint8_t { kDriver, kFree, kPusher, kRetired };

  struct Cell {
    std::atomic<std::size_t> turn{0};
    std::optional<QueuedRtp> value;
  };

  bool queued_at_head() const;
  // Runs the send step while the token is free; again when a packet came in while it ran.
  void serve();
  // From kDriver or kFree to `to`, waiting out a pusher.
  void take_from_pusher(Token to);

  std::vector<Cell> cells_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> tail_{0};  // producers
  alignas(64) std::atomic<std::size_t> head_{0};  // the token's holder
  std::atomic<Token> token_{kDriver};
  std::atomic<bool> called_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> wakes_{0};
  DoorbellPtr bell_;
  InlineSend* send_ = nullptr;
};

using RtpOutboxPtr = std::shared_ptr<RtpOutbox>;

}  // namespace zelko::webrtc::media_stream
