/*
 * Runs packets through a list of interceptors, with one walk for each direction. handle_read and
 * handle_write put a packet in pending_, walk it through members_ and leave what comes out in
 * read_ or write_ for polling. When a member fails on a packet, the error is logged and the walk
 * goes on, so both calls report success.
 */
#include "interceptor/chain.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace zelko::interceptor {
namespace {

constexpr const char* kTarget = "quorbel::chain";

void warn_failed(const Error& e) {
  ZLOG_WARN(kTarget, fmt::format("interceptor handle failed: {}", e.display()));
}

}  // namespace

Result<void> TerminalInterceptor::handle_read(InterceptorPacket packet) {
  if (auto* list = std::get_if<RtcpList>(&packet.message)) {
    bool marked = false;
    for (const auto& a : packet.attributes) marked = marked || a.kind == 2;
    if (!marked) {
      if (packet.attributes.empty()) return {};
      // The packet still travels on with its attributes, now around an empty list.
      list->clear();
    }
  }
  read_.push_back(std::move(packet));
  return {};
}

Result<void> TerminalInterceptor::handle_write(InterceptorPacket packet) {
  write_.push_back(std::move(packet));
  return {};
}

InterceptorChain::InterceptorChain(std::vector<std::unique_ptr<Interceptor>> members)
    : members_(std::move(members)) {
  // Both walks depend on this element being last; size() counts it, so an empty member list gives
  // 1.
  members_.push_back(std::make_unique<TerminalInterceptor>());
}

void InterceptorChain::run_read(PacketQueue& pending) {
  for (auto& m : members_) {
    // Each member takes in all waiting packets before its output is collected, so pending holds
    // one member's input or output at a time, never a mix.
    while (auto p = pop_front(pending))
      if (auto r = m->handle_read(std::move(*p)); !r) warn_failed(r.error());
    while (auto p = m->poll_read()) pending.push_back(std::move(*p));
  }
  while (auto p = pending.pop_front()) read_.push_back(std::move(*p));
}

void InterceptorChain::run_write(PacketQueue& pending) {
  // Reverse order puts the terminal element first on the way out.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    while (auto p = pop_front(pending))
      if (auto r = (*it)->handle_write(std::move(*p)); !r) warn_failed(r.error());
    while (auto p = (*it)->poll_write()) pending.push_back(std::move(*p));
  }
  while (auto p = pending.pop_front()) write_.push_back(std::move(*p));
}

Result<void> InterceptorChain::handle_read(InterceptorPacket packet) {
  pending_.push_back(std::move(packet));
  run_read(pending_);
  return {};
}

std::optional<InterceptorPacket> InterceptorChain::poll_read() {
  // A walk with nothing pending still polls every member, which picks up packets they queued on
  // their own, such as during handle_timeout.
  if (read_.empty()) run_read(pending_);
  return pop_front(read_);
}

Result<void> InterceptorChain::handle_write(InterceptorPacket packet) {
  pending_.push_back(std::move(packet));
  run_write(pending_);
  return {};
}

std::optional<InterceptorPacket> InterceptorChain::poll_write() {
  if (write_.empty()) run_write(pending_);
  return pop_front(write_);
}

Result<void> InterceptorChain::handle_timeout(Instant now) {
  // Here the first error ends the loop and is returned, so later members are not given this time.
  for (auto& m : members_)
    if (auto r = m->handle_timeout(now); !r) return r;
  return {};
}

std::optional<Instant> InterceptorChain::poll_timeout() {
  std::optional<Instant> earliest;
  for (auto& m : members_) {
    auto t = m->poll_timeout();
    if (t && (!earliest || *t < *earliest)) earliest = t;
  }
  return earliest;
}

Result<void> InterceptorChain::close() {
  for (auto& m : members_)
    if (auto r = m->close(); !r) return r;
  return {};
}

void InterceptorChain::attach_local_stream(const StreamDescription& d) {
  for (auto& m : members_) m->attach_local_stream(d);
}
void InterceptorChain::detach_local_stream(const StreamDescription& d) {
  for (auto& m : members_) m->detach_local_stream(d);
}
void InterceptorChain::attach_remote_stream(const StreamDescription& d) {
  for (auto& m : members_) m->attach_remote_stream(d);
}
void InterceptorChain::detach_remote_stream(const StreamDescription& d) {
  for (auto& m : members_) m->detach_remote_stream(d);
}

}  // namespace zelko::interceptor
