// Packets written from a thread of their own while the Driver is parked: the
// writer does the Driver's send step itself on real loopback sockets, over a
// scripted stack whose every RTP write queues one datagram. What cannot leave at
// once (a socket that would block, a failed send, relays, ICE-TCP, no socket) and
// what needs the Driver (an earlier deadline, an event) wakes it, and the wire
// keeps one order across both senders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <numeric>
#include <thread>

#include "base/log.hpp"
#include "faulty_runtime.hpp"
#include "loopback_pair.hpp"
#include "peer_connection_support.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace zelko::webrtc::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::size_t lines_with(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

struct InlineFixture : ::testing::Test {
  std::shared_ptr<StackScript> script = std::make_shared<StackScript>();
  std::shared_ptr<SocketFaults> faults = std::make_shared<SocketFaults>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  asio::io_context io;
  peer_connection::PeerConnectionPtr pc;
  std::optional<asio::ip::udp::socket> peer;
  wire::SocketAddr local;  // the Driver's socket
  wire::SocketAddr dest;   // the peer's

  // A connection whose packets go from its bound socket to the test's peer socket.
  asio::awaitable<void> build() {
    script->transceivers.push_back(scripted_transceiver(stack::RTCRtpTransceiverDirection::Sendrecv));
    peer_connection::PeerConnectionBuilder b;
    b.udp_bind_addresses = {"127.0.0.1:0"};
    b.handler = handler;
    b.runtime = std::make_shared<FaultyRuntime>(faults);
    auto built = co_await b.build_with(scripted_ports(script));
    EXPECT_TRUE(built);
    if (!built) co_return;
    pc = *built;
    EXPECT_TRUE(co_await pc->set_local_description(stack::RTCSessionDescription::offer("v=0")));
    EXPECT_TRUE(co_await call_until([&] { return !script->local_candidates.empty(); }, 10s));
    auto text = script->local_candidates.front().candidate;
    auto c = ice::Candidate::unmarshal(std::string_view(text).substr(10));
    local = *wire::SocketAddr::parse(fmt::format("{}:{}", c->address(), c->port()));
    peer.emplace(co_await asio::this_coro::executor,
                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dest = *wire::SocketAddr::parse(fmt::format("127.0.0.1:{}", peer->local_endpoint().port()));
    pc->shared()->with_stack([&](peer_connection::StackPump&) {
      script->rtp_route = wire::TransportContext{local, dest, wire::TransportProtocol::Udp, std::nullopt};
    });
    // Gathering is over once end-of-candidates is out: from then on nothing wakes the Driver.
    EXPECT_TRUE(co_await call_until(
        [&] {
          return outbox().driver_parked() &&
                 std::any_of(script->local_candidates.begin(), script->local_candidates.end(),
                             [](const auto& c) { return c.candidate.empty(); });
        },
        10s));
  }

  media_stream::RtpOutbox& outbox() { return *pc->shared()->rtp_outbox; }

  bool push(std::uint16_t seq) {
    wire::RtpPacket p;
    p.header.sequence_number = seq;
    return pc->shared()->rtp_outbox->push(stack::RTCRtpSenderId{0}, p) ==
           media_stream::RtpOutbox::Push::Queued;
  }

  // The sequence numbers of the next n datagrams to reach the peer.
  asio::awaitable<std::vector<std::uint16_t>> receive(std::size_t n) {
    std::vector<std::uint16_t> got;
    std::array<std::uint8_t, 64> buf{};
    while (got.size() < n) {
      asio::ip::udp::endpoint from;
      asio::steady_timer limit(co_await asio::this_coro::executor, 3s);
      limit.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) peer->cancel();
      });
      boost::system::error_code ec;
      const auto len = co_await peer->async_receive_from(asio::buffer(buf), from,
                                                         asio::redirect_error(asio::use_awaitable, ec));
      limit.cancel();
      if (ec) break;
      EXPECT_EQ(len, 2u);
      got.push_back(static_cast<std::uint16_t>(buf[0] << 8 | buf[1]));
    }
    co_return got;
  }

  template <class F>
  auto under_stack(F&& f) {
    return pc->shared()->with_stack([&](peer_connection::StackPump&) { return f(); });
  }
};

std::vector<std::uint16_t> numbers(std::uint16_t n) {
  std::vector<std::uint16_t> v(n);
  std::iota(v.begin(), v.end(), std::uint16_t{0});
  return v;
}

TEST_F(InlineFixture, APacketThatFindsTheDriverParkedLeavesFromTheWritersThreadWithoutWakingIt) {
  constexpr std::uint16_t kPackets = 50;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await build();
    const auto wakes = outbox().wakes();
    std::atomic<int> arrived{0};
    std::thread::id writer_id;
    std::thread writer([&] {
      writer_id = std::this_thread::get_id();
      for (std::uint16_t s = 0; s < kPackets; ++s) {
        EXPECT_TRUE(push(s));
        // One at a time: the next finds the Driver parked again.
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (arrived.load() <= s && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      }
    });
    std::vector<std::uint16_t> got;
    while (got.size() < kPackets) {
      auto one = co_await receive(1);
      if (one.empty()) break;
      got.push_back(one.front());
      arrived.fetch_add(1);
    }
    writer.join();
    EXPECT_EQ(got, numbers(kPackets));
    EXPECT_EQ(outbox().wakes(), wakes) << "the Driver slept through it all";
    under_stack([&] {
      EXPECT_EQ(script->rtp_threads, std::vector<std::thread::id>(kPackets, writer_id));
      return 0;
    });
    EXPECT_EQ(faults->sends_tried, 0) << "no waiting send: each left at once";
    EXPECT_EQ(faults->tries, kPackets);
    co_await pc->close();
  }());
}

// Every third send without waiting would block: what is left goes to the Driver,
// and everything behind it waits its turn, whichever thread comes next.
TEST_F(InlineFixture, SocketsThatWouldBlockHandOverToTheDriverAndTheWireKeepsTheOrder) {
  constexpr std::uint16_t kPackets = 300;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await build();
    under_stack([&] { return faults->try_would_block_every = 3; });
    std::thread writer([&] {
      for (std::uint16_t s = 0; s < kPackets; ++s) {
        EXPECT_TRUE(push(s));
        if (s % 7 == 6) std::this_thread::sleep_for(200us);  // let the Driver catch up now and then
      }
    });
    auto got = co_await receive(kPackets);
    writer.join();
    EXPECT_EQ(got, numbers(kPackets));
    under_stack([&] {
      EXPECT_GT(faults->sends_tried, 0) << "the Driver sent what would block";
      EXPECT_GE(faults->tries, 3) << "and the writer the others (how many depends on who came first)";
      return 0;
    });
    co_await pc->close();
  }());
}

// A failed send is the Driver's to tell and to park on: the writer leaves it, and
// sends nothing more from a parked socket, without waking anyone, until a try of
// the network is due: that one it leaves to the Driver too.
TEST_F(InlineFixture, AFailedSendIsToldAndParkedByTheDriverOnceAndLaterPacketsGoNowhereUntilATry) {
  ::testing::internal::CaptureStderr();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await build();
    under_stack([&] {
      faults->try_send_errno = ENETUNREACH;
      return faults->send_errno = ENETUNREACH;
    });
    std::thread([&] { EXPECT_TRUE(push(0)); }).join();
    EXPECT_TRUE(co_await call_until(
        [&] { return under_stack([&] { return faults->sends_tried == 1; }) && outbox().driver_parked(); },
        10s));
    const auto wakes = outbox().wakes();
    std::thread([&] {
      for (std::uint16_t s = 1; s < 6; ++s) EXPECT_TRUE(push(s));
    }).join();
    EXPECT_EQ(under_stack([&] { return script->rtp_attempts; }), 6u);
    under_stack([&] {
      EXPECT_EQ(faults->tries, 1) << "nothing is tried from a parked socket";
      EXPECT_EQ(faults->sends_tried, 1);
      return 0;
    });
    EXPECT_EQ(outbox().wakes(), wakes);
    // The network is back, and the peer's datagram says so: the next packet tries it.
    const auto received = under_stack([&] {
      faults->try_send_errno.reset();
      faults->send_errno.reset();
      return script->received_count;
    });
    const std::uint8_t hello[] = {0x80, 0};
    peer->send_to(asio::buffer(hello),
                  asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), local.port));
    EXPECT_TRUE(co_await call_until(
        [&] { return under_stack([&] { return script->received_count > received; }); }, 10s));
    // Past the shortest spacing of two tries.
    asio::steady_timer spacing(co_await asio::this_coro::executor, 150ms);
    co_await spacing.async_wait(asio::use_awaitable);
    std::thread([&] { EXPECT_TRUE(push(6)); }).join();
    const auto after = co_await receive(1);
    EXPECT_EQ(after, std::vector<std::uint16_t>(1, 6));
    co_await pc->close();
  }());
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(out, "Parking socket "), 1u) << out;
  EXPECT_EQ(lines_with(out, "Failed to write packet to " + dest.to_string()), 1u) << out;
  EXPECT_EQ(lines_with(out, " sends again after "), 1u) << out;
}

// The Driver's timer waits for the deadline it saw; a write that moves the
// stack's deadline earlier, or leaves an event, wakes it. One that does neither
// does not.
TEST_F(InlineFixture, AnEarlierDeadlineOrAnEventWakesTheDriverAndNothingElseDoes) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await build();
    under_stack([&] { return script->timeout = pc->shared()->runtime->now() + 1h; });
    const auto before = outbox().wakes();
    (void)pc->shared()->commands.try_send(peer_connection::command::WriteNotify{});
    EXPECT_TRUE(
        co_await call_until([&] { return outbox().wakes() > before && outbox().driver_parked(); }, 10s))
        << "the Driver saw the deadline and went back to sleep";
    const auto wakes = outbox().wakes();
    std::thread([&] { EXPECT_TRUE(push(0)); }).join();
    (void)co_await receive(1);
    EXPECT_EQ(outbox().wakes(), wakes) << "the deadline stayed where the Driver waits for it";

    under_stack([&] { return script->timeout_after_rtp = 5ms; });
    std::thread([&] { EXPECT_TRUE(push(1)); }).join();
    EXPECT_TRUE(
        co_await call_until([&] { return under_stack([&] { return script->timeouts_run > 0; }); }, 10s))
        << "the Driver woke for the earlier deadline and ran it";

    under_stack([&] {
      script->timeout_after_rtp.reset();
      return script->event_after_rtp = stack::StackEvent{stack::StackEventKind::IceConnectionStateChange,
                                                         stack::RTCIceConnectionState::Checking};
    });
    std::thread([&] { EXPECT_TRUE(push(2)); }).join();
    EXPECT_TRUE(co_await call_until(
        [&] { return std::count(handler->calls.begin(), handler->calls.end(), "ice:checking") > 0; }, 10s))
        << "the Driver woke and pumped the event";
    co_await pc->close();
  }());
}

// Paths that are not a bound UDP socket of the Driver stay on the Driver's own
// route: the writer tries nothing and the Driver tells what it tells today.
TEST_F(InlineFixture, IceTcpAndUnboundPathsStayOnTheDriversRoute) {
  log::set_filter(*log::Filter::parse("trace"));
  ::testing::internal::CaptureStderr();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await build();
    const auto unbound = *wire::SocketAddr::parse("127.0.0.1:9");
    const wire::TransportContext routes[] = {
        {local, dest, wire::TransportProtocol::Tcp, std::nullopt},
        {unbound, dest, wire::TransportProtocol::Udp, std::nullopt},
    };
    for (const auto& route : routes) {
      under_stack([&] { return script->rtp_route = route; });
      const auto wakes = outbox().wakes();
      std::thread([&] { EXPECT_TRUE(push(0)); }).join();
      EXPECT_TRUE(co_await call_until(
          [&] { return outbox().wakes() > wakes && under_stack([&] { return script->outgoing.empty(); }); },
          10s))
          << "the Driver was woken for it";
    }
    EXPECT_EQ(under_stack([&] { return faults->tries; }), 0);
    co_await pc->close();
  }());
  log::set_filter(log::Filter::info());
  const auto out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("No TCP stream found for"));
  EXPECT_THAT(out, HasSubstr("None tcp/udp socket, drop the packet to"));
}

// After a rebind the stack sends from an address no socket holds any more until
// ICE picks a new pair: every such packet is dropped, and the line is told once
// a second with its count, not once a packet.
TEST_F(InlineFixture, PacketsFromAnAddressNoSocketHoldsAreToldOnceASecondWithTheirCount) {
  ::testing::internal::CaptureStderr();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    co_await build();
    under_stack([&] {
      return script->rtp_route = wire::TransportContext{*wire::SocketAddr::parse("127.0.0.1:9"), dest,
                                                        wire::TransportProtocol::Udp, std::nullopt};
    });
    for (std::uint16_t i = 0; i < 40; ++i) std::thread([&] { EXPECT_TRUE(push(i)); }).join();
    EXPECT_TRUE(
        co_await call_until([&] { return under_stack([&] { return script->outgoing.empty(); }); }, 10s));
    co_await pc->close();
  }());
  const auto out = ::testing::internal::GetCapturedStderr();
  std::uint64_t told = 0;
  std::size_t lines = 0;
  for (auto pos = out.find("None tcp/udp socket"); pos != std::string::npos;
       pos = out.find("None tcp/udp socket", pos + 1)) {
    ++lines;
    const auto count = out.find("count=", pos);
    ASSERT_NE(count, std::string::npos);
    told += std::stoull(out.substr(count + 6));
  }
  EXPECT_GE(lines, 2u) << out;  // the first at once, the rest when the Driver ends
  EXPECT_LE(lines, 5u) << out;
  EXPECT_EQ(told, 40u) << out;
}

}  // namespace
}  // namespace zelko::webrtc::testing
