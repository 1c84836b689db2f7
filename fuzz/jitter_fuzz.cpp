// A friend's packets as a peer may send them: any sequence numbers, lengths and
// payloads, interleaved with ticks, through the jitter buffer and the decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/jitter.hpp"
#include "audio/opus_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelko::audio;
  if (size < 1) return 0;
  jitter::VoiceJitterBuffer jb(data[0] & 1 ? JitterMode::automatic() : JitterMode::fixed(data[0] >> 3), 64);
  auto dec = opus::Decoder::create();
  if (!dec) return 0;
  std::array<float, 480> out{};
  std::size_t pos = 1;
  // Each record: op, seq (2), len, payload.
  while (pos + 4 <= size) {
    const std::uint8_t op = data[pos];
    const auto seq = static_cast<std::uint16_t>(data[pos + 1] | (data[pos + 2] << 8));
    const std::size_t len = std::min<std::size_t>(data[pos + 3], size - pos - 4);
    const std::span<const std::uint8_t> payload(data + pos + 4, len);
    pos += 4 + len;
    if (op & 1) jb.push(seq, payload);
    if (op & 2) jb.set_floor(op >> 4);
    if (op & 4) jb.set_quiet(op & 8);
    if (op & 0x80) jb.set_mode(op & 0x40 ? JitterMode::automatic() : JitterMode::fixed(op & 0x1f));
    for (int i = 0; i < (op >> 5) + 1; ++i) {
      const auto p = jb.pop();
      if (p.data.size() > 512 || jb.buffered() > 64) __builtin_trap();
      if (p.kind == jitter::JitterPop::Kind::Packet) (void)dec->decode(p.data, out);
      if (p.kind == jitter::JitterPop::Kind::Recover) (void)dec->decode_fec(p.data, out);
      if (p.kind == jitter::JitterPop::Kind::Conceal) (void)dec->decode({}, out);
    }
  }
  return 0;
}
