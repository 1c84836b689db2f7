#pragma once
// Sign-in over HTTP: POST a JSON body to the server's "/login" or
// "/register" and read the reply. One request is bounded as a whole (connect,
// TLS, request and the whole reply body). Redirects are not followed: a 3xx
// is a failure like any other non-2xx reply.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/auth.hpp"

namespace zelko::net::api {

class ApiError {
 public:
  enum class Kind { Unreachable, Server };
  static ApiError unreachable(std::string text) { return ApiError(Kind::Unreachable, std::move(text), {}); }
  static ApiError server(protocol::ErrorBody body) { return ApiError(Kind::Server, {}, std::move(body)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }          // Unreachable
  const protocol::ErrorBody& body() const { return body_; }  // Server
  // "cannot reach server: {}" or "{message} ({error})".
  std::string display() const;

 private:
  ApiError(Kind kind, std::string text, protocol::ErrorBody body)
      : kind_(kind), text_(std::move(text)), body_(std::move(body)) {}
  Kind kind_;
  std::string text_;
  protocol::ErrorBody body_;
};

using AuthResult = std::expected<protocol::AuthResponse, ApiError>;

// A reply as the HTTP client got it: status and the whole body.
struct Reply {
  unsigned status = 0;
  std::string body;
};

// Turns a complete reply into the sign-in result.
AuthResult read_reply(const Reply& reply);

// "{code} {reason phrase}", or "{code} <unknown status code>".
std::string status_text(unsigned status);

class ApiClient {
 public:
  static constexpr std::chrono::seconds kTimeLimit{15};

  explicit ApiClient(std::string_view server, std::chrono::milliseconds limit = kTimeLimit);

  const std::string& base() const { return base_; }

  // The texts are copied before the first suspension.
  boost::asio::awaitable<AuthResult> login(const std::string& username, const std::string& password);
  boost::asio::awaitable<AuthResult> register_account(const std::string& invite, const std::string& username,
                                                      const std::string& password);
  // POST body (JSON text) to base + path.
  boost::asio::awaitable<AuthResult> post(std::string_view path, std::string body);

 private:
  std::string base_;
  std::chrono::milliseconds limit_;
};

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Unicode white space removed at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zelko::net::api
