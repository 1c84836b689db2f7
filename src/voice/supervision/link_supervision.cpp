/*
 * Copies the atomic fields of a loss record into a plain snapshot, so the loss arithmetic works on
 * values that no longer change.
 */
#include "voice/supervision/link_supervision.hpp"

namespace zelko::voice::engine {

LossSnapshot loss_snapshot(const rtcp::LossRecord& record) {
  LossSnapshot s;
  s.reports = record.count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < s.ring.size(); ++i)
    s.ring[i] = record.reports[i].load(std::memory_order_relaxed);
  s.fraction = record.fraction_lost.load(std::memory_order_relaxed);
  return s;
}

}  // namespace zelko::voice::engine
