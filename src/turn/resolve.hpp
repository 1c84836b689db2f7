#pragma once
// "host:port" (IPv6 in brackets) through the system resolver, keeping the first
// address of the wanted family.
#include <string_view>

#include "base/error.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::turn {

// A resolver failure gives its own text; no address of the family gives
// "failed to parse address".
Result<wire::SocketAddr> resolve_server(std::string_view text, wire::IpFamily family);

}  // namespace zelko::turn
