#pragma once
// The last `size` RTP packets sent on a local stream, by sequence number; payload
// bytes are shared with the sent packet, not copied.
#include <cstdint>
#include <optional>
#include <vector>

#include "wire/rtp_packet.hpp"

namespace zelko::interceptor::nack {

class SendBuffer {
 public:
  // Nothing for a size that is not a power of two (1 .. 32768).
  static std::optional<SendBuffer> create(std::uint16_t size);

  void add(const wire::RtpPacket& packet);
  const wire::RtpPacket* get(std::uint16_t seq) const;
  bool started() const { return started_; }

 private:
  explicit SendBuffer(std::uint16_t size)
      : slots_(size), size_(size), mask_(static_cast<std::uint16_t>(size - 1)) {}

  std::vector<std::optional<wire::RtpPacket>> slots_;
  std::uint16_t size_;
  std::uint16_t mask_;
  std::uint16_t newest_ = 0;
  bool started_ = false;
};

}  // namespace zelko::interceptor::nack
