/*
 * Turns the configured address texts into bound sockets and rebuilds the transports that depend on
 * them. Texts are resolved first, and a wildcard address is expanded into the local addresses,
 * without duplicates. Driver::bind_sockets() then opens UDP sockets and TCP listeners, keyed by
 * the address the kernel really gave them. It serves both the first bind and a later rebind, where
 * the old TURN allocations are released while their sockets still exist. A single address that
 * cannot be bound is logged and skipped; having neither a UDP socket nor a listener is an error.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "webrtc/peer_connection/driver/driver.hpp"
#include "webrtc/peer_connection/driver/driver_log.hpp"
#include "webrtc/runtime/sys_addr.hpp"
#include "webrtc/transport/local_address.hpp"

namespace zelko::webrtc::peer_connection {

namespace {

// A literal, else the system resolver on host and the port after the last colon.
Result<std::vector<wire::SocketAddr>> resolve_text(const std::string& text) {
  if (auto literal = wire::SocketAddr::parse(text)) return std::vector{*literal};
  // The last colon, because an IPv6 host contains colons itself. For "localhost:5000" the host is
  // "localhost" and the port "5000"; a text without a colon is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected(Error(fmt::format("invalid socket address: {}", text)));
  std::string host = text.substr(0, colon);
  // getaddrinfo() takes an IPv6 host without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  addrinfo hints{};
  // With one socket type given, the resolver does not repeat each address for every type. The
  // result serves TCP binds too, since just the address is kept.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(
        Error(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc))));
  }
  std::vector<wire::SocketAddr> out;
  for (auto* p = found; p; p = p->ai_next) out.push_back(runtime::from_sys(p->ai_addr));
  ::freeaddrinfo(found);
  return out;
}

// The first entry for an address wins and keeps its expanded flag, which later decides whether a
// failed bind is a warning or an error.
void append_unique(std::vector<transport::BindAddress>& list, transport::BindAddress entry) {
  for (const auto& e : list) {
    if (e.addr == entry.addr) return;
  }
  list.push_back(entry);
}

Result<runtime::UniqueFd> bound_socket(const wire::SocketAddr& addr, int type) {
  const auto sys = runtime::to_sys(addr);
  runtime::UniqueFd fd(::socket(sys.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(Error::from_os(errno));
  // Lets a listener take its port again while connections of an earlier one are still in
  // TIME_WAIT.
  if (type == SOCK_STREAM) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  // Keeps an IPv6 socket from also claiming the IPv4 port, so both families can be bound to the
  // same port number.
  if (!addr.ip.is_v4()) {
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd.get(), sys.get(), sys.len) != 0) return std::unexpected(Error::from_os(errno));
  if (type == SOCK_STREAM && ::listen(fd.get(), 128) != 0) return std::unexpected(Error::from_os(errno));
  return fd;
}

// Opens the IPv4 multicast DNS socket on port 5353. Both reuse options are set before bind() so
// that other mDNS programs on the host, which use the same port, can share it.
Result<runtime::UniqueFd> mdns_socket() {
  runtime::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(Error::from_os(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected(Error::from_os(errno));
  ip_mreq group{};
  group.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
  // Leaves the choice of the interface that joins the group to the kernel.
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
    return std::unexpected(Error::from_os(errno));
  return fd;
}

}  // namespace

// Resolves the texts in order; one that cannot be resolved fails the whole list, unlike an address
// that later fails to bind. An empty list gives an empty result.
Result<std::vector<transport::BindAddress>> resolve_bind_addresses(const std::vector<std::string>& texts) {
  std::vector<transport::BindAddress> out;
  for (const auto& text : texts) {
    auto resolved = resolve_text(text);
    if (!resolved) return std::unexpected(resolved.error());
    for (const auto& addr : *resolved) {
      if (!transport::is_unspecified_address(addr.ip)) {
        append_unique(out, {addr, false});
        continue;
      }
      std::vector<transport::BindAddress> expanded;
      transport::expand_local_addresses(addr, expanded);
      for (const auto& e : expanded) append_unique(out, e);
    }
  }
  return out;
}

boost::asio::awaitable<Result<void>> Driver::bind_sockets() {
  if (!udp_sockets_.empty()) {
    // A rebind: the allocations are released through the old sockets first.
    if (auto r = relayer_->release_all(); !r) co_return r;
    // release_all() leaves its messages with the relayer; they have to go out before the sockets
    // they belong to are dropped below.
    co_await drain_outputs();
  }
  udp_sockets_.clear();
  parked_.clear();
  mdns_socket_.reset();
  // An empty transport takes the old one's place now, so the old listeners are let go before the
  // same ports are bound again.
  tcp_ = std::make_unique<transport::TcpTransport>(ex_, transport::TcpTransport::Listeners{}, select_.bell());

  // Failing to open this socket ends the bind, unlike a failed UDP address. It is kept apart from
  // udp_sockets_, so it does not count as a usable transport in the check further down.
  if (config_.mdns) {
    auto fd = mdns_socket();
    if (!fd) co_return std::unexpected(fd.error());
    auto wrapped = runtime_->wrap_udp_socket(ex_, std::move(*fd));
    if (!wrapped) co_return std::unexpected(wrapped.error());
    mdns_socket_ = std::move(*wrapped);
  }

  auto udp = resolve_bind_addresses(config_.udp_bind_addresses);
  if (!udp) co_return std::unexpected(udp.error());
  for (const auto& entry : *udp) {
    auto fd = bound_socket(entry.addr, SOCK_DGRAM);
    if (!fd) {
      if (entry.expanded) {
        ZLOG_WARN(kDriverTarget, fmt::format("Skipping UDP bind on local address {}: {}",
                                             entry.addr.to_string(), fd.error().display()));
      } else {
        ZLOG_ERROR(kDriverTarget, fmt::format("Failed to bind UDP on address {}: {}", entry.addr.to_string(),
                                              fd.error().display()));
      }
      continue;
    }
    auto local = runtime::local_address_of(fd->get());
    if (!local) co_return std::unexpected(local.error());
    auto wrapped = runtime_->wrap_udp_socket(ex_, std::move(*fd));
    if (!wrapped) co_return std::unexpected(wrapped.error());
    udp_sockets_.insert_or_assign(*local, std::move(*wrapped));
  }

  auto tcp = resolve_bind_addresses(config_.tcp_bind_addresses);
  if (!tcp) co_return std::unexpected(tcp.error());
  transport::TcpTransport::Listeners listeners;
  for (const auto& entry : *tcp) {
    auto fd = bound_socket(entry.addr, SOCK_STREAM);
    if (!fd) {
      if (entry.expanded) {
        ZLOG_WARN(kDriverTarget, fmt::format("Skipping TCP bind on local address {}: {}",
                                             entry.addr.to_string(), fd.error().display()));
      } else {
        ZLOG_ERROR(kDriverTarget, fmt::format("Failed to bind TCP on address {}: {}", entry.addr.to_string(),
                                              fd.error().display()));
      }
      continue;
    }
    auto local = runtime::local_address_of(fd->get());
    if (!local) co_return std::unexpected(local.error());
    auto wrapped = runtime_->wrap_tcp_listener(ex_, std::move(*fd));
    if (!wrapped) co_return std::unexpected(wrapped.error());
    listeners.insert_or_assign(*local, std::move(*wrapped));
  }

  // One working socket of either kind is enough to go on, however many addresses were skipped.
  if (listeners.empty() && udp_sockets_.empty())
    co_return std::unexpected(Error("no udp_sockets or tcp_listeners available"));
  tcp_ = std::make_unique<transport::TcpTransport>(ex_, std::move(listeners), select_.bell());
  std::vector<wire::SocketAddr> locals;
  // The gatherer and the relayer are tied to local addresses, so both are made anew from the ones
  // just bound; what the old objects held goes with them.
  for (const auto& [local, socket] : udp_sockets_) locals.push_back(local);
  gatherer_ = std::make_unique<transport::StunGatherer>(locals, ice_servers_, policy_, runtime_);
  relayer_ =
      std::make_unique<transport::TurnRelayer>(locals, ice_servers_, policy_, config_.turn_refresh_interval,
                                               runtime_, config_.crypto, config_.turn_timeouts);
  co_return Result<void>{};
}

}  // namespace zelko::webrtc::peer_connection
