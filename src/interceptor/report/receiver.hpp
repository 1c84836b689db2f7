#pragma once
// One receiver report with one block per remote stream per interval, after the
// first inbound RTP packet of an attached stream.
#include <optional>
#include <unordered_map>

#include "interceptor/interceptor.hpp"
#include "interceptor/report/receiver_stream.hpp"

namespace zelko::interceptor::report {

struct ReceiverReportSettings {
  Duration interval = std::chrono::seconds(1);
};

class ReceiverReportInterceptor final : public QueuedInterceptor {
 public:
  static constexpr std::string_view kTypeName = "quorbel::report::receiver::ReceiverReportInterceptor";
  explicit ReceiverReportInterceptor(ReceiverReportSettings settings = {}) : settings_(settings) {}

  Result<void> handle_read(InterceptorPacket packet) override;
  Result<void> handle_write(InterceptorPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_tick_; }
  void attach_remote_stream(const StreamDescription& d) override;
  void detach_remote_stream(const StreamDescription& d) override;

 private:
  ReceiverReportSettings settings_;
  std::optional<Instant> next_tick_;
  std::unordered_map<std::uint32_t, ReceiverStream> streams_;
};

}  // namespace zelko::interceptor::report
