#pragma once
// The hand-over of a friend's incoming packet ring: whoever makes a ring puts
// its producer end here, and the friend's remote-track reader picks it up at
// its next packet. The reader's per-packet cost is one atomic load.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/packet.hpp"

namespace zelko::voice::engine {

// A ring of 64 packet slots: (producer end, consumer end).
std::pair<audio::packet::PacketProducer, audio::packet::PacketConsumer> new_packet_ring();

}  // namespace zelko::voice::engine

namespace zelko::voice::reopen {

using audio::packet::PacketProducer;

class RingSlot {
 public:
  // Replaces (and releases) a producer end nobody took.
  void put(PacketProducer producer);
  // Leaves the slot empty: a reader that refreshes then holds no ring.
  void clear();
  // Nothing when the generation is still last_seen; else the content (maybe
  // none), taken out of the slot, with last_seen moved on.
  std::optional<std::optional<PacketProducer>> take_if_newer(std::uint64_t& last_seen);
  std::uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }

 private:
  void advance();

  std::mutex mutex_;
  std::optional<PacketProducer> content_;
  std::atomic<std::uint64_t> generation_{0};
};

// The reader's side of one slot: the last generation seen and the ring held.
class RingReader {
 public:
  explicit RingReader(std::shared_ptr<RingSlot> slot) : slot_(std::move(slot)) {}
  // The producer end held after taking whatever is newer; nullptr for none.
  PacketProducer* refresh();
  // Lets go of the ring held (the reader ends); a later refresh may take a new one.
  void release() { held_.reset(); }

 private:
  std::shared_ptr<RingSlot> slot_;
  std::uint64_t seen_ = 0;
  std::optional<PacketProducer> held_;
};

}  // namespace zelko::voice::reopen
