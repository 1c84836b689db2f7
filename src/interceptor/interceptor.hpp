#pragma once
// The contract every RTP interceptor fulfils: packets in through handle_*, out
// through poll_* until nothing is left; time is handed in, never read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/ring_queue.hpp"
#include "wire/datagram.hpp"
#include "wire/instant.hpp"
#include "wire/rtcp_packet.hpp"
#include "wire/rtp_packet.hpp"

namespace zelko::interceptor {

using wire::Duration;
using wire::Instant;

// Kinds 0..3 carry at most a plain number, kinds 4 and above a shared value.
// What each kind means is the protocol stack's business.
struct PacketAttribute {
  std::uint32_t kind = 0;
  std::optional<std::uint64_t> value;
  std::shared_ptr<const void> shared;
};

using RtcpList = std::vector<wire::RtcpPacket>;
using PacketMessage = std::variant<wire::RtpPacket, RtcpList>;

struct InterceptorPacket {
  std::vector<PacketAttribute> attributes;
  PacketMessage message;
  Instant now;
  wire::TransportContext transport;

  const wire::RtpPacket* rtp() const { return std::get_if<wire::RtpPacket>(&message); }
  const RtcpList* rtcp() const { return std::get_if<RtcpList>(&message); }
};

// 127.0.0.1:0 -> 127.0.0.1:65535 over UDP: the context of packets an interceptor makes.
wire::TransportContext placeholder_transport();
// A packet an interceptor made itself: no attributes, placeholder context.
InterceptorPacket made_packet(PacketMessage message, Instant now);

struct RtcpFeedback {
  std::string type;
  std::string parameter;
};

struct RtpHeaderExtension {
  std::string uri;
  std::uint8_t id = 0;
};

struct StreamDescription {
  std::uint32_t ssrc = 0;
  std::uint32_t clock_rate = 0;
  std::vector<RtcpFeedback> rtcp_feedback{};
  std::vector<RtpHeaderExtension> rtp_header_extensions{};
  std::optional<std::uint32_t> rtx_ssrc{};
  std::optional<std::uint8_t> rtx_payload_type{};

  bool has_feedback(std::string_view type, std::string_view parameter) const;
};

// The protocol stack's event; no interceptor here makes or reads one.
struct InterceptorEvent {
  std::uint32_t kind = 0;
  std::shared_ptr<const void> value;
};

using PacketQueue = RingQueue<InterceptorPacket>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual Result<void> handle_read(InterceptorPacket packet) = 0;
  virtual std::optional<InterceptorPacket> poll_read() = 0;
  virtual Result<void> handle_write(InterceptorPacket packet) = 0;
  virtual std::optional<InterceptorPacket> poll_write() = 0;
  virtual Result<void> handle_event(InterceptorEvent) { return {}; }
  virtual std::optional<InterceptorEvent> poll_event() { return std::nullopt; }
  virtual Result<void> handle_timeout(Instant) { return {}; }
  virtual std::optional<Instant> poll_timeout() { return std::nullopt; }
  virtual Result<void> close() { return {}; }
  virtual void attach_local_stream(const StreamDescription&) {}
  virtual void detach_local_stream(const StreamDescription&) {}
  virtual void attach_remote_stream(const StreamDescription&) {}
  virtual void detach_remote_stream(const StreamDescription&) {}
};

// Pops the front of a queue, or nothing.
std::optional<InterceptorPacket> pop_front(PacketQueue& q);

// An interceptor whose outputs wait in one queue per path until polled.
class QueuedInterceptor : public Interceptor {
 public:
  std::optional<InterceptorPacket> poll_read() final { return pop_front(read_); }
  std::optional<InterceptorPacket> poll_write() final { return pop_front(write_); }

 protected:
  PacketQueue read_;
  PacketQueue write_;
};

}  // namespace zelko::interceptor
