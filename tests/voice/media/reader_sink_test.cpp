#include "voice/media/reader_sink.hpp"

#include <gtest/gtest.h>

namespace zelko::voice::engine {
namespace {

wire::RtpPacket rtp(std::uint16_t seq) {
  wire::RtpPacket p;
  p.header.sequence_number = seq;
  p.header.timestamp = 480u * seq;
  p.header.payload_type = 111;
  p.payload = wire::SharedBytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(seq)});
  return p;
}

// Packets the Driver hands over reach the friend's ring; once the reader task has
// ended the track, a late packet is dropped untold, even when a new ring is waiting.
TEST(ReaderSinkTest, WritesUntilTheTrackEndsAndNothingAfter) {
  auto rx = std::make_shared<RxCounters>();
  auto slot = std::make_shared<reopen::RingSlot>();
  int first_audio = 0;
  ReaderSink sink(UserId(7), rx, slot, [&] { ++first_audio; });
  auto [producer, consumer] = new_packet_ring();
  slot->put(std::move(producer));

  sink.on_rtp(rtp(1));
  sink.on_rtp(rtp(2));
  audio::packet::AudioPacket got;
  std::vector<std::uint8_t> payloads;
  while (consumer.pop(got)) payloads.push_back(got.data()[0]);
  EXPECT_EQ(payloads, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(first_audio, 1);

  sink.ended();
  auto [later, later_consumer] = new_packet_ring();
  slot->put(std::move(later));
  sink.on_rtp(rtp(3));
  EXPECT_FALSE(later_consumer.pop(got));
  EXPECT_EQ(rx->delivered.load() + rx->ring_drops.load(), 2u) << "the late packet is not counted";
  sink.ended();  // a second end is nothing
}

}  // namespace
}  // namespace zelko::voice::engine
