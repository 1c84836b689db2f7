#pragma once
// Human-readable diagnosis from the voice model: the end-of-call findings and
// the report of a link that went down.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "voice/model/call_record.hpp"
#include "voice/model/friend_link.hpp"
#include "voice/model/link_notice.hpp"

namespace zelko::voice::report {

using NameOf = std::function<std::string(UserId)>;

// A gap this long between two frames of our audio is a finding: our voice did not go out.
inline constexpr std::uint64_t kStoodStillMs = 1000;

// One finding per line, naming friends through `name_of`; empty when nothing is flagged.
std::vector<std::string> detector_lines(const model::CallReport& report, const NameOf& name_of);
// True for a call of 20 s or more with a friend and at least one finding.
bool has_findings(const model::CallReport& report);
// How long each kind of trouble lasted, or "nothing to say".
std::string glitch_summary(const model::CallReport& report);

// The cause of a fall from the chronological samples before it.
model::LinkCause classify_link_down(const std::vector<model::StatsSample>& samples, bool upload_full);
// Entries for a friend's link changing to `state` at `now`; updates the link's report state.
std::vector<model::LinkReportEntry> link_down_report(model::FriendLink& link, engine::LinkState state,
                                                     Instant now, bool upload_full);

}  // namespace zelko::voice::report
