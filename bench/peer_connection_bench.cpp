// Two peer connections in one process on loopback, each writing 50 audio
// packets a second to the other for 20 s (ZELKO_BENCH_SECONDS shortens it):
// CPU per connection-second, resident memory per connection and the time from
// create_offer to connected; then two aiortc peers doing the same exchange,
// started from here, for the figures side by side.
//
// Memory is given two ways. Per connection: all that the process grew by
// from before the first connection, halved; that includes what the process
// pays once (library code first touched, the crypto libraries' set-up), told
// apart as mapped files and anonymous memory. Per added connection: what a
// second pair, made while the first still runs, adds, halved; that is what
// each further friend costs.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "stack/srtp.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace asio = boost::asio;
using namespace zelko;
using namespace zelko::webrtc;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/smaps_rollup in KiB ("Rss:", "Anonymous:").
long rollup_kb(std::string_view field) {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == field) {
      long kb = 0;
      rollup >> kb;
      return kb;
    }
  }
  return 0;
}

struct Rss {
  long total = 0;
  long anonymous = 0;  // heap, stacks, private mappings; the rest is mapped files
  static Rss now() { return {rollup_kb("Rss:"), rollup_kb("Anonymous:")}; }
  Rss operator-(const Rss& o) const { return {total - o.total, anonymous - o.anonymous}; }
};

stack::RTCRtpCodecParameters bench_opus() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111, ""};
}

class BenchHandler : public peer_connection::PeerConnectionEventHandler {
 public:
  std::vector<stack::RTCIceCandidateInit> candidates;
  bool connected = false;
  std::vector<media_stream::TrackRemotePtr> tracks;
  asio::awaitable<void> on_ice_candidate(stack::RTCIceCandidate c) override {
    if (auto init = c.to_init()) candidates.push_back(*init);
    co_return;
  }
  asio::awaitable<void> on_ice_connection_state_change(stack::RTCIceConnectionState) override { co_return; }
  asio::awaitable<void> on_ice_gathering_state_change(stack::RTCIceGatheringState) override { co_return; }
  asio::awaitable<void> on_connection_state_change(stack::RTCPeerConnectionState s) override {
    if (s == stack::RTCPeerConnectionState::Connected) connected = true;
    co_return;
  }
  asio::awaitable<void> on_track(media_stream::TrackRemotePtr track) override {
    tracks.push_back(std::move(track));
    co_return;
  }
};

struct Peer {
  std::shared_ptr<BenchHandler> handler = std::make_shared<BenchHandler>();
  peer_connection::PeerConnectionPtr pc;
  std::shared_ptr<media_stream::TrackLocalStaticRtp> track;
  std::uint32_t ssrc = 0;
  std::size_t sent_candidates = 0;
  std::size_t received = 0;
};

asio::awaitable<void> bench_sleep(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> make_peer(Peer& p, std::uint32_t ssrc) {
  peer_connection::PeerConnectionBuilder b;
  (void)b.stack_config.media_engine.register_codec(bench_opus(), stack::MediaKind::Audio);
  b.stack_config.interceptors = stack::register_default_interceptors(b.stack_config.media_engine, {}).value();
  b.udp_bind_addresses = {"127.0.0.1:0"};
  b.handler = p.handler;
  auto pc = co_await b.build();
  if (!pc) co_return false;
  p.pc = *pc;
  stack::TrackCoding coding;
  coding.ssrc = ssrc;
  coding.codec = bench_opus().capability;
  p.ssrc = ssrc;
  p.track = media_stream::TrackLocalStaticRtp::create(stack::TrackDescription::make(
      "zelko", "mic-" + std::to_string(ssrc), "microphone", stack::MediaKind::Audio, {coding}));
  co_return p.pc->add_track(p.track).has_value();
}

asio::awaitable<void> trickle(Peer& from, Peer& to) {
  while (from.sent_candidates < from.handler->candidates.size())
    (void)co_await to.pc->add_ice_candidate(from.handler->candidates[from.sent_candidates++]);
}

asio::awaitable<void> drain(Peer& p) {
  while (!p.handler->tracks.empty()) {
    auto e = co_await p.handler->tracks.front()->read();
    if (!e) co_return;
    if (std::holds_alternative<media_stream::track_event::OnRtpPacket>(*e)) ++p.received;
  }
}

asio::awaitable<void> send(Peer& p, std::uint16_t seq) {
  wire::RtpPacket packet;
  packet.header.payload_type = 111;
  packet.header.sequence_number = seq;
  packet.header.timestamp = 960u * seq;
  packet.header.ssrc = p.ssrc;
  std::vector<std::uint8_t> payload(80, 0x55);
  packet.payload = wire::SharedBytes(payload);
  (void)co_await p.track->write_rtp(std::move(packet));
}

// Offer, answer and trickled candidates until both are connected: the time
// from create_offer to connected in ms, or none.
asio::awaitable<std::optional<double>> connect(Peer& a, Peer& b) {
  const auto t0 = std::chrono::steady_clock::now();
  auto offer = a.pc->create_offer(std::nullopt);
  if (!offer) co_return std::nullopt;
  (void)co_await a.pc->set_local_description(*offer);
  (void)co_await b.pc->set_remote_description(*offer);
  auto answer = b.pc->create_answer(std::nullopt);
  if (!answer) co_return std::nullopt;
  (void)co_await b.pc->set_local_description(*answer);
  (void)co_await a.pc->set_remote_description(*answer);
  while (!(a.handler->connected && b.handler->connected)) {
    if (std::chrono::steady_clock::now() - t0 > 10s) co_return std::nullopt;
    co_await trickle(a, b);
    co_await trickle(b, a);
    co_await bench_sleep(200us);
  }
  co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// 50 packets a second each way for `seconds`, the far sides reading them.
asio::awaitable<void> carry(asio::io_context& io, Peer& a, Peer& b, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  bool readers = false;
  for (std::uint16_t seq = 0;; ++seq) {
    const auto due = start + std::chrono::milliseconds(20) * seq;
    if (due - start > std::chrono::duration<double>(seconds)) break;
    co_await bench_sleep(
        std::chrono::duration_cast<std::chrono::microseconds>(due - std::chrono::steady_clock::now()));
    co_await send(a, seq);
    co_await send(b, seq);
    if (!readers && !a.handler->tracks.empty() && !b.handler->tracks.empty()) {
      readers = true;
      asio::co_spawn(io, drain(a), asio::detached);
      asio::co_spawn(io, drain(b), asio::detached);
    }
  }
}

// The comparator's figure `key` from its output line, or 0.
double figure(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + key.size() + 1);
}

}  // namespace

int main() {
  const double seconds =
      std::getenv("ZELKO_BENCH_SECONDS") ? std::atof(std::getenv("ZELKO_BENCH_SECONDS")) : 20.0;
  const double added_seconds = std::min(seconds, 5.0);
  asio::io_context io;
  Peer a, b, c, d;
  double connect_ms = 0, cpu_per_conn_s = 0;
  Rss grown, added;
  bool ok = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto rss0 = Rss::now();
        if (!co_await make_peer(a, 1111) || !co_await make_peer(b, 2222)) co_return;
        // libsrtp2's once-per-process start-up (about 100 ms of self-tests) runs while the program
        // signs in; started here too, so the connect time is the connection's own.
        (void)stack::ensure_srtp_initialised();
        auto connected = co_await connect(a, b);
        if (!connected) co_return;
        connect_ms = *connected;
        const double cpu0 = cpu_seconds();
        co_await carry(io, a, b, seconds);
        cpu_per_conn_s = (cpu_seconds() - cpu0) * 1000 / (2 * seconds);
        const auto rss1 = Rss::now();
        grown = rss1 - rss0;
        // A second pair beside the first, which keeps its connections open.
        if (!co_await make_peer(c, 3333) || !co_await make_peer(d, 4444)) co_return;
        if (!co_await connect(c, d)) co_return;
        co_await carry(io, c, d, added_seconds);
        added = Rss::now() - rss1;
        ok = a.received > 0 && b.received > 0 && c.received > 0 && d.received > 0;
        Peer* peers[] = {&a, &b, &c, &d};
        for (auto* p : peers) co_await p->pc->close();
      },
      asio::detached);
  io.run();
  if (!ok) {
    std::printf("zelko: the calls did not carry audio\n");
    return 1;
  }
  const double rss_per_conn = static_cast<double>(grown.total) / 2;
  const double rss_per_added = static_cast<double>(added.total) / 2;
  std::printf(
      "zelko  cpu_ms_per_connection_second=%.3f rss_kb_per_connection=%.0f (mapped files %.0f, anonymous "
      "%.0f) "
      "rss_kb_per_added_connection=%.0f (anonymous %.0f) connect_ms=%.1f (received %zu and %zu packets)\n",
      cpu_per_conn_s, rss_per_conn, static_cast<double>(grown.total - grown.anonymous) / 2,
      static_cast<double>(grown.anonymous) / 2, rss_per_added, static_cast<double>(added.anonymous) / 2,
      connect_ms, a.received, b.received);
  std::fflush(stdout);
  const std::string comparator = std::string("/usr/bin/python3 ") + ZELKO_SOURCE_DIR +
                                 "/bench/peer_connection_aiortc_bench.py " + std::to_string(seconds) + " " +
                                 std::to_string(added_seconds);
  FILE* out = ::popen(comparator.c_str(), "r");
  if (out == nullptr) return 1;
  std::string line;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, out) != nullptr) line += chunk;
  if (::pclose(out) != 0 || line.rfind("aiortc ", 0) != 0) {
    std::printf("aiortc: the comparator failed: %s\n", line.c_str());
    return 1;
  }
  std::printf("%s", line.c_str());
  const auto ratio = [&](double ours, const char* key) {
    const double theirs = figure(line, key);
    return theirs > 0 ? ours / theirs : 0.0;
  };
  std::printf(
      "zelko/aiortc cpu=%.3f rss_per_connection=%.3f rss_per_added_connection=%.3f "
      "(goals: cpu under 0.1, under 1024 KB per connection, connected in under 50 ms)\n",
      ratio(cpu_per_conn_s, "cpu_ms_per_connection_second"), ratio(rss_per_conn, "rss_kb_per_connection"),
      ratio(rss_per_added, "rss_kb_per_added_connection"));
  return 0;
}
