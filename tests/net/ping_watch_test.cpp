#include "net/ping_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zelko::net::ws::PingWatch;

namespace {

// 't' a tick (writes '+' when a ping goes out, 'x' when the session ends),
// 'f' a frame from the server. The write's completion needs no step: nothing
// happens there, so a pong read before it is an answer like any other.
std::string run(const std::string& steps) {
  PingWatch w;
  std::string out;
  for (char c : steps) {
    if (c == 'f') {
      w.answered();
    } else {
      out += w.may_ping() ? '+' : 'x';
      if (out.back() == 'x') break;
    }
  }
  return out;
}

}  // namespace

TEST(PingWatch, AnyFrameAfterAPingAnswersItAndSilenceEndsTheSession) {
  struct Case {
    const char* steps;
    const char* ticks;
  };
  const std::vector<Case> cases = {
      {"tftftftf", "++++"},  // a server that answers every ping, however soon
      {"tt", "+x"},          // silence: the second tick ends it
      {"ftt", "+x"},         // a frame before the first ping does not answer it
      {"tfftt", "++x"},      // two frames are one answer
      {"tftt", "++x"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.ticks) << c.steps;
}

TEST(PingWatch, ThePingIsMarkedBeforeItIsWritten) {
  PingWatch w;
  ASSERT_TRUE(w.may_ping());
  EXPECT_TRUE(w.unanswered());  // the reader may see the pong before the write completes
  w.answered();
  EXPECT_FALSE(w.unanswered());
  EXPECT_TRUE(w.may_ping());
}
