// The queue between the threads that log and the one that writes the console.
#include "base/console_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelko {
namespace {

using ::testing::ElementsAre;

ConsoleQueue queue_of(std::size_t capacity) {
  return ConsoleQueue(capacity, [](std::uint64_t n) { return "lost " + std::to_string(n); });
}

std::vector<std::string> take_all(ConsoleQueue& q) {
  auto lines = q.take();
  return {lines.begin(), lines.end()};
}

void write_all(ConsoleQueue& q, const std::vector<std::string>& lines) {
  for (const auto& line : lines) q.written(line.size());
}

TEST(ConsoleQueue, WhatDoesNotFitIsLostCountedAndToldWhereItWas) {
  auto q = queue_of(10);
  EXPECT_TRUE(q.offer("aaaa"));
  EXPECT_TRUE(q.offer("bbbb"));
  EXPECT_FALSE(q.offer("ccc"));  // 11 bytes
  EXPECT_FALSE(q.offer("ddd"));
  EXPECT_TRUE(q.offer("ee"));  // exactly full
  EXPECT_FALSE(q.offer("f"));
  const auto first = take_all(q);
  EXPECT_THAT(first, ElementsAre("aaaa", "bbbb", "lost 2", "ee"));
  // Taken lines keep their room until they are written.
  EXPECT_FALSE(q.offer("g"));
  write_all(q, first);
  EXPECT_TRUE(q.offer("h"));
  EXPECT_THAT(take_all(q), ElementsAre("lost 2", "h"));  // "f" and "g"
}

TEST(ConsoleQueue, ALineLargerThanTheQueueGoesInAlone) {
  auto q = queue_of(4);
  EXPECT_TRUE(q.offer("a long line"));
  EXPECT_FALSE(q.offer("b"));
  const auto lines = take_all(q);
  EXPECT_THAT(lines, ElementsAre("a long line"));
  write_all(q, lines);
  q.put("another long line");  // does not wait: the queue is empty
  EXPECT_THAT(take_all(q), ElementsAre("lost 1", "another long line"));
}

TEST(ConsoleQueue, APutIntoAFullQueueIsWrittenInItsTurn) {
  auto q = queue_of(8);
  q.put("aaaa");
  q.put("bbbb");
  std::thread late([&] {
    q.put("cccc");
    q.put("dddd");
  });
  std::vector<std::string> seen;
  while (seen.size() < 4) {
    const auto lines = take_all(q);
    seen.insert(seen.end(), lines.begin(), lines.end());
    write_all(q, lines);
  }
  late.join();
  EXPECT_THAT(seen, ElementsAre("aaaa", "bbbb", "cccc", "dddd"));
}

// The end of the process: what is queued is written, and losses no later line told are told.
TEST(ConsoleQueue, DrainWaitsForTheWriterAndTellsTheLastLosses) {
  auto q = queue_of(6);
  EXPECT_TRUE(q.offer("aaaa"));
  EXPECT_FALSE(q.offer("bbbb"));
  std::vector<std::string> written;
  std::thread writer([&] {
    while (written.empty() || written.back() != "lost 1") {
      const auto lines = take_all(q);
      written.insert(written.end(), lines.begin(), lines.end());
      write_all(q, lines);
    }
  });
  q.drain();
  writer.join();
  EXPECT_THAT(written, ElementsAre("aaaa", "lost 1"));
}

}  // namespace
}  // namespace zelko
