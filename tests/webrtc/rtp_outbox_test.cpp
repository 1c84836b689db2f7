#include "webrtc/media_stream/rtp_outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace zelko::webrtc::testing {
namespace {

using media_stream::RtpOutbox;

wire::RtpPacket packet(std::uint16_t seq) {
  wire::RtpPacket p;
  p.header.sequence_number = seq;
  p.payload = wire::SharedBytes(std::vector<std::uint8_t>{1, 2, 3});
  return p;
}

RtpOutbox::Push push(RtpOutbox& box, std::uint16_t seq, std::uint64_t sender = 0) {
  auto p = packet(seq);
  return box.push(stack::RTCRtpSenderId{sender}, p);
}

// Takes the doorbell's permit, as the Driver's wait does.
void take_ring(Doorbell& bell) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, bell.wait(), boost::asio::detached);
  io.run();
}

TEST(RtpOutbox, AFullRingDropsAndCountsAndKeepsTheOrderAcrossTheWrap) {
  RtpOutbox box(4);
  for (std::uint16_t s = 0; s < 4; ++s) ASSERT_EQ(push(box, s), RtpOutbox::Push::Queued);
  auto refused = packet(4);
  EXPECT_EQ(box.push(stack::RTCRtpSenderId{0}, refused), RtpOutbox::Push::Full);
  EXPECT_EQ(refused.payload.size(), 3u) << "a refused packet stays with the writer";
  EXPECT_EQ(push(box, 5), RtpOutbox::Push::Full);
  EXPECT_EQ(box.take_dropped(), 2u);
  EXPECT_EQ(box.take_dropped(), 0u);

  std::vector<std::uint16_t> seen;
  for (int i = 0; i < 2; ++i) seen.push_back(box.pop()->packet.header.sequence_number);
  for (std::uint16_t s = 6; s < 8; ++s) ASSERT_EQ(push(box, s), RtpOutbox::Push::Queued);
  while (auto q = box.pop()) seen.push_back(q->packet.header.sequence_number);
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{0, 1, 2, 3, 6, 7}));
  EXPECT_FALSE(box.ready());
}

TEST(RtpOutbox, OnlyThePacketThatFindsTheDriverParkedRingsIt) {
  RtpOutbox box(8);
  auto bell = std::make_shared<Doorbell>();
  box.set_bell(bell);

  ASSERT_EQ(push(box, 0), RtpOutbox::Push::Queued);
  EXPECT_FALSE(bell->pending()) << "a Driver at work is not rung";
  EXPECT_TRUE(box.park()) << "parking finds the packet already there";
  while (box.pop()) {
  }

  EXPECT_FALSE(box.park());
  ASSERT_EQ(push(box, 1), RtpOutbox::Push::Queued);
  EXPECT_TRUE(bell->pending());
  take_ring(*bell);
  ASSERT_EQ(push(box, 2), RtpOutbox::Push::Queued);
  ASSERT_EQ(push(box, 3), RtpOutbox::Push::Queued);
  EXPECT_FALSE(bell->pending()) << "the rest of the batch rings no more";

  while (box.pop()) {
  }
  EXPECT_FALSE(box.park());
  box.unpark();
  ASSERT_EQ(push(box, 4), RtpOutbox::Push::Queued);
  EXPECT_FALSE(bell->pending()) << "unparked: the next pass takes it";
  EXPECT_EQ(box.pop()->packet.header.sequence_number, 4u);
}

TEST(RtpOutbox, CloseDropsWhatWaitsAndRefusesLaterPackets) {
  RtpOutbox box(8);
  ASSERT_EQ(push(box, 0), RtpOutbox::Push::Queued);
  ASSERT_EQ(push(box, 1), RtpOutbox::Push::Queued);
  box.close();
  EXPECT_FALSE(box.ready());
  auto late = packet(2);
  EXPECT_EQ(box.push(stack::RTCRtpSenderId{0}, late), RtpOutbox::Push::Closed);
  EXPECT_EQ(late.payload.size(), 3u);
  EXPECT_EQ(box.take_dropped(), 0u) << "a closed ring is not a full one";
}

TEST(RtpOutbox, WritersOnSeveralThreadsEachKeepTheirOrder) {
  constexpr std::uint64_t kWriters = 3;
  constexpr std::uint16_t kEach = 5000;
  RtpOutbox box(16);
  auto bell = std::make_shared<Doorbell>();
  box.set_bell(bell);
  std::atomic<std::uint64_t> finished{0};
  std::vector<std::thread> writers;
  std::vector<std::uint64_t> queued(kWriters, 0);
  for (std::uint64_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint16_t s = 0; s < kEach; ++s) {
        if (push(box, s, w) == RtpOutbox::Push::Queued) ++queued[w];
      }
      finished.fetch_add(1);
    });
  }
  std::vector<std::optional<std::uint16_t>> last(kWriters);
  std::vector<std::uint64_t> taken(kWriters, 0);
  bool ordered = true;
  for (;;) {
    const bool all_done = finished.load() == kWriters;
    while (auto q = box.pop()) {
      auto& prev = last[q->sender.index];
      if (prev && *prev >= q->packet.header.sequence_number) ordered = false;
      prev = q->packet.header.sequence_number;
      ++taken[q->sender.index];
    }
    if (all_done) break;
    std::this_thread::yield();
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(taken, queued) << "every queued packet comes out once";
  std::uint64_t refused = 0;
  for (auto q : queued) refused += kEach - q;
  EXPECT_EQ(box.take_dropped(), refused);
}

}  // namespace
}  // namespace zelko::webrtc::testing
