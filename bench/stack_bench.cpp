// The stack's media path per packet and a DTLS handshake. libsrtp2 alone
// (protect + unprotect of the same packet) is the floor the stack's own
// figures are read against; goals: under 2 us per packet each way, a
// handshake under 10 ms of CPU. The media benchmarks also count the heap
// allocations each packet costs ("allocs" per packet, operator new only).
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "../tests/stack/two_stacks.hpp"
#include "base/log.hpp"
#include "stack/dtls.hpp"
#include "stack/srtp.hpp"
#include "stack/stack.hpp"

// The counting operator new hands out malloc's memory, so delete frees it; the
// compiler's check cannot see that through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zelko;
using namespace zelko::stack;

// Allocations per item over the timed loop, refills included only when they are timed.
class AllocationCount {
 public:
  void pause() { counted_ += g_allocations.load(std::memory_order_relaxed) - since_; }
  void resume() { since_ = g_allocations.load(std::memory_order_relaxed); }
  void report(benchmark::State& state) {
    pause();
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(counted_) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
  }

 private:
  std::uint64_t counted_ = 0;
  std::uint64_t since_ = g_allocations.load(std::memory_order_relaxed);
};

// A 100-byte audio packet: 12 bytes of header, 88 of payload.
wire::RtpPacket audio_packet(std::uint32_t ssrc, std::uint16_t seq) {
  wire::RtpPacket p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  p.header.timestamp = 480u * seq;
  p.header.ssrc = ssrc;
  // Made once: the caller's own payload is not the stack's cost.
  static const wire::SharedBytes payload(std::vector<std::uint8_t>(88, 0x5A));
  p.payload = payload;
  return p;
}

// Range argument 0: SRTP_AES128_CM_SHA1_80 (aiortc's only profile); 1:
// SRTP_AEAD_AES_128_GCM (what two of our stacks agree on).
SrtpProfile profile_of(const benchmark::State& state) {
  return state.range(0) == 0 ? SrtpProfile::Aes128CmHmacSha1_80 : SrtpProfile::AeadAes128Gcm;
}

SrtpKeys bench_keys(SrtpProfile profile, bool swap) {
  std::size_t n = profile == SrtpProfile::AeadAes128Gcm ? 28 : 30;
  std::vector<std::uint8_t> a(n, 7), b(n, 9);
  return swap ? SrtpKeys{profile, b, a} : SrtpKeys{profile, a, b};
}

void BM_Libsrtp2AloneProtectUnprotect(benchmark::State& state) {
  (void)ensure_srtp_initialised();
  const bool gcm = profile_of(state) == SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> key(gcm ? 28 : 30, 7);
  srtp_policy_t tx{}, rx{};
  for (auto* p : {&tx, &rx}) {
    if (gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p->rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p->rtcp);
    } else {
      srtp_crypto_policy_set_rtp_default(&p->rtp);
      srtp_crypto_policy_set_rtcp_default(&p->rtcp);
    }
    p->key = key.data();
    p->window_size = 2048;
    p->allow_repeat_tx = 1;
  }
  tx.ssrc.type = ssrc_any_outbound;
  rx.ssrc.type = ssrc_any_inbound;
  srtp_t out = nullptr, in = nullptr;
  srtp_create(&out, &tx);
  srtp_create(&in, &rx);
  auto plain = wire::marshal_rtp(audio_packet(1, 0)).value();
  std::vector<std::uint8_t> buf(plain.size() + SRTP_MAX_TRAILER_LEN);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    std::copy(plain.begin(), plain.end(), buf.begin());
    ++seq;
    buf[2] = static_cast<std::uint8_t>(seq >> 8);
    buf[3] = static_cast<std::uint8_t>(seq);
    int len = static_cast<int>(plain.size());
    srtp_protect(out, buf.data(), &len);
    srtp_unprotect(in, buf.data(), &len);
    benchmark::DoNotOptimize(len);
  }
  srtp_dealloc(out);
  srtp_dealloc(in);
}
BENCHMARK(BM_Libsrtp2AloneProtectUnprotect)->Arg(0)->Arg(1);

void BM_SrtpContextProtectUnprotect(benchmark::State& state) {
  auto tx = SrtpContext::create(bench_keys(profile_of(state), false), 2048).value();
  auto rx = SrtpContext::create(bench_keys(profile_of(state), true), 2048).value();
  auto plain = wire::marshal_rtp(audio_packet(1, 0)).value();
  std::vector<std::uint8_t> buf;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    buf = plain;
    ++seq;
    buf[2] = static_cast<std::uint8_t>(seq >> 8);
    buf[3] = static_cast<std::uint8_t>(seq);
    (void)tx->protect_rtp(buf);
    benchmark::DoNotOptimize(rx->unprotect_rtp(buf));
  }
}
BENCHMARK(BM_SrtpContextProtectUnprotect)->Arg(0)->Arg(1);

// A peer that sends every packet under a new SSRC: each side makes a stream for it
// and lets the one used longest ago go. Read against the one-stream figures above;
// libsrtp2 kept them all, and its search for a packet's stream grew with them.
void BM_SrtpContextNewSsrcEachPacket(benchmark::State& state) {
  auto tx = SrtpContext::create(bench_keys(profile_of(state), false), 2048).value();
  auto rx = SrtpContext::create(bench_keys(profile_of(state), true), 2048).value();
  auto plain = wire::marshal_rtp(audio_packet(1, 0)).value();
  std::vector<std::uint8_t> buf;
  std::uint32_t ssrc = 0;
  for (auto _ : state) {
    buf = plain;
    ++ssrc;
    for (int i = 0; i < 4; ++i) buf[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    (void)tx->protect_rtp(buf);
    benchmark::DoNotOptimize(rx->unprotect_rtp(buf));
  }
}
BENCHMARK(BM_SrtpContextNewSsrcEachPacket)->Arg(0)->Arg(1);

struct Call {
  testing::TwoStacks net;
  RTCRtpSenderId sender;
  Call() {
    log::set_filter(*log::Filter::parse("off"));
    // Track ids as the engine names them: past the short-string length.
    sender = net.a.stack->add_track(testing::audio_track("mic-for-1234567890123456789", 1)).value();
    (void)net.b.stack->add_track(testing::audio_track("mic-for-9876543210987654321", 2));
    (void)net.negotiate(net.a, net.b);
    net.gather();
    (void)net.connect();
  }
};

// write_rtp through the interceptors and SRTP to the datagram poll_write gives
// (two of our stacks: SRTP_AEAD_AES_128_GCM).
void BM_WriteRtpToPollWrite(benchmark::State& state) {
  Call call;
  std::uint16_t seq = 0;
  AllocationCount allocs;
  for (auto _ : state) {
    (void)call.net.a.stack->write_rtp(call.sender, call.net.now, audio_packet(1, ++seq));
    while (auto d = call.net.a.stack->poll_write()) benchmark::DoNotOptimize(d);
  }
  allocs.report(state);
}
BENCHMARK(BM_WriteRtpToPollWrite);

// One received audio datagram through demultiplexing, SRTP, the interceptors
// and the media queue.
void BM_HandleReadToPollMedia(benchmark::State& state) {
  Call call;
  std::vector<StackDatagram> batch;
  std::size_t at = 0;
  std::uint16_t seq = 0;
  auto refill = [&] {
    batch.clear();
    at = 0;
    for (int i = 0; i < 4096; ++i) {
      (void)call.net.a.stack->write_rtp(call.sender, call.net.now, audio_packet(1, ++seq));
      while (auto d = call.net.a.stack->poll_write()) {
        std::swap(d->transport.local_addr, d->transport.peer_addr);
        batch.push_back(std::move(*d));
      }
    }
  };
  refill();
  AllocationCount allocs;
  for (auto _ : state) {
    if (at == batch.size()) {
      state.PauseTiming();
      allocs.pause();
      refill();
      allocs.resume();
      state.ResumeTiming();
    }
    (void)call.net.b.stack->handle_read(std::move(batch[at++]));
    while (auto m = call.net.b.stack->poll_media()) benchmark::DoNotOptimize(m);
  }
  allocs.report(state);
}
BENCHMARK(BM_HandleReadToPollMedia);

// A full handshake between two endpoints in memory (certificates made once).
void BM_DtlsHandshake(benchmark::State& state) {
  auto c1 = Certificate::generate().value();
  auto c2 = Certificate::generate().value();
  for (auto _ : state) {
    auto client = DtlsEndpoint::create(c1, {}).value();
    auto server = DtlsEndpoint::create(c2, {}).value();
    (void)server->start(DtlsRole::Server, {{"sha-256", c1->sha256_fingerprint()}});
    (void)client->start(DtlsRole::Client, {{"sha-256", c2->sha256_fingerprint()}});
    for (bool moved = true; moved;) {
      moved = false;
      while (auto d = client->poll_datagram()) {
        moved = true;
        (void)server->handle_datagram(*d);
      }
      while (auto d = server->poll_datagram()) {
        moved = true;
        (void)client->handle_datagram(*d);
      }
    }
    if (client->state() != RTCDtlsTransportState::Connected) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_DtlsHandshake)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
