/*
 * Gives tests a fixture that drives two connections from coroutines on one io_context. A test
 * calls start for both sides, then negotiate, then connected; each step relies on the one before.
 * Handlers collect local candidates as they are found, and trickle carries the ones not yet handed
 * over to the opposite side. Waiting is done by polling flags between short timer sleeps, so the
 * connections can make progress on the same thread.
 */
#pragma once
// Two peer connections in one process on loopback, each with the real stack
// and its Driver on real sockets: building them with an audio track, offer
// and answer, trickled candidates and waiting until both are connected.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "peer_connection_support.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace zelko::webrtc::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends the coroutine on its own executor instead of blocking the thread, which would also stop
// everything else running on the io_context.
inline asio::awaitable<void> call_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. cond is taken by value because the coroutine outlives the call that created it; what it
// captures by reference must still last until the wait ends.
inline asio::awaitable<bool> call_until(std::function<bool()> cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await call_sleep(2ms);
  }
  co_return true;
}

// Serves both the media engine and the track's coding, so the two agree; packets written to the
// track need payload type 111.
inline stack::RTCRtpCodecParameters call_opus() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111, ""};
}

inline stack::StackConfig call_config() {
  stack::StackConfig c;
  (void)c.media_engine.register_codec(call_opus(), stack::MediaKind::Audio);
  c.interceptors = stack::register_default_interceptors(c.media_engine, {}).value();
  return c;
}

class CallHandler : public RecordingHandler {
 public:
  std::vector<stack::RTCIceCandidateInit> candidates;
  // Only ever goes from false to true, so it says that the side was connected once, not that it
  // still is. After an ICE restart it proves nothing new.
  bool connected = false;
  boost::asio::awaitable<void> on_ice_candidate(stack::RTCIceCandidate c) override {
    // A candidate that cannot be converted is left out and never reaches the other side.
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
  // Index of the next entry in handler->candidates to hand over.
  std::size_t candidates_sent = 0;
};

// io is declared before the sides and so destroyed after them. relay_only and
// data_channel_buffer_limit are read in start and have no effect when set later.
struct CallPair : ::testing::Test {
  asio::io_context io;
  Side a, b;
  std::optional<stack::RTCIceServer> relay_only;  // every path through this TURN server
  std::uint64_t data_channel_buffer_limit = 0;    // none

  asio::awaitable<bool> start(Side& s, std::string track_id, std::uint32_t ssrc) {
    peer_connection::PeerConnectionBuilder builder;
    builder.stack_config = call_config();
    if (relay_only) {
      builder.stack_config.configuration.ice_servers = {*relay_only};
      builder.stack_config.configuration.ice_transport_policy = stack::RTCIceTransportPolicy::Relay;
    }
    // Port 0 lets the system choose, so the two sides and parallel test runs don't collide.
    builder.udp_bind_addresses = {"127.0.0.1:0"};
    builder.handler = s.handler;
    builder.data_channel_buffer_limit = data_channel_buffer_limit;
    auto pc = co_await builder.build();
    // The ASSERT macros contain a plain return, which a coroutine doesn't allow; hence EXPECT
    // followed by co_return.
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
        // The index moves on before the await, so each candidate is handed over once, even if it
        // is refused. The loop reads the size again each round and picks up candidates that
        // arrived meanwhile.
        auto r = co_await to->pc->add_ice_candidate(from->handler->candidates[from->candidates_sent++]);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
      }
    }
  }

  // A always offers. The order is fixed: each side sets its own description before the other
  // side's reply to it is applied. Calling it again with restart options renegotiates the same
  // pair.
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
      // Candidates turn up while this waits, so they have to be passed on from inside the loop.
      // Both sides need their remote description by now, which negotiate sees to.
      co_await trickle();
      co_await call_sleep(2ms);
    }
    co_return true;
  }
};

}  // namespace zelko::webrtc::testing
