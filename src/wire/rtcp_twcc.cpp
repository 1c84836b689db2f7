/*
 * Reads and writes feedback made of a fixed part, two-byte status chunks and one receive delta for
 * each packet reported as received. parse expands the chunks through read_chunk into one status
 * per packet, because only that list tells how many deltas follow and how wide each one is.
 * marshal writes the stored chunks through chunk_word and then the deltas without comparing them,
 * so the caller must keep packet_status_count, packet_chunks and recv_deltas in step. When a chunk
 * or delta can't be encoded, it cuts out back to start.
 */
#include "wire/rtcp_twcc.hpp"

#include "base/byte_io.hpp"

namespace zelko::wire {
namespace {

// Two SSRCs take 8 bytes, the base sequence number and status count 4, the 24-bit reference time
// and feedback count 4.
constexpr std::size_t kFixed = 16;

bool receives_delta(SymbolTypeTcc s) { return s != SymbolTypeTcc::PacketNotReceived; }

// Decodes one chunk word and appends its symbols to statuses, stopping at wanted. The returned
// chunk keeps its full run length or symbol list, surplus included, so that marshal can write it
// again.
Result<PacketStatusChunk> read_chunk(std::uint16_t v, std::vector<SymbolTypeTcc>& statuses,
                                     std::size_t wanted) {
  auto take = [&](SymbolTypeTcc s) {
    if (statuses.size() < wanted) statuses.push_back(s);
  };
  // A clear top bit means a run: 0x2005 is symbol 1 repeated 5 times.
  if ((v & 0x8000) == 0) {
    const auto sym = (v >> 13) & 0x3;
    if (sym == 3) return fail("TWCC run-length chunk uses the reserved symbol");
    RunLengthChunk c{static_cast<SymbolTypeTcc>(sym), static_cast<std::uint16_t>(v & 0x1FFF)};
    for (std::size_t i = 0; i < c.run_length && statuses.size() < wanted; ++i) take(c.packet_status_symbol);
    return c;
  }
  StatusVectorChunk c;
  // Bit 14 picks the symbol width, and symbols run from the high bits down. 0xA000 has bit 13 set,
  // so the first of its 14 packets has a small delta; 0xD000 says the same with 01 in bits 13 and
  // 12, for the first of 7.
  if ((v & 0x4000) == 0) {
    c.symbol_size = SymbolSize::OneBit;
    for (int i = 0; i < 14; ++i) c.symbol_list.push_back(static_cast<SymbolTypeTcc>((v >> (13 - i)) & 1));
  } else {
    c.symbol_size = SymbolSize::TwoBit;
    for (int i = 0; i < 7; ++i) {
      const auto sym = (v >> (12 - 2 * i)) & 3;
      if (sym == 3) return fail("TWCC status vector uses the reserved symbol");
      c.symbol_list.push_back(static_cast<SymbolTypeTcc>(sym));
    }
  }
  for (auto s : c.symbol_list) take(s);
  return c;
}

Result<std::uint16_t> chunk_word(const PacketStatusChunk& chunk) {
  if (const auto* r = std::get_if<RunLengthChunk>(&chunk)) {
    if (r->run_length > 0x1FFF) return fail("TWCC run length does not fit 13 bits");
    return static_cast<std::uint16_t>(static_cast<unsigned>(r->packet_status_symbol) << 13 | r->run_length);
  }
  const auto& v = std::get<StatusVectorChunk>(chunk);
  const bool one = v.symbol_size == SymbolSize::OneBit;
  const std::size_t cap = one ? 14 : 7;
  if (v.symbol_list.size() > cap) return fail("TWCC status vector holds too many symbols");
  // The start value holds the vector flag and the width bit. Unfilled slots stay 0, so a short
  // list reads back at its full 14 or 7 symbols.
  unsigned w = one ? 0x8000 : 0xC000;
  for (std::size_t i = 0; i < v.symbol_list.size(); ++i) {
    const auto s = static_cast<unsigned>(v.symbol_list[i]);
    if (one) {
      if (s > 1) return fail("TWCC one-bit status vector holds a large delta");
      w |= s << (13 - i);
    } else {
      w |= s << (12 - 2 * i);
    }
  }
  return static_cast<std::uint16_t>(w);
}

}  // namespace

Result<TransportLayerCc> TransportLayerCc::parse(const RtcpHeader&, std::span<const std::uint8_t> body) {
  if (body.size() < kFixed) return fail("TWCC feedback is too short");
  TransportLayerCc cc;
  cc.sender_ssrc = be::u32(body, 0);
  cc.media_ssrc = be::u32(body, 4);
  cc.base_sequence_number = be::u16(body, 8);
  cc.packet_status_count = be::u16(body, 10);
  cc.reference_time = be::u24(body, 12);
  cc.fb_pkt_count = body[15];
  std::size_t at = kFixed;
  std::vector<SymbolTypeTcc> statuses;
  statuses.reserve(cc.packet_status_count);
  // Each pass uses up two bytes, so runs of length 0 end in the length error and can't loop
  // forever.
  while (statuses.size() < cc.packet_status_count) {
    if (body.size() < at + 2) return fail("TWCC feedback is shorter than its status chunks");
    auto chunk = read_chunk(be::u16(body, at), statuses, cc.packet_status_count);
    if (!chunk) return std::unexpected(chunk.error());
    cc.packet_chunks.push_back(*chunk);
    at += 2;
  }
  for (auto s : statuses) {
    if (!receives_delta(s)) continue;
    if (s == SymbolTypeTcc::PacketReceivedSmallDelta) {
      if (body.size() < at + 1) return fail("TWCC feedback is shorter than its receive deltas");
      cc.recv_deltas.push_back({s, std::int64_t{body[at]} * 250});
      at += 1;
    } else {
      if (body.size() < at + 2) return fail("TWCC feedback is shorter than its receive deltas");
      // Large deltas are signed, as a packet may arrive before its predecessor: 0xFFFC is -4
      // units, or -1000 µs.
      cc.recv_deltas.push_back({s, std::int64_t{static_cast<std::int16_t>(be::u16(body, at))} * 250});
      at += 2;
    }
  }
  return cc;
}

Result<void> TransportLayerCc::marshal(std::vector<std::uint8_t>& out) const {
  const auto start = begin_rtcp_packet(out, kFormat, rtcp_type::kTransportFeedback);
  be::put32(out, sender_ssrc);
  be::put32(out, media_ssrc);
  be::put16(out, base_sequence_number);
  be::put16(out, packet_status_count);
  be::put24(out, reference_time & 0xFFFFFF);
  be::put8(out, fb_pkt_count);
  for (const auto& c : packet_chunks) {
    auto w = chunk_word(c);
    if (!w) {
      out.resize(start);
      return std::unexpected(w.error());
    }
    be::put16(out, *w);
  }
  for (const auto& d : recv_deltas) {
    // The division below would silently drop a remainder: 1100 µs would go out as 4 units, or 1000
    // µs.
    if (d.delta % 250 != 0) {
      out.resize(start);
      return fail("TWCC receive delta is not a multiple of 250 us");
    }
    const std::int64_t units = d.delta / 250;
    // The declared type picks the width, not the value. 300 units marked small are refused and not
    // widened, since the reader expects the one byte that the status symbol announces.
    if (d.type_tcc_packet == SymbolTypeTcc::PacketReceivedSmallDelta && units >= 0 && units <= 255) {
      be::put8(out, static_cast<std::uint8_t>(units));
    } else if (d.type_tcc_packet == SymbolTypeTcc::PacketReceivedLargeDelta && units >= -32768 &&
               units <= 32767) {
      be::put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(units)));
    } else {
      out.resize(start);
      return fail("TWCC receive delta does not fit its symbol");
    }
  }
  finish_rtcp_packet(out, start, true);
  return {};
}

}  // namespace zelko::wire
