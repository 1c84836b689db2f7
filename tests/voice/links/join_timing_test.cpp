// Join timing: each step once, the line when the first audio arrives.
#include "voice/links/join_timing.hpp"

#include <gtest/gtest.h>

namespace zelko::voice::engine {
namespace {

using namespace std::chrono_literals;

TEST(JoinTimingTest, StepsInNotedOrderOnceEach) {
  const Instant began = Instant{} + 100s;
  JoinSteps steps{began, true, {}};
  EXPECT_EQ(steps.note(JoinStepKind::LocalCandidate, began + 12ms + 900us), std::nullopt);
  EXPECT_EQ(steps.note(JoinStepKind::RemoteDescription, began + 140ms), std::nullopt);
  EXPECT_EQ(steps.note(JoinStepKind::RemoteCandidate, began + 150ms), std::nullopt);
  EXPECT_EQ(steps.note(JoinStepKind::RemoteCandidate, began + 190ms),
            std::nullopt);  // the second is not noted
  EXPECT_EQ(steps.note(JoinStepKind::FirstAudio, began + 910ms),
            "local_candidate=12ms remote_description=140ms remote_candidate=150ms first_audio=910ms");
  EXPECT_EQ(steps.note(JoinStepKind::FirstAudio, began + 990ms), std::nullopt);  // one line per link
  EXPECT_EQ(steps.noted.size(), 4u);
  EXPECT_EQ(role_name(steps.caller), "caller");
  EXPECT_EQ(role_name(false), "callee");
}

TEST(JoinTimingTest, FirstAudioAloneAndClockSkew) {
  const Instant began = Instant{} + 100s;
  JoinSteps steps{began, false, {}};
  EXPECT_EQ(steps.note(JoinStepKind::FirstAudio, began - 5ms),
            "first_audio=0ms");  // a start after now counts as zero
  for (const auto step : {JoinStepKind::Gathered, JoinStepKind::Ice, JoinStepKind::Dtls}) {
    steps.note(step, began + 1s);
  }
  EXPECT_EQ(join_timing_text(steps), "first_audio=0ms gathered=1000ms ice=1000ms dtls=1000ms");
}

}  // namespace
}  // namespace zelko::voice::engine
