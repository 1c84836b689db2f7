/*
 * Parses RTP datagrams into header, extensions and payload, and writes them back. parse_rtp moves
 * one offset through the bytes, checks what remains before each step, and cuts the payload and
 * extensions as slices that keep the datagram's storage alive. marshal_rtp validates before it
 * appends, so an error it returns leaves out unchanged. marshal_size and the writer both rely on
 * extension_body_size, which must therefore match the element layout that marshal_rtp writes.
 */
#include "wire/rtp_packet.hpp"

#include <algorithm>

#include "base/byte_io.hpp"

namespace zelko::wire {
namespace {

constexpr std::size_t kFixedHeader = 12;

// The low four bits are ignored, so 0x1000 to 0x100F all count as the two-byte form.
bool is_two_byte_profile(std::uint16_t profile) { return (profile & 0xFFF0) == kTwoByteExtensionProfile; }

Result<void> parse_extensions(const SharedBytes& block, std::uint16_t profile, RtpHeader& h) {
  auto b = block.span();
  if (profile == kOneByteExtensionProfile || is_two_byte_profile(profile)) {
    const bool two = profile != kOneByteExtensionProfile;
    std::size_t i = 0;
    while (i < b.size()) {
      if (b[i] == 0) {  // padding between or after elements
        ++i;
        continue;
      }
      std::uint8_t id;
      std::size_t len;
      if (two) {
        if (i + 2 > b.size()) return fail("RTP header extension element is truncated");
        id = b[i];
        len = b[i + 1];
        i += 2;
      } else {
        id = static_cast<std::uint8_t>(b[i] >> 4);
        // The low four bits hold the length minus one: 0x12 is id 1 with 3 bytes.
        len = static_cast<std::size_t>(b[i] & 0x0F) + 1;
        if (id == 15) break;  // reserved: stop reading the block
        i += 1;
      }
      if (i + len > b.size()) return fail("RTP header extension element is longer than its block");
      h.extensions.push_back({id, block.slice(i, len)});
      i += len;
    }
    // The payloads are slices of block, so pointer distance gives their offset in it. Without
    // elements last stays 0 and the whole block counts as padding.
    std::size_t last = 0;
    for (const auto& e : h.extensions)
      last = std::max(last, static_cast<std::size_t>(e.payload.data() - b.data()) + e.payload.size());
    h.extensions_padding = b.size() - last;
  } else {
    h.extensions.push_back({0, block});
  }
  return {};
}

// Size of the elements before rounding up to whole words. Padding that was read between elements
// is not counted, because marshal_rtp writes them back to back.
std::size_t extension_body_size(const RtpHeader& h) {
  if (h.extension_profile == kOneByteExtensionProfile || is_two_byte_profile(h.extension_profile)) {
    std::size_t n = 0;
    const std::size_t per = h.extension_profile == kOneByteExtensionProfile ? 1 : 2;
    for (const auto& e : h.extensions) n += per + e.payload.size();
    return n;
  }
  return h.extensions.empty() ? 0 : h.extensions.front().payload.size();
}

// A set flag without elements still yields a block: its 4-byte header with length 0.
bool has_extension_block(const RtpHeader& h) { return h.extension || !h.extensions.empty(); }

}  // namespace

// The first match wins. The pointer refers into extensions, so a set_extension call that appends
// may invalidate it.
const RtpExtension* RtpHeader::find_extension(std::uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

void RtpHeader::set_extension(std::uint8_t id, SharedBytes payload) {
  // Id and length are not checked against the profile here; marshal_rtp refuses what does not fit.
  if (extensions.empty() && extension_profile == 0) extension_profile = kOneByteExtensionProfile;
  extension = true;
  for (auto& e : extensions) {
    if (e.id == id) {
      e.payload = std::move(payload);
      return;
    }
  }
  extensions.push_back({id, std::move(payload)});
}

std::size_t RtpPacket::marshal_size() const {
  std::size_t n = kFixedHeader + 4 * header.csrc.size();
  // The block header takes 4 bytes and the body is rounded up to words: a one-byte element with 4
  // payload bytes has a body of 5, so it adds 4 + 8 = 12.
  if (has_extension_block(header)) n += 4 + (extension_body_size(header) + 3) / 4 * 4;
  return n + payload.size() + padding_size;
}

bool looks_like_rtcp(std::span<const std::uint8_t> d) {
  // In RTP the second byte is the marker bit and payload type, so a marked packet of payload type
  // 64 to 95 matches too.
  return d.size() >= 2 && (d[0] >> 6) == 2 && d[1] >= 192 && d[1] <= 223;
}

Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> datagram) {
  return parse_rtp(SharedBytes(datagram));
}

Result<RtpPacket> parse_rtp(SharedBytes datagram) {
  auto b = datagram.span();
  if (b.size() < kFixedHeader) return fail("RTP packet is shorter than its fixed header");
  RtpPacket p;
  RtpHeader& h = p.header;
  h.version = static_cast<std::uint8_t>(b[0] >> 6);
  if (h.version != 2) return fail("RTP packet is not of version 2");
  h.padding = (b[0] & 0x20) != 0;
  h.extension = (b[0] & 0x10) != 0;
  const std::size_t cc = b[0] & 0x0F;
  h.marker = (b[1] & 0x80) != 0;
  h.payload_type = b[1] & 0x7F;
  h.sequence_number = be::u16(b, 2);
  h.timestamp = be::u32(b, 4);
  h.ssrc = be::u32(b, 8);
  std::size_t at = kFixedHeader;
  if (b.size() < at + 4 * cc) return fail("RTP packet is shorter than its CSRC list");
  for (std::size_t i = 0; i < cc; ++i) h.csrc.push_back(be::u32(b, at + 4 * i));
  at += 4 * cc;
  if (h.extension) {
    if (b.size() < at + 4) return fail("RTP packet is shorter than its extension header");
    h.extension_profile = be::u16(b, at);
    const std::size_t words = be::u16(b, at + 2);
    at += 4;
    // The check above ensures at <= b.size(), so the subtraction can't wrap.
    if (b.size() - at < 4 * words) return fail("RTP header extension is longer than the packet");
    if (auto r = parse_extensions(datagram.slice(at, 4 * words), h.extension_profile, h); !r)
      return std::unexpected(r.error());
    at += 4 * words;
  }
  std::size_t end = b.size();
  if (h.padding) {
    // Without payload bytes, b[end - 1] below would read a header byte as the padding count.
    if (end == at) return fail("RTP packet has padding but no payload");
    const std::size_t pad = b[end - 1];
    // The count includes its own byte, so 0 is invalid. With 10 bytes left and a last byte of 4,
    // the payload is 6 bytes; a count of 10 leaves it empty.
    if (pad == 0 || pad > end - at) return fail("RTP padding length is invalid");
    p.padding_size = static_cast<std::uint8_t>(pad);
    end -= pad;
  }
  p.payload = datagram.slice(at, end - at);
  return p;
}

Result<void> marshal_rtp(const RtpPacket& p, std::vector<std::uint8_t>& out) {
  const RtpHeader& h = p.header;
  if (h.csrc.size() > 15) return fail("RTP packet has more than 15 CSRCs");
  if (h.payload_type > 127) return fail("RTP payload type is above 127");
  const bool ext = has_extension_block(h);
  const bool one = h.extension_profile == kOneByteExtensionProfile;
  const bool two = is_two_byte_profile(h.extension_profile);
  if (ext) {
    for (const auto& e : h.extensions) {
      // When read back, id 0 can pass for padding and id 15 stops the block. The 4-bit length
      // field stores size - 1, hence 1 to 16 bytes.
      if (one && (e.id < 1 || e.id > 14 || e.payload.empty() || e.payload.size() > 16))
        return fail("RTP one-byte header extension id or length out of range");
      if (two && (e.id < 1 || e.payload.size() > 255))
        return fail("RTP two-byte header extension id or length out of range");
    }
    if (!one && !two && h.extensions.size() > 1)
      return fail("RTP header extension profile holds one block only");
    // The length field is 16 bits wide and counts 4-byte words.
    if (extension_body_size(h) > 0xFFFF * 4u) return fail("RTP header extension is too long");
  }
  out.reserve(out.size() + p.marshal_size());
  // padding_size alone decides about padding; h.padding is not consulted.
  const bool padded = p.padding_size > 0;
  be::put8(out, static_cast<std::uint8_t>((h.version & 3) << 6 | (padded ? 0x20 : 0) | (ext ? 0x10 : 0) |
                                          h.csrc.size()));
  be::put8(out, static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | h.payload_type));
  be::put16(out, h.sequence_number);
  be::put32(out, h.timestamp);
  be::put32(out, h.ssrc);
  for (auto c : h.csrc) be::put32(out, c);
  if (ext) {
    const std::size_t body = extension_body_size(h);
    const std::size_t words = (body + 3) / 4;
    be::put16(out, h.extension_profile);
    be::put16(out, static_cast<std::uint16_t>(words));
    for (const auto& e : h.extensions) {
      if (one) {
        be::put8(out, static_cast<std::uint8_t>(e.id << 4 | (e.payload.size() - 1)));
      } else if (two) {
        be::put8(out, e.id);
        be::put8(out, static_cast<std::uint8_t>(e.payload.size()));
      }
      out.insert(out.end(), e.payload.span().begin(), e.payload.span().end());
    }
    // Zeros fill the last word. For other profiles they become part of the data: a 5-byte block
    // reads back as 8 bytes.
    out.insert(out.end(), words * 4 - body, 0);
  }
  out.insert(out.end(), p.payload.span().begin(), p.payload.span().end());
  if (padded) {
    // A padding_size of 4 is written as 0, 0, 0, 4, the layout parse_rtp expects.
    out.insert(out.end(), p.padding_size - 1u, 0);
    out.push_back(p.padding_size);
  }
  return {};
}

Result<std::vector<std::uint8_t>> marshal_rtp(const RtpPacket& packet) {
  std::vector<std::uint8_t> out;
  if (auto r = marshal_rtp(packet, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace zelko::wire
