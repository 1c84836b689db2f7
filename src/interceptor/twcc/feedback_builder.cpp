/*
 * Turns a rising series of sequence numbers and their arrival times into one feedback packet. add
 * writes a "not received" status for each number skipped, then the status and delta of the packet
 * itself. Statuses wait in pending_ until the next one no longer fits the same chunk. finish packs
 * the rest and moves the packet out, so the builder is spent after it.
 */
#include "interceptor/twcc/feedback_builder.hpp"

#include <algorithm>

namespace zelko::interceptor::twcc {

using wire::SymbolTypeTcc;

FeedbackBuilder::FeedbackBuilder(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                 std::uint8_t fb_pkt_count, std::uint16_t base_sequence_number,
                                 std::int64_t first_arrival_us)
    : next_sequence_(base_sequence_number) {
  packet_.sender_ssrc = sender_ssrc;
  packet_.media_ssrc = media_ssrc;
  packet_.fb_pkt_count = fb_pkt_count;
  packet_.base_sequence_number = base_sequence_number;
  packet_.reference_time = static_cast<std::uint32_t>(first_arrival_us / 64000);
  // Starts from the reference as sent, not from the true arrival: 130000 µs gives reference 2,
  // running time 128000 and a first delta of 2000.
  running_time_ = std::int64_t{packet_.reference_time} * 64000;
}

bool FeedbackBuilder::add(std::uint16_t seq, std::int64_t arrival) {
  const std::int64_t delta = arrival - running_time_;
  // Rounds to the nearest 250 µs, halves away from zero: 375 gives 2 and -375 gives -2.
  const std::int64_t d = delta >= 0 ? (delta + 125) / 250 : (delta - 125) / 250;
  if (d < -32768 || d > 32767) return false;
  // Counts up modulo 65536, so seq must not lie behind next_sequence_, or nearly the whole number
  // range is filled in as missing.
  for (; next_sequence_ != seq; ++next_sequence_) {
    add_status(SymbolTypeTcc::PacketNotReceived);
    ++packet_.packet_status_count;
  }
  const auto symbol =
      d >= 0 && d <= 255 ? SymbolTypeTcc::PacketReceivedSmallDelta : SymbolTypeTcc::PacketReceivedLargeDelta;
  add_status(symbol);
  packet_.recv_deltas.push_back({symbol, d * 250});
  // Advances by the rounded delta, as a reader summing the deltas would, so rounding errors don't
  // add up.
  running_time_ += d * 250;
  ++next_sequence_;
  ++packet_.packet_status_count;
  return true;
}

void FeedbackBuilder::add_status(SymbolTypeTcc y) {
  const std::size_t n = pending_.size();
  // Up to 7 statuses fit as two-bit symbols, 14 as one-bit symbols without a large delta, and 8191
  // as a run of one symbol.
  const bool fits = n < 7 || (n < 14 && !has_large_delta_ && y != SymbolTypeTcc::PacketReceivedLargeDelta) ||
                    (n < 8191 && !has_different_symbols_ && y == pending_.front());
  if (!fits) pack_chunk();
  if (y == SymbolTypeTcc::PacketReceivedLargeDelta) has_large_delta_ = true;
  if (!pending_.empty() && y != pending_.front()) has_different_symbols_ = true;
  pending_.push_back(y);
}

void FeedbackBuilder::pack_chunk() {
  if (!has_different_symbols_) {
    packet_.packet_chunks.emplace_back(std::in_place_type<wire::RunLengthChunk>, pending_.front(),
                                       static_cast<std::uint16_t>(pending_.size()));
    pending_.clear();
  } else if (pending_.size() == 14) {
    packet_.packet_chunks.emplace_back(std::in_place_type<wire::StatusVectorChunk>, wire::SymbolSize::OneBit,
                                       pending_);
    pending_.clear();
  } else {
    const std::size_t take = std::min<std::size_t>(pending_.size(), 7);
    packet_.packet_chunks.emplace_back(std::in_place_type<wire::StatusVectorChunk>, wire::SymbolSize::TwoBit,
                                       std::vector<SymbolTypeTcc>(pending_.begin(), pending_.begin() + take));
    pending_.erase(pending_.begin(), pending_.begin() + take);
  }
  has_large_delta_ = false;
  has_different_symbols_ = false;
  // The flags must describe only the statuses left over, for example 3 of 10 after a two-bit chunk
  // took 7.
  for (auto s : pending_) {
    if (s == SymbolTypeTcc::PacketReceivedLargeDelta) has_large_delta_ = true;
    if (s != pending_.front()) has_different_symbols_ = true;
  }
}

wire::TransportLayerCc FeedbackBuilder::finish() {
  while (!pending_.empty()) pack_chunk();
  return std::move(packet_);
}

}  // namespace zelko::interceptor::twcc
