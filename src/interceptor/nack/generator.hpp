#pragma once
// Asks the sender of every remote stream that accepts Generic NACK for the
// numbers still missing, once per interval. Only observes: packets pass unchanged.
#include <optional>
#include <unordered_map>

#include "interceptor/interceptor.hpp"
#include "interceptor/nack/receive_log.hpp"

namespace zelko::interceptor::nack {

struct NackGeneratorSettings {
  Duration interval = std::chrono::milliseconds(100);
  std::uint16_t log_size = 512;
  std::uint16_t held_back = 0;   // newest numbers never asked for yet
  std::uint16_t nack_limit = 0;  // times one number may be asked for; 0: no limit
};

class NackGeneratorInterceptor final : public QueuedInterceptor {
 public:
  static constexpr std::string_view kTypeName = "quorbel::nack::generator::NackGeneratorInterceptor";
  explicit NackGeneratorInterceptor(NackGeneratorSettings settings = {});

  Result<void> handle_read(InterceptorPacket packet) override;
  Result<void> handle_write(InterceptorPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_tick_; }
  void attach_remote_stream(const StreamDescription& d) override;
  void detach_remote_stream(const StreamDescription& d) override;

  std::uint32_t sender_ssrc() const { return sender_ssrc_; }

 private:
  NackGeneratorSettings settings_;
  std::uint32_t sender_ssrc_;
  std::optional<Instant> next_tick_;
  std::unordered_map<std::uint32_t, ReceiveLog> logs_;
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint16_t, std::uint16_t>> request_counts_;
};

}  // namespace zelko::interceptor::nack
