/*
 * Gathers a row per friend from link and statistics events, then turns the rows into a summary,
 * log lines and a verdict. apply_link and apply_peer_stats create rows on demand; summarize_peers
 * joins them with the model's roommates and counts a friend as connected, failed or neither.
 * verdict weighs those counts against the expected number. The counts cover friends beyond the
 * printed rows too, which are capped at kSummaryRows.
 */
#include "app/peer_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/log_target.hpp"
#include "base/log.hpp"
#include "voice/model/model.hpp"
#include "voice/records/link_state.hpp"

namespace zelko::zelko_call {

// Amplitude to decibels with a floor: 0.1 gives -20, and 0.00001 would give -100 but is raised to
// -90.
double level_db(float level) {
  if (!(level > 0)) return -90.0;  // also NaN
  return std::max(20.0 * std::log10(static_cast<double>(level)), -90.0);
}

std::string route_text(const std::optional<voice::engine::PeerRoute>& route) {
  if (!route) return "?";
  std::string text = fmt::format("{}\u2192{} {}", voice::engine::candidate_kind_text(route->local_kind),
                                 voice::engine::candidate_kind_text(route->remote_kind), route->text);
  if (route->rtt_ms) text += fmt::format(" {} ms", *route->rtt_ms);
  return text;
}

void apply_link(PeerRows& rows, const voice::engine::event::Link& link) {
  auto& row = rows[link.user];
  row.last_link = link.state;
  // Only ever set here, so a later drop does not erase that the link was once up.
  if (link.state == voice::engine::LinkState::Connected) row.ever_connected = true;
}

void apply_peer_stats(PeerRows& rows, const voice::engine::event::PeerStats& stats,
                      std::chrono::steady_clock::time_point now) {
  auto& row = rows[stats.user];
  // Statistics without a route leave the last known one in place for the summary.
  if (stats.route) row.route = stats.route;
  // Must come before counts.update takes in the new statistics, or the count would be compared
  // with itself. A count that has not grown leaves heard_at alone, which is how silence is
  // measured later.
  if (stats.received > row.counts.last().received) row.heard_at = now;
  row.seen_at = now;
  row.counts.update(stats);
  const auto totals = row.counts.totals();
  row.received = totals.received;
  row.concealed = totals.concealed;
  row.late = totals.late;
  const double db = level_db(stats.level);
  // Near silence and reports with nothing delivered stay out of the mean, so pauses in the talk do
  // not pull it down.
  if (db > -80.0 && stats.delivered != 0) {
    row.level_sum += db;
    row.level_count += 1;
  }
}

namespace {

// Heard once, but the link is not up at the end and the friend was silent on it
// long enough before the end, or before it left, that this is no passing drop.
// A friend who hangs up is heard until its last statistics.
bool lost(const PeerRow& row, bool in_room, std::chrono::steady_clock::time_point now) {
  if (!row.last_link || *row.last_link == voice::engine::LinkState::Connected) return false;
  // For a friend who left, silence is measured up to its last statistics: heard 2 s before them
  // means 2 s of silence, however long ago that was.
  const auto until = in_room || !row.seen_at ? now : *row.seen_at;
  return !row.heard_at || until - *row.heard_at >= kSilentDownAtTheEnd;
}

}  // namespace

void forget_rows(PeerRows& rows, const std::function<bool(protocol::UserId)>& kept) {
  // A row that was connected and received audio stays whatever `kept` answers, since the summary
  // still has to count it.
  std::erase_if(rows, [&](const auto& entry) {
    const PeerRow& row = entry.second;
    return !(row.ever_connected && row.received > 0) && !kept(entry.first);
  });
}

PeerSummary summarize_peers(const PeerRows& rows,
                            const std::map<protocol::UserId, voice::model::Roommate>& roommates,
                            const NameTable& names, std::chrono::steady_clock::time_point now,
                            const RoomOthers& others) {
  struct Friend {
    protocol::UserId id;
    PeerRow row;
    const voice::model::Roommate* mate;
    bool heard;
    int rank;  // which friends get a row first
  };
  // A friend may have only a row or only a roommate entry; the set brings both together and takes
  // each id once.
  std::set<protocol::UserId> ids;  // ascending signed ids
  for (const auto& [id, row] : rows) ids.insert(id);
  for (const auto& [id, mate] : roommates) ids.insert(id);
  PeerSummary out;
  std::vector<Friend> friends;
  for (const auto id : ids) {
    const auto found = rows.find(id);
    const PeerRow row = found != rows.end() ? found->second : PeerRow{};
    const auto met = roommates.find(id);
    const voice::model::Roommate* mate = met != roommates.end() ? &met->second : nullptr;
    const bool heard = row.ever_connected && row.received > 0;
    const bool in_room = mate != nullptr && mate->in_room();
    const bool stayed = in_room && voice::age(mate->since, now) >= voice::model::VoiceModel::kFirstRedial;
    // Heard friends count as connected unless lost or mostly unheard, and then as failed. Unheard
    // ones fail only if they are in the room and either their link failed or they have been there
    // for kFirstRedial. The rest, such as someone who joined a moment ago, count as neither.
    if (heard && !lost(row, in_room, now) && !others.mostly_unheard.contains(id)) {
      out.connected += 1;
    } else if (heard || (in_room && row.last_link == voice::engine::LinkState::Failed) || stayed) {
      out.failed += 1;
    }
    // One friend without a relayed route clears this for the whole call, and an unknown route
    // counts as not relayed.
    if (!row.route || !row.route->relayed()) out.all_relayed = false;
    // Rank 0 is heard, 1 is unheard but not left, 2 is unheard and gone or unknown to the model.
    friends.push_back({id, row, mate, heard, heard ? 0 : mate != nullptr && !mate->left ? 1 : 2});
  }
  // These friends are in neither map, so the loop above did not count them; the same waiting time
  // decides whether they failed.
  for (const auto& [id, since] : others.left_out) {
    if (voice::age(since, now) >= voice::model::VoiceModel::kFirstRedial) out.failed += 1;
  }

  // Stable, so ids stay ascending within a rank and the cut below drops the last ids of the lowest
  // rank first.
  std::stable_sort(friends.begin(), friends.end(),
                   [](const Friend& a, const Friend& b) { return a.rank < b.rank; });
  if (friends.size() > kSummaryRows) {
    for (auto it = friends.begin() + static_cast<std::ptrdiff_t>(kSummaryRows); it != friends.end(); ++it) {
      const bool stays = it->mate != nullptr && !it->mate->left;
      out.unlisted.friends += 1;
      (stays ? out.unlisted.in_room : out.unlisted.parted) += 1;
      if (it->heard) out.unlisted.heard += 1;
    }
    friends.resize(kSummaryRows);
  }
  // Adds the friends known only by count or by id, keeping `friends` equal to `in_room` plus
  // `parted`.
  out.unlisted.friends += others.unheard_parted + others.left_out.size();
  out.unlisted.parted += others.unheard_parted;
  out.unlisted.in_room += others.left_out.size();
  // Rank only decided who is listed; the rows are printed in id order.
  std::sort(friends.begin(), friends.end(), [](const Friend& a, const Friend& b) { return a.id < b.id; });

  for (const auto& f : friends) {
    const PeerRow& row = f.row;
    // Without a single counted level the mean is the floor, which also avoids dividing by zero.
    const double mean = row.level_count == 0 ? -90.0 : row.level_sum / row.level_count;
    out.rows.push_back(fmt::format(
        "{}: {}{} role={} route={} received={} concealed={} late={} mean_level_db={:.1f}",
        display_name(names, f.id),
        row.last_link ? std::string(voice::engine::link_state_text(*row.last_link)) : std::string("?"),
        f.mate == nullptr || f.mate->left ? " (left)" : "",
        f.mate != nullptr ? voice::model::role_text(f.mate->role) : "?", route_text(row.route), row.received,
        row.concealed, row.late, mean));
  }
  return out;
}

void log_peer_summary(const PeerSummary& summary) {
  for (const auto& row : summary.rows) ZLOG_INFO(kTarget, "peer summary", log::field("row", row));
  const auto& rest = summary.unlisted;
  if (rest.friends == 0) return;
  ZLOG_INFO(kTarget, "more friends than the peer summary names", log::field("friends", rest.friends),
            log::field("in_room", rest.in_room), log::field("parted", rest.parted),
            log::field("heard", rest.heard));
}

Verdict verdict(EndReason end, const PeerSummary& peers, std::optional<std::uint64_t> expect_peers,
                bool force_relay, OurSide ours) {
  using Kind = Verdict::Kind;
  // The first check that fails decides the verdict, so an early end hides the later ones, and its
  // reason's number becomes the status.
  if (end != EndReason::None) return {Kind::SessionEnded, static_cast<int>(end)};
  // With no number given, every failed friend counts against the call: 3 connected and 1 failed
  // expect 4 and fail. With 3 expected, the same call gets past this check.
  const std::uint64_t expected = expect_peers ? *expect_peers : peers.connected + peers.failed;
  if (peers.connected < expected) return {Kind::NotEnoughPeers, 1, expected};
  // The relay and audio checks apply only when someone connected, so a call alone in the room is
  // not failed by them.
  if (peers.connected > 0 && force_relay && !peers.all_relayed) return {Kind::NotRelayed, 1};
  if (peers.connected > 0 && !ours.audio_opened) return {Kind::NoAudio, 1};
  if (!ours.engine_stopped) return {Kind::EngineStuck, 1};
  return {Kind::Pass, 0};
}

void log_verdict(const Verdict& v, const PeerSummary& peers, const std::optional<std::string>& session_end) {
  switch (v.kind) {
    case Verdict::Kind::SessionEnded:
      if (session_end) {
        ZLOG_ERROR(kTarget, "FAIL: the session ended early", log::field("reason", *session_end));
      } else {
        ZLOG_ERROR(kTarget, "FAIL: the session ended early");
      }
      break;
    case Verdict::Kind::NotEnoughPeers:
      ZLOG_ERROR(kTarget, "FAIL: not enough peers connected with audio",
                 log::field("connected", peers.connected), log::field("expected", v.expected));
      break;
    case Verdict::Kind::NotRelayed:
      ZLOG_ERROR(kTarget, "FAIL: --force-relay but a route was not relayed");
      break;
    case Verdict::Kind::NoAudio:
      ZLOG_ERROR(kTarget, "FAIL: our audio devices never opened");
      break;
    case Verdict::Kind::EngineStuck:
      ZLOG_ERROR(kTarget, "FAIL: the voice engine did not stop in time");
      break;
    case Verdict::Kind::Pass:
      ZLOG_INFO(kTarget, "PASS", log::field("connected", peers.connected));
      break;
  }
}

}  // namespace zelko::zelko_call
