// A sign-in reply as the server sent it: two bytes of HTTP status, then the
// body. Reading must give a session or an error whose text is valid UTF-8,
// and the token never shows in a debug text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.hpp"
#include "net/api.hpp"
#include "protocol/debug_text.hpp"

using namespace zelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  net::api::Reply reply;
  reply.status = (unsigned{data[0]} << 8 | data[1]) % 1000;
  reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

  auto result = net::api::read_reply(reply);
  if (result) {
    if (!is_valid_utf8(result->token)) __builtin_trap();
    auto text = protocol::debug_text(*result);
    if (result->token.size() >= 8 && text.find(result->token) != std::string::npos &&
        protocol::debug_text(result->user).find(result->token) == std::string::npos)
      __builtin_trap();
  } else if (!is_valid_utf8(result.error().display())) {
    __builtin_trap();
  }

  // The readers on their own, on the raw bytes.
  if (auto auth = protocol::AuthResponse::from_json(reply.body)) {
    (void)protocol::debug_text(*auth);
  } else if (auth.error().text().find(" at line ") == std::string::npos) {
    __builtin_trap();
  }
  if (auto body = protocol::ErrorBody::from_json(reply.body)) (void)protocol::debug_text(*body);
  return 0;
}
