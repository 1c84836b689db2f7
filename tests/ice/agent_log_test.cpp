// Agent log lines: their texts, and the targets that filters select them by.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ice/agent.hpp"
#include "sim_network.hpp"

namespace zelko::ice {
namespace {

using namespace std::chrono_literals;
using testing::host;

// The agent calls here all get this one instant, so no time passes between starting the checks and
// the timeout.
const Instant kLogT0{std::chrono::seconds(10)};

// Starts in the controlled role, the false below, which is why the expected lines carry
// [controlled]. Without a pair it has a local candidate but no remote one.
std::unique_ptr<IceAgent> started_agent(bool with_pair) {
  auto a = IceAgent::create(kLogT0, {}, nullptr).value();
  a->add_local_candidate(host("10.0.0.1", 1000));
  if (with_pair) a->add_remote_candidate(host("10.0.0.2", 2000));
  EXPECT_TRUE(a->start_checks(kLogT0, false, "rufrag", "rpwd-0123456789abcdef"));
  return a;
}

// Runs the action with only the filter's lines enabled and gives what was written.
std::string logged(const char* filter, const std::function<void()>& action) {
  // The filter outlives this call, so it is set before the action and put back to info at the end.
  log::set_filter(log::Filter::parse(filter).value());
  ::testing::internal::CaptureStderr();
  // A failed ASSERT inside the action leaves only the lambda, so the capture is still ended and
  // the filter still restored.
  action();
  auto out = ::testing::internal::GetCapturedStderr();
  log::set_filter(log::Filter::info());
  return out;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AgentLog, LinesByTarget) {
  // A null `present` or `absent` leaves that check out. The filters begin with off to silence
  // everything but the target under test, and the longer target overrules its parent. The first
  // two rows use this to split the lines of the same handle_timeout() call: each expects what the
  // other must not show.
  struct Case {
    const char* name;
    const char* filter;
    std::function<void()> action;
    const char* present;
    const char* absent;
  } cases[] = {
      {"selector only", "off,tarvik::agent::agent_selector=trace",
       [] { (void)started_agent(true)->handle_timeout(kLogT0); }, "TRACE [controlled]: ping_candidate",
       "ping STUN from"},
      {"agent without the selector", "off,tarvik::agent=trace,tarvik::agent::agent_selector=off",
       [] { (void)started_agent(true)->handle_timeout(kLogT0); },
       "TRACE [controlled]: ping STUN from udp4 host 10.0.0.1:1000 to udp4 host 10.0.0.2:2000",
       "ping_candidate"},
      // Every call meets this before the first remote candidate: not a warning.
      {"no pairs yet", "off,tarvik::agent=debug", [] { (void)started_agent(false)->handle_timeout(kLogT0); },
       "DEBUG [controlled]: pingAllCandidates called with no candidate pairs. Connection is not possible "
       "yet.",
       "WARN"},
      {"unknown local address", "off,tarvik::agent::agent_proto=warn",
       [] {
         auto a = started_agent(true);
         (void)a->handle_read(StampedDatagram{kLogT0,
                                              {*SocketAddr::parse("10.0.0.9:1"),
                                               *SocketAddr::parse("10.0.0.2:2000"),
                                               wire::TransportProtocol::Udp,
                                               {}},
                                              std::vector<std::uint8_t>(20)});
       },
       "WARN [controlled]: Discarded message, not a valid local candidate from UDP:10.0.0.9:1", nullptr},
      {"mDNS local ip", "off,tarvik::mdns=info",
       [] {
         (void)create_mdns_conn(kLogT0, MdnsMode::QueryAndGather, "x.local", std::nullopt, std::nullopt);
       },
       "INFO mDNS is using 127.0.0.1 as local ip", nullptr},
      {"mDNS disabled", "trace",
       [] { (void)create_mdns_conn(kLogT0, MdnsMode::Disabled, "x.local", std::nullopt, std::nullopt); },
       nullptr, "mDNS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agents are built inside the action, so lines from their creation and start are captured
    // along with those of the call under test.
    auto out = logged(c.filter, c.action);
    if (c.present) {
      EXPECT_NE(out.find(c.present), std::string::npos) << out;
    }
    if (c.absent) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    }
  }
}

TEST(AgentLog, CloseLogsOnceAndQueuesNoEvent) {
  auto a = started_agent(true);
  // Empties the queue of events left from the start, so that the last check sees only what close()
  // might add.
  while (a->poll_event()) {
  }
  auto out = logged("off,tarvik::agent=info", [&] {
    // The second close must succeed as well but write nothing, which keeps the count below at one.
    ASSERT_TRUE(a->close());
    ASSERT_TRUE(a->close());
  });
  EXPECT_EQ(count(out, "INFO [controlled]: Setting new connection state: Closed"), 1u) << out;
  EXPECT_FALSE(a->poll_event());
}

}  // namespace
}  // namespace zelko::ice
