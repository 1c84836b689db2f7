#pragma once
// How long the steps of a friend's join took, logged once the friend's first audio arrives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voice/records/ids.hpp"

namespace zelko::voice::engine {

enum class JoinStepKind : std::uint8_t {
  LocalCandidate,
  RemoteDescription,
  RemoteCandidate,
  Gathered,
  Ice,
  Dtls,
  FirstAudio
};

// "local_candidate", "remote_description", ..., "first_audio".
std::string_view join_step_name(JoinStepKind step);
// "caller" when we called the friend, else "callee".
std::string_view role_name(bool caller);

// One link's join: when it began, who called, and the steps noted so far.
struct JoinSteps {
  Instant began{};
  bool caller = false;
  std::vector<std::pair<JoinStepKind, Duration>> noted;

  // Notes a step once per link; returns the timing text when the step is the first audio.
  std::optional<std::string> note(JoinStepKind step, Instant now);
};

// "local_candidate=12ms remote_description=140ms first_audio=910ms".
std::string join_timing_text(const JoinSteps& steps);

}  // namespace zelko::voice::engine
