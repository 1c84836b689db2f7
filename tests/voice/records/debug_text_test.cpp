// Debug forms of the engine's commands, configuration records and model actions.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "voice/model/model_action.hpp"

namespace zelko::voice::engine {
namespace {

using protocol::ClientMsg;

// The set-up shared by the tests below. Fields not set here keep their defaults, which is why the
// expected texts contain "output_device: None" and "prime_frames: 6".
EngineConfig small_config() {
  EngineConfig c;
  c.source = audio::AudioSource{audio::AudioSource::Tone{440.0f}};
  // The inner quotes make the tests cover escaping within a nested record.
  c.input_device = "USB \"Mic\"";
  return c;
}

// Compares whole strings, so a change in spacing, field name or order fails here.
TEST(DebugText, CommandsShowVariantAndFields) {
  struct Case {
    EngineCommand command;
    std::string text;
  };
  // A command without fields prints its bare name, a single unnamed value goes in parentheses, and
  // named fields go in braces even when there is just one, as in Call. Strings are quoted and
  // escaped, so CR LF appears as \r\n and an inner quote as \". Whole floats keep a decimal, 1.0f
  // giving "1.0", and an absent optional prints None.
  const std::vector<Case> cases = {
      {command::Stop{}, "Stop"},
      {command::CloseAll{}, "CloseAll"},
      {command::Call{UserId{7}}, "Call { user: UserId(7) }"},
      {command::RemoteIce{UserId{7}, "{\"candidate\":\"x\"}"},
       "RemoteIce { user: UserId(7), candidate: \"{\\\"candidate\\\":\\\"x\\\"}\" }"},
      {command::Answer{UserId{-2}, "v=0\r\n"}, "Answer { user: UserId(-2), sdp: \"v=0\\r\\n\" }"},
      {command::SetMuted{true}, "SetMuted(true)"},
      {command::SetInputGain{1.0f}, "SetInputGain(1.0)"},
      {command::SetOutputGain{0.25f}, "SetOutputGain(0.25)"},
      {command::SetGain{UserId{3}, 0.5f}, "SetGain { user: UserId(3), gain: 0.5 }"},
      {command::SetRelayedFriends{{UserId{5}, UserId{9}}}, "SetRelayedFriends([UserId(5), UserId(9)])"},
      {command::SetRelayedFriends{{}}, "SetRelayedFriends([])"},
      {command::DebugSnapshot{CaptureReason::HeardEcho}, "DebugSnapshot(HeardEcho)"},
      {command::Monitor{std::nullopt}, "Monitor(None)"},
      {command::SetFriendLeveling{UserId{4}, std::nullopt},
       "SetFriendLeveling { user: UserId(4), own: None }"},
      {command::Record{RecordFinish{}}, "Record(Finish)"},
      {command::SetDebugAudio{DebugSettings{true, false, std::filesystem::path("/tmp/dbg")}},
       "SetDebugAudio(DebugSettings { on: true, upload: false, dir: Some(\"/tmp/dbg\") })"},
      {command::TestTone{}, "TestTone"},
      {command::Shutdown{}, "Shutdown"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.command), c.text);
}

TEST(DebugText, CommandsWithASetUpShowItWhole) {
  // Built once and then expected unchanged inside each wrapper. The pipeline part is not spelled
  // out here, so a new pipeline field does not break this test.
  const std::string config = debug_text(small_config());
  EXPECT_TRUE(config.starts_with("EngineConfig { source: ")) << config;
  EXPECT_NE(config.find("input_device: Some(\"USB \\\"Mic\\\"\"), output_device: None, pipeline: "),
            std::string::npos)
      << config;
  EXPECT_TRUE(config.ends_with(", prime_frames: 6 }")) << config;
  // Start names its field "audio", while Monitor holds an optional and therefore wraps the same
  // text in Some(...).
  EXPECT_EQ(debug_text(EngineCommand{command::Start{small_config()}}), "Start { audio: " + config + " }");
  EXPECT_EQ(debug_text(EngineCommand{command::Monitor{small_config()}}), "Monitor(Some(" + config + "))");
  EXPECT_EQ(debug_text(EngineCommand{command::Record{RecordStart{small_config()}}}),
            "Record(Start(" + config + "))");
}

TEST(DebugText, AClipShowsItsSizeNotItsBytes) {
  // 4096 bytes are enough that printing the content instead of the count would be obvious; the
  // expected text has just "<4096 bytes>".
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(4096, 0x4f));
  const std::string text = debug_text(EngineCommand{command::PlayClip{"n1", bytes, small_config(), 1500}});
  EXPECT_TRUE(text.starts_with("PlayClip { id: \"n1\", bytes: <4096 bytes>, config: EngineConfig { "))
      << text;
  EXPECT_TRUE(text.ends_with(", from_ms: 1500 }")) << text;
}

TEST(DebugText, TheTurnCredentialIsNeverShown) {
  VoiceConfig config{{"stun:127.0.0.1:3478"}, TurnConfig{"turn:127.0.0.1:3478", "alice", "hunter2"}, true};
  const std::string text = debug_text(config);
  // The user name is replaced along with the credential, while the server's url stays readable.
  EXPECT_EQ(text,
            "VoiceConfig { stun: [\"stun:127.0.0.1:3478\"], turn: Some(TurnConfig { url: "
            "\"turn:127.0.0.1:3478\", username: " +
                std::string(log::kRedacted) + ", credential: " + std::string(log::kRedacted) +
                " }), force_relay: true }");
  // These two searches hold independently of the exact text above, so they still catch a leak if
  // that expectation is edited along with the format.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(debug_text(VoiceConfig{}), "VoiceConfig { stun: [], turn: None, force_relay: false }");
}

// Engine and Send put the full text of the carried command or message in parentheses; actions that
// carry nothing print their bare name.
TEST(DebugText, ModelActionsWrapWhatTheyCarry) {
  EXPECT_EQ(debug_text(ModelAction{action::StartAudio{}}), "StartAudio");
  EXPECT_EQ(debug_text(ModelAction{action::StopAudio{}}), "StopAudio");
  EXPECT_EQ(debug_text(ModelAction{action::Engine{command::Call{UserId{3}}}}),
            "Engine(Call { user: UserId(3) })");
  EXPECT_EQ(debug_text(ModelAction{action::Send{ClientMsg::VoiceJoin{ChannelId{3}, false}}}),
            "Send(VoiceJoin { channel_id: ChannelId(3), resume: false })");
}

// The texts are lower-case words joined by hyphens, unlike the variant names that DebugSnapshot
// prints, such as HeardEcho.
TEST(DebugText, CaptureReasonsHaveTheirFileNameTexts) {
  EXPECT_EQ(capture_reason_text(CaptureReason::HeardEcho), "heard-echo");
  EXPECT_EQ(capture_reason_text(CaptureReason::FriendHeard), "friend-heard");
  EXPECT_EQ(capture_reason_text(CaptureReason::CallEnd), "call-end");
}

}  // namespace
}  // namespace zelko::voice::engine
