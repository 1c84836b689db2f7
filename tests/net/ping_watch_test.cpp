#include "net/ping_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../server/run_coro.hpp"

using zelko::net::ws::PingWatch;
namespace asio = boost::asio;

namespace {

// 't' a tick whose ping write completes before any frame comes, 'T' one whose
// write sees the pong read before it completes (a server that answers at
// once), 'f' a frame from the server between ticks. Each tick writes '+' when a
// ping goes out, 'x' when the session ends.
std::string run(const std::string& steps) {
  return zelko::testing::run_coro([&]() -> asio::awaitable<std::string> {
    PingWatch w;
    std::string out;
    for (char c : steps) {
      if (c == 'f') {
        w.answered();
        continue;
      }
      const bool pong_first = c == 'T';
      const auto sent = co_await w.tick([&]() -> asio::awaitable<boost::system::error_code> {
        if (pong_first) w.answered();
        co_return boost::system::error_code{};
      });
      out += sent ? '+' : 'x';
      if (!sent) break;
    }
    co_return out;
  }());
}

}  // namespace

TEST(PingWatch, AnyFrameAfterAPingAnswersItAndSilenceEndsTheSession) {
  struct Case {
    const char* steps;
    const char* ticks;
  };
  const std::vector<Case> cases = {
      {"tftftftf", "++++"},  // a server that answers every ping
      {"TTTT", "++++"},      // ... so soon that each pong is read before its ping's write completes
      {"Ttt", "++x"},        // that pong answered its ping, and the next one had none
      {"tt", "+x"},          // silence: the second tick ends it
      {"ftt", "+x"},         // a frame before the first ping does not answer it
      {"tfftt", "++x"},      // two frames are one answer
      {"tftt", "++x"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.ticks) << c.steps;
}

TEST(PingWatch, AFailedWriteIsToldAndNoPingIsWrittenWithoutAnAnswer) {
  const auto [first, second, writes] = zelko::testing::run_coro(
      []() -> asio::awaitable<std::tuple<std::optional<boost::system::error_code>,
                                         std::optional<boost::system::error_code>, int>> {
        PingWatch w;
        int n = 0;
        const auto write = [&]() -> asio::awaitable<boost::system::error_code> {
          ++n;
          co_return asio::error::broken_pipe;
        };
        auto a = co_await w.tick(write);
        auto b = co_await w.tick(write);
        co_return std::tuple(a, b, n);
      }());
  EXPECT_EQ(first, boost::system::error_code(asio::error::broken_pipe));
  EXPECT_EQ(second, std::nullopt);  // that ping had no answer: the session ends
  EXPECT_EQ(writes, 1);
}
