/*
 * Turns each roster into text and either logs it at once or holds it for a later tick. One text at
 * most is held: a newer roster replaces it and adds to skipped_, which the next logged line
 * reports and clears.
 */
#include "app/roster_line.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "app/log_target.hpp"
#include "base/log.hpp"

namespace zelko::zelko_call {

void RosterLine::on_roster(const std::vector<protocol::UserId>& members, const NameTable& names,
                           Instant now) {
  std::string text = fmt::format("[{}]", fmt::join(roster_names(members, names), ", "));
  if (held_) {
    skipped_ += 1;  // the held roster is overtaken
    held_.reset();
  }
  // Rosters at 0.0, 0.3 and 0.6 s: the first is logged, the second held and overtaken, the third
  // said by the first tick from 1.0 s on, with skipped 1.
  if (!due(now)) {
    held_ = std::move(text);
    return;
  }
  say(std::move(text), now);
}

void RosterLine::on_tick(Instant now) {
  if (!held_ || !due(now)) return;
  say(*std::exchange(held_, std::nullopt), now);
}

void RosterLine::say(std::string text, Instant now) {
  if (skipped_ == 0) {
    ZLOG_INFO(kTarget, "voice roster", log::field("roster", text));
  } else {
    ZLOG_INFO(kTarget, "voice roster", log::field("roster", text), log::field("skipped", skipped_));
  }
  skipped_ = 0;
  said_at_ = now;
}

}  // namespace zelko::zelko_call
