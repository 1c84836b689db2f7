/*
 * Keeps the first time at which each step of a friend's join was seen and turns the list into one
 * line of text when the first audio arrives.
 */
#include "voice/links/join_timing.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelko::voice::engine {

std::string_view join_step_name(JoinStepKind step) {
  switch (step) {
    case JoinStepKind::LocalCandidate:
      return "local_candidate";
    case JoinStepKind::RemoteDescription:
      return "remote_description";
    case JoinStepKind::RemoteCandidate:
      return "remote_candidate";
    case JoinStepKind::Gathered:
      return "gathered";
    case JoinStepKind::Ice:
      return "ice";
    case JoinStepKind::Dtls:
      return "dtls";
    case JoinStepKind::FirstAudio:
      return "first_audio";
  }
  return "first_audio";
}

std::string_view role_name(bool caller) { return caller ? "caller" : "callee"; }

std::optional<std::string> JoinSteps::note(JoinStepKind step, Instant now) {
  // A repeated step keeps its first time, so a later reconnect cannot alter the join's timing; a
  // second FirstAudio ends here too and yields no second text.
  if (std::any_of(noted.begin(), noted.end(), [&](const auto& n) { return n.first == step; }))
    return std::nullopt;
  noted.emplace_back(step, age(began, now));
  if (step != JoinStepKind::FirstAudio) return std::nullopt;
  return join_timing_text(*this);
}

std::string join_timing_text(const JoinSteps& steps) {
  std::string out;
  // Steps come out in the order they were noted, not in enum order, and one that was not seen is
  // absent.
  for (const auto& [step, took] : steps.noted) {
    if (!out.empty()) out += ' ';
    // The cast cuts fractions off: 12.9 ms prints as 12ms.
    out += fmt::format("{}={}ms", join_step_name(step),
                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  return out;
}

}  // namespace zelko::voice::engine
