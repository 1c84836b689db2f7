#pragma once
// HTTP sign-in bodies. Requests are written as compact JSON; replies are read
// from the whole body text. Passwords and tokens never appear in debug texts.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/records.hpp"

namespace zelko::protocol {

// Strings must be valid UTF-8 (check with zelko::is_valid_utf8 first).
struct LoginRequest {
  std::string username;
  std::string password;
  static std::string to_json(const LoginRequest& request);
};

struct RegisterRequest {
  std::string invite_code;
  std::string username;
  std::string password;
  static std::string to_json(const RegisterRequest& request);
};

struct AuthResponse {
  std::string token;
  User user;
  // Error text is the reader's message with " at line L column C".
  static Result<AuthResponse> from_json(std::string_view body);
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

struct ErrorBody {
  std::string error;
  std::string message;
  static Result<ErrorBody> from_json(std::string_view body);
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

}  // namespace zelko::protocol
