// The STUN gatherer and the TURN relayer against a real coturn on 127.0.0.1,
// pumped through a real socket the way the Driver pumps them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "../turn/coturn.hpp"
#include "ice/candidate.hpp"
#include "runtime_fake.hpp"
#include "socket_fixture.hpp"
#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/transport/stun_gatherer.hpp"
#include "webrtc/transport/turn_relayer.hpp"
#include "webrtc/transport/turn_release_loop.hpp"

namespace zelko::webrtc::transport::turn_relayer_itest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime_test::count_of;
using runtime_test::logged;
using Bytes = std::vector<std::uint8_t>;

// The built-in runtime with a clock that can be moved ahead, so a 30 s
// release deadline can be reached in a test of seconds.
class OffsetRuntime final : public runtime::Runtime {
 public:
  runtime::DefaultRuntime inner;
  // Added to now() alone: sleep() and interval() still take real time. Moving it brings deadlines
  // nearer but makes no wait shorter.
  std::atomic<std::int64_t> offset_ms{0};

  std::string debug_text() const override { return "OffsetRuntime"; }
  runtime::TaskHandle spawn(const runtime::Executor& ex, runtime::Task t) override {
    return inner.spawn(ex, std::move(t));
  }
  runtime::TaskHandle spawn_on_reactor(std::size_t n, const runtime::Executor& ex, runtime::Task t) override {
    return inner.spawn_on_reactor(n, ex, std::move(t));
  }
  Result<std::shared_ptr<runtime::AsyncUdpSocket>> wrap_udp_socket(const runtime::Executor& ex,
                                                                   runtime::UniqueFd fd) override {
    return inner.wrap_udp_socket(ex, std::move(fd));
  }
  Result<std::shared_ptr<runtime::TcpListenerHandle>> wrap_tcp_listener(const runtime::Executor& ex,
                                                                        runtime::UniqueFd fd) override {
    return inner.wrap_tcp_listener(ex, std::move(fd));
  }
  asio::awaitable<Result<std::shared_ptr<runtime::TcpStreamHandle>>> connect_tcp(SocketAddr a) override {
    return inner.connect_tcp(a);
  }
  asio::awaitable<Result<std::vector<SocketAddr>>> resolve_host(std::string t) override {
    return inner.resolve_host(std::move(t));
  }
  Instant now() const override { return inner.now() + std::chrono::milliseconds(offset_ms.load()); }
  asio::awaitable<void> sleep(Duration d) override { return inner.sleep(d); }
  std::unique_ptr<runtime::Interval> interval(Duration p) override { return inner.interval(p); }
  void block_on(runtime::Task t) override { inner.block_on(std::move(t)); }
  asio::awaitable<void> yield_now() override { return inner.yield_now(); }
  std::string_view name() const override { return "offset"; }
};

// One socket, its gatherer and relayer, and what came out of them.
struct MiniDriver {
  // Declared first and so destroyed last, after the socket that was made on its executor.
  asio::io_context io;
  std::shared_ptr<OffsetRuntime> rt = std::make_shared<OffsetRuntime>();
  SocketAddr local;
  std::shared_ptr<runtime::AsyncUdpSocket> socket;
  std::unique_ptr<StunGatherer> gatherer;
  std::unique_ptr<TurnRelayer> relayer;
  std::vector<std::string> candidates;
  // Counted instead of kept as flags, so that a second end marker shows up as 2.
  int gatherer_completes = 0, relayer_completes = 0;
  std::vector<wire::StampedDatagram> inbound;
  // Copies of what the relayer sent, kept so that a test can tell the framing by the first byte.
  // The gatherer's datagrams aren't recorded.
  std::vector<Bytes> relayer_sent;

  // One server is listed under both a stun: and a turn: URL, so the gatherer and the relayer get
  // the same list and share one socket, as they do under the Driver.
  explicit MiniDriver(const turn::itest::Coturn& server, std::string user = "test",
                      std::string pass = "secret") {
    // bound_socket() fills in `local`, which both clients are built from, so the socket has to
    // come first.
    socket = *rt->wrap_udp_socket(io.get_executor(), socket_test::bound_socket(SOCK_DGRAM, &local));
    std::vector<RTCIceServer> servers = {RTCIceServer{
        {"stun:" + server.address(), "turn:" + server.address() + "?transport=udp"}, user, pass}};
    gatherer = std::make_unique<StunGatherer>(std::vector{local}, servers, RTCIceTransportPolicy::All, rt);
    relayer = std::make_unique<TurnRelayer>(std::vector{local}, servers, RTCIceTransportPolicy::All,
                                            std::nullopt, rt, wire::crypto::default_provider());
  }

  asio::awaitable<void> send_outputs() {
    while (auto d = gatherer->poll_transmit()) co_await socket->send(d->payload, d->transport.peer_addr);
    while (auto d = relayer->poll_transmit()) {
      relayer_sent.push_back(d->payload);
      co_await socket->send(d->payload, d->transport.peer_addr);
    }
  }

  // Whatever event isn't a candidate counts as an end marker.
  void take_events() {
    while (auto e = gatherer->poll_event()) {
      if (auto* c = std::get_if<GatherCandidate>(&*e)) {
        candidates.push_back(c->candidate.candidate);
      } else {
        ++gatherer_completes;
      }
    }
    while (auto e = relayer->handle_event()) {
      if (auto* c = std::get_if<GatherCandidate>(&*e)) {
        candidates.push_back(c->candidate.candidate);
      } else {
        ++relayer_completes;
      }
    }
    while (auto d = relayer->poll_inbound()) inbound.push_back(std::move(*d));
  }

  // The Driver's pass, until `done` holds or the limit passes.
  asio::awaitable<bool> pump(std::function<bool()> done, std::chrono::milliseconds limit = 5s) {
    // Holds one datagram at a time; the payload is copied out before the next receive overwrites
    // it.
    Bytes buf(2048);
    // Measured on the steady clock and not on rt->now(), so moving the runtime's offset can't cut
    // a pump short.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      co_await send_outputs();
      take_events();
      // Asked after sending and taking events, so it sees what the datagrams of the pass before
      // brought about. A `done` that stays false turns pump() into a plain timed wait, whose false
      // result the callers ignore.
      if (done()) co_return true;
      std::span<std::uint8_t> bufs[1] = {buf};
      runtime::UdpRecvMeta meta[1];
      // There is one buffer, so each turn takes one datagram, and the loop goes on until the
      // socket has no more.
      while (auto r = socket->try_recv_batch(bufs, meta)) {
        if (!*r) break;
        wire::StampedDatagram d;
        // Stamped with the shifted clock, the same one that the timeouts below are measured on.
        d.now = rt->now();
        d.transport = {local, meta[0].addr, wire::TransportProtocol::Udp, std::nullopt};
        d.payload.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(meta[0].len));
        // Both clients talk to the same server address from the same socket, so the address can't
        // decide who gets an answer. The relayer is asked first, then the gatherer, and a datagram
        // that neither claims fails the test.
        if (relayer->client_for_datagram(d)) {
          EXPECT_TRUE(relayer->handle_datagram(d));
        } else if (gatherer->owns_datagram(d)) {
          EXPECT_TRUE(gatherer->handle_datagram(d));
        } else {
          ADD_FAILURE() << "a datagram nobody claims from " << d.transport.peer_addr.to_string();
        }
      }
      Instant now = rt->now();
      // Timeouts come after the receives, so an answer that has already arrived is handled before
      // its transaction can be called late.
      if (auto t = gatherer->poll_timeout(); t && *t <= now) (void)gatherer->handle_timeout(now);
      if (auto t = relayer->poll_timeout(); t && *t <= now) (void)relayer->handle_timeout(now);
      // Gives the io_context back to other coroutines and keeps the pass from spinning.
      co_await rt->sleep(2ms);
    }
    co_return false;
  }

  // Gathers until the relayer's cycle is complete.
  asio::awaitable<bool> gather_relay() {
    // The result is the pump's: false means that no end marker came within its limit of five
    // seconds.
    co_await relayer->gather();
    co_return co_await pump([this] { return relayer_completes > 0; });
  }

  // The one release the relayer should hold now; none (and a failure) otherwise.
  std::optional<TurnRelease> take_one_release() {
    // Taking the releases moves them out of the relayer, so whoever calls this has to run or drop
    // what it returns. With more than one, the test fails but goes on with the first.
    auto releases = relayer->take_releases();
    EXPECT_EQ(releases.size(), 1u);
    if (releases.empty()) return std::nullopt;
    return std::move(releases[0]);
  }

  // Runs a release with every log line on; what it wrote.
  asio::awaitable<std::string> run_release_logged(TurnRelease release) {
    log::set_filter(log::Filter::parse("trace").value());
    ::testing::internal::CaptureStderr();
    // The log is written to stderr, so the whole release has to run between the two capture calls.
    // The filter is set back to info afterwards, so that later tests don't run at trace.
    co_await run_turn_release(std::move(release), socket, rt);
    std::string out = ::testing::internal::GetCapturedStderr();
    log::set_filter(log::Filter::info());
    co_return out;
  }

  // The bodies are coroutines, where ASSERT_* won't compile because it uses a plain return. They
  // use EXPECT_* and co_return instead, and the whole body has 20 seconds.
  template <class F>
  void run(F&& body) {
    ASSERT_TRUE(socket_test::run_coroutine(io, std::forward<F>(body), 20s));
  }
};

// The pid of the coturn this test started: our child listening on that port.
pid_t server_pid_for_test(const turn::itest::Coturn& server) {
  // The port tells this server from another coturn that the same process may have started.
  std::string wanted = "--listening-port=" + std::to_string(server.port());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // /proc also holds entries that aren't processes; only those named by a number are pids.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the file is read whole as bytes. The
    // search still works because the wanted text lies within a single argument.
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::ifstream stat(entry.path() / "stat");
    std::string pid_text, comm, state;
    pid_t ppid = 0;
    // The parent's pid is the fourth field of stat. A process that ends meanwhile leaves the reads
    // empty and ppid at 0, which isn't our pid, so it is passed over.
    stat >> pid_text >> comm >> state >> ppid;
    if (ppid == ::getpid() && args.find(wanted) != std::string::npos) return std::stoi(name);
  }
  ADD_FAILURE() << "the test's coturn was not found";
  return -1;
}

// Counts the strings that contain the text, not how often it occurs in them.
std::size_t count_with(const std::vector<std::string>& v, std::string_view what) {
  return static_cast<std::size_t>(std::count_if(
      v.begin(), v.end(), [&](const std::string& s) { return s.find(what) != std::string::npos; }));
}

// Stops the server and waits until it has stopped: a stop signal takes effect
// a moment after kill() returns, and a datagram answered meanwhile would
// confirm the release the test means to leave unanswered.
bool stop_server_for_test(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  // A thousand looks with a millisecond between them: about a second or a little more before
  // giving up.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    stat >> pid_text >> comm >> state;
    // T marks a process stopped by a signal and t one stopped by a tracer; neither answers a
    // datagram.
    if (state == "T" || state == "t") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Silences the server, then releases the allocation: the release the server
// will not answer, and in `pid` the server to continue (SIGCONT) afterwards.
std::optional<TurnRelease> release_unanswered(MiniDriver& d, const turn::itest::Coturn& server, pid_t& pid) {
  // Passed out by reference and not returned, because the caller needs it after the release has
  // run, to let the server go on.
  pid = server_pid_for_test(server);
  if (pid <= 0) return std::nullopt;
  EXPECT_TRUE(stop_server_for_test(pid));
  d.relayer->release_all();
  return d.take_one_release();
}

TEST(TurnRelayerCoturnTest, GatheringYieldsHostReflexiveAndRelayCandidatesAndEachCompleteOnce) {
  turn::itest::Coturn server;
  MiniDriver d(server);
  d.run([&]() -> asio::awaitable<void> {
    // Both gatherings are started before the first pump, so their answers arrive mixed on the one
    // socket and the routing in pump() is tested too.
    EXPECT_TRUE(co_await d.gatherer->gather());
    EXPECT_TRUE(co_await d.relayer->gather());
    EXPECT_TRUE(co_await d.pump([&] { return d.gatherer_completes > 0 && d.relayer_completes > 0; }));
    co_await d.pump([] { return false; }, 300ms);  // nothing more may follow
  });
  EXPECT_EQ(count_with(d.candidates, " typ host"), 1u);
  // There is no NAT on loopback, so the reflexive address is the socket's own. The candidate is
  // expected all the same, next to the host one.
  EXPECT_EQ(count_with(d.candidates, " typ srflx raddr 127.0.0.1 rport " + std::to_string(d.local.port)), 1u);
  EXPECT_EQ(count_with(d.candidates, " typ relay raddr 127.0.0.1 rport " + std::to_string(d.local.port)), 1u);
  EXPECT_EQ(d.gatherer_completes, 1);
  EXPECT_EQ(d.relayer_completes, 1);
  EXPECT_EQ(d.relayer->client_count(), 1u);
}

TEST(TurnRelayerCoturnTest, DataGoesThroughTheRelayByIndicationThenChannelDataAndTheReleaseIsConfirmed) {
  turn::itest::Coturn server;
  turn::itest::EchoPeer peer;
  MiniDriver d(server);
  std::string out;
  d.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await d.gather_relay());
    std::optional<SocketAddr> relayed;
    for (auto& c : d.candidates) {
      if (c.find(" typ relay") == std::string::npos) continue;
      // unmarshal() is given the line without its "candidate:" prefix, which is cut off here.
      auto cand = ice::Candidate::unmarshal(c.substr(std::string("candidate:").size()));
      relayed = SocketAddr{*wire::IpAddr::parse(cand->address()), cand->port()};
    }
    EXPECT_TRUE(relayed);
    if (!relayed) co_return;
    EXPECT_TRUE(d.relayer->is_relay_address(*relayed));

    // The local address is the relayed one, not the socket's: that is how the relayer knows which
    // allocation to send through. The tag fills the payload, so each echo can be matched to its
    // datagram.
    auto to_peer = [&](std::uint8_t tag) {
      wire::StampedDatagram dg;
      dg.now = d.rt->now();
      dg.transport = {*relayed, peer.address(), wire::TransportProtocol::Udp, std::nullopt};
      dg.payload = Bytes(100, tag);
      return dg;
    };
    // The first waits for its permission; once granted it goes as a Send indication.
    EXPECT_TRUE(d.relayer->send_via_relay(to_peer(1)));
    // An echo coming back proves both directions, since the peer answers what it received by way
    // of the relay.
    EXPECT_TRUE(co_await d.pump([&] { return d.inbound.size() == 1; }));
    // Later ones, once the channel is bound, go as ChannelData.
    co_await d.pump([] { return false; }, 300ms);
    // Forgets the requests and the Send indication from before, so that the check below sees only
    // what carries the second datagram.
    d.relayer_sent.clear();
    EXPECT_TRUE(d.relayer->send_via_relay(to_peer(2)));
    EXPECT_TRUE(co_await d.pump([&] { return d.inbound.size() == 2; }));
    bool channel_data = false;
    // ChannelData starts with its channel number, whose first byte lies between 0x40 and 0x7f. A
    // STUN message has its two top bits clear, so it starts below 0x40: a Send indication, 0x0016,
    // starts with 0x00.
    for (auto& p : d.relayer_sent) channel_data |= p.size() >= 4 && p[0] >= 0x40 && p[0] <= 0x7f;
    EXPECT_TRUE(channel_data);
    for (auto& in : d.inbound) {
      // The echo is presented as if it had reached the relayed address straight from the peer; the
      // server's address doesn't show.
      EXPECT_EQ(in.transport.local_addr, *relayed);
      EXPECT_EQ(in.transport.peer_addr, peer.address());
    }
    EXPECT_EQ(d.inbound[0].payload, Bytes(100, 1));
    EXPECT_EQ(d.inbound[1].payload, Bytes(100, 2));

    // The client is gone at once, while the allocation lives on in the release taken below, which
    // ends it over the same socket without the relayer.
    EXPECT_TRUE(d.relayer->release_all());
    EXPECT_EQ(d.relayer->client_count(), 0u);
    auto release = d.take_one_release();
    if (!release) co_return;
    out = co_await d.run_release_logged(std::move(*release));
  });
  // A server that answers confirms the first request, so a count above 1 would mean a needless
  // retransmission.
  EXPECT_EQ(count_of(out, "TURN allocation from " + d.local.to_string() + " to " + server.address() +
                              " released after 1 send(s)"),
            1u)
      << out;
}

TEST(TurnRelayerCoturnTest, AReleaseTheServerNeverAnswersEndsAtItsDeadlineWithAWarning) {
  turn::itest::Coturn server;
  MiniDriver d(server);
  std::string out;
  d.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await d.gather_relay());
    EXPECT_EQ(count_with(d.candidates, " typ relay"), 1u);
    // The server goes silent: nothing it receives is answered any more.
    pid_t pid = -1;
    auto release = release_unanswered(d, server, pid);
    if (!release) co_return;
    // Moved only after the release was made: moved earlier, the deadline would have shifted along
    // with the clock. 30 s less 29 s leaves about one second of real waiting.
    d.rt->offset_ms += 29'000;  // a second before the release's deadline
    out = co_await d.run_release_logged(std::move(*release));
    ::kill(pid, SIGCONT);
  });
  // The number of sends depends on timing, so the text is matched only up to it.
  EXPECT_EQ(count_of(out, "TURN allocation from " + d.local.to_string() + " to " + server.address() +
                              " not confirmed released after "),
            1u)
      << out;
  EXPECT_EQ(count_of(out, "; the server reclaims it at its lifetime"), 1u);
}

// A peer still sending to the old socket neither reaches the TURN client nor
// holds its retransmissions back.
TEST(TurnRelayerCoturnTest, APeerChatteringOnTheSocketDoesNotStallARelease) {
  turn::itest::Coturn server;
  MiniDriver d(server);
  std::string out;
  d.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await d.gather_relay());
    pid_t pid = -1;
    auto release = release_unanswered(d, server, pid);
    if (!release) co_return;
    // One second more than in the test before, which leaves time for the retransmission that the
    // end of this test asks for.
    d.rt->offset_ms += 28'000;  // two seconds before the release's deadline
    SocketAddr peer_addr;
    auto peer =
        *d.rt->wrap_udp_socket(d.io.get_executor(), socket_test::bound_socket(SOCK_DGRAM, &peer_addr));
    bool released = false;
    asio::co_spawn(
        d.io,
        [&]() -> asio::awaitable<void> {
          // STUN-shaped but broken: a TURN client given it would complain.
          Bytes chatter(20, 0);
          // Bytes 2 and 3 are the length: 0x00ff announces 255 bytes after the header, while the
          // datagram ends with its 20-byte header.
          chatter[3] = 0xff;  // a length the datagram does not have
          // The STUN magic cookie, which makes the datagram look like STUN to a check of its
          // header.
          chatter[4] = 0x21, chatter[5] = 0x12, chatter[6] = 0xa4, chatter[7] = 0x42;
          while (!released) {
            // As fast as the loop turns: a receive is always ready.
            for (int i = 0; i < 4; ++i) co_await peer->send(chatter, d.local);
            co_await d.rt->yield_now();
          }
        },
        asio::detached);
    out = co_await d.run_release_logged(std::move(*release));
    // Ends the chatter loop, which would otherwise keep sending after the release is over.
    released = true;
    ::kill(pid, SIGCONT);
  });
  const std::string prefix = "TURN allocation from " + d.local.to_string() + " to " + server.address() +
                             " not confirmed released after ";
  const auto at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  // stoi() reads the digits after the prefix and stops at the text behind them. Two sends or more
  // mean that the retransmission timer ran in spite of the constant receives.
  EXPECT_GE(std::stoi(out.substr(at + prefix.size())), 2) << "the release was retransmitted: " << out;
  EXPECT_EQ(count_of(out, "TURN release from " + d.local.to_string() + ": "), 0u)
      << "nothing from the peer reached the TURN client: " << out;
}

TEST(TurnRelayerCoturnTest, WrongCredentialsSettleTheAllocationAndStillComplete) {
  turn::itest::Coturn server;
  MiniDriver d(server, "test", "wrong");
  // The whole run is captured, since the failure is logged while pumping, when the server turns
  // down the authenticated request.
  std::string out =
      logged([&] { d.run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await d.gather_relay()); }); });
  EXPECT_EQ(count_with(d.candidates, " typ relay"), 0u);
  // A refused allocation is settled too: without an end marker gather_relay() would wait out its
  // limit and return false.
  EXPECT_EQ(d.relayer_completes, 1);
  EXPECT_EQ(count_of(out, "TURN allocation failed from " + d.local.to_string() + " to " + server.address()),
            1u);
  EXPECT_EQ(out.find("wrong"), std::string::npos);  // the password never reaches a log line
}

}  // namespace
}  // namespace zelko::webrtc::transport::turn_relayer_itest
