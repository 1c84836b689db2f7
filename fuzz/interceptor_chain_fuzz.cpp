// What a peer reaches once SRTP has let its packets through: RTP and RTCP
// into the default interceptor chain (NACK generator and responder, TWCC
// receiver, receiver and sender reports), our own packets out, and time
// moving on. A fresh chain per input. Nothing may crash, a timer must move
// past the instant it was run for, and no packet may make a flood.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input_reader.hpp"
#include "interceptor/defaults.hpp"
#include "interceptor/nack/responder.hpp"
#include "interceptor/registry.hpp"
#include "interceptor/twcc/receiver.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

using namespace zelko;
using namespace zelko::interceptor;

namespace {

constexpr std::uint8_t kTwccId = 3;
constexpr std::uint32_t kLocal = 0x1111, kLocalPlain = 0x1113;
constexpr std::uint32_t kRemote = 0x2222, kRemoteNoTwcc = 0x3333;
// A NACK names at most 17 packets per item; the chain's own output per step stays far below this.
constexpr std::size_t kMaxOutputPerStep = 4096;

using Reader = zelko::fuzz::InputReader;

StreamDescription stream(std::uint32_t ssrc, std::uint32_t clock_rate, bool nack, bool twcc) {
  StreamDescription d;
  d.ssrc = ssrc;
  d.clock_rate = clock_rate;
  if (nack) d.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
  if (twcc) {
    d.rtcp_feedback.push_back({"transport-cc", ""});
    d.rtp_header_extensions.push_back({std::string(twcc::kTransportCcUri), kTwccId});
  }
  return d;
}

std::uint32_t pick_ssrc(Reader& in) {
  switch (in.u8() % 6) {
    case 0:
    case 1:
      return kRemote;
    case 2:
      return kRemoteNoTwcc;
    case 3:
      return kLocal;
    case 4:
      return kLocalPlain;
    default:
      return in.u32();
  }
}

// Inbound packets may carry an extension no parser would give; ours never do.
wire::RtpPacket structured_rtp(Reader& in, std::uint32_t ssrc, bool inbound) {
  wire::RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.payload_type = in.u8() & 0x7F;
  p.header.sequence_number = in.u16();
  p.header.timestamp = in.u32();
  const std::uint8_t flags = in.u8();
  p.header.marker = flags & 1;
  if (flags & 2) {
    const std::uint16_t transport_seq = in.u16();
    std::vector<std::uint8_t> ext{static_cast<std::uint8_t>(transport_seq >> 8),
                                  static_cast<std::uint8_t>(transport_seq)};
    if (inbound && flags & 4) ext.resize(flags >> 5);  // a malformed extension length
    p.header.set_extension(kTwccId, wire::SharedBytes(ext));
  }
  auto payload = in.bytes(in.u8() % 64);
  p.payload = wire::SharedBytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  return p;
}

void drain(InterceptorChain& chain, std::vector<wire::RtpPacket>& sent_again) {
  std::size_t n = 0;
  while (auto p = chain.poll_read()) {
    if (++n > kMaxOutputPerStep) __builtin_trap();
  }
  n = 0;
  while (auto p = chain.poll_write()) {
    if (++n > kMaxOutputPerStep) __builtin_trap();
    // What goes out must be writable as a datagram.
    if (const auto* rtp = p->rtp()) {
      if (!wire::marshal_rtp(*rtp)) __builtin_trap();
      if (sent_again.size() < 64) sent_again.push_back(*rtp);
    } else if (const auto* rtcp = p->rtcp(); rtcp && !rtcp->empty()) {
      if (!wire::marshal_rtcp(*rtcp)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The default chain, but a NACK responder keeping 64 packets, not 1024: its
  // buffer is made per input, and a small one wraps within an input.
  auto registry = register_default_interceptors({});
  registry = InterceptorRegistry::add(
      std::move(registry), SlotName::NackResponder,
      std::make_unique<nack::NackResponderInterceptor>(nack::NackResponderSettings{.size = 64}));
  InterceptorChain chain = InterceptorRegistry::build(std::move(registry));
  // One local stream keeps its packets for NACKs (with a retransmission SSRC
  // now and then), one keeps none.
  auto kept = stream(kLocal, 48000, true, true);
  if (size > 0 && data[0] & 0x80) {
    kept.rtx_ssrc = 0x1114;
    kept.rtx_payload_type = 97;
  }
  chain.attach_local_stream(kept);
  chain.attach_local_stream(stream(kLocalPlain, 8000, false, false));
  chain.attach_remote_stream(stream(kRemote, 48000, true, true));
  chain.attach_remote_stream(stream(kRemoteNoTwcc, 90000, true, false));

  Instant now = Instant{} + std::chrono::hours(1);
  const auto transport = placeholder_transport();
  std::vector<wire::RtpPacket> sent_again;
  Reader in{data, size};
  while (!in.empty()) {
    switch (in.u8() % 8) {
      case 0:
      case 1:
        (void)chain.handle_read({{}, structured_rtp(in, pick_ssrc(in), true), now, transport});
        break;
      case 2: {  // RTP bytes as the peer wrote them
        auto bytes = in.bytes(in.u8());
        if (auto p = wire::parse_rtp(bytes)) (void)chain.handle_read({{}, std::move(*p), now, transport});
        break;
      }
      case 3: {  // an RTCP compound as SRTCP delivered it
        auto bytes = in.bytes(in.u16() % 1500);
        if (auto list = wire::parse_rtcp(bytes))
          (void)chain.handle_read(
              {{PacketAttribute{2, std::nullopt, nullptr}}, std::move(*list), now, transport});
        break;
      }
      case 4: {
        const std::uint32_t ssrc = in.u8() % 4 ? kLocal : kLocalPlain;
        (void)chain.handle_write({{}, structured_rtp(in, ssrc, false), now, transport});
        break;
      }
      case 5: {  // one of ours again, as the NACK responder resent it: back in as the peer echoing it
        if (sent_again.empty()) break;
        auto p = sent_again[in.u8() % sent_again.size()];
        (void)chain.handle_read({{}, std::move(p), now, transport});
        break;
      }
      case 6: {
        const std::uint8_t step = in.u8();
        // Mostly small steps; now and then a long silence.
        now += step < 240 ? std::chrono::milliseconds(step * 5)
                          : std::chrono::milliseconds((step - 239) * 60000);
        (void)chain.handle_timeout(now);
        if (auto due = chain.poll_timeout(); due && *due <= now) __builtin_trap();
        break;
      }
      default: {  // RTCP we write ourselves
        auto bytes = in.bytes(in.u8());
        if (auto list = wire::parse_rtcp(bytes))
          (void)chain.handle_write({{}, std::move(*list), now, transport});
        break;
      }
    }
    drain(chain, sent_again);
  }
  (void)chain.close();
  return 0;
}
