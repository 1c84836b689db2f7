// The debug-audio recorder over a real tap ring, with the time passed in, and its thread loop.
#include "voice/audio_control/debug_recorder.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zelko::voice::debugaudio {
namespace {

using namespace std::chrono_literals;
using engine::CaptureReason;

class RecorderTest : public ::testing::Test {
 protected:
  std::pair<audio::debugtap::TapProducer, audio::debugtap::TapConsumer> ring =
      audio::debugtap::make_tap_ring();
  std::vector<engine::DebugCapture> captures;
  Recorder recorder{std::move(ring.second), {"", "Mic \"USB\"", "Speakers"}, [this](engine::DebugCapture c) {
                      captures.push_back(std::move(c));
                    }};
  Instant now = Instant{} + 36000s;

  // Pushes `n` records (10 ms each) and runs one pass per 100 records.
  void frames(int n, bool leaking = false) {
    audio::debugtap::TapRecord r;
    r.leaking = leaking;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(ring.first.push(r));
      if (i % 100 == 99) {
        now += 1s;
        recorder.pass(now);
      }
    }
  }
};

TEST_F(RecorderTest, ALeakIsCapturedFiveSecondsLaterWithTheHistoryBeforeIt) {
  frames(3000);  // 30 s: the history keeps 20
  EXPECT_EQ(recorder.history_records(), 2000u);
  frames(100, true);
  EXPECT_TRUE(captures.empty());
  frames(400, true);
  EXPECT_TRUE(captures.empty());
  frames(100, true);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].reason, CaptureReason::Leaking);
  EXPECT_GT(captures[0].wav.size(), 2000u * 480 * 3 * 2);
  const std::string json(captures[0].json.begin(), captures[0].json.end());
  EXPECT_NE(json.find("leaking"), std::string::npos);
  // Stopping at the call's end: the leak was captured, so no call-end capture.
  recorder.stop(true, now);
  EXPECT_EQ(captures.size(), 1u);
}

TEST_F(RecorderTest, CallEndCapturesUncapturedTroubleAtOnce) {
  frames(100);
  frames(100, true);
  recorder.stop(true, now + 1s);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].reason, CaptureReason::CallEnd);
}

TEST_F(RecorderTest, DevSnapshotHoldsWhatCameBefore) {
  frames(1000);
  recorder.on_cut_request(CaptureReason::Dev, now);
  frames(200);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].reason, CaptureReason::Dev);
  // 12 s of audio: 1200 records of three 16-bit channels, after a 44-byte header.
  EXPECT_EQ(captures[0].wav.size(), 44u + 1200u * 480 * 3 * 2);
}

TEST_F(RecorderTest, NothingRecordedNothingCut) {
  recorder.on_cut_request(CaptureReason::Dev, now);
  recorder.pass(now + 3s);
  EXPECT_TRUE(captures.empty());
}

TEST(RecorderLoopTest, EndsOnStopOrWhenTheEngineIsGone) {
  for (const bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "the engine goes" : "stopped");
    auto [producer, consumer] = audio::debugtap::make_tap_ring();
    std::vector<engine::DebugCapture> captures;
    Recorder recorder(std::move(consumer), {},
                      [&](engine::DebugCapture c) { captures.push_back(std::move(c)); });
    auto [sender, receiver] = make_control_channel();
    audio::debugtap::TapRecord leak;
    leak.leaking = true;
    ASSERT_TRUE(producer.push(leak));
    std::thread thread([&, r = std::move(receiver)]() mutable { recorder_loop(recorder, r); });
    if (drop_sender) {
      sender = ControlSender{};
    } else {
      ASSERT_TRUE(sender.send(StopRecorder{true}));
    }
    thread.join();
    EXPECT_EQ(captures.size(), drop_sender ? 0u : 1u);  // an ended channel is no call end
    if (!drop_sender) {
      EXPECT_FALSE(sender.send(CutRequest{CaptureReason::Dev}));  // the recorder has ended
    }
  }
}

}  // namespace
}  // namespace zelko::voice::debugaudio
