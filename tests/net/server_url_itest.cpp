#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "../server/local_server.hpp"
#include "../server/session_harness.hpp"

using namespace zelko;
namespace zt = zelko::testing;
using net::ws::SessionEvent;

// The server text a user types signs in and opens the session alike: a slash at its end and a
// scheme in capitals reach the same server both times.
TEST(ServerUrl, SignInAndSessionStartFromOneBase) {
  zt::LocalServer server;
  const std::string port = std::to_string(server.port());
  for (const std::string& typed : {"http://127.0.0.1:" + port + "/", "HTTP://127.0.0.1:" + port}) {
    SCOPED_TRACE(typed);
    const std::string token = zt::token_for(typed, "ann");
    zt::SessionHarness h;
    auto conn = h.connect(typed, token);
    ASSERT_TRUE(conn) << conn.error().reason;
    auto reason = h.start(std::move(*conn));
    auto connected = h.next();
    ASSERT_NE(zt::as<SessionEvent::Connected>(connected), nullptr);
    auto ready = h.next();
    auto* server_msg = zt::as<SessionEvent::Server>(ready);
    ASSERT_NE(server_msg, nullptr);
    EXPECT_TRUE(std::holds_alternative<protocol::ServerMsg::Ready>(server_msg->msg.value));
    connected.reset();  // the session's only sender: it ends
    ASSERT_EQ(reason.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reason.get().reason, "command channel closed");
  }
}
