// Two friends' links built the engine's way, in one process on loopback: the offer and
// answer, candidates signalled through the engine notices, ICE and DTLS to connected, and
// RTP on our local track arriving through the remote-track reader in the friend's ring.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "links_fixture.hpp"
#include "voice/links/peer_setup.hpp"
#include "voice/links/peer_stats.hpp"
#include "webrtc/runtime/reactor_pool.hpp"

namespace zelko::voice::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> link_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct LinkSide {
  LinkSide(UserId s, UserId f) : self(s), friend_id(f) {}
  UserId self;
  UserId friend_id;
  NoticeReceiver notices;
  std::optional<LinkParts> link;
  std::vector<stack::RTCIceCandidateInit> candidates;
  std::vector<JoinStepKind> steps;
  std::optional<stack::RTCPeerConnectionState> state;
  std::uint64_t stale = 0;
  std::uint64_t generation = 0;

  // Reads what the callbacks posted, as the run loop would.
  void take_notices() {
    for (;;) {
      auto [rs, n] = notices.try_recv();
      if (rs != RecvState::Value) return;
      std::visit(
          [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The audio threads' notices never come from a link.
            constexpr bool kLinkNotice = std::is_same_v<T, LocalCandidate> ||
                                         std::is_same_v<T, PeerConnectionState> ||
                                         std::is_same_v<T, JoinStep>;
            if constexpr (kLinkNotice) {
              if (v.generation != generation || v.user != friend_id) {
                ++stale;
                return;
              }
              if constexpr (std::is_same_v<T, LocalCandidate>) candidates.push_back(v.candidate);
              if constexpr (std::is_same_v<T, PeerConnectionState>) state = v.state;
              if constexpr (std::is_same_v<T, JoinStep>) steps.push_back(v.step);
            } else {
              ++stale;
            }
          },
          *n);
    }
  }
};

struct LinkPairFixture : ::testing::Test {
  asio::io_context io;
  LinkSide a{UserId(1), UserId(2)}, b{UserId(2), UserId(1)};
  // What the engine hands every link: one set of socket knobs, one reactor pool.
  std::shared_ptr<sockets::SocketKnobs> knobs = std::make_shared<sockets::SocketKnobs>();
  std::shared_ptr<webrtc::runtime::ReactorPool> reactors = std::make_shared<webrtc::runtime::ReactorPool>();

  void SetUp() override { ::setenv("ZELKO_NO_IPV6", "1", 1); }

  asio::awaitable<bool> open(LinkSide& side, std::uint64_t generation) {
    auto [tx, rx] = unbounded_channel<EngineNotice>();
    side.notices = std::move(rx);
    side.generation = generation;
    LinkRequest request;
    request.user = side.friend_id;
    request.generation = generation;
    request.knobs = knobs;
    request.reactors = reactors;
    request.voice.stun = {};
    // Host candidates leave out loopback addresses unless bound to one.
    request.udp_addresses = {"127.0.0.1:0"};
    auto built = co_await build_link(std::move(request), std::move(tx));
    EXPECT_TRUE(built) << (built ? "" : built.error().display());
    if (!built) co_return false;
    side.link = std::move(*built);
    co_return true;
  }

  asio::awaitable<void> signal_candidates(std::size_t& a_sent, std::size_t& b_sent) {
    a.take_notices();
    b.take_notices();
    while (a_sent < a.candidates.size()) (void)co_await b.link->pc->add_ice_candidate(a.candidates[a_sent++]);
    while (b_sent < b.candidates.size()) (void)co_await a.link->pc->add_ice_candidate(b.candidates[b_sent++]);
  }

  asio::awaitable<bool> call_and_answer() {
    auto offer = a.link->pc->create_offer(std::nullopt);
    if (!offer) co_return false;
    EXPECT_NE(offer->sdp.find("a=rtpmap:63 red/48000/2"), std::string::npos) << offer->sdp;
    EXPECT_NE(offer->sdp.find("a=fmtp:63 111/111"), std::string::npos);
    EXPECT_TRUE(co_await a.link->pc->set_local_description(*offer));
    EXPECT_TRUE(co_await b.link->pc->set_remote_description(*offer));
    auto answer = b.link->pc->create_answer(std::nullopt);
    if (!answer) co_return false;
    EXPECT_TRUE(co_await b.link->pc->set_local_description(*answer));
    EXPECT_TRUE(co_await a.link->pc->set_remote_description(*answer));
    // A second copy of the answer comes too late: the stale-answer rule catches it.
    auto again = co_await a.link->pc->set_remote_description(*answer);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_TRUE(is_stale_answer_error(again.error().display())) << again.error().display();
    }
    co_return true;
  }

  // Both links built, called, answered and connected.
  asio::awaitable<bool> connect_pair(std::size_t& a_sent) {
    if (!co_await open(a, 1) || !co_await open(b, 5)) co_return false;
    if (!co_await call_and_answer()) co_return false;
    std::size_t b_sent = 0;
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < end && !(a.state == stack::RTCPeerConnectionState::Connected &&
                                                       b.state == stack::RTCPeerConnectionState::Connected)) {
      co_await signal_candidates(a_sent, b_sent);
      co_await link_pause(5ms);
    }
    EXPECT_EQ(a.state, stack::RTCPeerConnectionState::Connected);
    EXPECT_EQ(b.state, stack::RTCPeerConnectionState::Connected);
    co_return a.state == stack::RTCPeerConnectionState::Connected&& b.state ==
        stack::RTCPeerConnectionState::Connected;
  }

  template <class F>
  void run(F body) {
    links_test::run_until_done(io, std::move(body), 15s);
  }
};

TEST_F(LinkPairFixture, LinksConnectAndCarryAudioIntoTheFriendsRing) {
  auto [producer, consumer] = new_packet_ring();
  run([&]() -> asio::awaitable<void> {
    std::size_t a_sent = 0;
    if (!co_await connect_pair(a_sent)) co_return;
    b.link->ring_slot->put(std::move(producer));
    EXPECT_GT(a_sent, 0u);

    for (std::uint16_t i = 0; i < 20; ++i) {
      wire::RtpPacket p;
      p.header.payload_type = kOpusPayloadType;
      p.header.sequence_number = static_cast<std::uint16_t>(1000 + i);
      p.header.timestamp = 480u * (1000u + i);
      p.header.ssrc = a.link->ssrc;
      std::vector<std::uint8_t> payload(40, static_cast<std::uint8_t>(i));
      p.payload = wire::SharedBytes(payload);
      EXPECT_TRUE(co_await a.link->track->write_rtp(std::move(p)));
      co_await link_pause(10ms);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (b.link->rx_counters->delivered.load() < 18 && std::chrono::steady_clock::now() < until)
      co_await link_pause(10ms);
    b.take_notices();
    a.take_notices();
    co_await a.link->pc->close();
    co_await b.link->pc->close();
  });
  EXPECT_GE(b.link->rx_counters->delivered.load(), 18u);
  EXPECT_EQ(b.link->rx_counters->lost.load(), 0u);
  std::size_t in_ring = 0;
  audio::packet::AudioPacket packet;
  while (consumer.pop(packet)) {
    EXPECT_EQ(packet.len, 40u);
    ++in_ring;
  }
  EXPECT_EQ(in_ring, b.link->rx_counters->delivered.load());
  // Each side's join steps: gathering done, ICE connected, and the friend's first audio on B.
  for (auto* side : {&a, &b}) {
    SCOPED_TRACE(side == &a ? "a" : "b");
    EXPECT_NE(std::find(side->steps.begin(), side->steps.end(), JoinStepKind::Ice), side->steps.end());
    EXPECT_NE(std::find(side->steps.begin(), side->steps.end(), JoinStepKind::Gathered), side->steps.end());
    EXPECT_EQ(side->stale, 0u);
  }
  EXPECT_EQ(std::count(b.steps.begin(), b.steps.end(), JoinStepKind::FirstAudio), 1);
}

// A friend whose sender restarts in the middle of the call (a new SSRC, its numbers
// and timestamps started afresh), then changes SSRC every few packets past the
// receive-stream cap, in valid SRTP through the real stack: the friend's figures are
// the packets it sent and the ones it dropped on the way.
TEST_F(LinkPairFixture, AFriendsFiguresHoldThroughChangesOfSsrc) {
  auto [producer, consumer] = new_packet_ring();
  std::uint64_t sent = 0, dropped = 0;
  run([&]() -> asio::awaitable<void> {
    std::size_t a_sent = 0;
    if (!co_await connect_pair(a_sent)) co_return;
    b.link->ring_slot->put(std::move(producer));
    auto source = [&](std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, int count,
                      const std::set<int>& drop) -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        if (drop.contains(i)) {
          ++dropped;
          continue;
        }
        wire::RtpPacket p;
        p.header.payload_type = kOpusPayloadType;
        p.header.sequence_number = static_cast<std::uint16_t>(seq + i);
        p.header.timestamp = ts + 480u * static_cast<std::uint32_t>(i);
        p.header.ssrc = ssrc;
        p.payload = wire::SharedBytes(std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i)));
        EXPECT_TRUE(co_await a.link->track->write_rtp(std::move(p)));
        ++sent;
        co_await link_pause(2ms);
      }
    };
    // Sets made outside the awaits: GCC 12 takes no braced lists inside co_await.
    const std::set<int> none, first{20, 21, 60}, restarted{10, 50}, second{1};
    co_await source(a.link->ssrc, 1000, 48000, 100, first);
    co_await source(0x5EED0001, 40000, 3000000000u, 100, restarted);
    for (std::uint32_t n = 0; n < 100; ++n)
      co_await source(0x5EED1000 + n, static_cast<std::uint16_t>(n * 997), n * 7919u * 480u, 4,
                      n % 10 == 0 ? second : none);
    co_await source(0x5EED2000, 7, 0, 60, none);
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto& rx = *b.link->rx_counters;
    while (peer_stats_of(a.self, rx, std::nullopt).received < sent &&
           std::chrono::steady_clock::now() < until)
      co_await link_pause(10ms);
    co_await a.link->pc->close();
    co_await b.link->pc->close();
  });
  const auto stats = peer_stats_of(a.self, *b.link->rx_counters, std::nullopt);
  EXPECT_EQ(sent, 100u + 100u + 400u + 60u - dropped);
  EXPECT_EQ(stats.received, sent);
  EXPECT_EQ(stats.lost, dropped);
  EXPECT_EQ(stats.reordered, 0u);
}

}  // namespace
}  // namespace zelko::voice::engine
