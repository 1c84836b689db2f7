#include "voice/media/ring_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelko::voice::reopen {
namespace {

using audio::packet::AudioPacket;
using audio::packet::PacketConsumer;

struct Ring {
  PacketProducer producer;
  PacketConsumer consumer;
};
Ring fresh_ring() {
  auto [p, c] = engine::new_packet_ring();
  return {std::move(p), std::move(c)};
}

// Writes one packet through whatever ring the reader holds; false without one.
bool write_one(RingReader& reader, std::uint16_t seq) {
  auto* ring = reader.refresh();
  return ring && ring->push(AudioPacket::make(seq, {}));
}

TEST(RingSlotTest, ReaderFollowsPutsAndClears) {
  auto slot = std::make_shared<RingSlot>();
  RingReader reader(slot);
  EXPECT_FALSE(write_one(reader, 1));  // before the pipeline opens

  auto first = fresh_ring();
  auto second = fresh_ring();
  slot->put(std::move(first.producer));
  slot->put(std::move(second.producer));  // two puts: only the second is taken
  EXPECT_TRUE(write_one(reader, 2));
  EXPECT_EQ(first.consumer.size(), 0u);
  EXPECT_EQ(second.consumer.size(), 1u);

  auto third = fresh_ring();
  slot->clear();  // a reopen between two packets
  slot->put(std::move(third.producer));
  EXPECT_TRUE(write_one(reader, 3));
  EXPECT_EQ(second.consumer.size(), 1u);
  EXPECT_EQ(third.consumer.size(), 1u);

  slot->clear();  // closed with no reopen: the reader lets go of its ring
  EXPECT_FALSE(write_one(reader, 4));
  EXPECT_FALSE(write_one(reader, 5));
}

TEST(RingSlotTest, OnlyTheFirstOfTwoReadersTakesANewRing) {
  auto slot = std::make_shared<RingSlot>();
  RingReader old_track(slot), new_track(slot);
  auto ring = fresh_ring();
  slot->put(std::move(ring.producer));
  EXPECT_TRUE(write_one(new_track, 1));
  EXPECT_FALSE(write_one(old_track, 2));  // finds the slot empty
  EXPECT_TRUE(write_one(new_track, 3));
  EXPECT_EQ(ring.consumer.size(), 2u);
}

TEST(RingSlotTest, TakeIfNewerReportsEachGenerationOnce) {
  RingSlot slot;
  std::uint64_t seen = 0;
  EXPECT_FALSE(slot.take_if_newer(seen).has_value());
  slot.clear();
  auto got = slot.take_if_newer(seen);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(seen, 1u);
  EXPECT_FALSE(slot.take_if_newer(seen).has_value());
}

// The engine thread reopens the pipeline over and over while the reader writes
// at full speed: every packet lands in exactly one ring or counts as a drop.
TEST(RingSlotTest, HandOverUnderTwoThreads) {
  auto slot = std::make_shared<RingSlot>();
  constexpr int kReopens = 2000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> written{0}, dropped{0};
  std::thread reader_thread([&] {
    RingReader reader(slot);
    std::uint16_t seq = 0;
    while (!done.load()) {
      if (write_one(reader, seq++)) {
        written.fetch_add(1);
      } else {
        dropped.fetch_add(1);
      }
    }
  });
  std::uint64_t consumed = 0;
  std::vector<PacketConsumer> kept;
  for (int i = 0; i < kReopens; ++i) {
    auto ring = fresh_ring();
    slot->put(std::move(ring.producer));
    std::this_thread::yield();
    if (i % 3 == 0) slot->clear();
    AudioPacket p;
    while (ring.consumer.pop(p)) ++consumed;
    kept.push_back(std::move(ring.consumer));
  }
  done = true;
  reader_thread.join();
  AudioPacket p;
  for (auto& c : kept) {
    while (c.pop(p)) ++consumed;
  }
  EXPECT_EQ(consumed, written.load());
  EXPECT_GT(written.load(), 0u);
}

}  // namespace
}  // namespace zelko::voice::reopen
