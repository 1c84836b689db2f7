#pragma once
// The link side's once-a-second bookkeeping: the encoder's expected loss, the upload
// economy, the stream share and the friends' round-trip times, kept by the engine thread.
#include <cstdint>
#include <map>

#include "voice/records/ids.hpp"
#include "voice/supervision/loss_protection.hpp"
#include "voice/supervision/loss_readings.hpp"
#include "voice/supervision/loss_tap.hpp"
#include "voice/supervision/uplink.hpp"

namespace zelko::voice::engine {

struct LinkSupervision {
  ExpectedLossState expected_loss;
  uplink::EconomyState economy_estimate;
  // The economy in force: redundancy and the encoder's expected loss held at 0 while on.
  bool economy = false;
  uplink::UplinkState uplink;
  std::map<UserId, std::uint32_t> rtt_ms;
};

// A copy of the friend's loss record as the tap has written it so far.
LossSnapshot loss_snapshot(const rtcp::LossRecord& record);

// The friend's reading of our audio; absent before its first report.
inline LossReading friend_loss(const rtcp::LossRecord& record) { return loss_reading(loss_snapshot(record)); }

}  // namespace zelko::voice::engine
