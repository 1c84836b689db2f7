/*
 * Listens to incoming RTCP and notes its reception blocks in a shared LossRecord, while packets in
 * both directions go on unchanged to the read and write queues.
 */
#include "voice/supervision/loss_tap.hpp"

#include <type_traits>
#include <variant>

namespace zelko::voice::rtcp {

void LossRecord::record(const wire::ReceptionReport& block) {
  // Stores, not read-modify-writes: only the driver task writes the record.
  const std::uint64_t n = count.load(std::memory_order_relaxed);
  const auto lost = static_cast<std::uint32_t>(block.total_lost);  // sign kept in the high half
  // Slots are reused in turn: the fifth block, with n = 4, overwrites slot 0.
  reports[n % 4].store((std::uint64_t{lost} << 32) | block.last_sequence_number, std::memory_order_relaxed);
  fraction_lost.store(block.fraction_lost, std::memory_order_relaxed);
  count.store(n + 1, std::memory_order_relaxed);
}

Result<void> LossTap::handle_read(interceptor::InterceptorPacket packet) {
  if (const auto* list = packet.rtcp()) {
    for (const auto& rtcp : *list) {
      std::visit(
          [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // A peer that also sends media carries its reception blocks in sender reports, so both
            // kinds are read.
            if constexpr (std::is_same_v<P, wire::ReceiverReport> || std::is_same_v<P, wire::SenderReport>) {
              for (const auto& block : p.reports) record_->record(block);
            }
          },
          rtcp);
    }
  }
  // The move must come after the visit, because list points to data obtained from this packet.
  read_.push_back(std::move(packet));
  return {};
}

Result<void> LossTap::handle_write(interceptor::InterceptorPacket packet) {
  write_.push_back(std::move(packet));
  return {};
}

// The registry is moved in and handed back, so the caller must go on with the returned one.
interceptor::InterceptorRegistry register_loss_tap(interceptor::InterceptorRegistry registry,
                                                   std::shared_ptr<LossRecord> record) {
  return interceptor::InterceptorRegistry::add(std::move(registry),
                                               interceptor::InterceptorSlot::custom(kLossTapSlot),
                                               std::make_unique<LossTap>(std::move(record)));
}

}  // namespace zelko::voice::rtcp
