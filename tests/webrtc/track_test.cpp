/*
 * Drives a local and a remote RTP track without a connection, with the test holding the far end of
 * each channel or ring in the Driver's place. Packets written to the local track are taken back
 * out of the command queue or the ring, to see which sender id they carry and that their SSRC is
 * unchanged. The remote track is fed through its event queue or handed packets directly for a
 * sink. Coroutine calls run on the test's own io_context, so a writer can be seen waiting before
 * the test makes room for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peer_connection_support.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"
#include "webrtc/media_stream/track_remote_static_rtp.hpp"

namespace zelko::webrtc::testing {
namespace {

using ::testing::ElementsAre;

stack::TrackCoding track_coding(std::optional<std::uint32_t> ssrc, std::string rid, std::string mime) {
  stack::TrackCoding c;
  c.ssrc = ssrc;
  c.rid = std::move(rid);
  c.codec.mime_type = std::move(mime);
  return c;
}

// Three codings share SSRC 5, so that lookups have to choose: the first has no rid, the second no
// MIME type, the third has both. The coding without an SSRC leads, so an accessor that failed to
// compare SSRCs would answer "x".
stack::TrackDescription track_description() {
  return stack::TrackDescription::make(
      "zelko", "mic-for-3", "microphone", stack::MediaKind::Audio,
      {track_coding(std::nullopt, "x", "audio/opus"), track_coding(5, "", "audio/opus"),
       track_coding(5, "second", ""), track_coding(5, "third", "audio/red")});
}

TEST(TrackLocal, AccessorsScanCodingsInOrder) {
  media_stream::TrackLocalStaticRtp track(track_description());
  EXPECT_EQ(track.rid(5), "second") << "a coding with an empty rid is skipped";
  // rid() and codec() may answer from different codings: the first one with SSRC 5 gives the
  // codec, though rid() passed over it.
  EXPECT_EQ(track.codec(5)->mime_type, "audio/opus");
  EXPECT_EQ(track.rid(6), std::nullopt);
  EXPECT_EQ(track.codec(6), std::nullopt);
  EXPECT_THAT(track.ssrcs(), ElementsAre(5, 5, 5)) << "codings without an SSRC are left out";
  track.add_coding(track_coding(9, "", "audio/opus"));
  EXPECT_EQ(track.codings().back().ssrc, 9u);

  stack::MediaTrackConstraints first{48000, 1};
  track.apply_constraints(first);
  // Applying no constraints leaves the earlier ones in place; it doesn't clear them.
  track.apply_constraints(std::nullopt);
  EXPECT_EQ(track.get_constraints(), first);
  track.stop();
  track.apply_constraints(stack::MediaTrackConstraints{16000, 2});
  EXPECT_EQ(track.get_constraints(), first) << "an ended track keeps its constraints";
  EXPECT_EQ(track.ready_state(), stack::TrackReadyState::Ended);
}

TEST(TrackLocal, WritesGoToTheLatestBindingAndWaitForRoom) {
  boost::asio::io_context io;
  auto track = media_stream::TrackLocalStaticRtp::create(track_description());
  // With two places, two writes finish at once and a third has to wait.
  auto [tx1, rx1] = bounded_channel<peer_connection::DriverCommand>(2);
  auto [tx2, rx2] = bounded_channel<peer_connection::DriverCommand>(2);
  // The sending half ends with the lambda, which is enough here because no RTCP is read.
  auto inbox = [] {
    auto [tx, rx] = bounded_channel<interceptor::RtcpList>(1);
    return media_stream::RtcpInbox{std::move(rx), std::make_shared<std::atomic<bool>>(false)};
  };
  track->bind({{}, tx1, stack::RTCRtpSenderId{1}}, inbox());
  track->bind({{}, tx2, stack::RTCRtpSenderId{2}}, inbox());
  wire::RtpPacket p;
  p.header.ssrc = 424242;  // matches no coding: still queued unchanged
  ASSERT_TRUE(run_to_end(io, track->write_rtp(p)));
  EXPECT_EQ(rx1.size(), 0u);
  auto [state, c] = rx2.try_recv();
  ASSERT_EQ(state, RecvState::Value);
  EXPECT_EQ(std::get<peer_connection::command::SenderRtp>(*c).id.index, 2u);
  EXPECT_EQ(std::get<peer_connection::command::SenderRtp>(*c).packet.header.ssrc, 424242u);

  // A full queue: the writer waits until the Driver takes a command; a
  // WriteNotify offered meanwhile is dropped, not waited for.
  ASSERT_TRUE(run_to_end(io, track->write_rtp(p)));
  // The earlier read emptied the queue, so these two writes take both places.
  ASSERT_TRUE(run_to_end(io, track->write_rtp(p)));
  // try_send() hands a refused command back, so a value here means that it wasn't queued.
  EXPECT_TRUE(tx2.try_send(peer_connection::command::WriteNotify{}).has_value());
  bool written = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await track->write_rtp(p);
        written = r.has_value();
      },
      boost::asio::detached);
  // An io_context that ran out of work stays stopped, and poll() would run nothing without
  // restart(). poll() runs what is ready and returns, which leaves the suspended writer visible.
  io.restart();
  io.poll();
  EXPECT_FALSE(written);
  (void)rx2.try_recv();
  io.restart();
  io.run();
  EXPECT_TRUE(written);
}

// The send thread's write: into the binding's RTP ring, never waiting; what it
// says when the track is unbound, the ring is full or the Driver has ended.
TEST(TrackLocal, WritesWithoutWaitingGoThroughTheRingOfTheLatestBinding) {
  auto track = media_stream::TrackLocalStaticRtp::create(track_description());
  auto [tx, rx] = bounded_channel<peer_connection::DriverCommand>(2);
  auto inbox = [] {
    auto [itx, irx] = bounded_channel<interceptor::RtcpList>(1);
    return media_stream::RtcpInbox{std::move(irx), std::make_shared<std::atomic<bool>>(false)};
  };
  wire::RtpPacket p;
  p.header.ssrc = 424242;
  EXPECT_EQ(track->try_write_rtp(p).error().text(), "track is not binding yet");

  auto old_ring = std::make_shared<media_stream::RtpOutbox>(2);
  auto ring = std::make_shared<media_stream::RtpOutbox>(2);
  // Both bindings share one command queue, so its staying empty clears them both; only the rings
  // tell them apart.
  track->bind({{}, tx, stack::RTCRtpSenderId{1}, old_ring}, inbox());
  track->bind({{}, tx, stack::RTCRtpSenderId{2}, ring}, inbox());
  ASSERT_TRUE(track->try_write_rtp(p));
  ASSERT_TRUE(track->try_write_rtp(p));
  // The ring has two places, so the third packet is refused and counted as dropped. The refusal
  // comes back as an error instead of a wait.
  EXPECT_EQ(track->try_write_rtp(p).error().text(), "send failed because channel is full");
  EXPECT_EQ(ring->take_dropped(), 1u);
  EXPECT_FALSE(old_ring->ready());
  EXPECT_EQ(rx.size(), 0u) << "nothing goes by the command queue";
  auto first = ring->pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sender.index, 2u);
  EXPECT_EQ(first->packet.header.ssrc, 424242u);

  // One of the two packets was popped, so the ring has room again and the next error can only come
  // from closing it.
  ring->close();
  EXPECT_THAT(track->try_write_rtp(p).error().text(),
              ::testing::StartsWith("SendError(SenderRtp(RTCRtpSenderId(2), RtpPacket {"));
  track->unbind();
  EXPECT_EQ(track->try_write_rtp(p).error().text(), "track is not binding yet");
}

TEST(TrackRemote, ASinkTakesThePacketsUntilItIsCleared) {
  struct Sink final : media_stream::RtpSink {
    void on_rtp(wire::RtpPacket packet) override { seqs.push_back(packet.header.sequence_number); }
    std::vector<std::uint16_t> seqs;
  };
  auto [tx, rx] = bounded_channel<media_stream::TrackEvent>(media_stream::kTrackQueue);
  auto [ctx, crx] = bounded_channel<peer_connection::DriverCommand>(4);
  media_stream::TrackRemoteStaticRtp track(track_description(), ctx, std::move(rx),
                                           stack::RTCRtpReceiverId{3});
  wire::RtpPacket p;
  p.header.sequence_number = 7;
  // A false return leaves the packet with the caller, who can then queue it.
  EXPECT_FALSE(track.deliver_rtp(p));
  auto sink = std::make_shared<Sink>();
  track.set_rtp_sink(sink);
  EXPECT_TRUE(track.deliver_rtp(p));
  track.set_rtp_sink(nullptr);
  p.header.sequence_number = 8;
  EXPECT_FALSE(track.deliver_rtp(p));
  EXPECT_EQ(p.header.sequence_number, 8u) << "without a sink the packet stays for the queue";
  EXPECT_EQ(sink->seqs, std::vector<std::uint16_t>{7});
}

TEST(TrackRemote, ReadsWhatIsLeftAfterTheQueueClosesThenEnds) {
  boost::asio::io_context io;
  auto [tx, rx] = bounded_channel<media_stream::TrackEvent>(media_stream::kTrackQueue);
  auto [ctx, crx] = bounded_channel<peer_connection::DriverCommand>(4);
  media_stream::TrackRemoteStaticRtp track(track_description(), ctx, std::move(rx),
                                           stack::RTCRtpReceiverId{3});
  for (int i = 0; i < 10; ++i) {
    wire::RtpPacket p;
    p.header.sequence_number = static_cast<std::uint16_t>(i);
    ASSERT_FALSE(tx.try_send(media_stream::track_event::OnRtpPacket{p}));  // nothing refused
  }
  { auto gone = std::move(tx); }  // the Driver lets go: the connection closed
  std::vector<int> got;
  // The ten packets were queued before the sender went, so they must all be read before read()
  // returns nothing and ends the loop.
  run_to_end(io, [&]() -> boost::asio::awaitable<void> {
    while (auto e = co_await track.read())
      got.push_back(std::get<media_stream::track_event::OnRtpPacket>(*e).packet.header.sequence_number);
    EXPECT_FALSE(co_await track.read()) << "end-of-stream stays";
  }());
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back(), 9);

  ASSERT_TRUE(run_to_end(io, track.write_rtcp({})));
  auto [state, c] = crx.try_recv();
  ASSERT_EQ(state, RecvState::Value);
  EXPECT_EQ(std::get<peer_connection::command::ReceiverRtcp>(*c).id.index, 3u);
  // Closing the command queue stands for a Driver that has ended; the error then spells out the
  // refused command, with [] for the empty RTCP list.
  crx.close();
  auto refused = run_to_end(io, track.write_rtcp({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SendError(ReceiverRtcp(RTCRtpReceiverId(3), []))");
}

}  // namespace
}  // namespace zelko::webrtc::testing
