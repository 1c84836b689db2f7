#include "app/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <numeric>
#include <regex>
#include <thread>

#include "app/session_task.hpp"
#include "base/log.hpp"

namespace zc = zelko::zelko_call;
using zelko::protocol::ClientMsg;
using zelko::protocol::UserId;
using namespace std::chrono_literals;

namespace {

std::vector<ClientMsg> drain(zelko::Receiver<ClientMsg>& rx) {
  std::vector<ClientMsg> out;
  for (;;) {
    auto [state, msg] = rx.try_recv();
    if (!msg) return out;
    out.push_back(std::move(*msg));
  }
}

// What the session took, taking what comes while the outbox's writer runs.
std::vector<ClientMsg> take_all(boost::asio::io_context& io, zelko::Receiver<ClientMsg>& session,
                                std::size_t expected) {
  std::vector<ClientMsg> got;
  for (int pass = 0; pass < 10000 && got.size() < expected; ++pass) {
    io.poll();
    for (auto& m : drain(session)) got.push_back(std::move(m));
  }
  return got;
}

std::optional<UserId> to_of(const ClientMsg& m) {
  if (const auto* o = std::get_if<ClientMsg::RtcOffer>(&m.value)) return o->to;
  if (const auto* a = std::get_if<ClientMsg::RtcAnswer>(&m.value)) return a->to;
  if (const auto* i = std::get_if<ClientMsg::RtcIce>(&m.value)) return i->to;
  return std::nullopt;
}

}  // namespace

// The signalling of a room's worth of friends called at once, an offer and ten
// candidates each, then a friend's answer: far more than the session's channel
// holds. None of it is lost; it goes out in order as the session takes it.
TEST(Outbox, ABurstFarPastTheSessionsChannelWaitsItsTurn) {
  boost::asio::io_context io;
  auto [session_tx, session_rx] = zelko::bounded_channel<ClientMsg>(zelko::net::ws::kFrameQueue);
  zc::Outbox outbox;
  std::optional<zelko::net::ws::FrameSender> slot = outbox.attach(session_tx, io.get_executor());
  zelko::log::set_filter(zelko::log::Filter::info());
  ::testing::internal::CaptureStderr();
  for (int f = 0; f < 32; ++f) {
    zc::send_frame(slot, ClientMsg::RtcOffer{UserId(100 + f), "offer"});
    for (int c = 0; c < 10; ++c) zc::send_frame(slot, ClientMsg::RtcIce{UserId(100 + f), "candidate"});
  }
  zc::send_frame(slot, ClientMsg::RtcAnswer{UserId(7), "answer"});
  const auto got = take_all(io, session_rx, 353);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing dropped";
  ASSERT_EQ(got.size(), 353u);
  EXPECT_EQ(to_of(got[0]), UserId(100));
  EXPECT_TRUE(std::holds_alternative<ClientMsg::RtcOffer>(got[11].value));
  EXPECT_EQ(to_of(got[11]), UserId(101));
  EXPECT_TRUE(std::holds_alternative<ClientMsg::RtcAnswer>(got.back().value))
      << "the friend's answer is there";
  EXPECT_EQ(to_of(got.back()), UserId(7));
}

// A session that takes nothing: past what may wait, frames are dropped, told in
// one line at once and then at most one a second, with the count since the last.
TEST(Outbox, FramesPastWhatMayWaitAreDroppedWithALineASecond) {
  boost::asio::io_context io;
  auto [session_tx, session_rx] = zelko::bounded_channel<ClientMsg>(zelko::net::ws::kFrameQueue);
  zc::Outbox outbox;
  std::optional<zelko::net::ws::FrameSender> slot = outbox.attach(session_tx, io.get_executor());
  zelko::DropTally refused;
  zelko::log::set_filter(zelko::log::Filter::info());
  constexpr std::size_t kPast = 500;
  ::testing::internal::CaptureStderr();
  const auto begun = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < zc::Outbox::kWaitingFrames + kPast; ++i)
    zc::send_frame(slot, ClientMsg::RtcIce{UserId(9), "candidate"}, &refused);
  const auto burst = std::chrono::steady_clock::now() - begun;
  std::this_thread::sleep_for(1100ms);
  zc::send_frame(slot, ClientMsg::RtcIce{UserId(9), "candidate"}, &refused);
  const auto log = ::testing::internal::GetCapturedStderr();

  const std::regex line(
      "WARN could not send frame error=\"send failed because channel is full\" dropped=(\\d+)\n");
  std::vector<std::uint64_t> said;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    said.push_back(std::stoull((*it)[1]));
  ASSERT_GE(said.size(), 2u) << log;
  EXPECT_EQ(said.front(), 1u) << "the first drop is told at once";
  EXPECT_LE(said.size(),
            2 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(burst).count()));
  EXPECT_EQ(std::accumulate(said.begin(), said.end(), std::uint64_t{0}), kPast + 1) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<std::ptrdiff_t>(said.size()));

  EXPECT_EQ(take_all(io, session_rx, zc::Outbox::kWaitingFrames).size(), zc::Outbox::kWaitingFrames)
      << "what waited goes out once the session takes frames";
}
