/*
 * Signs in and registers over real sockets against a local server, and checks the account data or
 * the error text that comes back. The two helpers turn the client's coroutines into blocking
 * calls, each with a client of its own, so only the server's accounts carry over from one call to
 * the next. Replies the server would not give by itself are scripted through its http control
 * before the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "../server/local_server.hpp"
#include "../server/run_coro.hpp"
#include "net/api.hpp"

using namespace zelko::net::api;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelko::testing::LocalServer;
using zelko::testing::run_coro;

namespace {

AuthResult login(const std::string& server, const std::string& user, const std::string& pw,
                 std::chrono::milliseconds limit = ApiClient::kTimeLimit) {
  // The closure captures by reference and is a temporary; it outlives the coroutine because
  // run_coro returns only with the finished result.
  return run_coro([&]() -> boost::asio::awaitable<AuthResult> {
    ApiClient api(server, limit);
    co_return co_await api.login(user, pw);
  }());
}

AuthResult register_account(const std::string& server, const std::string& invite, const std::string& user) {
  return run_coro([&]() -> boost::asio::awaitable<AuthResult> {
    ApiClient api(server);
    co_return co_await api.register_account(invite, user, "secret");
  }());
}

}  // namespace

TEST(SignIn, LoginAndRegisterAgainstTheLocalServer) {
  LocalServer server;
  // The extra slashes have to be stripped from the base, or the request path would start with
  // three of them.
  auto ok = login(server.url() + "//", "ann", "pw");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->user.username, "ann");
  EXPECT_EQ(ok->user.id.value(), 1);
  EXPECT_FALSE(ok->token.empty());

  auto wrong = login(server.url(), "ann", "nope");
  ASSERT_FALSE(wrong);
  // Server means that a reply came and refused the login; a failed connection gives Unreachable
  // instead.
  EXPECT_EQ(wrong.error().kind(), ApiError::Kind::Server);
  EXPECT_EQ(wrong.error().display(), "wrong username or password (invalid_credentials)");

  auto reg = register_account(server.url(), "abc", "cid");
  ASSERT_TRUE(reg) << reg.error().display();
  EXPECT_EQ(reg->user.username, "cid");
  // The helper registers with the fixed password "secret", so this login works only if the server
  // stored the account.
  auto again = login(server.url(), "cid", "secret");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user.id, reg->user.id);

  auto bad_invite = register_account(server.url(), "", "dan");
  ASSERT_FALSE(bad_invite);
  EXPECT_EQ(bad_invite.error().display(), "that invite code is not valid (invalid_invite)");
}

TEST(SignIn, ScriptedRepliesTakeTheFailurePaths) {
  LocalServer server;
  // In a raw string the \n is left for the JSON parser, so the body ends in a real newline, which
  // the error text drops.
  server.control("http", R"({"path":"/login","status":500,"body":"oops\n"})");
  EXPECT_EQ(login(server.url(), "ann", "pw").error().display(),
            "500 Internal Server Error: oops (http_error)");
  // A 200 whose body is not JSON counts as a server that cannot be reached, not as an HTTP error.
  server.control("http", R"({"path":"/login","status":200,"body":"<html>hi</html>"})");
  EXPECT_THAT(login(server.url(), "ann", "pw").error().display(),
              StartsWith("cannot reach server: bad response body: expected value at line 1 column 1"));
  server.control("http", R"({"path":"/login","status":307,"body":""})");
  EXPECT_EQ(login(server.url(), "ann", "pw").error().display(), "307 Temporary Redirect:  (http_error)");
}

TEST(SignIn, UnreachableUnusableAndSlowServersFailWithinTheLimit) {
  const int port = zelko::testing::unused_port();
  auto refused = login("http://127.0.0.1:" + std::to_string(port), "ann", "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ApiError::Kind::Unreachable);
  EXPECT_THAT(refused.error().display(), StartsWith("cannot reach server: "));
  EXPECT_THAT(refused.error().display(), HasSubstr("Connection refused"));

  for (const char* unusable : {"", "/", "ftp://127.0.0.1", "http://"})
    EXPECT_THAT(login(unusable, "ann", "pw").error().display(), StartsWith("cannot reach server: "))
        << unusable;

  LocalServer server;
  server.control("http", R"({"path":"/login","delay":5})");
  const auto start = std::chrono::steady_clock::now();
  auto slow = login(server.url(), "ann", "pw", std::chrono::milliseconds(700));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().display(), HasSubstr("operation timed out"));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(SignIn, TlsVerifiesTheChainAndTheName) {
  zelko::testing::TestCerts certs;
  LocalServer good({"--user", "ann:pw", "--tls-cert", certs.cert, "--tls-key", certs.key});
  LocalServer self({"--user", "ann:pw", "--tls-cert", certs.self_cert, "--tls-key", certs.self_key});
  // OpenSSL reads this variable when a context loads its default verify paths, so it must be set
  // before the first login. It holds for the whole process, hence the unsetenv at the end.
  setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  auto ok = login(good.url(), "ann", "pw");
  EXPECT_TRUE(ok) << ok.error().display();
  auto by_name = login("https://localhost:" + std::to_string(good.port()), "ann", "pw");
  EXPECT_TRUE(by_name) << by_name.error().display();
  // A trusted certificate for another name: the host check refuses it.
  LocalServer elsewhere(
      {"--host", "127.0.0.2", "--user", "ann:pw", "--tls-cert", certs.cert, "--tls-key", certs.key});
  auto wrong_name = login(elsewhere.url(), "ann", "pw");
  ASSERT_FALSE(wrong_name);
  EXPECT_THAT(wrong_name.error().display(), HasSubstr("certificate verify failed"));
  // The text checked is the same as for the wrong name, so it does not tell the two causes apart.
  auto untrusted = login(self.url(), "ann", "pw");
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().display(), HasSubstr("certificate verify failed"));
  unsetenv("SSL_CERT_FILE");
}
