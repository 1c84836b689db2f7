// ICE-TCP transport over real loopback connections: accept, frames both ways,
// a dial of a passive candidate, and a peer that never reads.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "socket_fixture.hpp"
#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/transport/tcp_transport.hpp"

namespace zelko::webrtc::transport::tcp_transport_itest {
namespace {

namespace asio = boost::asio;
using socket_test::listening_socket;
using Bytes = std::vector<std::uint8_t>;

// The context is declared first so that it is destroyed last, after the transport whose pending
// operations run on its executor.
struct Harness {
  asio::io_context io;
  runtime::RuntimePtr rt = runtime::default_runtime();
  zelko::DoorbellPtr bell = std::make_shared<zelko::Doorbell>();
  SocketAddr listen_addr;
  std::unique_ptr<TcpTransport> transport;
  std::vector<wire::StampedDatagram> received;
  std::vector<FourTuple> accepted;

  Harness() {
    // This call fills listen_addr through the pointer, so it has to come before the address is
    // used as the map key. The tests later expect that same address as the local_addr of accepted
    // tuples.
    auto listener = *rt->wrap_tcp_listener(io.get_executor(), listening_socket(&listen_addr));
    TcpTransport::Listeners ls;
    ls[listen_addr] = listener;
    transport = std::make_unique<TcpTransport>(io.get_executor(), ls, bell);
  }

  // What the Driver does with the transport's outcomes, until `done` or the limit.
  void pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    // Reaching the limit is not reported, so callers check the condition again after pump returns.
    // The condition is called once before each round, which lets a test do work in it, such as a
    // recv.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.run_for(std::chrono::milliseconds(2));
      // A context that ran out of work is stopped, and later runs would return at once without
      // this restart.
      io.restart();
      // Each round drains every outcome that is ready. An accept counts only if on_accept gives a
      // tuple for it.
      while (auto a = transport->take_accept()) {
        if (auto t = transport->on_accept(std::move(*a))) accepted.push_back(*t);
      }
      while (auto r = transport->take_read()) {
        // One read may complete several frames or none, so the datagrams are appended one at a
        // time.
        for (auto& d : transport->on_read(rt->now(), std::move(*r))) received.push_back(std::move(d));
      }
    }
  }
};

// The connect is blocking, yet needs no running context: the kernel completes the handshake for a
// listening socket before anything calls accept.
runtime::UniqueFd raw_connect(const SocketAddr& to) {
  runtime::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = runtime::to_sys(to);
  EXPECT_EQ(::connect(fd.get(), a.get(), a.len), 0);
  return fd;
}

TEST(TcpTransportLoopbackTest, FramesBothWaysOverAnAcceptedConnection) {
  Harness h;
  auto client = raw_connect(h.listen_addr);
  h.pump([&] { return !h.accepted.empty(); });
  ASSERT_EQ(h.accepted.size(), 1u);
  EXPECT_EQ(h.accepted[0].local_addr, h.listen_addr);
  // The client's own local address is what the transport sees as the peer.
  EXPECT_EQ(h.accepted[0].peer_addr, *runtime::local_address_of(client.get()));

  // Three frames written in awkward pieces: a split length, a split body.
  Bytes stream = {0, 3, 'o', 'n', 'e', 0, 0, 0, 5, 't', 'h', 'r', 'e', 'e'};
  // Each cut is an end offset, so the sends are 1, 3, 4 and 6 bytes. The first stops inside the
  // length of "one", the second before its last letter, and the third between the 0 and the 5 of
  // the last length.
  std::size_t at = 0;
  for (std::size_t cut : {1u, 4u, 8u, 14u}) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    ASSERT_EQ(::send(client.get(), stream.data() + at, cut - at, 0), static_cast<ssize_t>(cut - at));
    at = cut;
    // The condition is never true, so pump runs its full 20 ms. That gives the transport time to
    // read this piece by itself; sent back to back, the pieces could merge into one read and the
    // splits would go untested.
    h.pump([&] { return false; }, std::chrono::milliseconds(20));
  }
  // The zero-length frame in the middle counts as a datagram too.
  ASSERT_EQ(h.received.size(), 3u);
  EXPECT_EQ(h.received[0].payload, (Bytes{'o', 'n', 'e'}));
  EXPECT_TRUE(h.received[1].payload.empty());
  EXPECT_EQ(h.received[2].payload, (Bytes{'t', 'h', 'r', 'e', 'e'}));
  EXPECT_EQ(h.received[0].transport.transport_protocol, wire::TransportProtocol::Tcp);

  wire::StampedDatagram out;
  out.transport = {h.accepted[0].local_addr, h.accepted[0].peer_addr, wire::TransportProtocol::Tcp,
                   std::nullopt};
  out.payload = {'h', 'i'};
  // The result counts the payload without its two-byte length. An error becomes 0 and fails the
  // comparison.
  ASSERT_EQ(h.transport->write_framed(out).value_or(0), 2u);
  Bytes back(4);
  std::size_t got = 0;
  h.pump([&] {
    // The receive must not block, because the transport's writer runs on this same thread between
    // calls.
    ssize_t n = ::recv(client.get(), back.data() + got, back.size() - got, MSG_DONTWAIT);
    if (n > 0) got += static_cast<std::size_t>(n);
    return got == 4;
  });
  EXPECT_EQ(back, (Bytes{0, 2, 'h', 'i'}));

  // Closing the client ends the stream, and the transport drops the connection when pump passes it
  // that read.
  client.reset();
  h.pump([&] { return h.transport->stream_count() == 0; });
  EXPECT_EQ(h.transport->stream_count(), 0u);
}

TEST(TcpTransportLoopbackTest, APassiveCandidateIsDialledAndHandedToTheDriver) {
  Harness h;
  SocketAddr far_addr;
  // Nothing here accepts on this listener; the kernel's handshake is enough for the dial to
  // succeed.
  auto far = *h.rt->wrap_tcp_listener(h.io.get_executor(), listening_socket(&far_addr));
  std::optional<FourTuple> dialled;
  auto sink = [&](std::shared_ptr<runtime::TcpStreamHandle> s, FourTuple t) -> asio::awaitable<void> {
    // The stream is registered before dialled is set, so once pump sees the tuple, stream_count
    // already includes it.
    h.transport->register_stream(t, std::move(s));
    dialled = t;
    co_return;
  };
  auto cand = *ice::Candidate::unmarshal(
      fmt::format("1 1 tcp 1 {} {} typ host tcptype passive", far_addr.ip.to_string(), far_addr.port));
  h.transport->dial(cand, h.rt, sink);
  h.pump([&] { return dialled.has_value(); });
  ASSERT_TRUE(dialled);
  EXPECT_EQ(dialled->peer_addr, far_addr);
  EXPECT_EQ(h.transport->stream_count(), 1u);
}

TEST(TcpTransportLoopbackTest, APeerThatNeverReadsFillsTheBoundedQueueWithoutStallingTheCaller) {
  Harness h;
  auto client = raw_connect(h.listen_addr);
  h.pump([&] { return !h.accepted.empty(); });
  ASSERT_EQ(h.accepted.size(), 1u);

  wire::StampedDatagram out;
  out.transport = {h.accepted[0].local_addr, h.accepted[0].peer_addr, wire::TransportProtocol::Tcp,
                   std::nullopt};
  // The payload fits the two-byte length but is big enough to fill the socket buffers and the
  // queue in few writes.
  out.payload.assign(60000, 0xab);
  std::size_t accepted_frames = 0;
  std::optional<Error> refused;
  auto start = std::chrono::steady_clock::now();
  // The loop ends at the first refusal. The cap of 1000 frames, about 60 MB, keeps an unbounded
  // queue from looping forever.
  for (int i = 0; i < 1000 && !refused; ++i) {
    auto r = h.transport->write_framed(out);
    if (r) {
      ++accepted_frames;
    } else {
      refused = r.error();
    }
    h.io.poll();  // the writer runs between packets, as on the Driver's executor
    h.io.restart();
  }
  ASSERT_TRUE(refused) << "the queue never filled";
  EXPECT_NE(refused->text().find("TCP write queue full"), std::string::npos) << refused->text();
  // The client has read nothing so far, so a write that waited for it would break this time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_GT(accepted_frames, 4u);

  // What reached the peer is whole frames: drain it and walk the lengths.
  Bytes wire_bytes;
  Bytes chunk(65536);
  h.pump([&] {
    ssize_t n = ::recv(client.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) wire_bytes.insert(wire_bytes.end(), chunk.begin(), chunk.begin() + n);
    // A frame takes 60002 bytes on the wire, two of length and 60000 of payload. Pumping while the
    // client reads lets the writer send what is still queued.
    return wire_bytes.size() >= accepted_frames * 60002;
  });
  // Exact equality shows that each accepted frame arrived in full and that the refused one left no
  // bytes behind.
  EXPECT_EQ(wire_bytes.size(), accepted_frames * 60002);
  for (std::size_t at = 0; at + 2 <= wire_bytes.size(); at += 60002) {
    // The length is big-endian: 0xEA and 0x60 give 234 * 256 + 96 = 60000. A partly written frame
    // would shift every later length away from these offsets.
    ASSERT_EQ((wire_bytes[at] << 8) | wire_bytes[at + 1], 60000) << "frame at " << at;
  }
}

}  // namespace
}  // namespace zelko::webrtc::transport::tcp_transport_itest
