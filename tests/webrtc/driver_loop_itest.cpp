// The Driver on real loopback sockets and the built-in runtime, over a
// scripted stack: start-up and close, the event pump's one-at-a-time
// callbacks, media routing into the track queues, segmentation runs,
// gathering cycles, rebinding and data-channel delivery.
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <ctime>
#include <numeric>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "peer_connection_support.hpp"
#include "socket_fixture.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace zelko::webrtc::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

asio::awaitable<void> loop_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls every millisecond; false on time-out (bounded well past what a loaded machine takes).
asio::awaitable<bool> loop_until(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await loop_sleep(1ms);
  }
  co_return true;
}

// CPU time this thread has used.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The count fields of the lines that start with the text, in order.
std::vector<std::uint64_t> counts_of(const std::string& out, std::string_view text) {
  std::vector<std::uint64_t> counts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    const auto at = line.rfind(" count=");
    counts.push_back(at == std::string::npos ? 0 : std::stoull(line.substr(at + 7)));
  }
  return counts;
}

struct LoopFixture : ::testing::Test {
  std::shared_ptr<StackScript> script = std::make_shared<StackScript>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  asio::io_context io;
  bool rebind_on_restart = false;

  std::vector<std::string> udp{"127.0.0.1:0"};

  asio::awaitable<peer_connection::PeerConnectionPtr> build() {
    peer_connection::PeerConnectionBuilder b;
    b.udp_bind_addresses = udp;
    b.handler = handler;
    b.rebind_on_restart = rebind_on_restart;
    auto pc = co_await b.build_with(scripted_ports(script));
    EXPECT_TRUE(pc) << pc.error().display();
    co_return pc ? *pc : nullptr;
  }

  // Starts gathering and waits for the host candidate: the Driver's bound socket.
  asio::awaitable<wire::SocketAddr> gathered(peer_connection::PeerConnection& pc) {
    EXPECT_TRUE(co_await pc.set_local_description(stack::RTCSessionDescription::offer("v=0")));
    EXPECT_TRUE(co_await loop_until([&] { return !script->local_candidates.empty(); }));
    auto text = script->local_candidates.front().candidate;
    auto c = ice::Candidate::unmarshal(std::string_view(text).substr(std::string_view("candidate:").size()));
    EXPECT_TRUE(c) << text;
    co_return *wire::SocketAddr::parse(fmt::format("{}:{}", c->address(), c->port()));
  }

  static void poke(peer_connection::PeerConnection& pc) {
    (void)pc.shared()->commands.try_send(peer_connection::command::WriteNotify{});
  }

  // The stack raises the opening of the remote track "remote-track" of receiver 0.
  void open_remote_track(std::uint32_t ssrc) {
    stack::StackTrackEvent open;
    open.kind = stack::TrackEventKind::Open;
    open.track_id = "remote-track";
    open.init.receiver_id = stack::RTCRtpReceiverId{0};
    open.init.track_id = "remote-track";
    open.init.ssrc = ssrc;
    script->events.push_back({stack::StackEventKind::Track, open});
  }

  std::size_t end_of_candidates() const {
    return std::count_if(script->local_candidates.begin(), script->local_candidates.end(),
                         [](const auto& c) { return c.candidate.empty(); });
  }
};

stack::StackEvent loop_state_event(stack::RTCIceConnectionState s) {
  return {stack::StackEventKind::IceConnectionStateChange, s};
}
stack::StackEvent loop_state_event(stack::RTCPeerConnectionState s) {
  return {stack::StackEventKind::PeerConnectionStateChange, s};
}

// close waits at most 100 ms for the Driver before it aborts it; the bound
// here only catches a close that hangs.
TEST_F(LoopFixture, BuildsBindsAndCloses) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto start = std::chrono::steady_clock::now();
    co_await pc->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(pc->shared()->closed.load());
    EXPECT_EQ(script->closes, 1);
  }());
}

// 203.0.113.9 is not an address of this machine: binding there fails.
TEST_F(LoopFixture, BindFailuresAreLoggedAndOnlyNothingBoundFailsTheBuild) {
  struct Case {
    std::vector<std::string> udp, tcp;
    bool builds;
    std::vector<std::string> lines;
  };
  const std::string none = "no udp_sockets or tcp_listeners available";
  const Case cases[] = {
      {{"203.0.113.9:0"}, {}, false, {"Failed to bind UDP on address 203.0.113.9:0", "I/O error: " + none}},
      {{"203.0.113.9:0"},
       {"203.0.113.9:0"},
       false,
       {"Failed to bind UDP on address 203.0.113.9:0", "Failed to bind TCP on address 203.0.113.9:0",
        "I/O error: " + none}},
      {{}, {}, false, {"I/O error: " + none}},
      // One address that binds is enough; the other is still logged.
      {{"203.0.113.9:0", "127.0.0.1:0"},
       {"203.0.113.9:0"},
       true,
       {"Failed to bind UDP on address 203.0.113.9:0", "Failed to bind TCP on address 203.0.113.9:0"}},
      {{}, {"127.0.0.1:0"}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("udp {} tcp {}", fmt::join(c.udp, ","), fmt::join(c.tcp, ",")));
    ::testing::internal::CaptureStderr();
    run_to_end(io, [&]() -> asio::awaitable<void> {
      peer_connection::PeerConnectionBuilder b;
      b.udp_bind_addresses = c.udp;
      b.tcp_bind_addresses = c.tcp;
      b.handler = handler;
      auto pc = co_await b.build_with(scripted_ports(script));
      EXPECT_EQ(pc.has_value(), c.builds);
      if (pc) {
        co_await (*pc)->close();
      } else {
        EXPECT_EQ(pc.error().text(), none);
      }
    }());
    const auto out = ::testing::internal::GetCapturedStderr();
    for (const auto& line : c.lines) EXPECT_THAT(out, HasSubstr(line));
    if (c.builds) {
      EXPECT_THAT(out, ::testing::Not(HasSubstr("I/O error")));
    }
  }
}

// ICE over TCP end to end through the Driver: a peer connects to the passive
// candidate's listener, its framed packet reaches the stack as TCP, and the
// stack's answer goes back framed on the same connection. Between the two the
// Driver sleeps: an idle listener or connection does not keep it awake.
TEST_F(LoopFixture, AnIceTcpPeerIsAcceptedFramedBothWaysAndLeavesTheDriverIdle) {
  udp.clear();
  std::vector<std::uint8_t> answer(5);
  run_to_end(io, [&]() -> asio::awaitable<void> {
    peer_connection::PeerConnectionBuilder b;
    b.udp_bind_addresses = {};
    b.tcp_bind_addresses = {"127.0.0.1:0"};
    b.handler = handler;
    auto built = co_await b.build_with(scripted_ports(script));
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto pc = *built;
    const auto listener = co_await gathered(*pc);
    EXPECT_THAT(script->local_candidates.front().candidate, HasSubstr("tcptype passive"));
    asio::ip::tcp::socket peer(co_await asio::this_coro::executor);
    co_await peer.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port),
                                asio::use_awaitable);
    const std::uint8_t frame[] = {0x00, 0x03, 'a', 'b', 'c'};
    co_await asio::async_write(peer, asio::buffer(frame), asio::use_awaitable);
    EXPECT_TRUE(co_await loop_until([&] { return script->received.size() == 1; }));
    if (script->received.size() != 1) co_return;
    const auto& in = script->received[0];
    EXPECT_EQ(in.transport.transport_protocol, wire::TransportProtocol::Tcp);
    EXPECT_EQ(in.payload, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(in.transport.local_addr, listener);

    // Idle, the Driver waits on its sockets: this thread, which runs it, costs
    // next to nothing while a timer elsewhere on it runs out (a Driver that
    // spun would take the whole of it, however the machine is loaded).
    const auto cpu_before = thread_cpu();
    co_await loop_sleep(200ms);
    EXPECT_LT(thread_cpu() - cpu_before, 50ms);

    wire::StampedDatagram out;
    out.transport = {in.transport.local_addr, in.transport.peer_addr, wire::TransportProtocol::Tcp,
                     std::nullopt};
    out.payload = {'x', 'y', 'z'};
    script->outgoing.push_back(out);
    poke(*pc);
    co_await asio::async_read(peer, asio::buffer(answer), asio::use_awaitable);
    co_await pc->close();
  }());
  EXPECT_EQ(answer, (std::vector<std::uint8_t>{0x00, 0x03, 'x', 'y', 'z'}));
}

TEST_F(LoopFixture, ABuildWithoutAHandlerStartsNoDriver) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    peer_connection::PeerConnectionBuilder b;
    auto pc = co_await b.build_with(scripted_ports(script));
    EXPECT_FALSE(pc);
    if (pc) co_return;
    EXPECT_EQ(pc.error().text(), "io error: no event handler found");
  }());
}

TEST_F(LoopFixture, CallbacksRunOneAtATimeAndADatagramWaitsForThem) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto local = co_await gathered(*pc);
    asio::ip::udp::socket peer(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::string> seen_inside;
    bool received_during_callback = false;
    handler->inside = [&](std::string_view call) -> asio::awaitable<void> {
      seen_inside.emplace_back(call);
      if (call != "ice:connected") co_return;
      const std::uint8_t bytes[] = {0x17, 0xfe, 0xfd, 0x00};
      peer.send_to(asio::buffer(bytes),
                   asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), local.port));
      co_await loop_sleep(50ms);
      received_during_callback = !script->received.empty();
    };
    script->events.push_back(loop_state_event(stack::RTCIceConnectionState::Connected));
    script->events.push_back(loop_state_event(stack::RTCPeerConnectionState::Connected));
    const int timeouts_before = script->timeouts_run;
    poke(*pc);
    EXPECT_TRUE(co_await loop_until([&] { return script->received.size() == 1; }));
    EXPECT_FALSE(received_during_callback);
    EXPECT_EQ(seen_inside, (std::vector<std::string>{"ice:connected", "pc:connected"}));
    EXPECT_GE(script->timeouts_run, timeouts_before + 1) << "ICE connected runs the stack's timers at once";
    EXPECT_EQ(script->received[0].transport.local_addr, local);
    co_await pc->close();
  }());
}

// "At once" is told by order, not by a clock: this thread runs everything, so
// a handler posted just before the close runs only if the close waits.
TEST_F(LoopFixture, CloseFromInsideItsOwnCallbackReturnsAtOnceAndTheDriverEnds) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    bool closed_inside = false;
    bool waited = false;
    handler->inside = [&](std::string_view call) -> asio::awaitable<void> {
      if (call != "pc:failed") co_return;
      bool posted_ran = false;
      asio::post(io, [&posted_ran] { posted_ran = true; });
      co_await pc->close();
      waited = posted_ran;
      closed_inside = true;
    };
    script->events.push_back(loop_state_event(stack::RTCPeerConnectionState::Failed));
    poke(*pc);
    EXPECT_TRUE(co_await loop_until([&] { return closed_inside; }));
    EXPECT_FALSE(waited) << "the close waited for its own Driver";
    // The Driver ends by itself once the callback has returned: its queue refuses commands.
    EXPECT_TRUE(co_await loop_until([&] { return pc->shared()->commands.is_closed(); }));
  }());
}

TEST_F(LoopFixture, RemoteTrackQueueKeepsTheOldestAndDropsTheRestWithErrors) {
  script->transceivers.push_back(
      scripted_transceiver(stack::RTCRtpTransceiverDirection::Sendrecv, "remote-track"));
  ::testing::internal::CaptureStderr();
  std::vector<std::string> got;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    open_remote_track(99);
    for (int i = 0; i < 300; ++i) {
      wire::RtpPacket p;
      p.header.sequence_number = static_cast<std::uint16_t>(i);
      script->media.push_back(stack::RtpMessage{"remote-track", p});
    }
    script->media.push_back(stack::RtcpMessage{"local-track", {}});  // nobody reads: dropped quietly
    script->media.push_back(stack::RtcpMessage{"nobody", {}});
    poke(*pc);
    EXPECT_TRUE(co_await loop_until([&] { return handler->tracks.size() == 1; }));
    co_await loop_sleep(20ms);
    auto track = handler->tracks.at(0);
    for (int i = 0; i < 256; ++i) {
      auto e = co_await track->read();
      if (!e) break;
      got.push_back(std::string(media_stream::name_of(*e)));
      if (auto* rtp = std::get_if<media_stream::track_event::OnRtpPacket>(&*e))
        got.back() += std::to_string(rtp->packet.header.sequence_number);
    }
    EXPECT_EQ(handler->calls, std::vector<std::string>{"track"}) << "on_track once, after the open event";
    co_await pc->close();
    EXPECT_FALSE(co_await track->read()) << "the queue ends with the connection";
  }());
  const auto out = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "OnOpen");
  EXPECT_EQ(got[1], "OnRtpPacket0");
  EXPECT_EQ(got.back(), "OnRtpPacket254");
  // The 45 drops are told in a line at the first, with the packet, and the
  // rest with their count (at most one line a second; one more when it ends).
  EXPECT_THAT(
      out, HasSubstr("Failed to send RtpPacket to track remote remote-track: Full(OnRtpPacket(RtpPacket {"));
  const auto told = counts_of(out, "Failed to send RtpPacket to track remote remote-track: Full");
  EXPECT_EQ(told.front(), 1u);
  EXPECT_EQ(std::accumulate(told.begin(), told.end(), std::uint64_t{0}), 45u) << out;
  EXPECT_LT(told.size(), 5u) << out;
  EXPECT_THAT(out, HasSubstr("Failed to route RtcpPacket: no track for nobody"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("track local local-track")));
}

// A remote track whose reader took the packets as they come: all of them reach it in
// order, none waits in the queue, which keeps only the lifecycle.
TEST_F(LoopFixture, ARemoteTrackWithASinkTakesEveryPacketPastTheQueue) {
  struct Sink final : media_stream::RtpSink {
    void on_rtp(wire::RtpPacket packet) override { seqs.push_back(packet.header.sequence_number); }
    std::vector<std::uint16_t> seqs;
  };
  script->transceivers.push_back(
      scripted_transceiver(stack::RTCRtpTransceiverDirection::Sendrecv, "remote-track"));
  auto sink = std::make_shared<Sink>();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    open_remote_track(0);
    poke(*pc);
    EXPECT_TRUE(co_await loop_until([&] { return handler->tracks.size() == 1; }));
    auto track = handler->tracks.at(0);
    track->set_rtp_sink(sink);
    for (int i = 0; i < 300; ++i) {
      wire::RtpPacket p;
      p.header.sequence_number = static_cast<std::uint16_t>(i);
      script->media.push_back(stack::RtpMessage{"remote-track", p});
    }
    poke(*pc);
    EXPECT_TRUE(co_await loop_until([&] { return sink->seqs.size() == 300; }));
    track->set_rtp_sink(nullptr);
    co_await pc->close();
    auto first = co_await track->read();
    EXPECT_TRUE(first && media_stream::name_of(*first) == "OnOpen");
    EXPECT_FALSE(co_await track->read()) << "no packet waited in the queue";
  }());
  std::vector<std::uint16_t> expected(300);
  std::iota(expected.begin(), expected.end(), std::uint16_t{0});
  EXPECT_EQ(sink->seqs, expected);
}

// The Driver's pass takes what it read and the media the stack made of it
// together: a packet reaches the track's sink before anything queued on the
// loop at its read has run, so there is no hop through the scheduler between.
TEST_F(LoopFixture, APacketReadFromTheSocketReachesTheSinkWithoutAHop) {
  struct Sink final : media_stream::RtpSink {
    void on_rtp(wire::RtpPacket packet) override {
      const auto seq = packet.header.sequence_number;
      seqs.push_back(seq);
      late.push_back(seq < queued_at_read.size() && *queued_at_read[seq]);
    }
    std::vector<std::shared_ptr<bool>> queued_at_read;  // set by a handler posted at the read
    std::vector<std::uint16_t> seqs;
    std::vector<bool> late;
  };
  script->transceivers.push_back(
      scripted_transceiver(stack::RTCRtpTransceiverDirection::Sendrecv, "remote-track"));
  auto sink = std::make_shared<Sink>();
  script->on_read = [&](const stack::StackDatagramView& d) {
    wire::RtpPacket p;
    p.header.sequence_number = d.payload[1];
    script->media.push_back(stack::RtpMessage{"remote-track", p});
    auto ran = std::make_shared<bool>(false);
    sink->queued_at_read.push_back(ran);
    asio::post(io, [ran] { *ran = true; });
  };
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto local = co_await gathered(*pc);
    open_remote_track(0);
    poke(*pc);
    EXPECT_TRUE(co_await loop_until([&] { return handler->tracks.size() == 1; }));
    handler->tracks.at(0)->set_rtp_sink(sink);
    asio::ip::udp::socket peer(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), local.port);
    for (std::uint8_t seq = 0; seq < 20; ++seq) {
      const std::uint8_t bytes[] = {0x80, seq};
      peer.send_to(asio::buffer(bytes), to);
      if (seq % 5 == 4) {
        const std::size_t want = seq + 1u;
        EXPECT_TRUE(co_await loop_until([&] { return sink->seqs.size() >= want; }));
      }
    }
    co_await pc->close();
  }());
  std::vector<std::uint16_t> expected(20);
  std::iota(expected.begin(), expected.end(), std::uint16_t{0});
  EXPECT_EQ(sink->seqs, expected);
  EXPECT_EQ(sink->late, std::vector<bool>(20, false));
}

// The send thread's packets come through the connection's RTP ring from another
// thread: the Driver's or the writer's own send step takes them to the stack's
// sender in order.
TEST_F(LoopFixture, PacketsFromTheRtpRingReachTheStackInOrder) {
  script->transceivers.push_back(scripted_transceiver(stack::RTCRtpTransceiverDirection::Sendrecv));
  constexpr std::uint16_t kPackets = 2000;
  std::size_t queued = 0;
  std::uint64_t dropped = 0;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    auto outbox = pc->shared()->rtp_outbox;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (std::uint16_t s = 0; s < kPackets; ++s) {
        wire::RtpPacket p;
        p.header.sequence_number = s;
        const auto pushed = outbox->push(stack::RTCRtpSenderId{0}, p);
        if (pushed == media_stream::RtpOutbox::Push::Queued) ++queued;
        if (pushed == media_stream::RtpOutbox::Push::Full) ++dropped;
        if (s % 100 == 99) std::this_thread::yield();
      }
      done = true;
    });
    // A packet that finds the Driver parked is written by the writer itself, under the stack lock.
    EXPECT_TRUE(co_await loop_until([&] {
      return done.load() && pc->shared()->with_stack(
                                [&](peer_connection::StackPump&) { return script->rtp_attempts; }) == queued;
    }));
    writer.join();
    co_await pc->close();
    wire::RtpPacket late;
    EXPECT_EQ(outbox->push(stack::RTCRtpSenderId{0}, late), media_stream::RtpOutbox::Push::Closed);
  }());
  EXPECT_EQ(queued + dropped, kPackets);
  ASSERT_EQ(script->written_rtp.size(), queued);
  for (std::size_t i = 1; i < queued; ++i)
    ASSERT_LT(script->written_rtp[i - 1].second.header.sequence_number,
              script->written_rtp[i].second.header.sequence_number);
}

// The send thread writes every 10 ms whatever the link does. Refusals before the
// transport first connects are DEBUG, once it fell ERROR, both told once a second
// with their count; refusals while the link closes are TRACE.
TEST_F(LoopFixture, RefusedRtpIsToldByTheLinkStateAtMostOnceASecond) {
  script->transceivers.push_back(scripted_transceiver(stack::RTCRtpTransceiverDirection::Sendrecv));
  log::set_filter(*log::Filter::parse("trace"));
  ::testing::internal::CaptureStderr();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    auto write = [&](std::size_t n) -> asio::awaitable<void> {
      const auto done = script->rtp_attempts + n;
      for (std::size_t i = 0; i < n; ++i) {
        wire::RtpPacket p;
        p.header.sequence_number = static_cast<std::uint16_t>(i);
        co_await pc->shared()->commands.send(
            peer_connection::command::SenderRtp{stack::RTCRtpSenderId{0}, std::move(p)});
      }
      EXPECT_TRUE(co_await loop_until([&] { return script->rtp_attempts == done; }));
    };
    script->refuse_rtp = Error("DTLS transport is not connected");
    script->dtls_state = stack::RTCDtlsTransportState::Connecting;
    co_await write(30);
    script->refuse_rtp.reset();
    script->dtls_state = stack::RTCDtlsTransportState::Connected;
    co_await write(1);
    script->refuse_rtp = Error("DTLS transport is not connected");
    script->dtls_state = stack::RTCDtlsTransportState::Failed;
    co_await write(40);
    script->dtls_state = stack::RTCDtlsTransportState::Closed;
    co_await write(5);
    co_await pc->close();
  }());
  log::set_filter(log::Filter::info());
  const auto out = ::testing::internal::GetCapturedStderr();
  const auto debug = counts_of(out, "DEBUG Failed to send RTP: DTLS transport is not connected");
  const auto error = counts_of(out, "ERROR Failed to send RTP: DTLS transport is not connected");
  const auto trace = counts_of(out, "TRACE Failed to send RTP: DTLS transport is not connected");
  ASSERT_FALSE(debug.empty()) << out;
  ASSERT_FALSE(error.empty()) << out;
  EXPECT_EQ(debug.front(), 1u);
  EXPECT_EQ(std::accumulate(debug.begin(), debug.end(), std::uint64_t{0}), 30u) << out;
  EXPECT_EQ(error.front(), 1u);
  EXPECT_EQ(std::accumulate(error.begin(), error.end(), std::uint64_t{0}), 40u) << out;
  EXPECT_LT(debug.size() + error.size(), 8u) << out;
  EXPECT_EQ(trace.size(), 5u) << out;
}

TEST_F(LoopFixture, EqualDatagramsLeaveInOneRunAndAllArrive) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto local = co_await gathered(*pc);
    asio::ip::udp::socket peer(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto dest = *wire::SocketAddr::parse(fmt::format("127.0.0.1:{}", peer.local_endpoint().port()));
    for (int i = 0; i < 20; ++i) {
      wire::StampedDatagram d;
      d.transport.local_addr = local;
      d.transport.peer_addr = dest;
      d.payload.assign(1200, static_cast<std::uint8_t>(i));
      script->outgoing.push_back(std::move(d));
    }
    poke(*pc);
    std::vector<std::uint8_t> buf(2000);
    std::vector<int> firsts;
    for (int i = 0; i < 20; ++i) {
      asio::ip::udp::endpoint from;
      const auto n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      EXPECT_EQ(n, 1200u);
      firsts.push_back(buf[0]);
    }
    EXPECT_EQ(firsts.front(), 0);
    EXPECT_EQ(firsts.back(), 19);
    co_await pc->close();
  }());
}

// A segmented send arrives coalesced (one group, its stride); the Driver cuts
// it into datagrams whether the group comes with the armed receive or in the
// burst that follows it, and never cuts a group short.
TEST_F(LoopFixture, ACoalescedGroupIsCutAtItsStrideWhereverItArrives) {
  for (const bool group_first : {true, false}) {
    SCOPED_TRACE(group_first ? "group with the receive" : "group in the burst");
    script->received.clear();
    script->local_candidates.clear();
    std::vector<std::size_t> sizes;
    run_to_end(io, [&]() -> asio::awaitable<void> {
      auto pc = co_await build();
      const auto local = co_await gathered(*pc);
      auto sender = *runtime::default_runtime()->wrap_udp_socket(co_await asio::this_coro::executor,
                                                                 socket_test::bound_socket(SOCK_DGRAM));
      const std::vector<std::uint8_t> plain(100, 1), run(3000, 2);
      runtime::UdpTransmit single{local, std::nullopt, plain, std::nullopt, std::nullopt};
      runtime::UdpTransmit segmented{local, std::nullopt, run, 1200, std::nullopt};
      // Both wait on the socket before the Driver runs again.
      EXPECT_TRUE(sender->try_send_batch(group_first ? segmented : single));
      EXPECT_TRUE(sender->try_send_batch(group_first ? single : segmented));
      EXPECT_TRUE(co_await loop_until([&] { return script->received.size() >= 4; }));
      co_await loop_sleep(10ms);
      for (const auto& d : script->received) sizes.push_back(d.payload.size());
      co_await pc->close();
    }());
    const std::vector<std::size_t> group{1200, 1200, 600};
    std::vector<std::size_t> expected = group;
    if (group_first) {
      expected.push_back(100);
    } else {
      expected.insert(expected.begin(), 100);
    }
    EXPECT_EQ(sizes, expected);
  }
}

// Datagrams one at a time (each read empties the socket, so the Driver skips
// the burst and waits again at once), then a flood larger than a burst, then
// one at a time again: each single one arrives without the next to push it,
// and every datagram reaches the stack once, in the order sent.
TEST_F(LoopFixture, DatagramsOneAtATimeAndInAFloodAllArriveOnceInOrder) {
  std::vector<int> order;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto local = co_await gathered(*pc);
    asio::ip::udp::socket peer(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), local.port);
    int next = 0;
    const auto send_one = [&] {
      const std::uint8_t bytes[] = {0x80, static_cast<std::uint8_t>(next),
                                    static_cast<std::uint8_t>(next >> 8)};
      peer.send_to(asio::buffer(bytes), to);
      ++next;
    };
    const auto singles = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 10; ++i) {
        send_one();
        const auto want = static_cast<std::size_t>(next);
        EXPECT_TRUE(co_await loop_until([&] { return script->received.size() >= want; }, 5s))
            << "datagram " << next - 1 << " stayed in the socket";
      }
    };
    co_await singles();
    for (int i = 0; i < 150; ++i) send_one();
    EXPECT_TRUE(co_await loop_until([&] { return script->received.size() >= 160; }));
    co_await singles();
    co_await loop_sleep(10ms);
    for (const auto& d : script->received) order.push_back(d.payload.at(1) | d.payload.at(2) << 8);
    co_await pc->close();
  }());
  std::vector<int> sent(170);
  std::iota(sent.begin(), sent.end(), 0);
  EXPECT_EQ(order, sent);
}

TEST_F(LoopFixture, EachGatheringCycleEndsWithExactlyOneEndOfCandidates) {
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    (void)co_await gathered(*pc);
    EXPECT_TRUE(co_await loop_until([&] { return end_of_candidates() == 1; }));
    co_await loop_sleep(20ms);
    EXPECT_EQ(end_of_candidates(), 1u);
    EXPECT_TRUE(co_await pc->restart_ice());
    EXPECT_TRUE(co_await loop_until([&] { return end_of_candidates() == 2; }));
    co_await loop_sleep(20ms);
    EXPECT_EQ(end_of_candidates(), 2u);
    co_await pc->close();
  }());
}

TEST_F(LoopFixture, AnIceRestartWithRebindingMovesToNewSockets) {
  rebind_on_restart = true;
  log::set_filter(*log::Filter::parse("webrtc::peer_connection::driver=debug"));
  ::testing::internal::CaptureStderr();
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    const auto first = co_await gathered(*pc);
    EXPECT_TRUE(pc->create_offer(stack::RTCOfferOptions{true}));
    EXPECT_TRUE(pc->shared()->rebind_pending.load());
    script->local_candidates.clear();
    const auto second = co_await gathered(*pc);
    EXPECT_NE(first, second);
    EXPECT_FALSE(pc->shared()->rebind_pending.load());
    co_await pc->close();
  }());
  log::set_filter(log::Filter::info());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("ICE restart rebound transports; local addrs now [127.0.0.1:"));
}

// Two configuration updates before a gathering: the later replaces the
// earlier, whose STUN and TURN servers are never asked.
TEST_F(LoopFixture, OnlyTheLastConfigurationUpdateIsAppliedAtTheNextGathering) {
  std::size_t first_got = 0, second_got = 0;
  std::vector<std::uint8_t> request(2048);
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::udp::socket first(ex, loopback), second(ex, loopback);
    const auto at = [](const asio::ip::udp::socket& s) {
      return fmt::format("127.0.0.1:{}", s.local_endpoint().port());
    };
    auto pc = co_await build();
    auto& commands = pc->shared()->commands;
    // Queued together: the Driver takes them one after the other.
    EXPECT_FALSE(commands.try_send(peer_connection::command::UpdateIceConfiguration{
        {RTCIceServer{{"stun:" + at(first), "turn:" + at(first)}, "user", "pass"}},
        RTCIceTransportPolicy::All}));
    EXPECT_FALSE(commands.try_send(peer_connection::command::UpdateIceConfiguration{
        {RTCIceServer{{"stun:" + at(second)}, "", ""}}, RTCIceTransportPolicy::All}));
    EXPECT_FALSE(commands.try_send(peer_connection::command::IceGathering{}));
    EXPECT_TRUE(co_await loop_until([&] { return second.available() > 0; }));
    if (second.available() > 0) second_got = second.receive(asio::buffer(request));
    co_await loop_sleep(50ms);  // the first server would have been asked in the same pass
    first_got = first.available();
    co_await pc->close();
  }());
  ASSERT_GE(second_got, 20u);
  EXPECT_EQ(request[0], 0x00);
  EXPECT_EQ(request[1], 0x01) << "a STUN Binding request";
  EXPECT_EQ(first_got, 0u);
}

TEST_F(LoopFixture, DataChannelOpenGoesFirstThenHeldMessagesInOrder) {
  std::vector<int> got;
  run_to_end(io, [&]() -> asio::awaitable<void> {
    auto pc = co_await build();
    script->data_channels.insert(4);
    script->data_channel_messages.push_back({4, true, {1}});
    poke(*pc);
    co_await loop_sleep(20ms);  // held: the channel has no queue yet
    script->events.push_back({stack::StackEventKind::DataChannel, stack::StackDataChannelEvent{0, 4}});
    script->data_channel_messages.push_back({4, true, {2}});
    poke(*pc);
    EXPECT_TRUE(co_await loop_until([&] { return handler->channels.size() == 1; }));
    for (int i = 0; i < 3; ++i) {
      auto e = co_await handler->channels[0]->next_event();
      if (!e) break;
      got.push_back(e->is_open() ? -1 : e->payload.at(0));
    }
    co_await pc->close();
  }());
  EXPECT_EQ(got, (std::vector<int>{-1, 1, 2}));
}

}  // namespace
}  // namespace zelko::webrtc::testing
