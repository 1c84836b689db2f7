#pragma once
// STUN and TURN server URLs ("stun:host:port", "turn:host?transport=tcp").
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelko::ice {

enum class IceUrlScheme : std::uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class IceUrlProtocol : std::uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

std::string_view display_text(IceUrlScheme s);
std::string_view display_text(IceUrlProtocol p);

struct IceUrl {
  IceUrlScheme scheme = IceUrlScheme::Unknown;
  std::string host;  // without square brackets
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  IceUrlProtocol proto = IceUrlProtocol::Unknown;

  static Result<IceUrl> parse(std::string_view text);
  std::string to_string() const;
  // Every field; the password shown redacted.
  std::string debug_text() const;
};

}  // namespace zelko::ice
