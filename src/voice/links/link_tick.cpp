// The link half of the engine's once-a-second tick.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "voice/links/peer_links.hpp"
#include "voice/links/peer_stats.hpp"
#include "voice/records/engine_log.hpp"
#include "voice/rehearsal/env_switches.hpp"
#include "voice/supervision/supervision_report.hpp"

namespace zelko::voice::engine {
namespace {

// Drops at the ring count as received: the packet did arrive, and a hold asks whether the friend's
// voice still comes, not whether it was played.
std::uint64_t received_of(const RxCounters& rx) {
  return rx.delivered.load(std::memory_order_relaxed) + rx.ring_drops.load(std::memory_order_relaxed);
}

}  // namespace

boost::asio::awaitable<void> PeerLinks::stats_pass() {
  ZELKO_ASSERT_OWNER(owner_);
  // link_tick finishes its whole pass without suspending; the restarts, which do suspend, come
  // after it.
  co_await restart_fallen(link_tick(Clock::now()));
}

std::vector<UserId> PeerLinks::link_tick(Instant now) {
  ZELKO_ASSERT_OWNER(owner_);
  // Holds are judged first. A link that falls here is already Disconnected when watch_friend_path
  // sees it below, so it cannot enter the list twice.
  auto broken = fall_silent_holds(now);
  const auto friends = friend_ids();
  adapt_links_protection();
  judge_economy(now);
  for (auto user : friends) {
    auto* link = find(user);
    if (!link) continue;
    const auto report = link->parts.pc->get_stats(now, std::nullopt);
    report_friend_stats(user, *link, report);
    if (watch_friend_path(user, *link, packets_from_friend(report), now)) broken.push_back(user);
  }
  // close_link leaves a friend's round trip behind, so entries without a link are dropped here.
  std::erase_if(supervision_.rtt_ms, [&](const auto& entry) { return !peers_.contains(entry.first); });
  // Comes after the reports, which refresh rtt_ms, so the share is worked out from this second's
  // round trips.
  follow_stream_share(friends);
  return broken;
}

// The list is taken by value because the coroutine still walks it after suspending.
boost::asio::awaitable<void> PeerLinks::restart_fallen(std::vector<UserId> friends) {
  ZELKO_ASSERT_OWNER(owner_);
  for (auto user : friends) {
    // Looked up anew for each friend, as the link may have been closed while an earlier restart
    // was awaited.
    auto* link = find(user);
    if (!link || link->restart_outstanding) continue;
    // Unforced, so restart_ice does nothing and reports success unless we were the caller; that
    // keeps both ends from offering a restart at once.
    auto restarted = co_await restart_ice(user, false);
    if (!restarted)
      ZLOG_WARN(kTarget, "ice restart failed; the call model rebuilds", log::field("user", user.value()),
                log::field("error", restarted.error().display()));
  }
}

// Sends the tick's reports without judging any link. It also uses up the compression peak and the
// RTP differences, so the next report covers just the time since this one.
void PeerLinks::report_stats(Instant now) {
  ZELKO_ASSERT_OWNER(owner_);
  for (auto user : friend_ids())
    if (auto* link = find(user))
      report_friend_stats(user, *link, link->parts.pc->get_stats(now, std::nullopt));
}

// Ends holds in two ways: the voice stopped as well (fallen), or it kept arriving until the hold
// ran out (broken). Both become Disconnected and are told to the call model, but the broken ones
// alone are returned for an ICE restart.
std::vector<UserId> PeerLinks::fall_silent_holds(Instant now) {
  std::vector<UserId> fallen, broken;
  for (auto& [user, link] : peers_) {
    if (held_link_falls(link.audio_watch, received_of(*link.parts.rx_counters), now)) {
      fallen.push_back(user);
    } else if (hold_outlasted(link.audio_watch, now)) {
      broken.push_back(user);
    } else {
      continue;
    }
    link.state = LinkState::Disconnected;
  }
  for (auto user : fallen) {
    ZLOG_INFO(kTarget, "their voice stopped as well; the held link falls", log::field("user", user.value()));
    emit(event::Link{user, LinkState::Disconnected});
  }
  // Their voice reaching us says nothing of ours reaching them.
  for (auto user : broken) {
    ZLOG_INFO(kTarget, "ice stays disconnected while their voice arrives; the held link falls",
              log::field("user", user.value()));
    emit(event::Link{user, LinkState::Disconnected});
  }
  return broken;
}

// Returns true just when the link falls in this call, which puts it on the tick's restart list. A
// held link is passed over here, since fall_silent_holds decides about it.
bool PeerLinks::watch_friend_path(UserId user, PeerLink& link, std::uint64_t packets, Instant now) {
  auto& path = link.path;
  if (link.state == LinkState::Connected && !link.audio_watch.hold) {
    if (!path_fell_silent(path, packets, now)) return false;
    link.state = LinkState::Disconnected;
    ZLOG_INFO(kTarget, "nothing arrives from them while ice says connected; the link falls",
              log::field("user", user.value()),
              log::field("silent_s", kSilentPath / std::chrono::seconds(1)));
    emit(event::Link{user, LinkState::Disconnected});
    return true;
  }
  // Fallen so but never restarted (the friend repairs it, or ICE was not ours to
  // restart): it is back once their packets are.
  if (path.fell && link.state == LinkState::Disconnected && !link.restart_outstanding) {
    // Recovery here rests on packets alone: ICE may have said connected all along, so no state
    // change would come to bring the link back.
    if (!path_heard_again(path, packets, now)) return false;
    link.state = LinkState::Connected;
    ZLOG_INFO(kTarget, "their packets arrive again; the link is back", log::field("user", user.value()));
    emit(event::Link{user, LinkState::Connected});
    return false;
  }
  // In the remaining cases, such as connecting, held or restarting, the packet count is still kept
  // up to date for later checks.
  path.seen = packets;
  return false;
}

// Only connected friends count: a fallen link's last reports say nothing about now.
void PeerLinks::adapt_links_protection() {
  std::vector<LossReading> readings;
  for (auto& [user, link] : peers_) {
    if (link.state != LinkState::Connected) continue;
    const LossReading loss = friend_loss(*link.parts.loss);
    if (!loss) continue;
    readings.push_back(loss);
    // The reading was already added above, so a friend without RED still counts towards the
    // encoder's expected loss.
    if (!link.red_pt) continue;
    if (auto copies = adapt_redundancy(link.redundancy, *loss)) {
      // Redundancy is set per friend through the link's own switch, whereas the expected loss
      // below is one value for the shared encoder.
      link.red_copies->store(red_switch_value(*copies, supervision_.economy), std::memory_order_relaxed);
      report_redundancy(user, *copies, *loss);
    }
  }
  // The switch stops the encoder's part alone; the copies were already adapted in the loop. With
  // no readings the last expected loss stands.
  if (no_loss_adapt() || readings.empty()) return;
  if (auto change = adapt_expected_loss(supervision_.expected_loss, readings)) {
    report_expected_loss(*change);
    tell_encoder_expected_loss();
  }
}

void PeerLinks::judge_economy(Instant now) {
  std::vector<std::pair<UserId, LossReading>> losses;
  // Unlike the loop in adapt_links_protection, this takes links in every state, and a friend
  // without a reading goes in with an empty one.
  for (auto& [user, link] : peers_) losses.emplace_back(user, friend_loss(*link.parts.loss));
  const auto change = uplink::economy_update(supervision_.economy_estimate, losses, now);
  auto reported = report_economy(change, supervision_.economy_estimate);
  if (!reported) return;
  // Links and encoder are switched before the event goes out. Any reported change other than
  // TurnedOn switches the economy off.
  report_uplink_economy(change == uplink::EconomyChange::TurnedOn);
  emit(std::move(*reported));
}

void PeerLinks::report_friend_stats(UserId user, PeerLink& link, const stack::StatsReport& report) {
  const auto route = diagnose::route_summary(diagnose_report(report), voice_.force_relay);
  if (route && route->rtt_ms) {
    supervision_.rtt_ms[user] = *route->rtt_ms;
  } else {
    // Without a measured round trip the old one must go, or follow_stream_share would go on using
    // it.
    supervision_.rtt_ms.erase(user);
  }
  if (route) {
    const bool relayed =
        route->local_kind == CandidateKind::Relay || route->remote_kind == CandidateKind::Relay;
    // Read before the sets change, so the event is sent when a friend's membership flips and not
    // every second. It carries the whole remembered set, not just the friend that changed.
    const bool remembered = remembered_relayed_.contains(user);
    if (relayed) {
      relayed_links_.insert(user);
      remembered_relayed_.insert(user);
    } else {
      relayed_links_.erase(user);
      remembered_relayed_.erase(user);
    }
    if (relayed != remembered)
      emit(
          event::RelayedFriends{std::vector<UserId>(remembered_relayed_.begin(), remembered_relayed_.end())});
    if (route_changed(link.route_kinds, route->local_kind, route->remote_kind))
      ZLOG_INFO(kTarget, "route", log::field("user", user.value()),
                log::field("route",
                           fmt::format("{} -> {} {}", candidate_kind_text(route->local_kind),
                                       candidate_kind_text(route->remote_kind), route->remote.value_or(""))),
                log::field("why", route->why ? diagnose::display_text(*route->why) : std::string()));
  }
  PeerStats stats = peer_stats_of(user, *link.parts.rx_counters, route);
  // Kept in hundredths by the pipeline; this second's value is taken and starts again.
  stats.per_second = static_cast<float>(link.parts.rx_counters->audio.max_compression_cdb.exchange(
                         0, std::memory_order_relaxed)) /
                     100.0f;
  const auto rtp = link.parts.pc->rtp_datagrams();
  // The connection's counters are running totals: with 500 told last time and 550 now, this report
  // says 50.
  stats.rtp_out = rtp.out - link.rtp_told.out;
  stats.rtp_unsent = rtp.unsent - link.rtp_told.unsent;
  link.rtp_told = rtp;
  emit(std::move(stats));
}

void PeerLinks::follow_stream_share(const std::vector<UserId>& friends) {
  std::vector<uplink::UplinkRow> rows;
  for (auto user : friends) {
    auto* link = find(user);
    if (!link) continue;
    uplink::UplinkRow row;
    row.user = user;
    row.loss = friend_loss(*link->parts.loss);
    // A friend without a round trip or loss reading still gets a row, with that field left empty,
    // and counts in the reported number of rows.
    if (auto rtt = supervision_.rtt_ms.find(user); rtt != supervision_.rtt_ms.end()) row.rtt_ms = rtt->second;
    rows.push_back(row);
  }
  if (auto share = uplink::update(supervision_.uplink, rows)) emit(report_stream_share(*share, rows.size()));
}

void PeerLinks::report_uplink_economy(bool on) {
  ZELKO_ASSERT_OWNER(owner_);
  if (on == supervision_.economy) return;
  // Set before encoder_protection() is called below, because that reads it.
  supervision_.economy = on;
  // Recomputed from the copies each link has kept, so switching the economy off brings back a
  // friend's redundancy without waiting for a new loss reading.
  for (auto& [user, link] : peers_)
    link.red_copies->store(red_switch_value(link.redundancy.copies, on), std::memory_order_relaxed);
  const auto protection = encoder_protection();
  if (audio_) {
    if (audio_->set_expected_loss) audio_->set_expected_loss(protection.expected_loss);
    if (audio_->set_bitrate) audio_->set_bitrate(protection.bitrate);
  }
  ZLOG_INFO(kTarget, "voice economy (our upload)", log::field("on", on),
            log::field("bitrate", protection.bitrate));
}

EncoderProtection PeerLinks::encoder_protection() const {
  return engine::encoder_protection(supervision_.economy, supervision_.expected_loss.loss_percent,
                                    kNormalBitrate);
}

void PeerLinks::tell_encoder_expected_loss() {
  if (audio_ && audio_->set_expected_loss) audio_->set_expected_loss(encoder_protection().expected_loss);
}

// Steps for a friend without a link are ignored. The first audio is the step that yields the text,
// so the log line appears once per link.
void PeerLinks::note_join_step(UserId user, JoinStepKind step, Instant now) {
  ZELKO_ASSERT_OWNER(owner_);
  auto* link = find(user);
  if (!link) return;
  if (auto timing = link->join.note(step, now))
    ZLOG_INFO(kTarget, "join timing " + *timing, log::field("user", user.value()),
              log::field("role", role_name(link->join.caller)));
}

}  // namespace zelko::voice::engine
