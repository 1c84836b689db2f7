/*
 * Reads and writes sender and receiver reports, which differ in their fixed part and share the
 * report blocks and trailing profile extensions. Parsing checks the fixed part, then read_blocks
 * takes as many blocks as the header's count states and keeps the remaining bytes as extensions.
 * Writing checks the limits first, then appends the parts in the same order.
 */
#include "wire/rtcp_reports.hpp"

#include <algorithm>

#include "base/byte_io.hpp"

namespace zelko::wire {
namespace {

constexpr std::size_t kBlock = 24;

// The caller must have checked that 24 bytes are available from `at`; read_blocks does so for the
// whole run of blocks.
ReceptionReport read_block(std::span<const std::uint8_t> b, std::size_t at) {
  ReceptionReport r;
  r.ssrc = be::u32(b, at);
  r.fraction_lost = b[at + 4];
  std::uint32_t lost = be::u24(b, at + 5);
  // The loss count is a signed 24-bit number, so a set top bit means negative: 0xFFFFFF is
  // 16777215 - 16777216 = -1.
  r.total_lost =
      (lost & 0x800000) ? static_cast<std::int32_t>(lost) - 0x1000000 : static_cast<std::int32_t>(lost);
  r.last_sequence_number = be::u32(b, at + 8);
  r.jitter = be::u32(b, at + 12);
  r.last_sender_report = be::u32(b, at + 16);
  r.delay = be::u32(b, at + 20);
  return r;
}

void write_block(std::vector<std::uint8_t>& out, const ReceptionReport& r) {
  be::put32(out, r.ssrc);
  be::put8(out, r.fraction_lost);
  // Limits the count before the mask cuts it to 24 bits, since a value out of range would
  // otherwise turn into an unrelated one. A count of -1 is written as 0xFFFFFF.
  const std::int32_t lost = std::clamp(r.total_lost, kMinTotalLost, kMaxTotalLost);
  be::put24(out, static_cast<std::uint32_t>(lost) & 0xFFFFFF);
  be::put32(out, r.last_sequence_number);
  be::put32(out, r.jitter);
  be::put32(out, r.last_sender_report);
  be::put32(out, r.delay);
}

// Here `at` is the size of the fixed part. A sender report with 2 blocks needs 24 + 48 = 72 bytes;
// an 80-byte body leaves 8 bytes of extensions. A count of 0 makes everything after the fixed part
// an extension.
Result<void> read_blocks(const RtcpHeader& h, std::span<const std::uint8_t> body, std::size_t at,
                         std::vector<ReceptionReport>& reports, std::vector<std::uint8_t>& rest) {
  if (body.size() < at + kBlock * h.count) return fail("RTCP report is shorter than its report blocks");
  for (std::size_t i = 0; i < h.count; ++i) reports.push_back(read_block(body, at + kBlock * i));
  at += kBlock * h.count;
  rest.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  return {};
}

Result<void> check_extensions(const std::vector<ReceptionReport>& reports,
                              const std::vector<std::uint8_t>& ext) {
  // The header's count has 5 bits: 32 blocks would be masked to 0, and a reader would take them
  // all for extensions.
  if (reports.size() > 31) return fail("RTCP report holds more than 31 report blocks");
  // Otherwise finish_rtcp_packet would add zero bytes, which read_blocks would return as part of
  // the extensions.
  if (ext.size() % 4 != 0) return fail("RTCP profile extensions are not a multiple of 4 bytes");
  return {};
}

}  // namespace

Result<SenderReport> SenderReport::parse(const RtcpHeader& h, std::span<const std::uint8_t> body) {
  // The fixed part: SSRC 4, NTP time 8, then RTP time and two counters of 4 bytes each. The common
  // header is not part of the body.
  if (body.size() < 24) return fail("RTCP sender report is too short");
  SenderReport sr;
  sr.ssrc = be::u32(body, 0);
  sr.ntp_time = be::u64(body, 4);
  sr.rtp_time = be::u32(body, 12);
  sr.packet_count = be::u32(body, 16);
  sr.octet_count = be::u32(body, 20);
  if (auto r = read_blocks(h, body, 24, sr.reports, sr.profile_extensions); !r)
    return std::unexpected(r.error());
  return sr;
}

Result<void> SenderReport::marshal(std::vector<std::uint8_t>& out) const {
  // Runs before the first byte is appended, so a refused report leaves the buffer as it was.
  if (auto r = check_extensions(reports, profile_extensions); !r) return r;
  const auto start =
      begin_rtcp_packet(out, static_cast<std::uint8_t>(reports.size()), rtcp_type::kSenderReport);
  be::put32(out, ssrc);
  be::put64(out, ntp_time);
  be::put32(out, rtp_time);
  be::put32(out, packet_count);
  be::put32(out, octet_count);
  for (const auto& r : reports) write_block(out, r);
  out.insert(out.end(), profile_extensions.begin(), profile_extensions.end());
  finish_rtcp_packet(out, start);
  return {};
}

Result<ReceiverReport> ReceiverReport::parse(const RtcpHeader& h, std::span<const std::uint8_t> body) {
  // Just the SSRC is required; a receiver report without blocks is valid.
  if (body.size() < 4) return fail("RTCP receiver report is too short");
  ReceiverReport rr;
  rr.ssrc = be::u32(body, 0);
  if (auto r = read_blocks(h, body, 4, rr.reports, rr.profile_extensions); !r)
    return std::unexpected(r.error());
  return rr;
}

Result<void> ReceiverReport::marshal(std::vector<std::uint8_t>& out) const {
  if (auto r = check_extensions(reports, profile_extensions); !r) return r;
  const auto start =
      begin_rtcp_packet(out, static_cast<std::uint8_t>(reports.size()), rtcp_type::kReceiverReport);
  be::put32(out, ssrc);
  for (const auto& r : reports) write_block(out, r);
  out.insert(out.end(), profile_extensions.begin(), profile_extensions.end());
  finish_rtcp_packet(out, start);
  return {};
}

}  // namespace zelko::wire
