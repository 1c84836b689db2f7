/*
 * Turns SDES and BYE bodies into structs and back. Parsing takes the number of chunks or sources
 * from the header's count and checks the remaining length before it reads, so a bad packet gives
 * an error and no partial result. Writing checks counts and text lengths first and only then
 * appends to out, between begin_rtcp_packet and finish_rtcp_packet, so a failed check leaves out
 * as it was.
 */
#include "wire/rtcp_source.hpp"

#include "base/byte_io.hpp"

namespace zelko::wire {

Result<SourceDescription> SourceDescription::parse(const RtcpHeader& h, std::span<const std::uint8_t> body) {
  SourceDescription sd;
  std::size_t at = 0;
  for (std::size_t c = 0; c < h.count; ++c) {
    const std::size_t chunk_start = at;
    if (body.size() < at + 4) return fail("RTCP SDES chunk is truncated");
    SdesChunk chunk;
    chunk.source = be::u32(body, at);
    at += 4;
    for (;;) {
      if (at >= body.size()) return fail("RTCP SDES chunk has no end item");
      const std::uint8_t type = body[at];
      if (type == 0) {
        at += 1;
        // Rounding is relative to the chunk's start and includes the end byte. A source with one
        // 3-byte item takes 4 + 2 + 3 = 9 bytes, the end byte makes 10, and at moves on to 12.
        at = chunk_start + (at - chunk_start + 3) / 4 * 4;  // chunks end on a word boundary
        if (at > body.size()) return fail("RTCP SDES chunk padding is truncated");
        break;
      }
      // Private is the highest known value; one item above it fails the whole packet.
      if (type > static_cast<std::uint8_t>(SdesType::Private)) return fail("RTCP SDES item type is unknown");
      if (body.size() < at + 2) return fail("RTCP SDES item is truncated");
      const std::size_t len = body[at + 1];
      if (body.size() < at + 2 + len) return fail("RTCP SDES item is longer than its packet");
      chunk.items.push_back({static_cast<SdesType>(type),
                             std::string(reinterpret_cast<const char*>(body.data() + at + 2), len)});
      at += 2 + len;
    }
    sd.chunks.push_back(std::move(chunk));
  }
  return sd;
}

Result<void> SourceDescription::marshal(std::vector<std::uint8_t>& out) const {
  // The count has to fit the 5-bit field of the RTCP header.
  if (chunks.size() > 31) return fail("RTCP SDES holds more than 31 chunks");
  for (const auto& c : chunks)
    for (const auto& i : c.items)
      if (i.text.size() > 255) return fail("RTCP SDES item text is longer than 255 bytes");
  const auto start =
      begin_rtcp_packet(out, static_cast<std::uint8_t>(chunks.size()), rtcp_type::kSourceDescription);
  for (const auto& c : chunks) {
    const std::size_t chunk_start = out.size();
    be::put32(out, c.source);
    for (const auto& i : c.items) {
      be::put8(out, static_cast<std::uint8_t>(i.type));
      be::put8(out, static_cast<std::uint8_t>(i.text.size()));
      out.insert(out.end(), i.text.begin(), i.text.end());
    }
    // This zero is the end item and is needed even on a word boundary: 12 bytes of source and
    // items grow to 16.
    be::put8(out, 0);
    while ((out.size() - chunk_start) % 4 != 0) be::put8(out, 0);
  }
  finish_rtcp_packet(out, start);
  return {};
}

Result<Goodbye> Goodbye::parse(const RtcpHeader& h, std::span<const std::uint8_t> body) {
  Goodbye bye;
  if (body.size() < 4u * h.count) return fail("RTCP BYE is shorter than its source list");
  for (std::size_t i = 0; i < h.count; ++i) bye.sources.push_back(be::u32(body, 4 * i));
  std::size_t at = 4u * h.count;
  // The reason is optional. A missing one and one of length 0 both give an empty string, for which
  // marshal writes no length byte.
  if (at < body.size()) {
    const std::size_t len = body[at];
    if (body.size() < at + 1 + len) return fail("RTCP BYE reason is longer than its packet");
    bye.reason.assign(reinterpret_cast<const char*>(body.data() + at + 1), len);
  }
  return bye;
}

Result<void> Goodbye::marshal(std::vector<std::uint8_t>& out) const {
  if (sources.size() > 31) return fail("RTCP BYE holds more than 31 sources");
  if (reason.size() > 255) return fail("RTCP BYE reason is longer than 255 bytes");
  const auto start = begin_rtcp_packet(out, static_cast<std::uint8_t>(sources.size()), rtcp_type::kGoodbye);
  for (auto s : sources) be::put32(out, s);
  if (!reason.empty()) {
    be::put8(out, static_cast<std::uint8_t>(reason.size()));
    out.insert(out.end(), reason.begin(), reason.end());
  }
  finish_rtcp_packet(out, start);
  return {};
}

}  // namespace zelko::wire
