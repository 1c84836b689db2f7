#pragma once
// Packs one transport-wide feedback packet: statuses into run-length and
// status-vector chunks, receive deltas rounded to 250 µs.
#include <cstdint>
#include <vector>

#include "wire/rtcp_twcc.hpp"

namespace zelko::interceptor::twcc {

class FeedbackBuilder {
 public:
  FeedbackBuilder(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t fb_pkt_count,
                  std::uint16_t base_sequence_number, std::int64_t first_arrival_us);

  // False, changing nothing, when the delta from the previous packet does not fit 16 bits.
  bool add(std::uint16_t seq, std::int64_t arrival_us);
  wire::TransportLayerCc finish();

 private:
  void add_status(wire::SymbolTypeTcc symbol);
  void pack_chunk();

  wire::TransportLayerCc packet_;
  std::uint16_t next_sequence_;
  std::int64_t running_time_;
  std::vector<wire::SymbolTypeTcc> pending_;
  bool has_large_delta_ = false;
  bool has_different_symbols_ = false;
};

}  // namespace zelko::interceptor::twcc
