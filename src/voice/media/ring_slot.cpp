/*
 * Passes a packet ring's producer end from its maker to a reader through a locked slot with a
 * generation number. put and clear raise the number; the reader compares it with the last one it
 * saw and takes the lock only on a change.
 */
#include "voice/media/ring_slot.hpp"

namespace zelko::voice::engine {

std::pair<audio::packet::PacketProducer, audio::packet::PacketConsumer> new_packet_ring() {
  return audio::packet::make_packet_ring();
}

}  // namespace zelko::voice::engine

namespace zelko::voice::reopen {

void RingSlot::advance() {
  // Only writers under the lock change it: a plain store is enough.
  generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void RingSlot::put(PacketProducer producer) {
  // Declared before the lock, so the replaced producer is destroyed after the mutex is released.
  std::optional<PacketProducer> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(content_, std::move(producer));
  advance();
}

void RingSlot::clear() {
  std::optional<PacketProducer> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(content_, std::nullopt);
  advance();
}

std::optional<std::optional<PacketProducer>> RingSlot::take_if_newer(std::uint64_t& last_seen) {
  if (generation_.load(std::memory_order_relaxed) == last_seen) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Read again under the lock, so that the number remembered belongs to the content taken.
  const std::uint64_t now = generation_.load(std::memory_order_relaxed);
  if (now == last_seen) return std::nullopt;
  last_seen = now;
  return std::exchange(content_, std::nullopt);
}

PacketProducer* RingReader::refresh() {
  // After a clear the result is present but its content is empty, so the ring held is let go; with
  // no change it is kept.
  if (auto got = slot_->take_if_newer(seen_)) held_ = std::move(*got);
  return held_ ? &*held_ : nullptr;
}

}  // namespace zelko::voice::reopen
