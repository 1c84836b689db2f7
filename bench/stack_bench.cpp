// The stack's media path per packet and a DTLS handshake. libsrtp2 alone
// (protect + unprotect of the same packet) is the floor the stack's own
// figures are read against; goals: under 2 us per packet each way, a
// handshake under 10 ms of CPU.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <vector>

#include "../tests/stack/two_stacks.hpp"
#include "base/log.hpp"
#include "stack/dtls.hpp"
#include "stack/srtp.hpp"
#include "stack/stack.hpp"

namespace {

using namespace zelko;
using namespace zelko::stack;

// A 100-byte audio packet: 12 bytes of header, 88 of payload.
wire::RtpPacket audio_packet(std::uint32_t ssrc, std::uint16_t seq) {
  wire::RtpPacket p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  p.header.timestamp = 480u * seq;
  p.header.ssrc = ssrc;
  p.payload = wire::SharedBytes(std::vector<std::uint8_t>(88, 0x5A));
  return p;
}

SrtpKeys bench_keys(bool swap) {
  std::vector<std::uint8_t> a(30, 7), b(30, 9);
  return swap ? SrtpKeys{SrtpProfile::Aes128CmHmacSha1_80, b, a}
              : SrtpKeys{SrtpProfile::Aes128CmHmacSha1_80, a, b};
}

void BM_Libsrtp2AloneProtectUnprotect(benchmark::State& state) {
  (void)ensure_srtp_initialised();
  std::vector<std::uint8_t> key(30, 7);
  srtp_policy_t tx{}, rx{};
  for (auto* p : {&tx, &rx}) {
    srtp_crypto_policy_set_rtp_default(&p->rtp);
    srtp_crypto_policy_set_rtcp_default(&p->rtcp);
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
BENCHMARK(BM_Libsrtp2AloneProtectUnprotect);

void BM_SrtpContextProtectUnprotect(benchmark::State& state) {
  auto tx = SrtpContext::create(bench_keys(false), 2048).value();
  auto rx = SrtpContext::create(bench_keys(true), 2048).value();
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
BENCHMARK(BM_SrtpContextProtectUnprotect);

struct Call {
  testing::TwoStacks net;
  RTCRtpSenderId sender;
  Call() {
    log::set_filter(*log::Filter::parse("off"));
    sender = net.a.stack->add_track(testing::audio_track("a", 1)).value();
    (void)net.b.stack->add_track(testing::audio_track("b", 2));
    (void)net.negotiate(net.a, net.b);
    net.gather();
    (void)net.connect();
  }
};

// write_rtp through the interceptors and SRTP to the datagram poll_write gives.
void BM_WriteRtpToPollWrite(benchmark::State& state) {
  Call call;
  std::uint16_t seq = 0;
  for (auto _ : state) {
    (void)call.net.a.stack->write_rtp(call.sender, call.net.now, audio_packet(1, ++seq));
    while (auto d = call.net.a.stack->poll_write()) benchmark::DoNotOptimize(d);
  }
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
  for (auto _ : state) {
    if (at == batch.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    (void)call.net.b.stack->handle_read(std::move(batch[at++]));
    while (auto m = call.net.b.stack->poll_media()) benchmark::DoNotOptimize(m);
  }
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
