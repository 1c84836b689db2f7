/*
 * Turns sign-in requests into JSON text and reply bodies into structs through the shared struct
 * writer and reader. The writer appends to its output, so each request starts from an empty
 * string.
 */
#include "protocol/auth.hpp"

#include "protocol/codec.hpp"
#include "protocol/struct_writer.hpp"

namespace zelko::protocol {

std::string LoginRequest::to_json(const LoginRequest& request) {
  std::string out;
  json::write_struct(out, request);
  return out;
}

std::string RegisterRequest::to_json(const RegisterRequest& request) {
  std::string out;
  json::write_struct(out, request);
  return out;
}

Result<AuthResponse> AuthResponse::from_json(std::string_view body) {
  return json::read_text<AuthResponse>(body);
}

Result<ErrorBody> ErrorBody::from_json(std::string_view body) { return json::read_text<ErrorBody>(body); }

}  // namespace zelko::protocol
