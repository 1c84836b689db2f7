/*
 * Drives write_to_tracks with fake tracks and reads back the RTP packets they were given. The
 * writer keeps one stream per SSRC in a map that the caller owns, so numbering carries from one
 * call to the next, while timestamps follow the frame number passed in. The tests cover that
 * numbering, the pruning of old streams, the redundant payload built from the sent history, and a
 * track whose writes fail.
 */
#include "voice/media/track_writer.hpp"

#include <gtest/gtest.h>

#include "fake_track.hpp"
#include "voice/media/red.hpp"

namespace zelko::voice::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakeTrack;

Bytes bytes_of(const wire::SharedBytes& b) { return Bytes(b.span().begin(), b.span().end()); }

// Both ends are included, and first past last gives an empty history. Each payload is one byte,
// the low byte of its frame number, so expected bytes show which frame was taken.
SentHistory history_of(std::uint32_t first, std::uint32_t last) {
  SentHistory h;
  for (std::uint32_t f = first; f <= last; ++f)
    h.push_back({f, wire::SharedBytes(Bytes{static_cast<std::uint8_t>(f)})});
  return h;
}

struct WriterFixture {
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>();
  // Kept across writes within a test: sequence numbers run on only because the same map is passed
  // each time.
  TxStreams streams;
  std::vector<std::uint8_t> scratch;
  // Packets go out as payload type 63 when redundancy is used and as 111 otherwise; red_switch 0
  // turns it off even if has_red is set.
  SendEntry entry(std::uint32_t ssrc, bool has_red = false, std::uint8_t red_switch = 0) {
    return SendEntry{track, ssrc, has_red, 63, 111, red_switch};
  }
  void write(std::span<const SendEntry> snapshot, std::uint32_t frame, bool disc, const SentHistory& history,
             Bytes payload) {
    write_to_tracks(snapshot, streams, frame, disc, history, wire::SharedBytes(std::move(payload)), scratch);
  }
};

TEST(TrackWriterTest, NumberingMarkerAndTimestamps) {
  WriterFixture f;
  const SendEntry one[] = {f.entry(0xAAAA)};
  f.write(one, 0, false, {}, {1});
  f.write(one, 1, false, {}, {2});
  f.write(one, 6, true, {}, {3});
  const auto got = f.track->packets();
  ASSERT_EQ(got.size(), 3u);
  const TxStream& s = f.streams.at(0xAAAA);
  EXPECT_TRUE(got[0].header.marker);  // the stream's first packet
  EXPECT_FALSE(got[1].header.marker);
  EXPECT_TRUE(got[2].header.marker);  // a discontinuity
  EXPECT_EQ(got[1].header.sequence_number, static_cast<std::uint16_t>(got[0].header.sequence_number + 1));
  // The stream holds the number last sent, not the next one.
  EXPECT_EQ(got[2].header.sequence_number, s.seq);
  EXPECT_EQ(got[0].header.timestamp, s.ts_base);
  EXPECT_EQ(got[1].header.timestamp, s.ts_base + 480);
  // Time follows the frame number, not the packet count: the third packet carries frame 6, so it
  // is 2880 past the base.
  EXPECT_EQ(got[2].header.timestamp, s.ts_base + 6 * 480);
  EXPECT_EQ(got[0].header.ssrc, 0xAAAAu);
  EXPECT_EQ(got[0].header.payload_type, 111);
  EXPECT_EQ(got[0].header.version, 2);
  EXPECT_TRUE(got[0].header.csrc.empty());
  EXPECT_FALSE(got[0].header.extension);

  // The frame counter wraps with the timestamp.
  f.write(one, 0xFFFFFFFFu, false, {}, {4});
  // In 32 bits this product is -480, so the timestamp lands one frame before the base.
  EXPECT_EQ(f.track->packets().back().header.timestamp, s.ts_base + 0xFFFFFFFFu * 480u);
}

// Links that come and go each leave a stream of their own SSRC: past the streams
// kept, those no track lists any more go, and a listed friend's numbering runs on.
TEST(TrackWriterTest, StreamsOfClosedLinksGoAndTheFriendsStay) {
  WriterFixture f;
  const std::uint32_t friend_ssrc = 0xF00D;
  // Three times the limit in distinct link SSRCs, so streams must be let go of well before the
  // loop ends.
  for (std::uint32_t link = 0; link < 3 * kKeptTxStreams; ++link) {
    const SendEntry both[] = {f.entry(friend_ssrc), f.entry(0x10000 + link)};
    f.write(both, link, false, {}, {1});
    const std::uint32_t listed[] = {friend_ssrc, 0x10000 + link};
    forget_unlisted_streams(f.streams, listed);
    ASSERT_LE(f.streams.size(), kKeptTxStreams);
  }
  const auto got = f.track->packets();
  std::uint16_t seq = 0;
  std::size_t written = 0;
  for (const auto& p : got) {
    if (p.header.ssrc != friend_ssrc) continue;
    // The first number is random, so there is nothing to compare it with. A friend's stream
    // dropped and made anew would start elsewhere and break the chain.
    if (written++ > 0) {
      EXPECT_EQ(p.header.sequence_number, static_cast<std::uint16_t>(seq + 1));
    }
    seq = p.header.sequence_number;
  }
  EXPECT_EQ(written, 3 * kKeptTxStreams);
}

TEST(TrackWriterTest, StreamsStartAtRandom) {
  const TxStream a = new_tx_stream(1), b = new_tx_stream(2);
  EXPECT_FALSE(a.started);
  // Either value alone may match by chance, so only both matching fails.
  EXPECT_TRUE(a.seq != b.seq || a.ts_base != b.ts_base);
}

TEST(TrackWriterTest, RedundantPacketGoldenBytes) {
  WriterFixture f;
  const SendEntry red[] = {f.entry(1, true, 2)};
  f.write(red, 100, false, history_of(95, 99), {0xC0, 0xC1});
  const auto got = f.track->packets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.payload_type, 63);
  // Each redundant header packs a 14-bit offset and a 10-bit length. Frame 95 is 5 back: 2400
  // shifted left by 2 is 0x2580, then length 1. Frame 99 gives 480, so 0x0780. The bare 111 ends
  // the headers, and the data follows oldest first.
  EXPECT_EQ(bytes_of(got[0].payload),
            (Bytes{0x80 | 111, 0x25, 0x80, 1, 0x80 | 111, 0x07, 0x80, 1, 111, 95, 99, 0xC0, 0xC1}));
}

TEST(TrackWriterTest, RedundancyTakesOnlyTheFramesTheHistoryHolds) {
  WriterFixture f;
  const SendEntry red[] = {f.entry(1, true, 2)};
  f.write(red, 100, false, history_of(99, 99), {0xC0});
  f.write(red, 101, false, {}, {0xC1});
  const auto got = f.track->packets();
  EXPECT_EQ(bytes_of(got[0].payload), (Bytes{0x80 | 111, 0x07, 0x80, 1, 111, 99, 0xC0}));
  // With no history the one-byte primary header still comes before the audio.
  EXPECT_EQ(bytes_of(got[1].payload), (Bytes{111, 0xC1}));
}

TEST(TrackWriterTest, PlainWhenRedIsOffOrNotNegotiated) {
  WriterFixture f;
  auto other = std::make_shared<FakeTrack>();
  // The history holds frames 5 and 9, which redundancy for frame 10 would take, so plain packets
  // here come from the entry's settings alone.
  const SendEntry entries[] = {f.entry(1, true, 0), SendEntry{other, 2, false, 63, 111, 2}};
  const wire::SharedBytes payload(Bytes{7, 8});
  write_to_tracks(entries, f.streams, 10, false, history_of(5, 9), payload, f.scratch);
  for (const auto& t : {f.track, other}) {
    const auto got = t->packets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.payload_type, 111);
    EXPECT_EQ(got[0].payload.data(), payload.data());  // shared, not copied
  }
}

TEST(TrackWriterTest, AFailedWriteDoesNotStopTheNextFriend) {
  WriterFixture f;
  auto broken = std::make_shared<FakeTrack>(true);
  // The broken track comes first, so a failure that ended the loop would leave the second without
  // packets.
  const SendEntry entries[] = {SendEntry{broken, 1, false, 63, 111, 0}, f.entry(2)};
  f.write(entries, 0, false, {}, {1});
  f.write(entries, 1, false, {}, {2});
  EXPECT_EQ(broken->attempts(), 2u);
  EXPECT_EQ(f.track->packets().size(), 2u);
  EXPECT_TRUE(f.streams.at(1).started);  // the failed friend's numbers are used up all the same
}

}  // namespace
}  // namespace zelko::voice::engine
