/*
 * Declares the interceptor and its state. The id map filled by attach_remote_stream tells record
 * which header extension holds the number, and poll_timeout hands out the tick at which
 * handle_timeout has work to do.
 */
#pragma once
// Receiving side of transport-wide congestion control: records the arrival of
// every inbound packet carrying the transport-wide sequence number and sends
// feedback every interval.
#include <optional>
#include <string_view>
#include <unordered_map>

#include "interceptor/interceptor.hpp"
#include "interceptor/twcc/recorder.hpp"

namespace zelko::interceptor::twcc {

inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct TwccReceiverSettings {
  Duration interval = std::chrono::milliseconds(100);
};

class TwccReceiverInterceptor final : public QueuedInterceptor {
 public:
  static constexpr std::string_view kTypeName = "quorbel::twcc::receiver::TwccReceiverInterceptor";
  explicit TwccReceiverInterceptor(TwccReceiverSettings settings = {}) : settings_(settings) {}

  Result<void> handle_read(InterceptorPacket packet) override;
  Result<void> handle_write(InterceptorPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_tick_; }
  void attach_remote_stream(const StreamDescription& d) override;
  void detach_remote_stream(const StreamDescription& d) override;

 private:
  void record(const InterceptorPacket& packet, const wire::RtpPacket& rtp);

  TwccReceiverSettings settings_;
  std::optional<Recorder> recorder_;
  std::optional<Instant> start_time_;
  // Empty until the first recorded arrival, so an idle receiver asks for no timeout.
  std::optional<Instant> next_tick_;
  // Keyed by SSRC; an id of 0 is not stored.
  std::unordered_map<std::uint32_t, std::uint8_t> extension_ids_;
  // Set by each attach that finds the extension and kept until extension_ids_ is empty, even if
  // the stream it came from has gone.
  std::optional<std::uint8_t> fallback_extension_id_;
};

}  // namespace zelko::interceptor::twcc
