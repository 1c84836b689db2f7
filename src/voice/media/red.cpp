/*
 * Packs earlier audio blocks in front of the primary one, unpacks such payloads, and filters
 * repeated sequence numbers. In the packed form all headers come first, then the data in the same
 * order, so both directions walk the blocks twice. Parsed blocks are views into the payload and
 * are valid only as long as it is.
 */
#include "voice/media/red.hpp"

#include <algorithm>

namespace zelko::voice::red {
namespace {

bool fits(const RedBlock& b) {
  return b.ts_offset >= 1 && b.ts_offset <= kMaxOffset && b.data.size() <= kMaxBlockLen;
}

}  // namespace

void build(std::uint8_t payload_type, std::span<const std::uint8_t> primary, std::span<const RedBlock> blocks,
           std::vector<std::uint8_t>& out) {
  out.clear();
  for (const auto& b : blocks) {
    if (!fits(b)) continue;
    const auto len = static_cast<std::uint32_t>(b.data.size());
    // The top bit says another header follows. The next three bytes hold a 14-bit offset and a
    // 10-bit length: offset 960 with 300 bytes becomes 15, 1, 44.
    out.push_back(static_cast<std::uint8_t>(0x80 | payload_type));
    out.push_back(static_cast<std::uint8_t>(b.ts_offset >> 6));
    out.push_back(static_cast<std::uint8_t>(((b.ts_offset & 0x3F) << 2) | (len >> 8)));
    out.push_back(static_cast<std::uint8_t>(len & 0xFF));
  }
  out.push_back(static_cast<std::uint8_t>(payload_type & 0x7F));
  // The same test as in the header pass, or headers and data would no longer match.
  for (const auto& b : blocks) {
    if (fits(b)) out.insert(out.end(), b.data.begin(), b.data.end());
  }
  out.insert(out.end(), primary.begin(), primary.end());
}

std::optional<Parsed> parse(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  struct Header {
    std::uint32_t offset = 0;
    std::size_t len = 0;
  };
  // Only the last two redundant blocks are kept; the data of earlier ones is skipped.
  Header prev, cur;
  std::size_t headers = 0;
  std::size_t skipped = 0;
  std::size_t pos = 0;
  while (true) {
    if (pos >= payload.size()) return std::nullopt;  // no final header
    if ((payload[pos] & 0x80) == 0) break;
    if (payload.size() - pos < 4) return std::nullopt;
    const Header h{static_cast<std::uint32_t>(payload[pos + 1]) * 64 + payload[pos + 2] / 4u,
                   static_cast<std::size_t>(payload[pos + 2] & 3) * 256 + payload[pos + 3]};
    // On the third header, prev is still the first block, which now falls out of the two kept, so
    // its length joins the bytes to skip.
    if (headers >= 2) skipped += prev.len;
    prev = cur;
    cur = h;
    ++headers;
    pos += 4;
  }
  std::size_t data = pos + 1;
  // The final header byte lies inside the payload, so data is at most its size and the subtraction
  // cannot wrap.
  if (skipped > payload.size() - data) return std::nullopt;
  data += skipped;
  Parsed out;
  auto take = [&](const Header& h) {
    if (h.len > payload.size() - data) return false;
    out.blocks[out.count++] = RedBlock{payload.subspan(data, h.len), h.offset};
    data += h.len;
    return true;
  };
  if (headers >= 2 && !take(prev)) return std::nullopt;
  if (headers >= 1 && !take(cur)) return std::nullopt;
  // The primary has no length of its own: it takes whatever is left, which may be nothing.
  out.blocks[out.count++] = RedBlock{payload.subspan(data), 0};
  return out;
}

bool Dedup::insert(std::uint16_t seq) {
  if (std::find(slots_.begin(), slots_.end(), seq) != slots_.end()) return false;
  // Overwrites the oldest number once all slots are full. A repeat does not renew its place.
  slots_[pos_] = seq;
  pos_ = (pos_ + 1) % slots_.size();
  return true;
}

}  // namespace zelko::voice::red
