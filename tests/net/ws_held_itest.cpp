// What a session holds of what the server sends: the bytes of the frames whose
// events wait for the call loop stay within the budget (the session waits for
// room, nothing is dropped), and a signalling text over its limit is refused
// as its frame is read. The server's flood hook sends the frames.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../server/local_server.hpp"
#include "../server/session_harness.hpp"
#include "base/log.hpp"

using namespace zelko;
namespace zt = zelko::testing;
using net::ws::SessionEvent;
using protocol::ServerMsg;
using ::testing::HasSubstr;

namespace {

// Starts ann's session and takes its Connected and ready events; the session
// lasts as long as its frame sender is kept.
net::ws::FrameSender start(zt::SessionHarness& h, const zt::LocalServer& server,
                           net::ws::SessionSettings settings) {
  auto conn = h.connect(server.url(), zt::token_for(server.url(), "ann"));
  if (!conn) throw std::runtime_error(conn.error().reason);
  h.start(std::move(*conn), std::move(settings));
  auto first = h.next();
  const auto* connected = zt::as<SessionEvent::Connected>(first);
  if (!connected) throw std::runtime_error("no Connected");
  if (!zt::as<SessionEvent::Server>(h.next())) throw std::runtime_error("no ready");
  return connected->frames;
}

void flood(const zt::LocalServer& server, const std::string& tag, int count, std::size_t bytes) {
  server.control("flood", fmt::format(R"({{"user":"ann","tag":"{}","count":{},"bytes":{},"burst":{},)"
                                      R"("senders":[5,6,7]}})",
                                      tag, count, bytes, count));
}

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

}  // namespace

TEST(SessionHeld, TheQueuedFramesStayWithinTheBudgetAndEveryOneArrivesWhole) {
  zt::LocalServer server;
  zt::SessionHarness h;
  constexpr std::size_t kBudget = 4096;
  constexpr std::size_t kFrame = 1500;
  auto budget = ByteBudget::make(kBudget);
  auto frames = start(h, server, {std::chrono::seconds(15), nullptr, {}, budget});

  flood(server, "rtc_offer", 12, kFrame);
  // Two frames' events fit; the session waits with the third read.
  ASSERT_TRUE(eventually([&] { return budget->waiting(); })) << h.events.size() << " events queued";
  EXPECT_EQ(h.events.size(), 2u);
  EXPECT_EQ(budget->held(), 2 * kFrame);

  // Nothing was dropped: all twelve, in order, each whole.
  for (int i = 0; i < 12; ++i) {
    auto event = h.next();
    const auto* server_event = zt::as<SessionEvent::Server>(event);
    ASSERT_NE(server_event, nullptr) << i;
    EXPECT_LE(budget->held(), kBudget);
    const auto* offer = std::get_if<ServerMsg::RtcOffer>(&server_event->msg.value);
    ASSERT_NE(offer, nullptr) << i;
    EXPECT_EQ(offer->from, protocol::UserId{5 + i % 3}) << i;
    EXPECT_EQ(server_event->held.bytes(), kFrame);
    EXPECT_THAT(offer->sdp, ::testing::StartsWith("v=0\r\na=x-padding:"));
    EXPECT_GT(offer->sdp.size(), kFrame * 9 / 10) << i;  // the frame's text less its escapes
  }
  EXPECT_EQ(budget->held(), 0u);

  // A message larger than the whole budget still goes, once nothing waits.
  flood(server, "rtc_ice", 1, 3 * kBudget);
  auto big = h.next();
  const auto* big_event = zt::as<SessionEvent::Server>(big);
  ASSERT_NE(big_event, nullptr);
  const auto* ice = std::get_if<ServerMsg::RtcIce>(&big_event->msg.value);
  ASSERT_NE(ice, nullptr);
  EXPECT_GT(ice->candidate.size(), 2 * kBudget);
  EXPECT_THAT(server.control("state"), HasSubstr(R"("flooded": 13)"));
}

TEST(SessionHeld, SignallingOverItsLimitIsRefusedAsItIsReadNamingTheSender) {
  log::set_filter(log::Filter::info());
  zt::LocalServer server;
  zt::SessionHarness h;
  auto frames = start(h, server, {std::chrono::seconds(15), nullptr, {1000, 100}, ByteBudget::make(4096)});

  ::testing::internal::CaptureStderr();
  flood(server, "rtc_offer", 20, 5000);
  flood(server, "rtc_ice", 1, 500);
  flood(server, "rtc_answer", 1, 900);  // within the limit
  auto kept = h.next();
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto* event = zt::as<SessionEvent::Server>(kept);
  ASSERT_NE(event, nullptr);
  const auto* answer = std::get_if<ServerMsg::RtcAnswer>(&event->msg.value);
  ASSERT_NE(answer, nullptr) << "a refused frame gave an event";
  EXPECT_EQ(answer->from, protocol::UserId{5});
  EXPECT_GT(answer->sdp.size(), 800u);
  EXPECT_THAT(log,
              HasSubstr("WARN signalling text over its size limit; refused kind=rtc_offer user=5 bytes="));
  EXPECT_THAT(log, HasSubstr(" limit=1000 dropped=1\n"));
  // One line a second at most, each naming a sender, never the text.
  EXPECT_THAT(log, Not(HasSubstr("a=x-padding")));
  EXPECT_EQ(h.events.size(), 0u);
}
