#include "stack/sctp_library.hpp"

#include <usrsctp.h>

#include <algorithm>
#include <unordered_map>

namespace zelko::stack {

namespace {

// Far beyond any queue a healthy association builds; a caller that stops
// polling loses packets, which SCTP retransmits.
constexpr std::size_t kMaxQueuedPackets = 4096;
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kRebase = std::chrono::seconds(1);
constexpr long long kMaxStepMs = 3'600'000;

struct LibraryState {
  // The library lock: taken under a connection's stack lock; only outbox locks are taken while it is held.
  std::mutex mutex;
  bool initialised = false;
  std::uintptr_t next_token = 1;
  std::unordered_map<void*, SctpOutbox*> outboxes;
  std::optional<wire::Instant> clock;
};

LibraryState& state() {
  static LibraryState s;
  return s;
}

// Called by the library under our lock, from whichever call made it send.
int on_output(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*set_df*/) {
  auto& s = state();
  auto it = s.outboxes.find(addr);
  if (it != s.outboxes.end()) it->second->push(buffer, length);
  return 0;
}

void initialise(LibraryState& s) {
  if (s.initialised) return;
  usrsctp_init_nothreads(0, &on_output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_nrsack_enable(0);
  usrsctp_sysctl_set_sctp_blackhole(2);
  s.initialised = true;
}

}  // namespace

void SctpOutbox::push(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  MutexLock lock(mutex_);
  if (packets_.size() >= kMaxQueuedPackets) return;
  packets_.emplace_back(p, p + length);
}

std::optional<std::vector<std::uint8_t>> SctpOutbox::pop() {
  MutexLock lock(mutex_);
  if (packets_.empty()) return std::nullopt;
  auto packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

bool SctpOutbox::empty() const {
  MutexLock lock(mutex_);
  return packets_.empty();
}

namespace sctp_library {

Guard::Guard() : lock_(state().mutex) { initialise(state()); }

void* attach(Guard&, SctpOutbox* outbox) {
  auto& s = state();
  void* token = reinterpret_cast<void*>(s.next_token++);
  s.outboxes.emplace(token, outbox);
  usrsctp_register_address(token);
  return token;
}

void detach(Guard&, void* token) {
  auto& s = state();
  s.outboxes.erase(token);
  usrsctp_deregister_address(token);
}

void advance_timers(Guard&, wire::Instant now) {
  auto& s = state();
  if (!s.clock || now + kRebase < *s.clock) {
    s.clock = now;
    return;
  }
  if (now < *s.clock + kTick) return;
  const auto ticks = (now - *s.clock) / kTick;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kTick * ticks).count();
  *s.clock += kTick * ticks;
  // A long sleep is one step for the library: every timer that fell due fires once.
  usrsctp_handle_timers(static_cast<std::uint32_t>(std::min<long long>(ms, kMaxStepMs)));
}

std::optional<wire::Instant> clock(Guard&) { return state().clock; }

}  // namespace sctp_library
}  // namespace zelko::stack
