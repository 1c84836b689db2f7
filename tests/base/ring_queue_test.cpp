#include "base/ring_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zelko {
namespace {

// Pushes and pops interleaved so the ring grows while its head is not at the
// start, then a burst far past the slots kept: order holds throughout, and a
// popped value leaves nothing behind in its slot.
TEST(RingQueue, KeepsOrderAcrossWrapsGrowthAndABurst) {
  RingQueue<std::shared_ptr<int>> q;
  std::vector<int> out;
  int next = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) q.push_back(std::make_shared<int>(next++));
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = q.pop_front();
      ASSERT_TRUE(v);
      out.push_back(**v);
    }
  };
  push(6);
  pop(5);
  push(20);  // grows twice with the head in the middle
  pop(10);
  push(1000);
  pop(static_cast<int>(q.size()));
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.pop_front());
  auto held = std::make_shared<int>(next++);
  q.push_back(std::shared_ptr<int>(held));
  pop(1);
  EXPECT_EQ(held.use_count(), 1) << "the popped slot still holds the value";
  std::vector<int> expected(static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace zelko
