// The audio owners' decisions, their names, the open-retry schedule and the effective mute.
#include "voice/audio_control/audio_owners.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zelko::voice::engine {
namespace {

// The flags as the engine's owner names spell them.
std::string flags_text(const OwnerFlags& o) {
  std::string out;
  for (const auto& [on, name] :
       {std::pair{o.call, "call"}, {o.monitor, "monitor"}, {o.clip, "clip"}, {o.cue, "cue"}}) {
    if (on) out += out.empty() ? name : std::string("+") + name;
  }
  return out.empty() ? "none" : out;
}

using namespace std::chrono_literals;
using E = OwnerEvent;
using C = OwnerChange;
using K = KeepAction;

TEST(OwnerFlagsTest, DecisionsFollowTheOwners) {
  struct Step {
    E event;
    OwnerDecision decision;
    const char* name;
  };
  const Step steps[] = {
      {E::CueOn, {C::Start, K::Nothing}, "cue"},         // a cue alone opens the speakers
      {E::CallStart, {C::Keep, K::Ensure}, "call+cue"},  // the call's devices are compared
      {E::CueOff, {C::Keep, K::Nothing}, "call"},
      {E::CueOn, {C::Keep, K::Nothing}, "call+cue"},              // the call's devices stay
      {E::MonitorOn, {C::Keep, K::Nothing}, "call+monitor+cue"},  // the monitor's set-up is dropped
      {E::ClipOn, {C::Keep, K::Nothing}, "call+monitor+clip+cue"},
      {E::CallStop, {C::Keep, K::CallEnded}, "monitor+clip+cue"},
      {E::ClipOff, {C::Keep, K::Nothing}, "monitor+cue"},
      {E::ClipOn, {C::Keep, K::Nothing}, "monitor+clip+cue"},  // the monitor outranks a clip
      {E::MonitorOff, {C::Keep, K::Nothing}, "clip+cue"},
      {E::ClipOff, {C::Keep, K::Nothing}, "cue"},  // the cue still sounds
      {E::CueOff, {C::Stop, K::Nothing}, "none"},
      {E::CueOff, {C::Keep, K::Nothing}, "none"},  // nobody before, nobody after
      {E::ClipOn, {C::Start, K::Nothing}, "clip"},
      {E::CueOn, {C::Keep, K::Nothing}, "clip+cue"},
      {E::ClipOff, {C::Keep, K::Nothing}, "cue"},
      {E::CueOff, {C::Stop, K::Nothing}, "none"},
      {E::CallStart, {C::Start, K::Nothing}, "call"},
      {E::CallStop, {C::Stop, K::Nothing}, "none"},
      {E::CallStart, {C::Start, K::Nothing}, "call"},  // within the idle delay: Start again, reused
  };

  OwnerFlags owners;
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(owners.apply(s.event), s.decision) << i << " " << owner_event_name(s.event);
    EXPECT_EQ(flags_text(owners), s.name) << i;
    ++i;
  }
  OwnerFlags cue_alone{false, false, false, true};
  EXPECT_EQ(cue_alone.apply(E::MonitorOn), (OwnerDecision{C::Keep, K::Ensure}));  // the monitor takes over
  EXPECT_EQ(owner_change_name(C::Stop), "Stop");
}

TEST(OwnerFlagsTest, RetriesAndSpeakersOnly) {
  EXPECT_TRUE(open_failure(0).first);
  EXPECT_EQ(open_failure(0).retry_in, 500ms);
  EXPECT_FALSE(open_failure(1).first);
  EXPECT_EQ(open_failure(1).retry_in, 2s);
  EXPECT_EQ(open_failure(2).retry_in, 5s);
  EXPECT_EQ(open_failure(40).retry_in, 5s);
  EXPECT_EQ(dev_audio_fail_text().size(), 132u);

  EngineConfig mic;
  mic.input_device = "USB mic";
  const auto quiet = speakers_only_config(mic);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->input_device, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<audio::AudioSource::Silence>(quiet->source.value));
  EXPECT_EQ(speakers_only_config(*quiet), std::nullopt);  // no second attempt for silence

  EXPECT_FALSE(effective_mute({true, false, false, false}, false, false));
  EXPECT_TRUE(effective_mute({true, false, false, false}, true, false));
  EXPECT_TRUE(effective_mute({true, false, false, false}, false, true));
  EXPECT_TRUE(effective_mute({false, true, false, false}, false, false));  // the monitor alone sends nothing
}

}  // namespace
}  // namespace zelko::voice::engine
