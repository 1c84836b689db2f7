/*
 * Adds up receive counters over successive connections by carrying a connection's last figures
 * over when a new one replaces it.
 */
#include "voice/model/call_counts.hpp"

namespace zelko::voice::model {
namespace {

ReceiveCounts counts_of(const engine::PeerStats& s) {
  return {s.received, s.concealed, s.recovered, s.missing_in_speech, s.late, s.lost, s.red};
}

ReceiveCounts sum(const ReceiveCounts& a, const ReceiveCounts& b) {
  return {a.received + b.received,
          a.concealed + b.concealed,
          a.recovered + b.recovered,
          a.missing_in_speech + b.missing_in_speech,
          a.late + b.late,
          a.lost + b.lost,
          a.red + b.red};
}

}  // namespace

void CallCounts::update(const engine::PeerStats& s) {
  // After 500 received, a snapshot of 20 carries the 500 over, and the total becomes 520.
  if (s.received < last_.received) carried_ = sum(carried_, counts_of(last_));
  last_ = s;
}

ReceiveCounts CallCounts::totals() const { return sum(carried_, counts_of(last_)); }

}  // namespace zelko::voice::model
