// The voice engine's once-a-second judgements for a call with 1 and 8 friends (route and
// path diagnosis, health, watchdog, loss readings, economy, stream share, loss protection)
// as a share of one core; the impairment decision per datagram (a bare datagram copy,
// the sockets' fast path with nothing configured, a decision under an impairment); and a real
// loopback send through the built-in socket beside the same socket behind a HoleSocket.
// Goals: under 0.1 % of a core with 8 friends; under 50 ns added per datagram with nothing set.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "voice/links/diagnose.hpp"
#include "voice/rehearsal/hole_socket.hpp"
#include "voice/rehearsal/impairment.hpp"
#include "voice/rehearsal/socket_knobs.hpp"
#include "voice/supervision/health.hpp"
#include "voice/supervision/loss_protection.hpp"
#include "voice/supervision/loss_readings.hpp"
#include "voice/supervision/supervision.hpp"
#include "voice/supervision/uplink.hpp"
#include "webrtc/runtime/builtin_socket.hpp"
#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/runtime/sys_addr.hpp"

namespace {

using namespace zelko;
using namespace zelko::voice;
using namespace std::chrono_literals;
using diagnose::ReportCandidate;
using diagnose::ReportPair;

// A typical report: two host, one server-reflexive and one relay candidate a side, six pairs.
diagnose::StatsReport friend_report(bool relayed) {
  diagnose::StatsReport r;
  // The pairs built further down refer to a candidate by the tail of its id, l1 for
  // RTCLocalIceCandidate_l1, so a renamed candidate needs the same change in those arrays.
  const auto cand = [&](const char* id, bool local, ice::CandidateType type, const char* addr,
                        std::uint16_t port, const char* rel) {
    r.push_back({id, ReportCandidate{local, std::string(addr), port, type, rel, 50000}});
  };
  cand("RTCLocalIceCandidate_l1", true, ice::CandidateType::Host, "192.168.1.10", 50000, "");
  cand("RTCLocalIceCandidate_l2", true, ice::CandidateType::Host, "fd00::10", 50001, "");
  cand("RTCLocalIceCandidate_l3", true, ice::CandidateType::ServerReflexive, "198.18.0.1", 40001,
       "192.168.1.10");
  cand("RTCLocalIceCandidate_l4", true, ice::CandidateType::Relay, "198.18.9.9", 60000, "198.18.0.1");
  cand("RTCRemoteIceCandidate_r1", false, ice::CandidateType::Host, "10.0.0.2", 5000, "");
  cand("RTCRemoteIceCandidate_r2", false, ice::CandidateType::Host, "fd00::2", 5001, "");
  cand("RTCRemoteIceCandidate_r3", false, ice::CandidateType::ServerReflexive, "198.18.5.5", 41000,
       "10.0.0.2");
  cand("RTCRemoteIceCandidate_r4", false, ice::CandidateType::Relay, "198.18.9.9", 60002, "198.18.5.5");
  // Read the two arrays column by column: pair 0 is l1 with r1, pair 2 is l1 with r3. Only the
  // last column depends on the argument: l4 with r4 for a relayed friend, otherwise l3 with r3,
  // which then repeats pair 3 but with the succeeded state.
  const char* locals[] = {"l1", "l3", "l1", "l3", "l2", relayed ? "l4" : "l3"};
  const char* remotes[] = {"r1", "r1", "r3", "r3", "r2", relayed ? "r4" : "r3"};
  for (int i = 0; i < 6; ++i) {
    // Exactly one pair carries the call: index 5 succeeds and is flagged, the other five are
    // failed pairs the diagnosis has to look past.
    const bool route = i == 5;
    r.push_back(
        {std::string("RTCIceCandidatePair_") + std::to_string(i),
         ReportPair{locals[i], remotes[i], route ? ReportPair::State::Succeeded : ReportPair::State::Failed,
                    route, 0.031, 9}});
  }
  return r;
}

// What is kept for one friend from one judged second to the next. The report is filled once and
// only read afterwards; the other members are updated in place by the judgements, so they must
// outlive an iteration.
struct Friend {
  diagnose::StatsReport report;
  engine::LossSnapshot loss;
  engine::RedundancyState red;
  std::optional<std::pair<engine::CandidateKind, engine::CandidateKind>> route;
  engine::HeldLink held;
};

// Each iteration stands for one second of a call. The engine-wide judgements run first, then the
// per-friend ones, which also collect the vectors that the closing judgements over all friends
// take.
void once_a_second(benchmark::State& state) {
  const int friends_n = static_cast<int>(state.range(0));
  std::map<UserId, Friend> friends;
  for (int i = 0; i < friends_n; ++i) {
    // Ids start at 1, and every second friend is relayed: of 8 friends, those with i = 1, 3, 5 and
    // 7 are, while the single friend of the smaller run has the direct report.
    Friend& f = friends[UserId{i + 1}];
    f.report = friend_report(i % 2 == 1);
  }
  health::HealthState hs;
  health::WatchdogState ws;
  uplink::EconomyState economy;
  uplink::UplinkState share;
  engine::ExpectedLossState expected;
  engine::RelayedSet relayed;
  std::optional<engine::GlitchBaseline> glitches;
  engine::AudioStats stats;
  // A made-up clock that steps one second per iteration, so judgements that depend on elapsed time
  // see a full second pass however fast the loop runs.
  Instant now = Instant{} + 1000s;
  std::uint32_t seq = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    now += 1s;
    // Advances by 100 a second, in step with the frame and callback counters below.
    seq += 100;
    stats.frames += 100;
    stats.capture_callbacks += 100;
    stats.render_callbacks += 100;
    benchmark::DoNotOptimize(health::update(hs, stats, now, false, true, [] { return std::string("x"); }));
    benchmark::DoNotOptimize(health::watchdog(ws, stats, now));
    benchmark::DoNotOptimize(engine::glitch_summary(glitches, stats, now));
    // Built anew each second, so no reading carries over, and their allocations count towards the
    // measured cost.
    std::vector<engine::LossReading> readings;
    std::vector<std::pair<UserId, engine::LossReading>> losses;
    std::vector<uplink::UplinkRow> rows;
    for (auto& [user, f] : friends) {
      // The second argument grows by 2 for every 100 of seq: 100 gives 2, 200 gives 4. Even at the
      // largest 32-bit seq the quotient is 85,899,345, so the cast to a signed value cannot
      // overflow.
      f.loss.record(seq, static_cast<std::int32_t>(seq / 50), 5);
      const engine::LossReading r = engine::loss_reading(f.loss);
      readings.push_back(r);
      losses.emplace_back(user, r);
      // An empty reading skips only this step; it is still passed on in the vectors above and in
      // the row below.
      if (r) benchmark::DoNotOptimize(engine::adapt_redundancy(f.red, *r));
      benchmark::DoNotOptimize(engine::held_link_falls(f.held, seq, now));
      const auto summary = diagnose::route_summary(f.report, false);
      // Without a summary the relayed set and the stored route keep what the previous second left,
      // and the friend's row goes in without a round-trip time.
      if (summary) {
        relayed.update(user, summary->local_kind == engine::CandidateKind::Relay);
        engine::route_changed(f.route, summary->local_kind, summary->remote_kind);
      }
      rows.push_back({summary ? summary->rtt_ms : std::nullopt, r, user});
    }
    // These need every friend's reading, so they come after the loop.
    benchmark::DoNotOptimize(engine::adapt_expected_loss(expected, readings));
    benchmark::DoNotOptimize(uplink::economy_update(economy, losses, now));
    benchmark::DoNotOptimize(uplink::update(share, rows));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // An iteration is one second of call, so the wall time it takes is directly the share of a core:
  // 50 microseconds is 0.00005, shown as 0.0050 %. The goal of 0.1 % therefore allows 1 ms.
  const double per_call_second = seconds / static_cast<double>(state.iterations());
  state.SetLabel(fmt::format("{:.4f} % of a core (goal under 0.1 %)", per_call_second * 100.0));
}
BENCHMARK(once_a_second)->Name("BM_OnceASecond/friends")->Arg(1)->Arg(8);

// Shared by the copy, decision and socket benchmarks, so their figures are for the same size.
constexpr std::size_t kDatagram = 200;

// The comparator: a datagram copied through, nothing judged.
void BM_DatagramBare(benchmark::State& state) {
  std::vector<std::uint8_t> in(kDatagram, 0x5A), out(kDatagram);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    // Together with the clobber this makes the copied bytes count as used; without them the
    // compiler could drop the copy and time an empty loop.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DatagramBare);

// The same with the sockets' checks and the decision, nothing configured.
void BM_DatagramNothingConfigured(benchmark::State& state) {
  std::vector<std::uint8_t> in(kDatagram, 0x5A), out(kDatagram);
  sockets::SocketKnobs knobs;
  const std::uint64_t id = knobs.next_socket_id();
  const auto dest = *wire::SocketAddr::parse("198.51.100.7:3478");
  for (auto _ : state) {
    // The checks short-circuit, so the knobs must stay unconfigured: a check that stopped the
    // datagram would skip the later ones and the copy, and the figure would come out too low.
    const bool pass = !knobs.drop_window_active() && !knobs.socket_dead(id) &&
                      !knobs.direct_fails_blocks(dest) &&
                      knobs.impairment().judge(sockets::Travel::Outgoing, in.size()).kind ==
                          sockets::Verdict::Kind::Untouched;
    if (pass) std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DatagramNothingConfigured)->Name("BM_DatagramNothingConfigured (goal: under 50 ns over bare)");

// One decision under loss, jitter and a rate limit (the lock and the draws).
void BM_DatagramImpaired(benchmark::State& state) {
  sockets::ImpairmentSpec spec =
      *sockets::ImpairmentSpec::parse("loss=5,burst=2,jitter=10,dup=1,rate=100000");
  sockets::Impairment imp(spec, voice::Clock::now());
  // Read once before the loop and handed to each decision, so reading the clock is not part of the
  // figure. No datagram is copied here either.
  const Instant now = voice::Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(imp.judge(sockets::Travel::Outgoing, kDatagram, now));
}
BENCHMARK(BM_DatagramImpaired);

// Real loopback sends: the built-in socket, then the same socket behind a HoleSocket.
struct LoopbackSender {
  // Declared first so that it is destroyed last, after the sockets built on its executor.
  boost::asio::io_context io;
  webrtc::runtime::DefaultRuntime runtime;
  std::shared_ptr<webrtc::runtime::AsyncUdpSocket> plain;
  std::shared_ptr<sockets::HoleSocket> hole;
  // Held open so the destination port stays bound; nothing reads from it.
  webrtc::runtime::UniqueFd sink;
  wire::SocketAddr to;

  LoopbackSender() {
    sink = bound(&to);
    plain = *runtime.wrap_udp_socket(io.get_executor(), bound(nullptr));
    // Wraps the very socket in plain, so the two send benchmarks differ only by this layer.
    hole = std::make_shared<sockets::HoleSocket>(plain, io.get_executor(),
                                                 std::make_shared<sockets::SocketKnobs>());
  }
  static webrtc::runtime::UniqueFd bound(wire::SocketAddr* addr) {
    webrtc::runtime::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose a free port, which is why the address is read back after the
    // bind for a caller that wants it.
    auto any = webrtc::runtime::to_sys(wire::SocketAddr{wire::IpAddr::v4({127, 0, 0, 1}), 0});
    ::bind(fd.get(), any.get(), any.len);
    if (addr != nullptr) *addr = *webrtc::runtime::local_address_of(fd.get());
    return fd;
  }
};

void send_loop(benchmark::State& state, bool through_hole) {
  LoopbackSender s;
  std::vector<std::uint8_t> payload(kDatagram, 0x5A);
  const webrtc::runtime::UdpTransmit t{s.to, std::nullopt, payload, std::nullopt, std::nullopt};
  // Both cases go through the same base-class reference, so subtracting the plain figure from the
  // other leaves the cost of the wrapper.
  webrtc::runtime::AsyncUdpSocket& socket = through_hole ? *s.hole : *s.plain;
  for (auto _ : state) benchmark::DoNotOptimize(socket.try_send_batch(t));
}
void BM_SocketSendPlain(benchmark::State& state) { send_loop(state, false); }
void BM_SocketSendHole(benchmark::State& state) { send_loop(state, true); }
BENCHMARK(BM_SocketSendPlain);
BENCHMARK(BM_SocketSendHole)->Name("BM_SocketSendHole (nothing set; goal: under 50 ns over plain)");

}  // namespace

BENCHMARK_MAIN();
