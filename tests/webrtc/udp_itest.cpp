// The built-in UDP socket on real loopback sockets: batched receive with
// receive offload, segmented sends, the fall-back when segmentation is refused.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <numeric>
#include <vector>

#include "socket_fixture.hpp"
#include "webrtc/runtime/default_runtime.hpp"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zelko::webrtc::runtime {
namespace {

namespace asio = boost::asio;
using socket_test::bound_socket;
using socket_test::run_coroutine;

// Two wrapped loopback sockets on one io_context, which a test drives through run_coroutine. io is
// declared before tx and rx so that it is destroyed after them, as both were created on its
// executor.
struct UdpPair {
  asio::io_context io;
  DefaultRuntime rt;
  SocketAddr tx_addr, rx_addr;
  std::shared_ptr<AsyncUdpSocket> tx, rx;

  UdpPair() {
    auto tx_fd = bound_socket(SOCK_DGRAM, &tx_addr);
    auto rx_fd = bound_socket(SOCK_DGRAM, &rx_addr);
    tx = *rt.wrap_udp_socket(io.get_executor(), std::move(tx_fd));
    rx = *rt.wrap_udp_socket(io.get_executor(), std::move(rx_fd));
  }
};

// The i / 1200 term sets segments apart once i * 7 repeats modulo 256. Byte 0 of segment 16 is i =
// 19200, where i * 7 gives 0 as in segment 0, and the term makes it 16. A swapped or repeated
// segment therefore fails the comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 1200);
  return v;
}

// One send of 4100 bytes must come back as one buffer plus a stride, and the empty and 700-byte
// datagrams after it must keep entries of their own.
TEST(UdpSocketTest, ASegmentedRunArrivesCoalescedWithItsStrideAndPlainDatagramsGetOne) {
  UdpPair p;
  ASSERT_GE(p.tx->max_transmit_segments(), 2u) << "this kernel has no UDP segmentation offload";
  EXPECT_EQ(p.rx->max_receive_segments(), 64u);
  EXPECT_NE(p.rx->debug_text().find("gro_segments: 64"), std::string::npos) << p.rx->debug_text();

  auto run = pattern(3 * 1200 + 500);  // three full segments and a short one
  std::vector<std::uint8_t> empty;
  // The first buffer must hold a whole coalesced run, so it has room for 64 datagrams of 1500
  // bytes; the other two each take a single datagram.
  std::vector<std::uint8_t> buffer(64 * 1500), buffer2(2000), buffer3(2000);
  std::span<std::uint8_t> bufs[3] = {buffer, buffer2, buffer3};
  UdpRecvMeta meta[3];
  std::size_t filled = 0;
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    UdpTransmit t{p.rx_addr, std::nullopt, run, 1200, std::nullopt};
    auto sent = co_await p.tx->send_batch(t);
    EXPECT_EQ(sent.value_or(0), run.size());
    EXPECT_TRUE(co_await p.tx->send(std::span(empty), p.rx_addr));
    std::vector<std::uint8_t> one(700, 1);
    EXPECT_TRUE(co_await p.tx->send(one, p.rx_addr));
    // recv_batch may fill fewer entries than offered, so the loop offers the rest. Buffers and
    // metadata advance by the same count, which keeps meta[i] describing bufs[i].
    while (filled < 3) {
      std::span<const std::span<std::uint8_t>> rest(bufs + filled, 3 - filled);
      auto r = co_await p.rx->recv_batch(rest, std::span(meta + filled, 3 - filled));
      EXPECT_TRUE(r);
      // ASSERT macros use a plain return, which a coroutine cannot contain, so EXPECT records the
      // failure and co_return leaves. filled then stays below 3 and the check after the run stops
      // the test.
      if (!r) co_return;
      filled += *r;
    }
  }));
  ASSERT_EQ(filled, 3u);
  EXPECT_EQ(meta[0].addr, p.tx_addr);
  EXPECT_EQ(meta[0].len, run.size());
  EXPECT_EQ(meta[0].stride, 1200u);
  EXPECT_EQ(meta[0].datagram_count(), 4u);
  EXPECT_TRUE(std::equal(run.begin(), run.end(), buffer.begin()));
  ASSERT_TRUE(meta[0].dst_ip);
  EXPECT_EQ(meta[0].dst_ip->to_string(), "127.0.0.1");
  EXPECT_EQ(meta[1].len, 0u);
  EXPECT_EQ(meta[1].stride, 1u);  // an empty datagram: never stride 0
  EXPECT_EQ(meta[2].len, 700u);
  EXPECT_EQ(meta[2].stride, 700u);
}

TEST(UdpSocketTest, TheEcnMarkAndTheSourceAddressTravelWithTheDatagram) {
  UdpPair p;
  std::vector<std::uint8_t> buf(2000);
  std::span<std::uint8_t> bufs[1] = {buf};
  UdpRecvMeta meta[1];
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> one(100, 7);
    UdpTransmit t{p.rx_addr, std::uint8_t{0x02}, one, std::nullopt, p.tx_addr.ip};
    EXPECT_EQ((co_await p.tx->send_batch(t)).value_or(0), 100u);
    auto r = co_await p.rx->recv_batch(bufs, meta);
    EXPECT_EQ(r.value_or(0), 1u);
  }));
  EXPECT_EQ(meta[0].len, 100u);
  EXPECT_EQ(meta[0].ecn, std::optional<std::uint8_t>(0x02));
  EXPECT_EQ(meta[0].addr, p.tx_addr);
  // Only presence is checked, because the index itself depends on the host.
  EXPECT_TRUE(meta[0].interface_index.has_value());
}

TEST(UdpSocketTest, TwentySegmentsOfTwelveHundredBytesArriveAsTwentyDatagrams) {
  UdpPair p;
  auto peer = bound_socket(SOCK_DGRAM);  // no receive offload: the kernel splits the run
  auto peer_addr = *local_address_of(peer.get());
  auto run = pattern(20 * 1200);
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    UdpTransmit t{peer_addr, std::nullopt, run, 1200, std::nullopt};
    EXPECT_EQ((co_await p.tx->send_batch(t)).value_or(0), run.size());
  }));
  std::vector<std::uint8_t> buf(65536);
  // These reads block until a datagram arrives. Datagram i must equal the slice at i * 1200, so
  // order counts as well as size.
  for (int i = 0; i < 20; ++i) {
    ssize_t n = ::recv(peer.get(), buf.data(), buf.size(), 0);
    ASSERT_EQ(n, 1200) << "datagram " << i;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1200, run.begin() + i * 1200));
  }
  // A twenty-first read must find nothing; without MSG_DONTWAIT it would block forever.
  EXPECT_LT(::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0);
}

TEST(UdpSocketTest, ARunTheKernelRefusesToSegmentIsResentOneDatagramAtATime) {
  UdpPair p;
  // Segmentation has to be on at the start, otherwise the later check for 1 would pass without a
  // fall-back taking place.
  ASSERT_GE(p.tx->max_transmit_segments(), 2u);
  auto peer = bound_socket(SOCK_DGRAM);
  auto peer_addr = *local_address_of(peer.get());
  // More segments than one offloaded send may carry: EINVAL from the kernel.
  auto run = pattern(200 * 10);
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    UdpTransmit t{peer_addr, std::nullopt, run, 10, std::nullopt};
    auto sent = co_await p.tx->send_batch(t);
    EXPECT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent.value_or(0), run.size());
  }));
  EXPECT_EQ(p.tx->max_transmit_segments(), 1u);  // segmentation stays off for this socket
  std::vector<std::uint8_t> buf(2000);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT), 10) << "datagram " << i;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, run.begin() + i * 10));
  }
}

TEST(UdpSocketTest, ARecvWaitsForTheNextDatagramAndATryWithNothingThereIsNotReady) {
  UdpPair p;
  std::vector<std::uint8_t> buf(2000);
  std::span<std::uint8_t> bufs[1] = {buf};
  UdpRecvMeta meta[1];
  // Runs before anything is sent, so the outer optional is empty: not ready, as opposed to an
  // error inside it.
  EXPECT_FALSE(p.rx->try_recv_batch(bufs, meta).has_value());
  std::optional<std::pair<std::size_t, SocketAddr>> got;
  ASSERT_TRUE(run_coroutine(p.io, [&]() -> asio::awaitable<void> {
    // The 30 ms delay lets recv start waiting on an empty socket first, so the wake-up is tested
    // and not a read of queued data.
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await later.async_wait(asio::use_awaitable);
          std::vector<std::uint8_t> hello = {'h', 'i'};
          co_await p.tx->send(hello, p.rx_addr);
        },
        asio::detached);
    auto r = co_await p.rx->recv(buf);
    if (r) got = *r;
  }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 2u);
  EXPECT_EQ(got->second, p.tx_addr);
}

// The empty-queue hint: a read with room to spare or one that finds nothing
// says the queue is empty, a full one does not; and a receive made while the
// hint is stale still returns what arrived after the read.
TEST(UdpSocketTest, AReadThatEmptiesTheQueueSaysSoAndTheNextReceiveStillSeesLaterDatagrams) {
  UdpPair p;
  std::vector<std::uint8_t> a(2000), b(2000);
  std::span<std::uint8_t> bufs[2] = {a, b};
  UdpRecvMeta meta[2];
  const auto queue = [&](std::uint8_t tag) {
    const std::uint8_t bytes[] = {tag};
    ASSERT_TRUE(
        p.tx->try_send_batch(UdpTransmit{p.rx_addr, std::nullopt, bytes, std::nullopt, std::nullopt}));
  };
  // Cases run in order on one socket and leave their remainder behind: {3, 2, false} queues three
  // and reads two, and {0, 1, true} then reads the third. {2, 2, false} expects false though
  // nothing is left, since a full read cannot tell.
  const struct {
    int queued;
    std::size_t read;
    bool empty;
  } cases[] = {{1, 1, true}, {2, 2, false}, {0, 0, true}, {3, 2, false}, {0, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    for (int i = 0; i < c.queued; ++i) queue(static_cast<std::uint8_t>(i));
    auto got = p.rx->try_recv_batch(bufs, meta);
    EXPECT_EQ(got && *got ? **got : 0, c.read);
    EXPECT_EQ(p.rx->known_empty(), std::optional<bool>(c.empty));
  }
  // Arrives after the read that found the queue empty, before the receive waits.
  queue(42);
  std::optional<std::size_t> received;
  // The last case left the hint at true, so a receive that trusted it and waited for a new arrival
  // could miss tag 42. The time limit turns such a hang into a failure.
  ASSERT_TRUE(run_coroutine(
      p.io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await p.rx->recv_batch(bufs, meta);
        if (r) received = *r;
      },
      std::chrono::milliseconds(2000)))
      << "the receive missed a datagram queued before it waited";
  ASSERT_EQ(received, 1u);
  EXPECT_EQ(a[0], 42);
}

TEST(UdpSocketTest, ATryOnADescriptorThatIsNotThereFailsWithItsErrorAndNothingThereIsNotReady) {
  UdpPair p;
  auto offload = UdpOffload::configure(bound_socket(SOCK_DGRAM).get());
  ASSERT_TRUE(offload);
  std::vector<std::uint8_t> buf(2000);
  std::span<std::uint8_t> bufs[1] = {buf};
  UdpRecvMeta meta[1];
  auto bad = udp_try_recv_batch(*offload, -1, bufs, meta);
  // The outer optional says whether there is an outcome, the inner value whether it succeeded. A
  // bad descriptor must give an outcome holding an error, or it would look merely not ready.
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().os_code(), EBADF);
  EXPECT_FALSE(p.rx->try_recv_batch(bufs, meta).has_value());
}

}  // namespace
}  // namespace zelko::webrtc::runtime
