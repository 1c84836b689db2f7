#pragma once
// What the call client keeps of each friend for the end of the call: the
// route, the counters over the whole call, the levels heard and how the link went.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/names.hpp"
#include "voice/model/call_counts.hpp"
#include "voice/model/model.hpp"
#include "voice/model/roommate.hpp"
#include "voice/records/event.hpp"

namespace zelko::zelko_call {

struct PeerRow {
  std::optional<voice::engine::PeerRoute> route;
  std::uint64_t received = 0;
  std::uint64_t concealed = 0;
  std::uint64_t late = 0;
  double level_sum = 0;
  std::uint32_t level_count = 0;
  bool ever_connected = false;
  std::optional<voice::engine::LinkState> last_link;
  // The friend's counters across its connections (the call summary's rule:
  // a rebuilt link counts from 0 again), when the received count last grew,
  // and when the last statistics came: they come once a second while the
  // friend has a link, also a link that is down.
  voice::model::CallCounts counts;
  std::optional<std::chrono::steady_clock::time_point> heard_at;
  std::optional<std::chrono::steady_clock::time_point> seen_at;
};

// A friend whose link is not up at the end, and from whom nothing came for this
// long before the end (or before it left the room), was lost: it no longer
// counts as connected with audio.
inline constexpr std::chrono::seconds kSilentDownAtTheEnd{5};

using PeerRows = std::map<protocol::UserId, PeerRow>;

// A friend's level in dB: 20·log10 of the linear level, never below -90.
double level_db(float level);
// "host→relay 203.0.113.5:3478 12 ms", or "?" without a route.
std::string route_text(const std::optional<voice::engine::PeerRoute>& route);

void apply_link(PeerRows& rows, const voice::engine::event::Link& link);
void apply_peer_stats(PeerRows& rows, const voice::engine::event::PeerStats& stats,
                      std::chrono::steady_clock::time_point now);

// Rows of friends the model forgot (they never carried audio and it no longer
// keeps them) go: `kept` says which friends it still has.
void forget_rows(PeerRows& rows, const std::function<bool(protocol::UserId)>& kept);

// What the model knows of the room beyond its roommates.
struct RoomOthers {
  std::uint64_t unheard_parted = 0;  // parted without carrying audio, only counted
  std::span<const std::pair<protocol::UserId, voice::Instant>> left_out;  // in the room, no link: since when
  // Heard, but not for most of their time in the call since (CallRecord::mostly_unheard).
  std::set<protocol::UserId> mostly_unheard = {};
};

// The friends the rows do not name one by one.
struct Unlisted {
  std::uint64_t friends = 0;
  std::uint64_t in_room = 0;
  std::uint64_t parted = 0;
  std::uint64_t heard = 0;
};

// Rows the summary names: a mesh's worth.
inline constexpr std::size_t kSummaryRows = voice::model::VoiceModel::kMaxLinks;

// The end-of-call view of the rows: one text per friend, ascending by id, for
// at most kSummaryRows friends (those who carried audio first, then those in
// the room at the end); the others are counted.
struct PeerSummary {
  std::vector<std::string> rows;
  // Ever connected and heard, and neither lost (kSilentDownAtTheEnd) nor
  // mostly unheard.
  std::uint64_t connected = 0;
  bool all_relayed = true;
  // Heard and then lost or mostly unheard; or still in the room with us, never
  // heard, and its link failed or it has been there as long as a link gets
  // before its first redial.
  std::uint64_t failed = 0;
  Unlisted unlisted{};
};

// One row per friend of `rows` or of `roommates` (the model's friends of this
// run, Roommate), within kSummaryRows; `now`: the end of the call. Members left
// out of links count as friends in the room who never carried audio.
PeerSummary summarize_peers(const PeerRows& rows,
                            const std::map<protocol::UserId, voice::model::Roommate>& roommates,
                            const NameTable& names, std::chrono::steady_clock::time_point now,
                            const RoomOthers& others = {});
// INFO "peer summary" per row, and one line for the friends without a row.
void log_peer_summary(const PeerSummary& summary);

enum class EndReason : std::uint32_t { None = 0, Lost = 1, Refused = 2 };

struct Verdict {
  enum class Kind { SessionEnded, NotEnoughPeers, NotRelayed, NoAudio, EngineStuck, Pass } kind;
  int status;
  std::uint64_t expected = 0;  // the peers a NotEnoughPeers verdict wanted
};

// How our own end of the call went, apart from the links.
struct OurSide {
  bool engine_stopped = true;
  // Our audio devices opened at least once (speakers alone count): without
  // them we sent and played nothing, whatever the links carried in.
  bool audio_opened = true;
};

// Without `expect_peers` a friend whose link failed, or was lost at the end,
// while in the room, or who was not heard for most of the call, is one that
// was expected: a call whose links failed is no PASS. Friends heard while our
// devices never opened, or a stuck engine, fail a call that would otherwise pass.
Verdict verdict(EndReason end, const PeerSummary& peers, std::optional<std::uint64_t> expect_peers,
                bool force_relay, OurSide ours = {});
// The verdict's line: ERROR "FAIL: …" or INFO "PASS"; `session_end`: why the
// session ended, when that ended the call.
void log_verdict(const Verdict& v, const PeerSummary& peers,
                 const std::optional<std::string>& session_end = std::nullopt);

}  // namespace zelko::zelko_call
