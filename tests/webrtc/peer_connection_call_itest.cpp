// Two peer connections in one process on loopback, each with the real stack
// and its Driver on real sockets: offer and answer, trickled candidates, ICE,
// DTLS-SRTP, then RTP from a local track to the far side's remote track and
// RTCP reports back; an ICE restart keeps the audio flowing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "../turn/coturn.hpp"
#include "base/log.hpp"
#include "loopback_pair.hpp"

namespace zelko::webrtc::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

struct CallFixture : CallPair {
  static wire::RtpPacket audio_packet(const Side& from, std::uint16_t first, int i) {
    wire::RtpPacket p;
    p.header.payload_type = 111;
    p.header.sequence_number = static_cast<std::uint16_t>(first + i);
    p.header.timestamp = 480u * (first + i);
    p.header.ssrc = from.ssrc;
    std::vector<std::uint8_t> payload(60, static_cast<std::uint8_t>(i));
    p.payload = wire::SharedBytes(payload);
    return p;
  }

  // Writes `count` packets on `from`'s track every 10 ms, numbering from `first`,
  // and reads what arrives on `to`'s remote track.
  asio::awaitable<std::vector<std::uint16_t>> carry(Side& from, Side& to, std::uint16_t first, int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(co_await from.track->write_rtp(audio_packet(from, first, i)));
      co_await trickle();
      co_await call_sleep(10ms);
    }
    co_return co_await arrived(from, to, first, count);
  }

  // The same as the send thread writes: from a plain thread, without waiting.
  // Also gives how often `from`'s Driver woke meanwhile.
  asio::awaitable<std::pair<std::vector<std::uint16_t>, std::uint64_t>> carry_from_thread(Side& from,
                                                                                          Side& to,
                                                                                          std::uint16_t first,
                                                                                          int count) {
    const auto wakes = from.pc->shared()->rtp_outbox->wakes();
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(from.track->try_write_rtp(audio_packet(from, first, i)));
        std::this_thread::sleep_for(10ms);
      }
      done = true;
    });
    EXPECT_TRUE(
        co_await call_until([&] { return done.load(); }, std::chrono::milliseconds(count * 10 + 5000)));
    writer.join();
    const auto woke = from.pc->shared()->rtp_outbox->wakes() - wakes;
    co_return std::pair{co_await arrived(from, to, first, count), woke};
  }

  asio::awaitable<std::vector<std::uint16_t>> arrived(Side& from, Side& to, std::uint16_t first, int count) {
    std::vector<std::uint16_t> got;
    // The remote track appears with the first packet of its stream.
    EXPECT_TRUE(co_await call_until([&] { return !to.handler->tracks.empty(); }, 10s));
    if (to.handler->tracks.empty()) co_return got;
    auto remote = to.handler->tracks.front();
    co_await call_sleep(50ms);
    // Everything that arrived is queued by now.
    for (;;) {
      auto next = co_await (remote->read() || call_sleep(500ms));
      if (next.index() == 1 || !std::get<0>(next)) break;
      auto& e = std::get<0>(next);
      if (auto* rtp = std::get_if<media_stream::track_event::OnRtpPacket>(&*e)) {
        EXPECT_EQ(rtp->packet.header.ssrc, from.ssrc);
        if (rtp->packet.header.sequence_number >= first) got.push_back(rtp->packet.header.sequence_number);
        if (rtp->packet.header.sequence_number == first + count - 1) break;
      }
    }
    co_return got;
  }
};

TEST_F(CallFixture, TwoConnectionsCarryRtpBothWaysAndRtcpReports) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await start(a, "mic-for-2", 1111) || !co_await start(b, "mic-for-1", 2222)) co_return;
    if (!co_await negotiate(std::nullopt)) co_return;
    EXPECT_TRUE(co_await connected(10s)) << "both sides reach connected";
    auto ab = co_await carry(a, b, 100, 20);
    auto ba = co_await carry(b, a, 500, 20);
    EXPECT_GE(ab.size(), 18u);
    EXPECT_GE(ba.size(), 18u);
    if (!ab.empty()) {
      EXPECT_EQ(ab.back(), 119);
    }
    // Receiver reports about what A sends come back to A's local track.
    auto reports = co_await a.track->read_rtcp();
    EXPECT_TRUE(reports && !reports->empty());
    co_await a.pc->close();
    co_await b.pc->close();
  }());
}

// The sender's Driver sleeps while a plain thread's packets leave: it wakes only for
// its own timers and what the far side sends it (reports, keepalives), not per packet.
TEST_F(CallFixture, PacketsFromAPlainThreadLeaveWithoutWakingTheSendersDriver) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await start(a, "mic-for-2", 1111) || !co_await start(b, "mic-for-1", 2222)) co_return;
    if (!co_await negotiate(std::nullopt)) co_return;
    EXPECT_TRUE(co_await connected(10s));
    auto [ab, woke] = co_await carry_from_thread(a, b, 1, 200);
    EXPECT_GE(ab.size(), 195u);
    EXPECT_TRUE(std::is_sorted(ab.begin(), ab.end()));
    EXPECT_LT(woke, 50u) << "200 packets";
    co_await a.pc->close();
    co_await b.pc->close();
  }());
}

TEST_F(CallFixture, AnIceRestartKeepsTheAudio) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await start(a, "mic-for-2", 1111) || !co_await start(b, "mic-for-1", 2222)) co_return;
    if (!co_await negotiate(std::nullopt)) co_return;
    EXPECT_TRUE(co_await connected(10s));
    auto before = co_await carry(a, b, 1, 10);
    EXPECT_GE(before.size(), 9u);
    if (!co_await negotiate(stack::RTCOfferOptions{true})) co_return;
    co_await trickle();
    auto after = co_await carry(a, b, 50, 20);
    EXPECT_GE(after.size(), 18u);
    co_await a.pc->close();
    co_await b.pc->close();
  }());
}

TEST_F(CallFixture, RelayOnlyThroughTurnCarriesAudioAndCloseReleasesTheAllocations) {
  turn::itest::Coturn server;
  relay_only = stack::RTCIceServer{{"turn:" + server.address() + "?transport=udp"}, "test", "secret"};
  log::set_filter(*log::Filter::parse("info,webrtc::peer_connection::driver=debug"));
  ::testing::internal::CaptureStderr();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await start(a, "mic-for-2", 1111) || !co_await start(b, "mic-for-1", 2222)) co_return;
    if (!co_await negotiate(std::nullopt)) co_return;
    EXPECT_TRUE(co_await connected(10s)) << "connected through the relay";
    auto ab = co_await carry(a, b, 1, 20);
    EXPECT_GE(ab.size(), 18u);
    // The first packet opens the far side's track in the pass that feeds it in.
    EXPECT_TRUE(!ab.empty() && ab.front() == 1) << "the first relayed packet is kept";
    // A plain thread's packets leave through the relay too, by way of the Driver.
    auto [relayed, woke] = co_await carry_from_thread(a, b, 100, 20);
    EXPECT_GE(relayed.size(), 18u);
    EXPECT_GE(woke, 18u) << "each relayed packet is the Driver's to send";
    auto senders = a.pc->get_senders();
    EXPECT_EQ(senders.size(), 1u);
    if (!senders.empty()) {
      auto transport = senders[0]->transport();
      EXPECT_TRUE(transport && *transport);
      if (transport && *transport) {
        auto pair = (*transport)->ice_transport().get_selected_candidate_pair();
        EXPECT_TRUE(pair && *pair);
        if (pair && *pair) {
          EXPECT_EQ((*pair)->first.candidate_type(), ice::CandidateType::Relay);
        }
      }
    }
    co_await a.pc->close();
    co_await b.pc->close();
  }());  // returns once the release tasks have ended too
  log::set_filter(log::Filter::info());
  const auto out = ::testing::internal::GetCapturedStderr();
  std::size_t released = 0;
  for (auto pos = out.find("released after 1 send(s)"); pos != std::string::npos;
       pos = out.find("released after 1 send(s)", pos + 1))
    ++released;
  EXPECT_EQ(released, 2u) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Failed to get track_remote")));
  // The closing alert leaves before the release; nothing is sent from a released relay.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("None tcp/udp socket")));
}

}  // namespace
}  // namespace zelko::webrtc::testing
