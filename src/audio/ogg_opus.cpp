/*
 * Reads and writes Ogg Opus files held in memory. Reading has two layers: read_pages splits the
 * bytes into checksum-verified pages, and read_voice_message checks the two header pages and cuts
 * the rest into packets. Pages and packets are views, so the input bytes must outlive them.
 * Writing goes the other way: open emits the header pages, add_packet gathers packets in a pending
 * page that write_page seals, and finish seals the last page and gives the buffer away.
 */
#include "audio/ogg_opus.hpp"

#include <array>
#include <cstring>
#include <limits>

namespace zelko::audio::ogg {

// A kind outside the three named cases becomes CutShort, so the returned kind can differ from the
// one passed in.
Error ogg_error(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotOgg:
      return make_error(kind, "not an Ogg file");
    case ErrorKind::NotVoiceMessage:
      return make_error(kind, "not an Ogg Opus voice message");
    case ErrorKind::Damaged:
      return make_error(kind, "a page of the file is damaged");
    default:
      return make_error(ErrorKind::CutShort, "the file is cut short");
  }
}

namespace {

// Entry i is what byte i leaves after eight shift steps, which lets crc_update take a whole byte
// at a time. Entry 1, for example, is the polynomial itself.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// Takes and returns the running value, so a checksum can be built from separate pieces.
std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

// Assembles the value byte by byte, least significant first, so neither the host's byte order nor
// the pointer's alignment matters.
std::uint32_t rd32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t rd64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(rd32(p)) | (static_cast<std::uint64_t>(rd32(p + 4)) << 32);
}
void wr32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

constexpr std::size_t kHeader = 27;

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc_update(0, bytes); }

Result<std::vector<Page>> read_pages(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::unexpected(ogg_error(ErrorKind::CutShort));
  std::vector<Page> pages;
  std::size_t pos = 0;
  while (pos < b.size()) {
    const std::size_t left = b.size() - pos;
    const std::uint8_t* p = b.data() + pos;
    // With under four bytes left, a matching start of the magic counts as a truncated page; other
    // bytes are not Ogg at all.
    if (left < 4) {
      return std::unexpected(
          ogg_error(std::memcmp(p, "OggS", left) == 0 ? ErrorKind::CutShort : ErrorKind::NotOgg));
    }
    if (std::memcmp(p, "OggS", 4) != 0) return std::unexpected(ogg_error(ErrorKind::NotOgg));
    if (left < kHeader) return std::unexpected(ogg_error(ErrorKind::CutShort));
    if (p[4] != 0) return std::unexpected(ogg_error(ErrorKind::NotOgg));
    const std::size_t nseg = p[26];
    if (left < kHeader + nseg) return std::unexpected(ogg_error(ErrorKind::CutShort));
    // The body length is the sum of the lacing values, so the table must be known to be complete
    // before it is read. Values 255, 45 and 100 give a body of 400 bytes.
    std::size_t body = 0;
    for (std::size_t i = 0; i < nseg; ++i) body += p[kHeader + i];
    const std::size_t total = kHeader + nseg + body;
    if (left < total) return std::unexpected(ogg_error(ErrorKind::CutShort));
    std::uint32_t crc = crc_update(0, std::span(p, 22));
    // The stored checksum was computed with its own field, bytes 22 to 25, set to zero. Feeding
    // four zeros in its place gives the same result without changing the input.
    const std::uint8_t zeros[4] = {0, 0, 0, 0};
    crc = crc_update(crc, zeros);
    crc = crc_update(crc, std::span(p + 26, total - 26));
    if (crc != rd32(p + 22)) return std::unexpected(ogg_error(ErrorKind::Damaged));
    Page page;
    page.header_type = p[5];
    page.granule = rd64(p + 6);
    page.serial = rd32(p + 14);
    page.sequence = rd32(p + 18);
    page.lacing = std::span(p + kHeader, nseg);
    page.data = std::span(p + kHeader + nseg, body);
    pages.push_back(page);
    pos += total;
  }
  return pages;
}

Result<VoiceMessage> read_voice_message(std::span<const std::uint8_t> bytes) {
  auto pages = read_pages(bytes);
  if (!pages) return std::unexpected(pages.error());
  const auto& ps = *pages;
  // read_pages fails on empty input, so a successful result has at least one page and front() is
  // valid.
  const Page& head = ps.front();
  const auto& hd = head.data;
  // The size test comes first because the later ones read up to byte 18. Accepted are header
  // version 1, mapping family 0 and one or two channels.
  if ((head.header_type & kBeginOfStream) == 0 || hd.size() < 19 ||
      std::memcmp(hd.data(), "OpusHead", 8) != 0 || hd[8] != 1 || hd[18] != 0 || (hd[9] != 1 && hd[9] != 2))
    return std::unexpected(ogg_error(ErrorKind::NotVoiceMessage));
  VoiceMessage msg;
  msg.pre_skip = static_cast<std::uint16_t>(hd[10] | (hd[11] << 8));
  msg.channels = hd[9];
  if (ps.size() < 2) return std::unexpected(ogg_error(ErrorKind::CutShort));
  if (ps[1].data.size() < 8 || std::memcmp(ps[1].data.data(), "OpusTags", 8) != 0)
    return std::unexpected(ogg_error(ErrorKind::NotVoiceMessage));
  // A file cut exactly between two pages passes read_pages; only the missing end-of-stream flag on
  // the last page reveals it.
  if ((ps.back().header_type & kEndOfStream) == 0) return std::unexpected(ogg_error(ErrorKind::CutShort));
  for (std::size_t i = 2; i < ps.size(); ++i) {
    const Page& pg = ps[i];
    if (pg.serial != head.serial || (pg.header_type & kContinued) != 0)
      return std::unexpected(ogg_error(ErrorKind::NotVoiceMessage));
    if (pg.lacing.empty()) continue;
    // A final value of 255 means the packet goes on in the next page, which this reader does not
    // support.
    if (pg.lacing.back() == 255) return std::unexpected(ogg_error(ErrorKind::NotVoiceMessage));
    std::size_t at = 0, len = 0;
    for (std::uint8_t v : pg.lacing) {
      len += v;
      // A value of 255 continues the packet and a smaller one ends it: 255, 45, 100 yields packets
      // of 300 and 100 bytes.
      if (v < 255) {
        msg.packets.push_back(pg.data.subspan(at, len));
        at += len;
        len = 0;
      }
    }
  }
  const std::uint64_t last = ps.back().granule;
  // The granule position includes the pre-skip: 48312 with a pre-skip of 312 leaves 48000 samples,
  // one second. A smaller granule gives 0 instead of wrapping around.
  msg.length = last < msg.pre_skip ? 0 : last - msg.pre_skip;
  return msg;
}

// The granule starts at the pre-skip, so a reader that subtracts it gets exactly the sum of the
// packet durations.
OggOpusWriter::OggOpusWriter(std::uint32_t serial, std::uint16_t pre_skip)
    : serial_(serial), granule_(pre_skip) {
  out_.reserve(16 * 1024);
  lacing_.reserve(255);
  data_.reserve(8 * 1024);
}

OggOpusWriter OggOpusWriter::open(std::uint32_t serial, std::uint16_t pre_skip) {
  OggOpusWriter w(serial, pre_skip);
  const std::uint8_t head_magic[] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  w.data_.assign(head_magic, head_magic + 8);
  put(w.data_, 1, 1);
  put(w.data_, 1, 1);
  put(w.data_, pre_skip, 2);
  put(w.data_, 48000, 4);
  put(w.data_, 0, 2);
  put(w.data_, 0, 1);
  // The header is 19 bytes, so one lacing value below 255 both describes and ends the packet. The
  // same holds for the 21-byte tags packet.
  w.lacing_ = {static_cast<std::uint8_t>(w.data_.size())};
  w.write_page(kBeginOfStream, 0);
  const std::uint8_t tags_magic[] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  w.data_.assign(tags_magic, tags_magic + 8);
  put(w.data_, 5, 4);
  w.data_.insert(w.data_.end(), {'z', 'e', 'l', 'k', 'o'});
  put(w.data_, 0, 4);
  w.lacing_ = {static_cast<std::uint8_t>(w.data_.size())};
  w.write_page(0, 0);
  return w;
}

void OggOpusWriter::write_page(std::uint8_t header_type, std::uint64_t granule) {
  const std::size_t start = out_.size();
  out_.insert(out_.end(), {'O', 'g', 'g', 'S', 0, header_type});
  put(out_, granule, 8);
  put(out_, serial_, 4);
  put(out_, sequence_, 4);
  put(out_, 0, 4);
  out_.push_back(static_cast<std::uint8_t>(lacing_.size()));
  out_.insert(out_.end(), lacing_.begin(), lacing_.end());
  out_.insert(out_.end(), data_.begin(), data_.end());
  // The checksum covers the finished page with its field still zero, then overwrites that field at
  // offset 22. The pointer is taken only now because the inserts above may have moved the buffer.
  wr32(out_.data() + start + 22, crc32(std::span(out_.data() + start, out_.size() - start)));
  ++sequence_;
  lacing_.clear();
  data_.clear();
  packets_ = 0;
}

bool OggOpusWriter::add_packet(std::span<const std::uint8_t> packet, std::uint32_t duration) {
  // The extra value ends the packet even when its size is a multiple of 255: 510 bytes need 255,
  // 255, 0. The largest packet that fits is 65024 bytes.
  const std::size_t values = packet.size() / 255 + 1;
  if (values > 255) return false;
  // Seals the pending page before this packet's duration is added, so its granule covers only the
  // packets it holds. Fifty 10 ms packets make half a second per page.
  if (packets_ >= 50 || lacing_.size() + values > 255) write_page(0, granule_);
  for (std::size_t i = 0; i + 1 < values; ++i) lacing_.push_back(255);
  lacing_.push_back(static_cast<std::uint8_t>(packet.size() % 255));
  data_.insert(data_.end(), packet.begin(), packet.end());
  granule_ += duration;
  ++packets_;
  return true;
}

std::vector<std::uint8_t> OggOpusWriter::finish() && {
  // Written even when no packet is pending, since the reader requires the end flag; an empty page
  // adds no packets there.
  write_page(kEndOfStream, granule_);
  return std::move(out_);
}

}  // namespace zelko::audio::ogg
