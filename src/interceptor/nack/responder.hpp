#pragma once
// Keeps the packets sent on local streams that accept Generic NACK and sends
// again what a NACK names: as a copy, or as an RFC 4588 retransmission when the
// stream has a retransmission SSRC and payload type.
#include <optional>
#include <unordered_map>

#include "interceptor/interceptor.hpp"
#include "interceptor/nack/send_buffer.hpp"

namespace zelko::interceptor::nack {

// The attribute kind resent packets carry.
inline constexpr std::uint32_t kResentAttributeKind = 1;

struct NackResponderSettings {
  std::uint16_t size = 1024;
};

class NackResponderInterceptor final : public QueuedInterceptor {
 public:
  static constexpr std::string_view kTypeName = "quorbel::nack::responder::NackResponderInterceptor";
  explicit NackResponderInterceptor(NackResponderSettings settings = {}) : settings_(settings) {}

  Result<void> handle_read(InterceptorPacket packet) override;
  Result<void> handle_write(InterceptorPacket packet) override;
  void attach_local_stream(const StreamDescription& d) override;
  void detach_local_stream(const StreamDescription& d) override;

 private:
  struct Stream {
    SendBuffer buffer;
    std::optional<std::uint32_t> rtx_ssrc;
    std::optional<std::uint8_t> rtx_payload_type;
    std::uint16_t rtx_sequence = 0;
  };
  void answer(const wire::TransportLayerNack& nack, Instant now);

  NackResponderSettings settings_;
  std::unordered_map<std::uint32_t, Stream> streams_;
};

}  // namespace zelko::interceptor::nack
