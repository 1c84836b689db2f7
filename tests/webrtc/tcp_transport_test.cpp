// ICE-TCP transport without sockets: frame cutting, end of stream, writes to
// unknown connections, local candidates and which remote candidates are dialled.
#include "webrtc/transport/tcp_transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime_fake.hpp"

namespace zelko::webrtc::transport::tcp_transport_test {
namespace {

namespace asio = boost::asio;
using runtime_test::count_of;
using runtime_test::FakeRuntime;
using runtime_test::logged;
using Bytes = std::vector<std::uint8_t>;

// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
SocketAddr addr_of(const char* t) { return *SocketAddr::parse(t); }

// A stream whose reads never complete; the transport is fed outcomes by hand.
class IdleStream final : public runtime::TcpStreamHandle {
 public:
  std::string debug_text() const override { return "IdleStream"; }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    // Suspending here keeps the transport's own read from producing an outcome that would mix with
    // those the tests pass in. The return below only completes the coroutine's type.
    co_await runtime_test::wait_forever();
    co_return 0;
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>) override {
    co_return Result<void>{};
  }
  // Both addresses match the tuple under which Fixture registers this stream.
  Result<SocketAddr> local_addr() const override { return addr_of("10.0.0.1:7000"); }
  Result<SocketAddr> peer_addr() const override { return addr_of("10.0.0.2:40000"); }
};

// Its accept stays suspended, so a transport built on it has an accept pending but never one
// ready.
class IdleListener final : public runtime::TcpListenerHandle {
 public:
  std::string debug_text() const override { return "IdleListener"; }
  asio::awaitable<Result<runtime::AcceptedStream>> accept() override {
    co_await runtime_test::wait_forever();
    co_return fail("not reached");
  }
  Result<SocketAddr> local_addr() const override { return addr_of("192.168.1.2:7000"); }
};

// One registered connection on a context that these tests never run, so results come straight from
// the calls on the transport. The stream and tuple are declared before the transport, and all
// three exist when the constructor body registers them.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<runtime::TcpStreamHandle> stream = std::make_shared<IdleStream>();
  FourTuple tuple{addr_of("10.0.0.1:7000"), addr_of("10.0.0.2:40000")};
  TcpTransport transport{io.get_executor(), TcpTransport::Listeners{}, nullptr};

  Fixture() { transport.register_stream(tuple, stream); }

  // Feeds one completed read of `bytes` and gives the payloads cut out of it.
  std::vector<Bytes> feed(const Bytes& bytes) {
    // The buffer has the full read size, and the count says how much of it is valid. The input
    // must therefore be no longer than kReadSize, or the copy below would overrun. Empty input
    // gives a count of zero, which the transport takes as end of stream.
    ReadOutcome o{tuple, stream, bytes.size(), Bytes(TcpTransport::kReadSize)};
    std::copy(bytes.begin(), bytes.end(), o.buffer.begin());
    std::vector<Bytes> out;
    for (auto& d : transport.on_read(Instant{}, std::move(o))) {
      // Every datagram must carry the tuple of the connection it was cut from, since a reply is
      // addressed by it.
      EXPECT_EQ(d.transport.transport_protocol, wire::TransportProtocol::Tcp);
      EXPECT_EQ(d.transport.local_addr, tuple.local_addr);
      EXPECT_EQ(d.transport.peer_addr, tuple.peer_addr);
      out.push_back(d.payload);
    }
    return out;
  }
};

TEST(TcpTransportFramingTest, ReadsAreCutIntoFramesWhateverTheirBoundaries) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<std::vector<Bytes>> expected;  // per read
  };
  // In the third case the first read yields "a" and "bc" and leaves 0, 3, 'd' behind. The second
  // read brings no length of its own; its two bytes complete "def".
  std::vector<Case> cases = {
      {"a frame split over two reads", {{0, 3, 'a'}, {'b', 'c'}}, {{}, {{'a', 'b', 'c'}}}},
      {"a length split after its first byte", {{0}, {2, 'x', 'y'}}, {{}, {{'x', 'y'}}}},
      {"two and a half frames",
       {{0, 1, 'a', 0, 2, 'b', 'c', 0, 3, 'd'}, {'e', 'f'}},
       {{{'a'}, {'b', 'c'}}, {{'d', 'e', 'f'}}}},
      {"an empty frame", {{0, 0}}, {{Bytes{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps leftover bytes of one from being joined to the next.
    Fixture f;
    for (std::size_t i = 0; i < c.reads.size(); ++i)
      EXPECT_EQ(f.feed(c.reads[i]), c.expected[i]) << "read " << i;
  }
}

TEST(TcpTransportFramingTest, EndOfStreamDropsTheConnectionAndItsHalfFrame) {
  Fixture f;
  // The length announces five bytes and two have come, so nothing is delivered and the connection
  // stays.
  EXPECT_TRUE(f.feed({0, 5, 'a', 'b'}).empty());
  EXPECT_EQ(f.transport.stream_count(), 1u);
  // The empty read is the end of stream. The two buffered bytes are dropped, not handed out as a
  // short datagram.
  std::string out = logged([&] { EXPECT_TRUE(f.feed({}).empty()); });
  EXPECT_EQ(
      count_of(out,
               "TCP connection EOF for FourTuple { local_addr: 10.0.0.1:7000, peer_addr: 10.0.0.2:40000 }"),
      1u);
  EXPECT_EQ(f.transport.stream_count(), 0u);
  // No further read may be left pending on a connection that was removed.
  EXPECT_FALSE(f.transport.has_pending_reads());
}

TEST(TcpTransportFramingTest, AResetReadRemovesTheConnectionAndATransientOneReadsAgain) {
  Fixture f;
  // The interrupted read goes first, because the reset that follows removes the connection both
  // outcomes refer to.
  ReadOutcome again{f.tuple, f.stream, std::unexpected(Error::from_os(EINTR)), Bytes(4096)};
  f.transport.on_read(Instant{}, std::move(again));
  EXPECT_EQ(f.transport.stream_count(), 1u);
  ReadOutcome reset{f.tuple, f.stream, std::unexpected(Error::from_os(ECONNRESET)), Bytes(4096)};
  std::string out = logged([&] { f.transport.on_read(Instant{}, std::move(reset)); });
  EXPECT_EQ(count_of(out, "TCP read error on FourTuple {"), 1u);
  EXPECT_EQ(f.transport.stream_count(), 0u);
}

TEST(TcpTransportFramingTest, WritesToUnknownConnectionsAndOversizedPackets) {
  Fixture f;
  wire::StampedDatagram d;
  // Only the peer differs from the registered tuple, so the lookup has to compare both ends.
  d.transport = {addr_of("10.0.0.1:7000"), addr_of("10.0.0.3:1"), wire::TransportProtocol::Tcp, std::nullopt};
  d.payload = {1, 2, 3};
  Result<std::size_t> r;
  std::string out = logged([&] { r = f.transport.write_framed(d); });
  // An unknown connection is logged and gives a successful result of 0 bytes, unlike the oversized
  // packet below, which is an error.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(
      count_of(out, "No TCP stream found for FourTuple { local_addr: 10.0.0.1:7000, peer_addr: 10.0.0.3:1 }"),
      1u);

  d.transport.peer_addr = f.tuple.peer_addr;
  // The count is the payload alone, 3 and not 5 with the length prefix.
  EXPECT_EQ(f.transport.write_framed(d).value_or(0), 3u);
  // The largest length two bytes can hold is 65535; 65536 would wrap to 0 and the peer would read
  // the payload as new frames.
  d.payload.assign(65536, 0);
  EXPECT_FALSE(f.transport.write_framed(d));  // never a truncated length
  // The largest size that fits is still accepted, and the refusal before it has not made the
  // connection unusable.
  d.payload.assign(65535, 0);
  EXPECT_TRUE(f.transport.write_framed(d));
}

// A listener on 0.0.0.0 or :: gives none: no peer can dial there.
TEST(TcpTransportTest, EachListenerGivesAPassiveAndAnActiveCandidateUnlessOnTheUnspecifiedAddress) {
  asio::io_context io;
  TcpTransport::Listeners listeners;
  // The two unspecified addresses, IPv4 and IPv6, are listed on both sides of the one usable
  // listener.
  listeners[addr_of("0.0.0.0:7001")] = std::make_shared<IdleListener>();
  listeners[addr_of("192.168.1.2:7000")] = std::make_shared<IdleListener>();
  listeners[addr_of("[::]:7002")] = std::make_shared<IdleListener>();
  TcpTransport t(io.get_executor(), listeners, nullptr);
  auto c = t.local_candidates();
  // One usable listener gives two candidates, the passive one first.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].candidate.ends_with(" 192.168.1.2 7000 typ host tcptype passive")) << c[0].candidate;
  // The active candidate shows port 9 instead of the listener's 7000, because it only dials out
  // and has no port for a peer to reach.
  EXPECT_TRUE(c[1].candidate.ends_with(" 192.168.1.2 9 typ host tcptype active")) << c[1].candidate;
  // Accepts have been started, but the idle listeners never complete them.
  EXPECT_TRUE(t.has_pending_accepts());
  EXPECT_FALSE(t.accept_ready());
}

TEST(TcpTransportTest, OnlyPassiveTcpCandidatesWithAUsableAddressAreDialledOnce) {
  asio::io_context io;
  auto rt = std::make_shared<FakeRuntime>();
  TcpTransport::Listeners listeners;
  // The listener is needed although nothing connects to it, since a transport without one does not
  // dial.
  listeners[addr_of("192.168.1.2:7000")] = std::make_shared<IdleListener>();
  TcpTransport t(io.get_executor(), listeners, nullptr);
  auto sink = [](std::shared_ptr<runtime::TcpStreamHandle>, FourTuple) -> asio::awaitable<void> {
    co_return;
  };
  // The candidate is dereferenced unchecked, so even the lines meant to be ignored must parse.
  auto dial = [&](const char* text) { t.dial(*ice::Candidate::unmarshal(text), rt, sink); };
  dial("1 1 tcp 1 192.168.1.9 7001 typ host tcptype passive");
  dial("1 1 tcp 1 192.168.1.9 7001 typ host tcptype passive");  // the same address again
  // From here each candidate fails for one reason: active type, UDP, a host name instead of an
  // address, then the unspecified, multicast and broadcast addresses. None may take one of the
  // places for dials in flight.
  dial("1 1 tcp 1 192.168.1.9 9 typ host tcptype active");
  dial("1 1 udp 1 192.168.1.9 7002 typ host");
  dial("1 1 tcp 1 abc.local 7003 typ host tcptype passive");
  dial("1 1 tcp 1 0.0.0.0 7004 typ host tcptype passive");
  dial("1 1 tcp 1 224.0.0.9 7005 typ host tcptype passive");
  dial("1 1 tcp 1 255.255.255.255 7006 typ host tcptype passive");
  for (int i = 0; i < 10; ++i)
    dial(fmt::format("1 1 tcp 1 10.9.9.{} 80 typ host tcptype passive", i).c_str());
  io.poll();  // what the dials made ready, however long a loaded machine takes
  io.restart();
  // One for the first address, then seven more until eight dials are in flight.
  ASSERT_EQ(rt->connects.size(), 8u);
  EXPECT_EQ(rt->connects[0].to_string(), "192.168.1.9:7001");
  // Index 0 is the first address, so index 7 is the seventh of the loop, where i is 6.
  EXPECT_EQ(rt->connects[7].to_string(), "10.9.9.6:80");

  // Without a listener the connection has no ICE-TCP: nothing is dialled.
  auto rt2 = std::make_shared<FakeRuntime>();
  // A separate runtime records these connects, so the eight above cannot hide a wrong dial.
  TcpTransport none(io.get_executor(), {}, nullptr);
  none.dial(*ice::Candidate::unmarshal("1 1 tcp 1 192.168.1.9 7001 typ host tcptype passive"), rt2, sink);
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(rt2->connects.empty());
}

}  // namespace
}  // namespace zelko::webrtc::transport::tcp_transport_test
