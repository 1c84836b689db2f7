/*
 * Checks how a batch of model actions is shared out: sends go to the websocket frame queue, audio
 * and engine actions to the engine's command channel. Each case passes a batch to run_actions with
 * those queues present, absent or full, then looks at what arrived or at the captured log. Nothing
 * reads the queues while run_actions works, so a full one leads to a refusal and not to a wait.
 */
#include "app/run_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "voice/engine/engine_handle.hpp"

namespace zc = zelko::zelko_call;
namespace engine = zelko::voice::engine;
using ::testing::HasSubstr;
using zelko::protocol::ClientMsg;
using zelko::protocol::UserId;

namespace {

// Takes what is queued without waiting and stops at the first result that has no value.
std::vector<engine::EngineCommand> drain(zelko::Receiver<engine::EngineCommand>& rx) {
  std::vector<engine::EngineCommand> out;
  for (;;) {
    auto [state, value] = rx.try_recv();
    if (!value) return out;
    out.push_back(std::move(*value));
  }
}

std::vector<engine::ModelAction> send_start_close() {
  std::vector<engine::ModelAction> actions;
  actions.push_back(engine::action::Send{ClientMsg::VoiceLeave{}});
  actions.push_back(engine::action::StartAudio{});
  actions.push_back(engine::action::Engine{engine::command::CloseAll{}});
  return actions;
}

}  // namespace

TEST(RunActions, BeforeTheEngineOnlySendsGoOut) {
  zelko::log::set_filter(zelko::log::Filter::info());
  auto [tx, rx] = zelko::bounded_channel<ClientMsg>(8);
  std::optional<zelko::net::ws::FrameSender> frames = tx;
  ::testing::internal::CaptureStderr();
  // With a null engine channel, StartAudio and CloseAll give one warning each, which makes the two
  // lines counted below; VoiceLeave is queued as usual.
  zc::run_actions(send_start_close(), frames, nullptr, {}, std::nullopt);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_THAT(log, HasSubstr("WARN no voice engine yet; action dropped action=StartAudio"));
  EXPECT_THAT(log, HasSubstr("WARN no voice engine yet; action dropped action="));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(RunActions, StartAudioBringsTheGainAndRefusalsAreDropped) {
  std::optional<zelko::net::ws::FrameSender> frames;
  auto [tx, rx] = zelko::bounded_channel<engine::EngineCommand>(256);
  std::vector<engine::ModelAction> start;
  start.push_back(engine::action::StartAudio{});
  start.push_back(engine::action::StopAudio{});
  // A gain of 0.0 is a set value, not a missing one, so it must still be sent, right after Start
  // and ahead of Stop.
  zc::run_actions(std::move(start), frames, &tx, {}, 0.0f);
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<engine::command::Start>(got[0]));
  ASSERT_TRUE(std::holds_alternative<engine::command::SetOutputGain>(got[1]));
  EXPECT_EQ(std::get<engine::command::SetOutputGain>(got[1]).gain, 0.0f);
  EXPECT_TRUE(std::holds_alternative<engine::command::Stop>(got[2]));

  // A full channel: the engine action is reported, Start and its gain are dropped without a word.
  auto [full_tx, full_rx] = zelko::bounded_channel<engine::EngineCommand>(1);
  // Fills the only slot, so that the commands after it are refused.
  full_tx.try_send(engine::command::Stop{});
  zelko::log::set_filter(zelko::log::Filter::info());
  zelko::DropTally refused;
  ::testing::internal::CaptureStderr();
  // VoiceLeave has no websocket and CloseAll finds no free slot: one warning each, two lines in
  // all.
  zc::run_actions(send_start_close(), frames, &full_tx, {}, 0.5f, &refused);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("WARN voice engine did not accept a command dropped=1\n"));
  EXPECT_THAT(log, HasSubstr("WARN no websocket yet; frame dropped"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(RunActions, ACandidateFloodLeavesRoomForLinkCommandsAndLogsOnce) {
  std::optional<zelko::net::ws::FrameSender> frames;
  auto [tx, rx] = zelko::bounded_channel<engine::EngineCommand>(engine::kCommandCapacity);
  std::vector<engine::ModelAction> flood;
  for (int i = 0; i < 1000; ++i)
    flood.push_back(engine::action::Engine{engine::command::RemoteIce{UserId(7), "c"}});
  flood.push_back(engine::action::Engine{engine::command::Answer{UserId(8), "offer"}});
  for (int i = 0; i < 1000; ++i)
    flood.push_back(engine::action::Engine{engine::command::RemoteIce{UserId(7), "c"}});
  flood.push_back(engine::action::Engine{engine::command::Close{UserId(9)}});
  zelko::DropTally refused;
  zelko::log::set_filter(zelko::log::Filter::info());
  ::testing::internal::CaptureStderr();
  zc::run_actions(std::move(flood), frames, &tx, {}, std::nullopt, &refused);
  const auto log = ::testing::internal::GetCapturedStderr();
  const auto got = drain(rx);
  // Nothing is drained during the run. The first kCandidateRoom candidates get in, Answer lands
  // right behind them at index kCandidateRoom, the second thousand candidates are all refused, and
  // Close still fits: kCandidateRoom + 2 commands.
  ASSERT_EQ(got.size(), engine::kCandidateRoom + 2);
  EXPECT_TRUE(std::holds_alternative<engine::command::Answer>(got[engine::kCandidateRoom]));
  EXPECT_TRUE(std::holds_alternative<engine::command::Close>(got.back()));
  // The line says dropped=1 although at least a thousand candidates were refused, because it is
  // written at the first refusal and the later ones stay silent.
  EXPECT_THAT(log, HasSubstr("WARN voice engine did not accept a command dropped=1\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line for the whole flood";
}
