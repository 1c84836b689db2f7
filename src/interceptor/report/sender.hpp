#pragma once
// One sender report per local stream per interval, after the first outbound RTP
// packet of an attached stream.
#include <functional>
#include <optional>
#include <unordered_map>

#include "interceptor/interceptor.hpp"
#include "interceptor/report/sender_stream.hpp"

namespace zelko::interceptor::report {

struct SenderReportSettings {
  Duration interval = std::chrono::seconds(1);
  bool time_every_packet = false;
  // The wall clock of the NTP time; the system's precise clock unless a test sets one.
  std::function<WallTime()> wall_clock;
};

class SenderReportInterceptor final : public QueuedInterceptor {
 public:
  static constexpr std::string_view kTypeName = "quorbel::report::sender::SenderReportInterceptor";
  explicit SenderReportInterceptor(SenderReportSettings settings = {});

  Result<void> handle_read(InterceptorPacket packet) override;
  Result<void> handle_write(InterceptorPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_tick_; }
  void attach_local_stream(const StreamDescription& d) override;
  void detach_local_stream(const StreamDescription& d) override;

 private:
  SenderReportSettings settings_;
  std::optional<Instant> next_tick_;
  std::unordered_map<std::uint32_t, SenderStream> streams_;
};

}  // namespace zelko::interceptor::report
