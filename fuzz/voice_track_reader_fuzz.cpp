// A friend's RTP packets as SRTP gave them: plain Opus or redundant (RED)
// payloads with the fuzzer's block headers, any sequence numbers and
// timestamps, the ring coming and going. The RED reader must keep its blocks
// inside the payload and read back what it would build; the track reader
// must never crash or report a depth beyond its scale.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "input_reader.hpp"
#include "voice/media/red.hpp"
#include "voice/media/ring_slot.hpp"
#include "voice/media/track_reader.hpp"

using namespace zelko;
using namespace zelko::voice;
using namespace zelko::voice::engine;

namespace {

using Reader = zelko::fuzz::InputReader;

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_red(std::span<const std::uint8_t> payload) {
  auto parsed = red::parse(payload);
  if (!parsed) return;
  const auto blocks = parsed->view();
  if (blocks.empty() || blocks.size() > 3 || blocks.back().ts_offset != 0) __builtin_trap();
  const std::uint8_t* end = nullptr;
  for (const auto& b : blocks) {
    if (!inside(b.data, payload) || b.data.size() > red::kMaxBlockLen + payload.size()) __builtin_trap();
    if (end && b.data.data() < end) __builtin_trap();  // in order, never overlapping
    end = b.data.data() + b.data.size();
  }
  if (end != payload.data() + payload.size()) __builtin_trap();  // the primary runs to the end
  // What we read we build again the same, when every block is one we would write.
  const auto redundant = blocks.first(blocks.size() - 1);
  for (const auto& b : redundant)
    if (b.ts_offset == 0) return;
  std::vector<std::uint8_t> again;
  red::build(payload[0] & 0x7F, blocks.back().data, redundant, again);
  auto reparsed = red::parse(again);
  if (!reparsed || reparsed->count != parsed->count) __builtin_trap();
  for (std::size_t i = 0; i < parsed->count; ++i) {
    const auto& a = parsed->blocks[i];
    const auto& b = reparsed->blocks[i];
    if (a.ts_offset != b.ts_offset || !std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end()))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_filter(*log::Filter::parse("off"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rx = std::make_shared<RxCounters>();
  auto slot = std::make_shared<reopen::RingSlot>();
  TrackReader reader(UserId(7), rx, slot, nullptr);
  std::optional<audio::packet::PacketConsumer> ring;
  auto open_ring = [&] {
    auto [p, c] = new_packet_ring();
    slot->put(std::move(p));
    ring = std::move(c);
  };
  open_ring();

  Reader in{data, size};
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    switch (op % 8) {
      case 0:  // the pipeline drains the ring
        if (ring) {
          audio::packet::AudioPacket p;
          while (ring->pop(p))
            if (p.len > audio::packet::kPayloadBytes) __builtin_trap();
        }
        continue;
      case 1:  // the call's audio reopened: a fresh ring
        open_ring();
        continue;
      case 2:
        reader.ended();
        continue;
      default:
        break;
    }
    wire::RtpPacket p;
    p.header.sequence_number = in.u16();
    p.header.timestamp = in.u32();
    p.header.payload_type = op & 0x10 ? 111 : kRedPayloadType;
    auto payload = in.bytes(in.u16() % 1500);
    check_red(payload);
    p.payload = wire::SharedBytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    reader.on_rtp(p);
    if (rx->red_depth.load() > 8 || rx->audio.jitter_floor.load() > 8) __builtin_trap();
  }
  return 0;
}
