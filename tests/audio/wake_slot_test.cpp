// The pipeline thread's park: permits kept, wakes from other threads never
// lost, and the device callbacks that bring work waking it.
#include "audio/wake_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/capture_stream.hpp"
#include "audio/playback_stream.hpp"

namespace zelko::audio::device {
namespace {

using namespace std::chrono_literals;

TEST(Parker, APermitGivenBeforeTheParkIsKeptAndUsedOnce) {
  Parker p;
  p.unpark();
  p.unpark();  // permits do not add up
  EXPECT_TRUE(p.park_for(10s));
  EXPECT_FALSE(p.park_for(1ms));
}

TEST(Parker, WakesFromTwoThreadsAreNeverLost) {
  // Each waker publishes work, then wakes. The parker only sleeps when it has
  // seen all work so far; a lost wake would leave it asleep for the whole limit.
  constexpr int kEach = 20000;
  Parker p;
  std::atomic<int> published{0};
  std::vector<std::thread> wakers;
  for (int w = 0; w < 2; ++w)
    wakers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        published.fetch_add(1, std::memory_order_release);
        p.unpark();
      }
    });
  int seen = 0;
  int timed_out = 0;
  while (seen < 2 * kEach) {
    const int now = published.load(std::memory_order_acquire);
    if (now > seen) {
      seen = now;
      continue;
    }
    if (!p.park_for(5s) && published.load(std::memory_order_acquire) > seen) ++timed_out;
  }
  for (auto& t : wakers) t.join();
  EXPECT_EQ(timed_out, 0);
}

TEST(DeviceCallbacks, CaptureAlwaysAndRenderWhenGivenTheSlotWakeThePipeline) {
  auto stats = std::make_shared<PipelineStats>();
  auto parker = std::make_shared<Parker>();
  auto slot = std::make_shared<PipelineWakeSlot>();

  auto [cap_in, cap_out] = make_ring<float>(12000);
  CaptureState capture(stats, std::move(cap_in), slot, 1);
  auto [out_in, out_out] = make_ring<float>(12000);
  RenderState render(stats, std::move(out_out), 1, slot);
  auto [quiet_in, quiet_out] = make_ring<float>(12000);
  RenderState render_paced_by_capture(stats, std::move(quiet_out), 1);

  std::vector<float> buffer(480, 0.0f);
  // Before the pipeline is ready, nobody is woken.
  on_capture_data<float>(capture, buffer);
  on_render_data<float>(render, std::span<float>(buffer));
  slot->set(parker);
  EXPECT_FALSE(parker->park_for(0ms));

  on_capture_data<float>(capture, buffer);
  EXPECT_TRUE(parker->park_for(0ms));
  on_render_data<float>(render, std::span<float>(buffer));
  EXPECT_TRUE(parker->park_for(0ms));
  on_render_data<float>(render_paced_by_capture, std::span<float>(buffer));
  EXPECT_FALSE(parker->park_for(0ms));
}

}  // namespace
}  // namespace zelko::audio::device
