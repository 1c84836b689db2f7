// The impairing socket on real loopback UDP sockets: delays that keep order, doubled
// datagrams, split segments, killed sockets, the drop window and the direct-fails list.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../../webrtc/socket_fixture.hpp"
#include "voice/rehearsal/hole_socket.hpp"
#include "voice/rehearsal/socket_knobs.hpp"
#include "webrtc/runtime/default_runtime.hpp"

namespace zelko::voice::sockets {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using webrtc::socket_test::bound_socket;
using webrtc::socket_test::run_coroutine;

// Two loopback sockets, each reachable bare (a_plain, b_plain) and through an impairing wrapper
// (a, b). Both wrappers share one set of knobs, so a datagram from a to b is impaired on sending
// and again on receiving; using a bare socket at one end isolates a single pass. io is declared
// first so that it is destroyed after the sockets that use its executor.
struct HolePair {
  asio::io_context io;
  rt::DefaultRuntime runtime;
  rt::SocketAddr a_addr, b_addr;
  std::shared_ptr<rt::AsyncUdpSocket> a_plain, b_plain;
  std::shared_ptr<SocketKnobs> knobs;
  std::shared_ptr<HoleSocket> a, b;

  // Passing the knobs of another pair puts both pairs under the same switches.
  explicit HolePair(const char* spec = nullptr,
                    std::shared_ptr<SocketKnobs> shared = std::make_shared<SocketKnobs>())
      : knobs(std::move(shared)) {
    if (spec != nullptr) {
      // A slot takes one impairment, so a spec given together with knobs that already carry one
      // fails here.
      EXPECT_TRUE(knobs->impairment().install(*ImpairmentSpec::parse(spec))) << spec;
    }
    // bound_socket fills in the address it was given, and the tests send to it.
    a_plain = *runtime.wrap_udp_socket(io.get_executor(), bound_socket(SOCK_DGRAM, &a_addr));
    b_plain = *runtime.wrap_udp_socket(io.get_executor(), bound_socket(SOCK_DGRAM, &b_addr));
    a = std::make_shared<HoleSocket>(a_plain, io.get_executor(), knobs);
    b = std::make_shared<HoleSocket>(b_plain, io.get_executor(), knobs);
  }
};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// One datagram from the socket, or nothing within `limit` (a loaded machine may
// hold a datagram that is due for a while, so the limit for one is generous).
asio::awaitable<std::optional<std::string>> recv_text(rt::AsyncUdpSocket& s, Duration limit = 5s) {
  const Instant end = Clock::now() + limit;
  std::vector<std::uint8_t> buf(2000);
  std::span<std::uint8_t> bufs[1] = {buf};
  rt::UdpRecvMeta meta[1];
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Clock::now() < end) {
    // Polling lets this give up at its limit; awaiting recv_batch would hang in the tests where
    // nothing is meant to arrive. A result other than one datagram is passed over and tried again
    // until the limit.
    if (auto r = s.try_recv_batch(bufs, meta)) {
      if (*r && **r == 1)
        co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(meta[0].len));
    }
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

asio::awaitable<void> send_text(rt::AsyncUdpSocket& s, rt::SocketAddr to, std::string_view text) {
  // The copy lives in the coroutine's frame, so the bytes stay valid while the send is suspended.
  const auto bytes = bytes_of(text);
  auto r = co_await s.send_batch(rt::UdpTransmit{to, std::nullopt, bytes, std::nullopt, std::nullopt});
  EXPECT_TRUE(r.has_value());
  if (r) {
    // This holds for datagrams that the impairing socket discards as well: it reports them as sent
    // in full, so a loss shows only at the receiver.
    EXPECT_EQ(*r, bytes.size());
  }
}

TEST(HoleSocketTest, NothingSetPassesBothWays) {
  HolePair p;
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    co_await send_text(*p.a, p.b_addr, "one");
    EXPECT_EQ(co_await recv_text(*p.b), "one");
    co_await send_text(*p.b, p.a_addr, "two");
    std::vector<std::uint8_t> buf(100);
    std::span<std::uint8_t> bufs[1] = {buf};
    rt::UdpRecvMeta meta[1];
    // The awaiting receive is tried here besides the polling one, and the sender's address must
    // come through the wrapper unchanged.
    auto r = co_await p.a->recv_batch(bufs, meta);
    EXPECT_EQ(r.value_or(0), 1u);
    EXPECT_EQ(meta[0].addr, p.b_addr);
  }));
  EXPECT_NE(p.a->debug_text().find("HoleSocket { inner: UdpSocket"), std::string::npos) << p.a->debug_text();
}

// The Driver skips its follow-up read when a socket says it is empty: the
// impairing socket passes the inner socket's word on, except while datagrams
// it holds may come due without the inner socket.
TEST(HoleSocketTest, SaysItIsEmptyOnlyWhenNothingItHoldsCanComeDue) {
  for (const char* spec : {static_cast<const char*>(nullptr), "delay=100,dir=out", "delay=100,dir=in"}) {
    SCOPED_TRACE(spec ? spec : "no impairment");
    HolePair p(spec);
    const bool holds_incoming = spec != nullptr && std::string_view(spec).ends_with("dir=in");
    ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
      co_await send_text(*p.b_plain, p.a_addr, "one");
      // There is room for four datagrams while one is sent, so the read comes back partly filled.
      std::vector<std::uint8_t> buf(4 * 100);
      std::span<std::uint8_t> bufs[4] = {std::span(buf).subspan(0, 100), std::span(buf).subspan(100, 100),
                                         std::span(buf).subspan(200, 100), std::span(buf).subspan(300, 100)};
      rt::UdpRecvMeta meta[4];
      auto r = co_await p.a->recv_batch(bufs, meta);
      EXPECT_EQ(r.value_or(0), 1u) << (spec ? spec : "none");
    }));
    if (holds_incoming) {
      // nullopt means the socket makes no statement, so the caller has to go on reading.
      EXPECT_EQ(p.a->known_empty(), std::nullopt) << spec;
    } else {
      EXPECT_EQ(p.a->known_empty(), p.a_plain->known_empty()) << (spec ? spec : "none");
      // Comparing with the inner socket alone would also pass if both said nothing; this demands a
      // definite true.
      EXPECT_EQ(p.a->known_empty(), std::optional<bool>(true)) << (spec ? spec : "none");
    }
  }
}

TEST(HoleSocketTest, ADelayedSendLeavesLaterInOrder) {
  HolePair p("delay=100,dir=out");
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    // Taken before the send, so a slow machine can only lengthen the measured time and the lower
    // bound still holds.
    const Instant sent = Clock::now();
    co_await send_text(*p.a, p.b_addr, "first");
    co_await send_text(*p.a, p.b_addr, "second");
    EXPECT_EQ(co_await recv_text(*p.b_plain), "first");
    EXPECT_GE(Clock::now() - sent, 100ms);  // not before its delay
    EXPECT_EQ(co_await recv_text(*p.b_plain), "second");
  }));
  // Dir out: what comes in is not held, however long the sends are.
  HolePair slow("delay=10000,dir=out");
  // The sends' 10 s delay is longer than the 5 s limit of the receive, so a delay wrongly applied
  // to incoming datagrams would end in nullopt.
  ASSERT_TRUE(run_coroutine(slow.io, [&]() -> asio::awaitable<void> {
    co_await send_text(*slow.b_plain, slow.a_addr, "back");
    EXPECT_EQ(co_await recv_text(*slow.a, 5s), "back");
  }));
}

// Reading from the bare socket counts the copies made by one pass: exactly two, with no third
// within 100 ms. Through b, each copy would be doubled again.
TEST(HoleSocketTest, FullDuplicationDoublesBothWays) {
  HolePair p("dup=100");
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    co_await send_text(*p.a, p.b_addr, "x");
    EXPECT_EQ(co_await recv_text(*p.b_plain), "x");
    EXPECT_EQ(co_await recv_text(*p.b_plain), "x");
    EXPECT_EQ(co_await recv_text(*p.b_plain, 100ms), std::nullopt);
    co_await send_text(*p.b_plain, p.a_addr, "y");
    std::vector<std::uint8_t> buf(100);
    // With a single buffer, one receive returns one copy and the other has to wait for the next
    // call.
    std::span<std::uint8_t> bufs[1] = {buf};
    rt::UdpRecvMeta meta[1];
    for (int i = 0; i < 2; ++i) {
      auto r = co_await p.a->recv_batch(bufs, meta);  // the second copy comes from the hold
      EXPECT_EQ(r.value_or(0), 1u);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(meta[0].len)), "y");
    }
  }));
}

TEST(HoleSocketTest, ASegmentedBatchIsDeliveredOneDatagramAtATime) {
  HolePair p("delay=30,dir=in");
  // Without segmentation offload the bare socket could not send the whole run in one call, and the
  // test would have nothing to split.
  ASSERT_GE(p.a_plain->max_transmit_segments(), 2u) << "this kernel has no UDP segmentation offload";
  std::vector<std::uint8_t> run(3 * 1200);
  // Fills each 1200-byte segment with its own number: bytes 0 to 1199 hold 1, bytes 1200 to 2399
  // hold 2, and the rest 3. The check of buf[0] below then shows both the order and the split.
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i / 1200 + 1);
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    auto sent =
        co_await p.a_plain->send_batch(rt::UdpTransmit{p.b_addr, std::nullopt, run, 1200, std::nullopt});
    EXPECT_TRUE(sent.has_value());
    // Large enough to take the whole 3600-byte run if the kernel hands it over in one piece.
    std::vector<std::uint8_t> buf(64 * 1500);
    std::span<std::uint8_t> bufs[1] = {buf};
    rt::UdpRecvMeta meta[1];
    const Instant start = Clock::now();
    for (std::uint8_t seg = 1; seg <= 3; ++seg) {
      auto r = co_await p.b->recv_batch(bufs, meta);
      EXPECT_EQ(r.value_or(0), 1u);
      EXPECT_EQ(meta[0].len, 1200u);
      // A stride equal to the length says that the buffer holds one datagram, so a reader does not
      // split it again.
      EXPECT_EQ(meta[0].stride, 1200u);
      EXPECT_EQ(buf[0], seg);
      EXPECT_EQ(meta[0].addr, p.a_addr);
    }
    // The bound lies 5 ms below the 30 ms delay, which leaves some slack in the timing.
    EXPECT_GE(Clock::now() - start, 25ms);
  }));
}

TEST(HoleSocketTest, KilledSocketsStaySilentWhileNewOnesWork) {
  HolePair old_pair;
  // Affects sockets that exist at this moment. The second pair is made afterwards with the same
  // knobs and has to work normally.
  old_pair.knobs->kill_existing_sockets();
  HolePair fresh(nullptr, old_pair.knobs);
  ASSERT_TRUE(run_coroutine(old_pair.io, [&]() -> asio::awaitable<void> {
    co_await send_text(*old_pair.a, old_pair.b_addr, "lost");  // reported as sent
    EXPECT_EQ(co_await recv_text(*old_pair.b_plain, 100ms), std::nullopt);
    // Sent from the bare socket, so the silence here is due to the receiving side alone.
    co_await send_text(*old_pair.a_plain, old_pair.b_addr, "unheard");
    EXPECT_EQ(co_await recv_text(*old_pair.b, 100ms), std::nullopt);
  }));
  // The new pair has its own io context, so it needs a run of its own.
  ASSERT_TRUE(run_coroutine(fresh.io, [&]() -> asio::awaitable<void> {
    co_await send_text(*fresh.a, fresh.b_addr, "alive");
    EXPECT_EQ(co_await recv_text(*fresh.b), "alive");
  }));
}

TEST(HoleSocketTest, TheDropWindowSilencesBothWaysThenEnds) {
  HolePair p;
  // Long beside the two 100 ms looks inside it, so a loaded machine still sends both in time.
  p.knobs->drop_everything_for(2s);
  // Read after the window was opened, so it is no earlier than the window's end; the 20 ms added
  // below put the last sends clearly outside.
  const Instant window_end = Clock::now() + 2s;
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    co_await send_text(*p.a, p.b_addr, "out");
    EXPECT_EQ(co_await recv_text(*p.b_plain, 100ms), std::nullopt);
    co_await send_text(*p.b_plain, p.a_addr, "in");
    EXPECT_EQ(co_await recv_text(*p.a, 100ms), std::nullopt);
    asio::steady_timer t(co_await asio::this_coro::executor, window_end + 20ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await send_text(*p.a, p.b_addr, "after");
    EXPECT_EQ(co_await recv_text(*p.b), "after");
    co_await send_text(*p.b_plain, p.a_addr, "back");
    EXPECT_EQ(co_await recv_text(*p.a), "back");
  }));
}

// The senders are bare sockets, so the loss can only happen as p.a reads.
TEST(HoleSocketTest, RandomIncomingLossDiscardsWholeBatches) {
  HolePair p;
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    p.knobs->set_random_loss(100);
    for (int i = 0; i < 3; ++i) co_await send_text(*p.b_plain, p.a_addr, "gone");
    // This look must run while the loss is on, since it takes the three waiting datagrams off the
    // socket. One that survived would arrive below in place of "kept".
    EXPECT_EQ(co_await recv_text(*p.a, 100ms), std::nullopt);
    // 0 switches the loss off again on a live socket.
    p.knobs->set_random_loss(0);
    co_await send_text(*p.b_plain, p.a_addr, "kept");
    EXPECT_EQ(co_await recv_text(*p.a), "kept");
  }));
}

TEST(HoleSocketTest, DirectFailsLetsOnlyTheTurnServerThrough) {
  HolePair p;
  rt::SocketAddr turn_addr;
  auto turn = *p.runtime.wrap_udp_socket(p.io.get_executor(), bound_socket(SOCK_DGRAM, &turn_addr));
  // From here on, sends to addresses outside this list vanish but are still reported as sent, so
  // the first send passes its own checks and only b_plain shows the loss.
  p.knobs->set_direct_fails({turn_addr});
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    co_await send_text(*p.a, p.b_addr, "direct");
    co_await send_text(*p.a, turn_addr, "relayed");
    EXPECT_EQ(co_await recv_text(*p.b_plain, 100ms), std::nullopt);
    EXPECT_EQ(co_await recv_text(*turn), "relayed");
  }));
}

}  // namespace
}  // namespace zelko::voice::sockets
