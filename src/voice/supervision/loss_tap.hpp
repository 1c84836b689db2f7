#pragma once
// The engine's own interceptor: passes every packet on unchanged and copies the
// reception report blocks of the friend's RTCP (how our audio arrives there)
// into the link's shared loss record.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "interceptor/interceptor.hpp"
#include "interceptor/registry.hpp"
#include "wire/rtcp_reports.hpp"

namespace zelko::voice::rtcp {

// Written by the connection's driver task, read by the engine thread: every
// field an atomic of its own, relaxed, no lock.
struct LossRecord {
  // Cumulative lost (high 32 bits, the signed 24-bit field sign-extended) and
  // extended highest sequence number (low 32 bits) of one report block.
  std::array<std::atomic<std::uint64_t>, 4> reports{};
  std::atomic<std::uint64_t> count{0};  // the newest block is at (count - 1) mod 4
  std::atomic<std::uint32_t> fraction_lost{0};

  void record(const wire::ReceptionReport& block);
  // The cumulative lost of an entry, as the signed value the friend reported.
  static std::int32_t lost_of(std::uint64_t entry) { return static_cast<std::int32_t>(entry >> 32); }
  static std::uint32_t highest_seq_of(std::uint64_t entry) { return static_cast<std::uint32_t>(entry); }
};

class LossTap final : public interceptor::QueuedInterceptor {
 public:
  static constexpr std::string_view kTypeName = "zelko_client::voice::rtcp::LossTap";
  explicit LossTap(std::shared_ptr<LossRecord> record) : record_(std::move(record)) {}

  Result<void> handle_read(interceptor::InterceptorPacket packet) override;
  Result<void> handle_write(interceptor::InterceptorPacket packet) override;

 private:
  std::shared_ptr<LossRecord> record_;
};

// After every built-in slot.
inline constexpr std::uint64_t kLossTapSlot = 14000;

interceptor::InterceptorRegistry register_loss_tap(interceptor::InterceptorRegistry registry,
                                                   std::shared_ptr<LossRecord> record);

}  // namespace zelko::voice::rtcp
