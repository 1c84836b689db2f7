// The Driver's handling of its sockets, through a runtime whose UDP sockets
// fail on command and record every receive: a socket whose network is
// unreachable is parked (one WARN, later datagrams dropped silently until the
// next bind or until a send from it works again), a receive error that is not transient removes the socket,
// ending the loop when it was the only one, and a burst is read in one wake-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <numeric>

#include "faulty_runtime.hpp"
#include "peer_connection_support.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace zelko::webrtc::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Suspends the calling coroutine instead of blocking its thread, so other work on the same
// io_context, the Driver's included, can go on while a test waits.
asio::awaitable<void> fault_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The test and the code it drives share these objects. Every FaultySocket of the runtime holds the
// same faults, so a field changed in mid-test takes effect at the next send or receive. In script,
// outgoing is what the Driver is to send and received is what it has read.
struct FaultFixture : ::testing::Test {
  std::shared_ptr<StackScript> script = std::make_shared<StackScript>();
  std::shared_ptr<SocketFaults> faults = std::make_shared<SocketFaults>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  asio::io_context io;

  // Binds port 0, so the system picks a free port and a test learns it only from gathered(). A
  // failed build is reported here and gives a null pointer.
  asio::awaitable<peer_connection::PeerConnectionPtr> build() {
    peer_connection::PeerConnectionBuilder b;
    b.udp_bind_addresses = {"127.0.0.1:0"};
    b.handler = handler;
    b.runtime = std::make_shared<FaultyRuntime>(faults);
    // The parking test depends on this: its second gathering has to come with a fresh bind.
    b.rebind_on_restart = true;
    auto pc = co_await b.build_with(scripted_ports(script));
    EXPECT_TRUE(pc);
    co_return pc ? *pc : nullptr;
  }

  // Starts gathering and reads the socket's address out of the first local candidate. The list is
  // cleared first so that a second call, after a rebind, cannot return the old address. The wait
  // is bounded at 1000 rounds of 1 ms; if no candidate came by then, at(0) throws.
  asio::awaitable<wire::SocketAddr> gathered(peer_connection::PeerConnection& pc) {
    script->local_candidates.clear();
    EXPECT_TRUE(co_await pc.set_local_description(stack::RTCSessionDescription::offer("v=0")));
    for (int i = 0; i < 1000 && script->local_candidates.empty(); ++i) co_await fault_sleep(1ms);
    auto text = script->local_candidates.at(0).candidate;
    // Skips the 10 characters of "candidate:", which the parser is not given.
    auto c = ice::Candidate::unmarshal(std::string_view(text).substr(10));
    co_return *wire::SocketAddr::parse(fmt::format("{}:{}", c->address(), c->port()));
  }

  // Only fills the script's queue; the tests send a WriteNotify afterwards to have the Driver look
  // at it. The local address must be that of a socket bound now. Numbering starts at 0 in each
  // call, so two batches carry the same numbers.
  void queue_datagrams(const wire::SocketAddr& local, int n,
                       const wire::SocketAddr& to = *wire::SocketAddr::parse("127.0.0.1:9")) {
    for (int i = 0; i < n; ++i) {
      wire::StampedDatagram d;
      d.transport.local_addr = local;
      d.transport.peer_addr = to;
      // RTP as far as the Driver's count looks: version 2, Opus, then the number.
      d.payload.assign(100, 0);
      d.payload[0] = 0x80;
      d.payload[1] = 111;
      d.payload[2] = static_cast<std::uint8_t>(i);
      script->outgoing.push_back(std::move(d));
    }
  }
};

// Counts occurrences, not lines; the search resumes one character after each hit, so overlapping
// ones count too.
std::size_t fault_count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(FaultFixture, AnUnreachableNetworkParksTheSocketUntilTheNextBind) {
  ::testing::internal::CaptureStderr();
  // The closure is a temporary that lives until this full statement ends, so the coroutine must be
  // finished when run_to_end returns; after that its captures would dangle.
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto local = co_await gathered(*pc);
    faults->send_errno = ENETUNREACH;
    // Set to zero after gathering, so that the counts below cover just the queued datagrams.
    faults->sends_tried = 0;
    queue_datagrams(local, 3);
    (void)pc->shared()->commands.try_send(peer_connection::command::WriteNotify{});
    // A fixed sleep, not a poll: the test has to give a second, unwanted send time to happen
    // before it can say there was none.
    co_await fault_sleep(30ms);
    EXPECT_EQ(faults->sends_tried, 1) << "after the first failure the rest are dropped unsent";
    queue_datagrams(local, 2);
    (void)pc->shared()->commands.try_send(peer_connection::command::WriteNotify{});
    co_await fault_sleep(30ms);
    EXPECT_EQ(faults->sends_tried, 1);
    // A rebind forgets the parked addresses.
    faults->send_errno.reset();
    (void)pc->create_offer(stack::RTCOfferOptions{true});
    // The new socket has its own port, so datagrams that are to leave through it must carry this
    // address, not the earlier one.
    const auto rebound = co_await gathered(*pc);
    queue_datagrams(rebound, 1);
    (void)pc->shared()->commands.try_send(peer_connection::command::WriteNotify{});
    // The counter was not reset, so 2 means the one failed try before the rebind plus a first try
    // after it.
    for (int i = 0; i < 1000 && faults->sends_tried < 2; ++i) co_await fault_sleep(1ms);
    EXPECT_GE(faults->sends_tried, 2);
    co_await pc->close();
  }());
  const auto out = ::testing::internal::GetCapturedStderr();
  // Five datagrams were queued on the parked socket, yet there is one parking line and one failure
  // line.
  EXPECT_EQ(fault_count(out, "Parking socket "), 1u) << out;
  EXPECT_EQ(fault_count(out, "Failed to write packet to 127.0.0.1:9"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("(os error 101); its datagrams are dropped until a send from it works again"));
}

// The cable is plugged back: the friend's datagram that arrives first lets the
// next send try the network, which works, and everything after it leaves too.
// What never left is counted apart from what did.
TEST_F(FaultFixture, ASocketWhoseNetworkComesBackSendsAgainWithoutARebind) {
  // Lives outside the coroutine so that it can be compared after the capture ends, with the log as
  // the failure text.
  std::vector<std::uint8_t> got;
  ::testing::internal::CaptureStderr();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto local = co_await gathered(*pc);
    // A real socket on loopback, because this test needs a peer that can both reach the Driver and
    // receive what it sends.
    asio::ip::udp::socket peer(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto peer_addr =
        *wire::SocketAddr::parse(fmt::format("127.0.0.1:{}", peer.local_endpoint().port()));
    faults->send_errno = ENETUNREACH;
    faults->sends_tried = 0;
    // The first of the three is tried and fails, which parks the socket; the other two are dropped
    // without a try. All three count as unsent below.
    queue_datagrams(local, 3, peer_addr);
    (void)pc->shared()->commands.try_send(peer_connection::command::WriteNotify{});
    for (int i = 0; i < 1000 && faults->sends_tried == 0; ++i) co_await fault_sleep(1ms);
    EXPECT_EQ(faults->sends_tried, 1);
    // Healing the network does not by itself tell the Driver anything; the datagram sent to it
    // next does.
    faults->send_errno.reset();
    const std::uint8_t hello[] = {0x80, 0};
    peer.send_to(asio::buffer(hello),
                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), local.port));
    // The arrival has to be handled before new datagrams are queued, or they could meet a socket
    // that is still parked and be dropped.
    for (int i = 0; i < 1000 && script->received.empty(); ++i) co_await fault_sleep(1ms);
    co_await fault_sleep(150ms);  // past the shortest spacing of two tries
    queue_datagrams(local, 2, peer_addr);
    (void)pc->shared()->commands.try_send(peer_connection::command::WriteNotify{});
    std::array<std::uint8_t, 200> buf{};
    for (int i = 0; i < 2; ++i) {
      asio::ip::udp::endpoint from;
      asio::steady_timer limit(co_await asio::this_coro::executor, 3s);
      // An expired timer arrives without an error and cancels the receive, which then ends with
      // one. When the datagram came first, the timer is cancelled, the handler gets an error and
      // leaves the peer alone.
      limit.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) peer.cancel();
      });
      boost::system::error_code ec;
      const auto len = co_await peer.async_receive_from(asio::buffer(buf), from,
                                                        asio::redirect_error(asio::use_awaitable, ec));
      limit.cancel();
      // After a timeout the loop stops with fewer numbers in got, so the comparison below fails
      // and prints the log instead of the test hanging.
      if (ec) break;
      EXPECT_EQ(len, 100u);
      got.push_back(buf[2]);
    }
    // The peer may have the datagram before the Driver has counted it, so the count is polled.
    for (int i = 0; i < 1000 && pc->rtp_datagrams().out < 2; ++i) co_await fault_sleep(1ms);
    EXPECT_EQ(pc->rtp_datagrams().out, 2u);
    EXPECT_EQ(pc->rtp_datagrams().unsent, 3u);
    co_await pc->close();
  }());
  const auto out = ::testing::internal::GetCapturedStderr();
  // Shows the order of arrival. The dropped batch carried 0 and 1 as well, so it is the counts of
  // 2 out and 3 unsent that tell the batches apart.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 1})) << out;
  EXPECT_EQ(fault_count(out, "Parking socket "), 1u) << out;
  EXPECT_EQ(fault_count(out, "Failed to write packet to "), 1u) << out;
  EXPECT_EQ(fault_count(out, " sends again after "), 1u) << out;
  EXPECT_THAT(out, HasSubstr("s parked; 3 datagrams were dropped unsent"));
}

TEST_F(FaultFixture, AReceiveErrorOnTheOnlySocketEndsTheDriver) {
  ::testing::internal::CaptureStderr();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    // Set before the build, so that the very first receive fails, without the inner socket being
    // read.
    faults->recv_errno = EACCES;
    auto pc = co_await build();
    // Has to be seen before close() is called below; otherwise the flag would not show that the
    // Driver ended by itself.
    for (int i = 0; i < 1000 && !pc->shared()->closed.load(); ++i) co_await fault_sleep(1ms);
    EXPECT_TRUE(pc->shared()->closed.load()) << "the Driver ended and marked the connection closed";
    co_await pc->close();
  }());
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fault_count(out, "Socket recv error on 127.0.0.1:"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("I/O error: Permission denied (os error 13)"));
}

TEST_F(FaultFixture, ABurstIsReadInOneWakeUpAndTheRestThroughTheRearmedReceive) {
  std::vector<std::string> reads;
  std::vector<int> order;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto local = co_await gathered(*pc);
    // A receive is already waiting here, but FaultySocket records it when it completes, so it
    // still appears as the first entry after the clear.
    faults->reads.clear();
    asio::ip::udp::socket peer(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), local.port);
    // All 70 wait on the socket before the Driver runs again.
    for (int i = 0; i < 70; ++i) {
      const std::uint8_t bytes[] = {0x80, static_cast<std::uint8_t>(i)};
      peer.send_to(asio::buffer(bytes), to);
    }
    for (int i = 0; i < 1000 && script->received.size() < 70; ++i) co_await fault_sleep(1ms);
    // Copied before close(), so that nothing done while closing can add to the record.
    reads = faults->reads;
    for (const auto& d : script->received) order.push_back(d.payload.at(1));
    co_await pc->close();
  }());
  // FaultySocket hands over one datagram per read, so the entries add up to the burst: 1 waited
  // for and 64 tried, then 1 waited for and 4 tried, which makes 70. The last try finds the socket
  // empty. The second wait shows that one wake-up stops after 64 tries even with more to read.
  std::vector<std::string> expected{"wait:1"};
  expected.insert(expected.end(), 64, "try:1");
  expected.push_back("wait:1");
  expected.insert(expected.end(), 4, "try:1");
  expected.push_back("try:-");
  EXPECT_EQ(reads, expected);
  std::vector<int> sent(70);
  std::iota(sent.begin(), sent.end(), 0);
  EXPECT_EQ(order, sent);
}

}  // namespace
}  // namespace zelko::webrtc::testing
