/*
 * Turns a finished call report into the indented text block that closes a call, appending to one
 * string from top to bottom. The head line and the lines for devices, echo and detectors are there
 * for every call, while those for reopens, dropped connections, unlisted friends and flagged
 * findings appear only when there is something to tell. Nothing is kept between calls: the text
 * depends on the arguments alone.
 */
#include "app/call_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "base/log.hpp"
#include "voice/model/report.hpp"

namespace zelko::zelko_call {

namespace {

// Cuts fractions off, so 59.9 s gives 59. A negative duration gives 0; cast straight to unsigned
// it would become a huge number.
std::uint64_t whole_seconds(voice::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Zero would read "0 times"; the callers below test for a nonzero count first.
std::string count_text(std::uint32_t n) { return n == 1 ? std::string("once") : fmt::format("{} times", n); }

// The loss share is taken of received plus lost: 970 received and 30 lost give 3.0 %. With no
// packets at all it is 0.0, which avoids dividing zero by zero.
std::string friend_line(const voice::model::FriendCallRow& row, const NameTable& names) {
  const double total = static_cast<double>(row.received) + static_cast<double>(row.lost);
  const double lost_share = total > 0 ? static_cast<double>(row.lost) * 100.0 / total : 0.0;
  // The packets lost count within a connection; the time between connections is its own figure.
  const std::uint64_t unheard = whole_seconds(row.not_heard);
  return fmt::format(
      "  {}: received {}, lost {} ({:.1f} %), concealed {} ({} rebuilt from FEC), {} from RED copies, {} "
      "missing in speech, late {}, buffer {} ms, drops {}{}, {}\n",
      log::escaped(display_name(names, row.user)), row.received, row.lost, lost_share, row.concealed,
      row.recovered, row.red, row.missing_in_speech, row.late, row.buffer_ms, row.drops,
      unheard != 0 ? fmt::format(", not heard for {} s", unheard) : std::string(), log::escaped(row.route));
}

}  // namespace

// Names and the detectors' texts come from outside (the server, the foreground
// application): escaped here, so that the only line breaks are the text's own.
std::string call_summary_text(const voice::model::CallReport& r, const NameTable& names,
                              const ServerDrops& server, const std::vector<std::string>& also_flagged) {
  std::string out;
  // Unlisted friends count too: 8 rows and 2 unlisted read "10 friends".
  const auto friends = r.friends.size() + r.unlisted;
  out += fmt::format("call {} s, {}\n", whole_seconds(r.length),
                     friends == 1 ? std::string("1 friend") : fmt::format("{} friends", friends));
  for (const auto& row : r.friends) out += friend_line(row, names);
  if (r.unlisted != 0)
    out += fmt::format("  {} more friends without a line of their own, {} of them heard\n", r.unlisted,
                       r.unlisted_heard);
  // The time our devices were down spans reopens, which the per-pipeline figures before it do not.
  const std::uint64_t down = whole_seconds(r.devices_down);
  // The optional figures bring their own leading comma, so a zero leaves no gap in the line.
  out += fmt::format(
      "  devices: microphone glitches {}, speaker glitches {}, underruns {}, overruns {}, late frames {}, "
      "drift "
      "drops {}, longest gap {} ms, slowest frame {} us, longest capture pause {} ms, send stalls {} "
      "(longest {} "
      "ms){}{}; sent {:.1f} kbps\n",
      r.capture_xruns, r.output_xruns, r.underruns, r.overruns, r.late_frames, r.drift_drops, r.max_gap_ms,
      r.max_process_us, r.max_capture_pause_ms, r.send_stalls, r.max_send_stall_ms,
      r.send_drops != 0 ? fmt::format(", {} packets never sent", r.send_drops) : std::string(),
      down != 0 ? fmt::format(", devices down {} s", down) : std::string(), r.send_kbps);
  if (r.reopens != 0) out += fmt::format("  devices reopened {}\n", count_text(r.reopens));
  if (r.our_side_drops != 0)
    out += fmt::format("  our connection dropped {}\n", count_text(r.our_side_drops));
  // Down time keeps a decimal here, since an outage of 0.4 s would show as 0 in whole seconds.
  if (server.count != 0)
    out += fmt::format("  server connection dropped {}, down {:.1f} s\n", count_text(server.count),
                       std::chrono::duration<double>(server.down).count());
  out += fmt::format(
      "  echo: heard our speakers for {} s, canceller {}\n", whole_seconds(r.echo_heard),
      r.echo_removed_db ? fmt::format("took out up to {} dB", *r.echo_removed_db) : std::string("idle"));
  out += fmt::format("  detectors: {}\n", log::escaped(voice::report::glitch_summary(r)));
  auto flagged = voice::report::detector_lines(r, name_of(names));
  // The report's own findings stay in front. All of them are joined before the escaping, so a line
  // break inside one cannot split the line.
  flagged.insert(flagged.end(), also_flagged.begin(), also_flagged.end());
  if (!flagged.empty())
    out += fmt::format("  flagged: {}\n", log::escaped(fmt::format("{}", fmt::join(flagged, "; "))));
  return out;
}

}  // namespace zelko::zelko_call
