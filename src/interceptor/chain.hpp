#pragma once
// The ordered chain the registry builds: members in ascending slot order, then the
// terminal element. The read path runs first to last, the write path last to
// first; each member's own output travels through every later member.
#include <memory>
#include <vector>

#include "interceptor/interceptor.hpp"

namespace zelko::interceptor {

// The chain's last element: RTP passes; inbound RTCP passes when an attribute of
// kind 2 marks it, loses its packets when other attributes are attached, and is
// swallowed when it carries none.
class TerminalInterceptor final : public QueuedInterceptor {
 public:
  Result<void> handle_read(InterceptorPacket packet) override;
  Result<void> handle_write(InterceptorPacket packet) override;
};

class InterceptorChain final : public Interceptor {
 public:
  explicit InterceptorChain(std::vector<std::unique_ptr<Interceptor>> members);

  Result<void> handle_read(InterceptorPacket packet) override;
  std::optional<InterceptorPacket> poll_read() override;
  Result<void> handle_write(InterceptorPacket packet) override;
  std::optional<InterceptorPacket> poll_write() override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override;
  Result<void> close() override;
  void attach_local_stream(const StreamDescription& d) override;
  void detach_local_stream(const StreamDescription& d) override;
  void attach_remote_stream(const StreamDescription& d) override;
  void detach_remote_stream(const StreamDescription& d) override;

  std::size_t size() const { return members_.size(); }

 private:
  // Both walk `pending` (left empty afterwards) through the members.
  void run_read(PacketQueue& pending);
  void run_write(PacketQueue& pending);

  std::vector<std::unique_ptr<Interceptor>> members_;  // terminal element last
  PacketQueue read_;
  PacketQueue write_;
  PacketQueue pending_;  // scratch of one walk, kept to reuse its storage
};

}  // namespace zelko::interceptor
