/*
 * Opens a packet with a zero length and closes it once the body is appended, using the start
 * offset so that several packets can share one buffer.
 */
#include "wire/rtcp_header.hpp"

#include "base/byte_io.hpp"

namespace zelko::wire {

std::size_t begin_rtcp_packet(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t packet_type) {
  const std::size_t start = out.size();
  be::put8(out, static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
  be::put8(out, packet_type);
  be::put16(out, 0);
  return start;
}

void finish_rtcp_packet(std::vector<std::uint8_t>& out, std::size_t start, bool use_padding) {
  const std::size_t len = out.size() - start;
  // A 10-byte packet gets 2 more bytes; its 3 words are then stored as length 2.
  const std::size_t pad = (4 - len % 4) % 4;
  if (pad > 0) {
    out.insert(out.end(), pad, 0);
    if (use_padding) {
      out.back() = static_cast<std::uint8_t>(pad);
      out[start] |= 0x20;
    }
  }
  be::set16(out, start + 2, static_cast<std::uint16_t>((out.size() - start) / 4 - 1));
}

}  // namespace zelko::wire
