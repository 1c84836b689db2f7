// RTP and RTCP parse/serialize throughput, and one pass of a packet through the
// default interceptor chain.
#include <benchmark/benchmark.h>

#include "interceptor/defaults.hpp"
#include "interceptor/twcc/receiver.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace {

using namespace zelko;

// An Opus-sized packet with a transport-wide sequence number extension.
wire::RtpPacket voice_packet(std::uint16_t seq) {
  wire::RtpPacket p;
  p.header.payload_type = 111;
  p.header.sequence_number = seq;
  // 480 ticks are 10 ms at 48 kHz, so packet 7 carries timestamp 3360.
  p.header.timestamp = seq * 480u;
  p.header.ssrc = 0x1234;
  // The sequence number goes in big-endian: 0x0102 becomes the bytes 01 02. Id 5 must match the id
  // default_chain gives the transport-wide extension, or the chain would not find it.
  p.header.set_extension(5, wire::SharedBytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(seq >> 8),
                                                                        static_cast<std::uint8_t>(seq)}));
  p.payload = wire::SharedBytes(std::vector<std::uint8_t>(120, 0x5A));
  return p;
}

// One packet of each of four RTCP kinds, so a parse or marshal pass goes through four different
// layouts. The negative total_lost covers the signed field.
std::vector<wire::RtcpPacket> compound() {
  wire::SenderReport sr{
      .ssrc = 1, .ntp_time = 0x0102030405060708, .rtp_time = 3, .packet_count = 4, .octet_count = 5};
  sr.reports.push_back({.ssrc = 2, .fraction_lost = 3, .total_lost = 4, .last_sequence_number = 5});
  wire::ReceiverReport rr{.ssrc = 1};
  rr.reports.push_back({.ssrc = 3, .fraction_lost = 1, .total_lost = -1, .jitter = 30});
  wire::SourceDescription sdes{{{.source = 1, .items = {{wire::SdesType::Cname, "zelko-call-cname"}}}}};
  // The second number is a bitmask over the packets after the first: bits 4 to 7 are set, so this
  // asks for 100 and for 105 to 108.
  wire::TransportLayerNack nack{.sender_ssrc = 1, .media_ssrc = 2, .nacks = {{100, 0x00F0}}};
  return {sr, rr, sdes, nack};
}

void BM_RtpParse(benchmark::State& state) {
  // Marshalled once before the loop, so that only parsing is timed.
  const auto bytes = *wire::marshal_rtp(voice_packet(7));
  for (auto _ : state) benchmark::DoNotOptimize(wire::parse_rtp(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RtpParse);

void BM_RtpMarshal(benchmark::State& state) {
  const auto p = voice_packet(7);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Marshalling appends to out, so it must be emptied on each pass. Clearing keeps the capacity,
    // so later passes reuse the first one's memory, and out.size() after the loop is the size of a
    // single packet.
    out.clear();
    benchmark::DoNotOptimize(wire::marshal_rtp(p, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RtpMarshal);

void BM_RtcpParse(benchmark::State& state) {
  const auto packets = compound();
  const auto bytes = *wire::marshal_rtcp(std::span<const wire::RtcpPacket>(packets));
  for (auto _ : state) benchmark::DoNotOptimize(wire::parse_rtcp(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RtcpParse);

void BM_RtcpMarshal(benchmark::State& state) {
  const auto packets = compound();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    // The packets are appended one after another into the same buffer, which makes out.size() the
    // size of all four together.
    for (const auto& p : packets) benchmark::DoNotOptimize(wire::marshal_rtcp(p, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RtcpMarshal);

// The one description, with the SSRC and extension id that voice_packet uses, is attached in both
// directions, so the same chain setup serves the read and the write benchmark.
interceptor::InterceptorChain default_chain() {
  auto chain = interceptor::InterceptorRegistry::build(interceptor::register_default_interceptors({}));
  const interceptor::StreamDescription d{
      .ssrc = 0x1234,
      .clock_rate = 48000,
      .rtp_header_extensions = {{std::string(interceptor::twcc::kTransportCcUri), 5}}};
  chain.attach_remote_stream(d);
  chain.attach_local_stream(d);
  return chain;
}

// A copy of a parsed packet with the next sequence numbers, as the stack hands it in.
interceptor::InterceptorPacket next_packet(const wire::RtpPacket& base, std::uint16_t seq,
                                           wire::Instant now) {
  // Holds the two-byte payload for each 16-bit sequence number, built on the first call, so that
  // later calls need not build a byte vector per packet.
  static const std::vector<wire::SharedBytes> tseq = [] {
    std::vector<wire::SharedBytes> v;
    for (std::uint32_t s = 0; s < 65536; ++s)
      v.emplace_back(
          std::vector<std::uint8_t>{static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
    return v;
  }();
  wire::RtpPacket p = base;
  p.header.sequence_number = seq;
  p.header.timestamp = seq * 480u;
  // Relies on the base packet having the transport-wide number as its first extension, as
  // voice_packet makes it.
  p.header.extensions[0].payload = tseq[seq];
  return interceptor::InterceptorPacket{{}, std::move(p), now, interceptor::placeholder_transport()};
}

// One inbound packet through the whole default chain (reports, TWCC, NACK), with
// the chain's timers run every 10 ms of packet time.
void BM_ChainReadPass(benchmark::State& state) {
  auto chain = default_chain();
  // Time here is simulated: it moves 10 ms per packet, so the chain's timers depend on the packet
  // count and not on how fast the loop runs.
  auto now = wire::Instant{} + std::chrono::hours(1);
  const auto base = voice_packet(0);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(10);
    auto p = next_packet(base, seq++, now);
    benchmark::DoNotOptimize(chain.handle_read(std::move(p)));
    while (auto out = chain.poll_read()) benchmark::DoNotOptimize(out);
    // Timers run before the write queue is drained, so a report they produce is taken out in the
    // same pass.
    if (auto due = chain.poll_timeout(); due && *due <= now) (void)chain.handle_timeout(now);
    while (auto out = chain.poll_write()) benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainReadPass);

void BM_ChainWritePass(benchmark::State& state) {
  auto chain = default_chain();
  auto now = wire::Instant{} + std::chrono::hours(1);
  const auto base = voice_packet(0);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(10);
    auto p = next_packet(base, seq++, now);
    benchmark::DoNotOptimize(chain.handle_write(std::move(p)));
    while (auto out = chain.poll_write()) benchmark::DoNotOptimize(out);
    // Here the timers run after the drain, so what they queue for writing leaves in the next pass.
    if (auto due = chain.poll_timeout(); due && *due <= now) (void)chain.handle_timeout(now);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainWritePass);

}  // namespace

BENCHMARK_MAIN();
