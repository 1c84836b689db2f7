#pragma once
// The ICE servers' names, resolved once per server list on threads of their own, so
// that no peer connection's driver waits for a name lookup: the connections get the
// servers with literal addresses. A lookup that never answers holds up nothing but
// its own server, which the connections then go without.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "voice/links/ice_settings.hpp"
#include "wire/socket_addr.hpp"

namespace zelko::voice::engine {

class ServerResolver {
 public:
  // Blocking: every address of a "host:port" text; empty when it does not resolve.
  using Lookup = std::function<std::vector<wire::SocketAddr>(const std::string& host_port)>;

  // Starts one lookup per distinct server name of `servers` (a literal address needs
  // none); `settled` runs on a lookup's thread once the last name has its answer, or at
  // once when there is nothing to look up.
  ServerResolver(std::vector<stack::RTCIceServer> servers, Lookup lookup, std::function<void()> settled);
  ServerResolver(const ServerResolver&) = delete;
  ServerResolver& operator=(const ServerResolver&) = delete;
  // Lookups still running are left to end on their own; their answers are dropped.
  ~ServerResolver() = default;

  const std::vector<stack::RTCIceServer>& configured() const { return configured_; }
  // The servers as a connection uses them: each STUN and UDP TURN URL that names a host
  // becomes one URL per address family (the first address of each); URLs whose name has
  // no answer yet, or did not resolve, are left out. Other URLs stay as they are.
  std::vector<stack::RTCIceServer> servers() const;
  // Every name has its answer.
  bool settled() const;

 private:
  struct State;
  std::vector<stack::RTCIceServer> configured_;
  std::shared_ptr<State> state_;
};

// The "host:port" text a STUN or UDP TURN URL needs looked up (IPv6 in brackets);
// nothing for a literal address and for URLs that are not resolved for a connection.
std::optional<std::string> server_name_to_resolve(std::string_view url);

}  // namespace zelko::voice::engine
