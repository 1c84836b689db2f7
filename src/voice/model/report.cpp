/*
 * Turns what the call measured into text. One half reads a finished CallReport: detector_lines
 * applies the thresholds, has_findings runs it to see whether a line comes out, and glitch_summary
 * lists the same kinds of trouble with looser limits. The other half follows a friend's link
 * through its state changes. On a fall, link_down_report snapshots the recent samples, has
 * classify_link_down pick a cause unless our side is to blame, and stores both in the link's down
 * record. When the link connects again, it reads that record to tell how long the outage was and
 * clears the pending samples.
 */
#include "voice/model/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"

namespace zelko::voice::report {
namespace {

using engine::LinkState;
using model::CallReport;
using model::LinkCause;
using model::StatsSample;

long long secs(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
float secs_f(Duration d) { return std::chrono::duration<float>(d).count(); }

std::string count_text(std::uint64_t n) { return n == 1 ? std::string("once") : fmt::format("{} times", n); }

std::string joined(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

// The first `limit` characters (code points) of a UTF-8 text.
std::string cut_chars(std::string text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The cut falls
    // just before the start of the character after the limit, so no character is split: "aéb" with
    // limit 2 is cut at byte 3, behind both bytes of the é.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) {
        text.resize(i);
        return text;
      }
      ++chars;
    }
  }
  return text;
}

std::string rtt_text(const std::optional<std::uint32_t>& rtt) { return rtt ? fmt::format("{}", *rtt) : "-"; }

}  // namespace

std::vector<std::string> detector_lines(const CallReport& r, const NameOf& name_of) {
  std::vector<std::string> lines;

  // Counted on the packets expected, not received: a friend who lost nearly
  // everything is the one to flag, and only a short call stays quiet.
  const auto long_enough = [](const model::FriendCallRow& row) { return row.received + row.lost >= 500; };

  std::size_t heard = 0, gappy = 0;
  for (const auto& row : r.friends) {
    if (!long_enough(row)) continue;
    ++heard;
    // The counters are unsigned, so a row with more recovered than missing must give 0 here
    // instead of wrapping to a huge gap. With 40 missing, 10 recovered and 900 received the gap is
    // 30, and 30 / 930 is 3.2 %, which counts as gappy.
    const std::uint64_t gap =
        row.missing_in_speech > row.recovered ? row.missing_in_speech - row.recovered : 0;
    if (static_cast<double>(gap) / static_cast<double>(gap + row.received) > 0.03) ++gappy;
  }
  // A single friend with gaps can't tell our downlink from their uplink, so one long enough row
  // never gets this line. Otherwise more than half must be gappy: 2 of 3 is enough, 2 of 4 isn't.
  // With no such row, 0 > 0 is false.
  if (heard != 1 && gappy * 2 > heard) {
    lines.push_back(fmt::format("{} of {} friends had over 3 % missing in speech: likely our own downlink",
                                gappy, heard));
  }

  if (secs(r.upload_economy) > 29) {
    lines.push_back(
        fmt::format("most friends lost our voice for {} s: likely our own uplink", secs(r.upload_economy)));
  }

  for (const auto& row : r.friends) {
    // Only the loss share needs the packet minimum, which also keeps the divisor above zero; drops
    // and silence are reported for short rows too. 480 received and 20 lost make exactly 500 and
    // read "lost 4.0 %".
    if (long_enough(row)) {
      const double share = static_cast<double>(row.lost) / static_cast<double>(row.received + row.lost);
      if (share > 0.03) lines.push_back(fmt::format("{} lost {:.1f} %", name_of(row.user), share * 100.0));
    }
    if (row.drops != 0)
      lines.push_back(fmt::format("{} link dropped {}", name_of(row.user), count_text(row.drops)));
    if (secs(row.not_heard) > 3)
      lines.push_back(fmt::format("{} not heard for {} s", name_of(row.user), secs(row.not_heard)));
  }

  const std::uint64_t glitches = r.capture_xruns + r.output_xruns + r.underruns + r.overruns + r.late_frames;
  if (glitches != 0) lines.push_back(fmt::format("{} device glitches", glitches));

  for (const auto& [user, time] : r.echo_friends) {
    if (secs(time) > 19) {
      lines.push_back(
          fmt::format("{}'s microphone returned the call (echo) for {} s", name_of(user), secs(time)));
    }
  }

  if (r.reopens != 0) lines.push_back(fmt::format("devices reopened {}", count_text(r.reopens)));
  if (secs(r.devices_down) > 3) {
    lines.push_back(
        fmt::format("our voice did not go out for {} s: our sound devices were down", secs(r.devices_down)));
  }
  if (secs(r.speakers_only) > 3) {
    lines.push_back(fmt::format("our voice did not go out for {} s: no microphone (speakers only)",
                                secs(r.speakers_only)));
  }
  // Nothing else sees a stop of the whole process (or a machine that held it up): the
  // once-a-second supervision stopped with it.
  if (r.max_gap_ms >= kStoodStillMs) {
    lines.push_back(
        fmt::format("our voice did not go out for {} s: our audio stood still", r.max_gap_ms / 1000));
  }

  // Silence and speaker pickup are findings only when the call had a friend in it; clipping and
  // starvation below are reported either way.
  if (!r.friends.empty()) {
    if (secs(r.silent_mic) > 3) {
      lines.push_back(fmt::format("microphone sent only silence for {} s", secs(r.silent_mic)));
    }
    if (r.mic_hears_speakers > Duration::zero()) {
      lines.push_back(fmt::format("microphone heard the speakers for {} s", secs(r.mic_hears_speakers)));
    }
  }
  if (r.clipping_mic > Duration::zero()) {
    lines.push_back(fmt::format("microphone clipping for {} s", secs(r.clipping_mic)));
  }
  if (r.starved > Duration::zero()) {
    lines.push_back(r.starved_app
                        ? fmt::format("audio starved for {} s ({} in front)", secs(r.starved), *r.starved_app)
                        : fmt::format("audio starved for {} s", secs(r.starved)));
  }
  if (!r.stalls.empty()) {
    lines.push_back(
        fmt::format("sound stalled {} ({})", count_text(r.stalls.size()), joined(r.stalls, ", ")));
  }
  return lines;
}

// The names are left blank because the lines are thrown away: only whether there is one matters.
// Since the thresholds live in detector_lines alone, the two can't disagree about what a finding
// is.
bool has_findings(const CallReport& r) {
  return r.length >= std::chrono::seconds(20) && !r.friends.empty() &&
         !detector_lines(r, [](UserId) { return std::string(); }).empty();
}

std::string glitch_summary(const CallReport& r) {
  std::vector<std::string> parts;
  // Lists any time above zero, without the minimums of detector_lines: 2 s of speakers only shows
  // up here but is no finding there. Times under a second print as 0 s.
  const auto timed = [&](Duration d, std::string_view what) {
    if (d > Duration::zero()) parts.push_back(fmt::format("{} {} s", what, secs(d)));
  };
  timed(r.silent_mic, "silent microphone");
  // Echo is added up over the friends, so two who echoed during the same 10 s count as 20 s.
  Duration echo{};
  for (const auto& entry : r.echo_friends) echo += entry.second;
  timed(echo, "echo from a friend");
  timed(r.mic_hears_speakers, "microphone hears speakers");
  timed(r.clipping_mic, "clipping microphone");
  if (r.starved > Duration::zero()) {
    parts.push_back(r.starved_app ? fmt::format("starved {} s ({})", secs(r.starved), *r.starved_app)
                                  : fmt::format("starved {} s", secs(r.starved)));
  }
  timed(r.speakers_only, "speakers only");
  timed(r.loss_majority, "incoming loss on most links");
  timed(r.upload_economy, "our upload could not keep up");
  if (r.max_gap_ms >= kStoodStillMs)
    parts.push_back(fmt::format("audio stood still {} s", r.max_gap_ms / 1000));
  if (!r.stalls.empty())
    parts.push_back(fmt::format("stalls {} ({})", r.stalls.size(), joined(r.stalls, ", ")));
  return parts.empty() ? std::string("nothing to say") : joined(parts, ", ");
}

// The tests run from the strongest sign to the weakest and the first match wins: nothing arriving,
// then a risen round trip, then concealed audio. A link that went silent is therefore not called
// congested, even if its last round trips were high.
LinkCause classify_link_down(const std::vector<StatsSample>& samples, bool upload_full) {
  if (samples.empty()) return LinkCause::unknown();
  // The newest (up to) five, newest first.
  std::vector<const StatsSample*> recent;
  for (auto it = samples.rbegin(); it != samples.rend() && recent.size() < 5; ++it) recent.push_back(&*it);

  const bool relayed = std::any_of(recent.begin(), recent.end(), [](const auto* s) { return s->relayed; });
  // One empty sample isn't enough; the two newest must both have received nothing. A relayed
  // sample anywhere among the recent ones then puts the blame on the relay.
  if (recent.size() >= 2 && recent[0]->received == 0 && recent[1]->received == 0) {
    return relayed ? LinkCause::relay_lost() : LinkCause::quiet();
  }

  // Samples without a round trip are skipped, so rtts[0] is the newest one known, not necessarily
  // from the newest sample.
  std::vector<std::uint32_t> rtts;
  for (const auto* s : recent) {
    if (s->rtt_ms) rtts.push_back(*s->rtt_ms);
  }
  if (rtts.size() >= 2) {
    const std::uint64_t newest = rtts[0];
    std::uint64_t smallest = *std::min_element(rtts.begin() + 1, rtts.end());
    if (smallest == 0) smallest = 1;
    // The newest must be high in itself and at least double the best of the earlier ones. 180
    // after 80, 90 and 100 passes, as 180 >= 160; 140 after 20 doesn't, being under 150.
    if (newest >= 150 && newest >= 2 * smallest) return LinkCause::congested(upload_full);
  }

  std::uint64_t received = 0, concealed = 0;
  // Looks at the three newest samples at most, so older trouble doesn't count. 140 received and 20
  // concealed give 20 / 160 = 0.125, which is lossy.
  for (std::size_t i = 0; i < recent.size() && i < 3; ++i) {
    received += recent[i]->received;
    concealed += recent[i]->concealed;
  }
  const std::uint64_t sum = received + concealed;
  if (sum != 0 && static_cast<double>(concealed) / static_cast<double>(sum) >= 0.1) return LinkCause::lossy();
  return LinkCause::unknown();
}

std::vector<model::LinkReportEntry> link_down_report(model::FriendLink& link, LinkState state, Instant now,
                                                     bool upload_full) {
  auto& d = link.down;
  std::vector<model::LinkReportEntry> entries;
  switch (state) {
    // Leaves the down record untouched, so a fall is still pending when the link passes through
    // these states on its way back.
    case LinkState::Signaling:
    case LinkState::Connecting:
      return entries;

    case LinkState::Connected: {
      d.up = true;
      link.last_counters.reset();
      // Without a pending fall, such as on a first connect, there is nothing to tell.
      if (!d.pending) return entries;
      const Duration down = d.down_at ? age(*d.down_at, now) : Duration::zero();
      model::LinkBack back{secs_f(down), std::nullopt, d.cause};
      if (d.rebuilt_at) back.rebuilt = model::LinkRebuild{d.rebuild, secs_f(age(*d.rebuilt_at, now))};
      entries.emplace_back(back);

      // The long report is for outages of 3 s or more that our side didn't cause; a shorter one
      // gets just the LinkBack entry above.
      if (down >= std::chrono::seconds(3) && d.cause.kind() != LinkCause::Kind::OurSide) {
        const auto& samples = *d.pending;
        const bool relayed =
            std::any_of(samples.begin(), samples.end(), [](const auto& s) { return s.relayed; });
        std::string suffix;
        if (back.rebuilt) {
          suffix = fmt::format("; back by {} {:.1f} s after it began",
                               engine::rebuild_how_text(back.rebuilt->how), back.rebuilt->took_s);
        }
        std::string text = fmt::format("voice link down {:.1f} s: {} ({}), {}, route {}{}", back.down_s,
                                       d.cause.sentence(), d.cause.reason(), relayed ? "relayed" : "direct",
                                       log::escaped(d.route.value_or("unknown")), suffix);
        text += "\nt recv conc rtt buf relay";
        const auto n = static_cast<long long>(samples.size());
        // Rows are numbered back from the fall: three samples read -3, -2, -1, the last being the
        // newest. The count is signed so that i - n can go below zero.
        for (long long i = 0; i < n; ++i) {
          const auto& s = samples[static_cast<std::size_t>(i)];
          text += fmt::format("\n{} {} {} {} {} {}", i - n, s.received, s.concealed, rtt_text(s.rtt_ms),
                              s.buffer_ms, s.relayed ? "r" : "d");
        }
        entries.emplace_back(model::LinkReport{cut_chars(std::move(text), 2000)});
      }
      // Must come after the report is built, since `samples` refers into it. Clearing it keeps a
      // repeated Connected from reporting the same fall again.
      d.pending.reset();
      return entries;
    }

    case LinkState::Disconnected:
    case LinkState::Failed: {
      // One fall gives one entry: Disconnected followed by Failed stops here the second time, and
      // down_at keeps the moment of the first.
      if (!d.up) return entries;
      d.up = false;
      std::vector<StatsSample> snapshot(link.history.begin(), link.history.end());
      // A known event on our side within the last 5 s outranks whatever the samples suggest.
      const LinkCause cause = d.our_side_at && age(*d.our_side_at, now) <= std::chrono::seconds(5)
                                  ? LinkCause::our_side()
                                  : classify_link_down(snapshot, upload_full);
      std::vector<std::string> last;
      // The last five in time order, unlike the newest-first order of the classifier. The size
      // check keeps the unsigned subtraction from wrapping when there are fewer.
      for (std::size_t i = snapshot.size() > 5 ? snapshot.size() - 5 : 0; i < snapshot.size(); ++i) {
        const auto& s = snapshot[i];
        last.push_back(fmt::format("{}/{}/{}", s.received, s.concealed, rtt_text(s.rtt_ms)));
      }
      entries.emplace_back(
          model::LinkLost{fmt::format("last seconds received/concealed/rtt: {}", joined(last, " ")), cause});
      // Moved only now, after the cause and the text above have been read from the snapshot.
      d.pending = std::move(snapshot);
      d.down_at = now;
      // Forgets a rebuild from before this fall, so the next LinkBack can't credit it.
      d.rebuilt_at.reset();
      d.cause = cause;
      return entries;
    }
  }
  return entries;
}

}  // namespace zelko::voice::report
