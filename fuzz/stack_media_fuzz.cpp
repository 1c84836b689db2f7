// RTP and RTCP from the far end of a connected call that pass SRTP: the
// packets are protected with the far end's own keys, so they reach the
// receive-stream claim, the interceptors and the media queue. The far end
// forwards them untouched (no interceptors of its own). The call must stay
// connected, and what comes out as media is only what the peer sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>

#include "../tests/stack/two_stacks.hpp"
#include "base/log.hpp"
#include "input_reader.hpp"
#include "stack/stack.hpp"
#include "wire/rtcp_packet.hpp"

using namespace zelko;
using namespace zelko::stack;

namespace {

constexpr std::uint32_t kOurSsrc = 1, kPeerSsrc = 2;

struct Call {
  testing::TwoStacks net;
  RTCRtpSenderId ours{}, theirs{};
};

StackSettings settings() {
  StackSettings s;
  // Wide, so the fuzzer's sequence numbers are seldom refused as replays of earlier inputs.
  s.srtp_replay_window = 0x7FFF;
  return s;
}

Call& call() {
  static Call* c = [] {
    log::set_filter(*log::Filter::parse("off"));
    auto* c = new Call{testing::TwoStacks(settings())};
    auto& net = c->net;
    // The far end: the default media engine, but a chain that passes everything.
    auto config = testing::audio_config(settings());
    config.interceptors = {};
    net.b.stack = Stack::create(net.now, std::move(config)).value();
    c->ours = net.a.stack->add_track(testing::audio_track("a", kOurSsrc)).value();
    c->theirs = net.b.stack->add_track(testing::audio_track("b", kPeerSsrc)).value();
    if (!net.negotiate(net.b, net.a)) std::abort();
    net.gather();
    if (!net.connect()) std::abort();
    return c;
  }();
  return *c;
}

using Reader = zelko::fuzz::InputReader;

// Every datagram across, both ways, and every output drained; media the
// receiving side gives must be of a packet the peer sent.
void pump(Call& c, const std::set<std::pair<std::uint32_t, std::uint16_t>>& sent) {
  auto& net = c.net;
  for (int round = 0; round < 64; ++round) {
    bool moved = false;
    for (bool from_a : {true, false}) {
      auto& from = from_a ? net.a : net.b;
      while (auto d = from.stack->poll_write()) {
        moved = true;
        net.deliver(from_a, std::move(*d));
      }
    }
    while (net.a.stack->poll_event()) {
    }
    while (net.b.stack->poll_event()) {
    }
    while (auto m = net.a.stack->poll_media()) {
      if (const auto* rtp = std::get_if<RtpMessage>(&*m)) {
        if (!sent.contains({rtp->packet.header.ssrc, rtp->packet.header.sequence_number})) __builtin_trap();
        if (rtp->track_id.empty()) __builtin_trap();
      }
    }
    while (net.b.stack->poll_media()) {
    }
    if (!moved) return;
  }
}

void advance(Call& c, std::chrono::milliseconds by,
             const std::set<std::pair<std::uint32_t, std::uint16_t>>& sent) {
  auto& net = c.net;
  const auto end = net.now + by;
  while (net.now < end) {
    // Steps well inside the ICE keepalive, so consent never lapses.
    net.now = std::min(end, net.now + std::chrono::milliseconds(250));
    for (auto* s : {&net.a, &net.b}) {
      auto t = s->stack->poll_timeout();
      if (t && *t <= net.now) (void)s->stack->handle_timeout(net.now);
    }
    pump(c, sent);
  }
}

wire::RtpPacket structured_rtp(Reader& in) {
  wire::RtpPacket p;
  const std::uint8_t pick = in.u8();
  p.header.ssrc = pick & 1 ? kPeerSsrc : pick & 2 ? in.u32() : kPeerSsrc + (pick >> 2);
  p.header.payload_type = pick & 0x80 ? 63 : pick & 0x40 ? in.u8() & 0x7F : 111;
  p.header.sequence_number = in.u16();
  p.header.timestamp = in.u32();
  const std::uint8_t csrcs = in.u8() % 4;
  for (std::uint8_t i = 0; i < csrcs; ++i) p.header.csrc.push_back(in.u32());
  if (pick & 0x20) {  // the transport-wide sequence number, under the id it was negotiated with
    const std::uint16_t t = in.u16();
    p.header.set_extension(in.u8() % 15 + 1,
                           wire::SharedBytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(t >> 8),
                                                                       static_cast<std::uint8_t>(t)}));
  }
  auto payload = in.bytes(in.u8());
  p.payload = wire::SharedBytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)call();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& c = call();
  auto& net = c.net;
  std::set<std::pair<std::uint32_t, std::uint16_t>> sent;
  Reader in{data, size};
  while (!in.empty()) {
    switch (in.u8() % 8) {
      case 0:
      case 1:
      case 2: {
        auto p = structured_rtp(in);
        sent.insert({p.header.ssrc, p.header.sequence_number});
        (void)net.b.stack->write_rtp(c.theirs, net.now, std::move(p));
        break;
      }
      case 3: {  // RTP as the peer wrote it
        auto bytes = in.bytes(in.u16() % 1500);
        if (auto p = wire::parse_rtp(bytes)) {
          sent.insert({p->header.ssrc, p->header.sequence_number});
          (void)net.b.stack->write_rtp(c.theirs, net.now, std::move(*p));
        }
        break;
      }
      case 4:
      case 5: {  // an RTCP compound
        auto bytes = in.bytes(in.u16() % 1500);
        if (auto list = wire::parse_rtcp(bytes); list && !list->empty())
          (void)net.b.stack->write_rtcp(c.theirs, net.now, std::move(*list));
        break;
      }
      case 6: {  // our own audio, for the peer's NACKs and reports to be about
        wire::RtpPacket p = testing::opus_packet(kOurSsrc, in.u16());
        (void)net.a.stack->write_rtp(c.ours, net.now, std::move(p));
        break;
      }
      default:
        advance(c, std::chrono::milliseconds(in.u8() * 4), sent);
        break;
    }
    pump(c, sent);
  }
  advance(c, std::chrono::milliseconds(110), sent);  // the interceptors' timers, once per input at least
  // Authenticated media is no reason to drop the call.
  if (!net.a.connected() || !net.b.connected()) __builtin_trap();
  return 0;
}
