// Two peer connections in one process on loopback, each with the real stack
// and its Driver on real sockets: offer and answer, trickled candidates, ICE,
// DTLS-SRTP, then RTP from a local track to the far side's remote track and
// RTCP reports back; an ICE restart keeps the audio flowing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../turn/coturn.hpp"
#include "base/log.hpp"
#include "peer_connection_support.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace zelko::webrtc::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> call_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> call_until(std::function<bool()> cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await call_sleep(2ms);
  }
  co_return true;
}

stack::RTCRtpCodecParameters call_opus() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111, ""};
}

stack::StackConfig call_config() {
  stack::StackConfig c;
  (void)c.media_engine.register_codec(call_opus(), stack::MediaKind::Audio);
  c.interceptors = stack::register_default_interceptors(c.media_engine, {}).value();
  return c;
}

class CallHandler : public RecordingHandler {
 public:
  std::vector<protocol::RTCIceCandidateInit> candidates;
  bool connected = false;
  boost::asio::awaitable<void> on_ice_candidate(stack::RTCIceCandidate c) override {
    if (auto init = c.to_init()) candidates.push_back(*init);
    co_return;
  }
  boost::asio::awaitable<void> on_connection_state_change(stack::RTCPeerConnectionState s) override {
    if (s == stack::RTCPeerConnectionState::Connected) connected = true;
    co_await RecordingHandler::on_connection_state_change(s);
  }
};

struct Side {
  std::shared_ptr<CallHandler> handler = std::make_shared<CallHandler>();
  peer_connection::PeerConnectionPtr pc;
  std::shared_ptr<media_stream::TrackLocalStaticRtp> track;
  std::uint32_t ssrc = 0;
  std::size_t candidates_sent = 0;
};

struct CallFixture : ::testing::Test {
  asio::io_context io;
  Side a, b;
  std::optional<stack::RTCIceServer> relay_only;  // every path through this TURN server

  asio::awaitable<bool> start(Side& s, std::string track_id, std::uint32_t ssrc) {
    peer_connection::PeerConnectionBuilder builder;
    builder.stack_config = call_config();
    if (relay_only) {
      builder.stack_config.configuration.ice_servers = {*relay_only};
      builder.stack_config.configuration.ice_transport_policy = stack::RTCIceTransportPolicy::Relay;
    }
    builder.udp_bind_addresses = {"127.0.0.1:0"};
    builder.handler = s.handler;
    auto pc = co_await builder.build();
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().display());
    if (!pc) co_return false;
    s.pc = *pc;
    stack::TrackCoding coding;
    coding.ssrc = ssrc;
    coding.codec = call_opus().capability;
    s.ssrc = ssrc;
    s.track = media_stream::TrackLocalStaticRtp::create(stack::TrackDescription::make(
        "zelko", std::move(track_id), "microphone", stack::MediaKind::Audio, {coding}));
    auto sender = s.pc->add_track(s.track);
    EXPECT_TRUE(sender) << (sender ? "" : sender.error().display());
    co_return bool(sender);
  }

  // Hands each side's new candidates to the other.
  asio::awaitable<void> trickle() {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      while (from->candidates_sent < from->handler->candidates.size()) {
        auto r = co_await to->pc->add_ice_candidate(from->handler->candidates[from->candidates_sent++]);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
      }
    }
  }

  asio::awaitable<bool> negotiate(std::optional<stack::RTCOfferOptions> options) {
    auto offer = a.pc->create_offer(options);
    EXPECT_TRUE(offer);
    if (!offer) co_return false;
    EXPECT_TRUE(co_await a.pc->set_local_description(*offer));
    EXPECT_TRUE(co_await b.pc->set_remote_description(*offer));
    auto answer = b.pc->create_answer(std::nullopt);
    EXPECT_TRUE(answer);
    if (!answer) co_return false;
    EXPECT_TRUE(co_await b.pc->set_local_description(*answer));
    EXPECT_TRUE(co_await a.pc->set_remote_description(*answer));
    co_return true;
  }

  asio::awaitable<bool> connected(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!(a.handler->connected && b.handler->connected)) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      co_await trickle();
      co_await call_sleep(2ms);
    }
    co_return true;
  }

  // Writes `count` packets on `from`'s track every 10 ms, numbering from `first`,
  // and reads what arrives on `to`'s remote track.
  asio::awaitable<std::vector<std::uint16_t>> carry(Side& from, Side& to, std::uint16_t first, int count) {
    std::vector<std::uint16_t> got;
    for (int i = 0; i < count; ++i) {
      wire::RtpPacket p;
      p.header.payload_type = 111;
      p.header.sequence_number = static_cast<std::uint16_t>(first + i);
      p.header.timestamp = 480u * (first + i);
      p.header.ssrc = from.ssrc;
      std::vector<std::uint8_t> payload(60, static_cast<std::uint8_t>(i));
      p.payload = wire::SharedBytes(payload);
      EXPECT_TRUE(co_await from.track->write_rtp(std::move(p)));
      co_await trickle();
      co_await call_sleep(10ms);
    }
    // The remote track appears with the first packet of its stream.
    EXPECT_TRUE(co_await call_until([&] { return !to.handler->tracks.empty(); }, 3000ms));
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
    EXPECT_TRUE(co_await connected(5000ms)) << "both sides reach connected";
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

TEST_F(CallFixture, AnIceRestartKeepsTheAudio) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    if (!co_await start(a, "mic-for-2", 1111) || !co_await start(b, "mic-for-1", 2222)) co_return;
    if (!co_await negotiate(std::nullopt)) co_return;
    EXPECT_TRUE(co_await connected(5000ms));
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
    EXPECT_TRUE(co_await connected(8000ms)) << "connected through the relay";
    auto ab = co_await carry(a, b, 1, 20);
    EXPECT_GE(ab.size(), 18u);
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
}

}  // namespace
}  // namespace zelko::webrtc::testing
