/*
 * Builds candidates from a config or from SDP text and turns them back into text. unmarshal splits
 * the line, fills a CandidateConfig and passes it to the constructor for its type; all four
 * constructors go through make, which checks the address and settles the network type. Foundation
 * and priority are worked out on request unless the config supplied them, so they follow later
 * changes to the fields. A host with a .local name has no resolved address until set_ip supplies
 * one.
 */
#include "ice/candidate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <vector>

#include "wire/crypto.hpp"

namespace zelko::ice {
namespace {

// Exactly 64 characters, so the six bits that generate_id keeps with & 63 reach each of them
// equally and never run past the end. A different length needs a different way of drawing.
constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";

// The generator belongs to the thread and is seeded on first use, so no lock is needed. An id has
// 10 + 32 = 42 characters.
std::string generate_id() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::string id = "candidate:";
  for (int i = 0; i < 32; ++i) id += kIdAlphabet[gen() & 63];
  return id;
}

bool ends_with_local(std::string_view a) { return a.size() >= 6 && a.ends_with(".local"); }

// The text decides only the transport; the IP version comes from the address. Both "UDP" and
// "udp4" with an IPv6 address give Udp6.
Result<NetworkType> determine_network_type(std::string_view network, const IpAddr& ip) {
  std::string lower(network);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.starts_with("udp")) return ip.is_v4() ? NetworkType::Udp4 : NetworkType::Udp6;
  if (lower.starts_with("tcp")) return ip.is_v4() ? NetworkType::Tcp4 : NetworkType::Tcp6;
  return fail("unable to determine networkType");
}

// Unicode white space as the SDP splitter sees it, read off UTF-8.
std::vector<std::string_view> split_fields(std::string_view s) {
  // The views point into s, so they must not outlive its buffer; unmarshal copies the fields it
  // keeps.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no field is open; otherwise this is where the current field began.
  std::size_t start = std::string_view::npos;
  // Gives the byte length of the white space character at this position, or 0 if there is none.
  auto space_len = [&](std::size_t at) -> std::size_t {
    auto c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // C2 85 is U+0085 and C2 A0 is U+00A0. The size tests here and below keep a sequence cut off
    // at the end from being read past it.
    if (c == 0xC2 && at + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[at + 1]);
      return (d == 0x85 || d == 0xA0) ? 2 : 0;
    }
    if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && at + 2 < s.size()) {
      auto d = static_cast<unsigned char>(s[at + 1]);
      auto e = static_cast<unsigned char>(s[at + 2]);
      // Joins the payload bits of three bytes: E2 80 83 gives 0x2000 | 0 | 3 = U+2003, a space, so
      // three bytes are skipped.
      std::uint32_t cp = ((c & 0x0F) << 12) | ((d & 0x3F) << 6) | (e & 0x3F);
      bool ws = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                cp == 0x202F || cp == 0x205F || cp == 0x3000;
      return ws ? 3 : 0;
    }
    return 0;
  };
  while (i < s.size()) {
    std::size_t n = space_len(i);
    if (n) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte at a time is enough inside a longer character, because continuation bytes lie in
      // 80 to BF and match none of the tests above.
      ++i;
    }
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Accepts decimal digits with one optional plus: "+80" gives 80, while "", "+" and "-1" are
// errors. T must be narrower than 64 bits, because the range test comes after the multiplication.
template <class T>
Result<T> parse_uint(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("parse int: invalid digit found in string");
  std::uint64_t v = 0;
  bool overflow = false;
  // The scan goes on after an overflow so that a bad character takes precedence: for 16 bits,
  // "70000" is too large but "70000x" is an invalid digit.
  for (char c : text) {
    if (c < '0' || c > '9') return fail("parse int: invalid digit found in string");
    // Once over the limit, v is left alone, so it cannot wrap however long the input is.
    if (!overflow) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > std::numeric_limits<T>::max()) overflow = true;
    }
  }
  if (overflow) return fail("parse int: number too large to fit in target type");
  return static_cast<T>(v);
}

std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

// Only the matching branch is compiled for each T. Any type besides the two named must offer
// time_since_epoch, as Instant does.
template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({})", quoted(*v));
  } else if constexpr (std::is_same_v<T, CandidateRelatedAddress>) {
    return fmt::format("Some({})", v->debug_text());
  } else {
    return fmt::format("Some({}ns)", v->time_since_epoch().count());
  }
}

}  // namespace

// foundation hashes this text, so changing a string changes the computed foundations.
std::string_view display_text(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
      return "udp4";
    case NetworkType::Udp6:
      return "udp6";
    case NetworkType::Tcp4:
      return "tcp4";
    case NetworkType::Tcp6:
      return "tcp6";
    default:
      return "unspecified";
  }
}
// Leaves out the IP version, which determine_network_type takes from the address when the line is
// read back.
std::string_view short_text(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
    case NetworkType::Udp6:
      return "udp";
    case NetworkType::Tcp4:
    case NetworkType::Tcp6:
      return "tcp";
    default:
      return "Unspecified";
  }
}
std::string_view variant_name(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
      return "Udp4";
    case NetworkType::Udp6:
      return "Udp6";
    case NetworkType::Tcp4:
      return "Tcp4";
    case NetworkType::Tcp6:
      return "Tcp6";
    default:
      return "Unspecified";
  }
}
bool is_tcp(NetworkType t) { return t == NetworkType::Tcp4 || t == NetworkType::Tcp6; }

// marshal writes these words after "typ" and unmarshal compares against the same four, so the two
// must stay in step. foundation hashes them as well.
std::string_view display_text(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
    default:
      return "Unknown candidate type";
  }
}
std::string_view variant_name(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "Host";
    case CandidateType::ServerReflexive:
      return "ServerReflexive";
    case CandidateType::PeerReflexive:
      return "PeerReflexive";
    case CandidateType::Relay:
      return "Relay";
    default:
      return "Unspecified";
  }
}
// Becomes the top byte of the computed priority, so a better type outweighs any local preference
// or component. Relay shares 0 with an unspecified type.
std::uint32_t type_preference(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return 126;
    case CandidateType::ServerReflexive:
      return 100;
    case CandidateType::PeerReflexive:
      return 110;
    default:
      return 0;
  }
}
// unmarshal matches the first three words when it reads tcptype.
std::string_view display_text(TcpType t) {
  switch (t) {
    case TcpType::Active:
      return "active";
    case TcpType::Passive:
      return "passive";
    case TcpType::SimultaneousOpen:
      return "so";
    default:
      return "unspecified";
  }
}
std::string_view variant_name(TcpType t) {
  switch (t) {
    case TcpType::Active:
      return "Active";
    case TcpType::Passive:
      return "Passive";
    case TcpType::SimultaneousOpen:
      return "SimultaneousOpen";
    default:
      return "Unspecified";
  }
}

// The leading space lets Candidate::to_string append this directly.
std::string CandidateRelatedAddress::to_string() const {
  return fmt::format(" related {}:{}", address, port);
}
std::string CandidateRelatedAddress::debug_text() const {
  return fmt::format("CandidateRelatedAddress {{ address: {}, port: {} }}", quoted(address), port);
}

// The shared path of the four constructors. config comes by value so that its strings can be moved
// out, which means each must be read before its move: determine_network_type needs network before
// the host branch takes it.
Result<Candidate> Candidate::make(CandidateType type, CandidateConfig config, bool host) {
  Candidate c;
  c.id_ = config.id.empty() ? generate_id() : std::move(config.id);
  // A name cannot be parsed as an IP address, so the host starts with an empty resolved address
  // and a provisional Udp4. set_ip replaces both, and the network text is first checked there.
  if (host && ends_with_local(config.address)) {
    c.network_type_ = NetworkType::Udp4;
    c.resolved_addr_ = SocketAddr{};
  } else {
    auto ip = IpAddr::parse(config.address);
    if (!ip) return fail("failed to parse address");
    auto nt = determine_network_type(config.network, *ip);
    if (!nt) return std::unexpected(nt.error());
    c.network_type_ = *nt;
    c.resolved_addr_ = SocketAddr{*ip, config.port};
  }
  c.candidate_type_ = type;
  c.component_ = config.component;
  c.address_ = std::move(config.address);
  c.port_ = config.port;
  c.foundation_override_ = std::move(config.foundation);
  c.priority_override_ = config.priority;
  // Hosts keep the network text because set_ip needs it later. The other types have a literal
  // address already and keep the related address instead.
  if (host) {
    c.tcp_type_ = config.tcp_type;
    c.network_ = std::move(config.network);
  } else {
    c.related_address_ = CandidateRelatedAddress{std::move(config.related_address), config.related_port};
    if (type != CandidateType::PeerReflexive) c.url_ = std::move(config.url);
  }
  return c;
}

Result<Candidate> Candidate::new_host(CandidateConfig config) {
  return make(CandidateType::Host, std::move(config), true);
}
Result<Candidate> Candidate::new_server_reflexive(CandidateConfig config) {
  return make(CandidateType::ServerReflexive, std::move(config), false);
}
Result<Candidate> Candidate::new_peer_reflexive(CandidateConfig config) {
  return make(CandidateType::PeerReflexive, std::move(config), false);
}
Result<Candidate> Candidate::new_relay(CandidateConfig config) {
  return make(CandidateType::Relay, std::move(config), false);
}

// Fields are taken by position, with the type at index 7 and at most one extension, tcptype or
// raddr, read from index 8. Foundation and priority become overrides, so marshal repeats them as
// received, except that a priority of 0 counts as unset and is computed.
Result<Candidate> Candidate::unmarshal(std::string_view text) {
  auto f = split_fields(text);
  if (f.size() < 8) return fail(fmt::format("attribute not long enough to be ICE candidate ({})", f.size()));
  CandidateConfig cfg;
  cfg.foundation = std::string(f[0]);
  auto component = parse_uint<std::uint16_t>(f[1]);
  if (!component) return std::unexpected(component.error());
  cfg.network = std::string(f[2]);
  auto priority = parse_uint<std::uint32_t>(f[3]);
  if (!priority) return std::unexpected(priority.error());
  cfg.address = std::string(f[4]);
  auto port = parse_uint<std::uint16_t>(f[5]);
  if (!port) return std::unexpected(port.error());
  cfg.component = *component;
  cfg.priority = *priority;
  cfg.port = *port;
  std::string_view type = f[7];
  if (f.size() > 8) {
    if (f[8] == "tcptype") {
      // The value sits at index 9, so ten fields are needed; raddr also has its port at index 11
      // and needs twelve. An unknown tcptype value is no error and leaves the type Unspecified.
      if (f.size() < 10) return fail("could not parse type: incorrect length");
      if (f[9] == "active")
        cfg.tcp_type = TcpType::Active;
      else if (f[9] == "passive")
        cfg.tcp_type = TcpType::Passive;
      else if (f[9] == "so")
        cfg.tcp_type = TcpType::SimultaneousOpen;
    } else if (f[8] == "raddr") {
      if (f.size() < 12) return fail("could not parse related addresses: incorrect length");
      cfg.related_address = std::string(f[9]);
      auto rport = parse_uint<std::uint16_t>(f[11]);
      if (!rport) return std::unexpected(rport.error());
      cfg.related_port = *rport;
    }
  }
  // A related address on a host line must still parse, but it is then dropped.
  if (type == "host") {
    cfg.related_address.clear();
    cfg.related_port = 0;
    return new_host(std::move(cfg));
  }
  cfg.tcp_type = TcpType::Unspecified;
  if (type == "srflx") return new_server_reflexive(std::move(cfg));
  if (type == "prflx") return new_peer_reflexive(std::move(cfg));
  if (type == "relay") return new_relay(std::move(cfg));
  return fail(fmt::format("unknown candidate type ({})", type));
}

// Writes address_, not the resolved address, so a host hidden behind an mDNS name appears under
// that name. The tcptype part is left out when unspecified.
std::string Candidate::marshal() const {
  auto out = fmt::format("{} {} {} {} {} {} typ {}", foundation(), component_, short_text(network_type_),
                         priority(), address_, port_, display_text(candidate_type_));
  if (tcp_type_ != TcpType::Unspecified) out += fmt::format(" tcptype {}", display_text(tcp_type_));
  if (related_address_)
    out += fmt::format(" raddr {} rport {}", related_address_->address, related_address_->port);
  return out;
}

// Without an override, candidates with the same type, address text and network type share a
// foundation; port and component play no part. set_address_text therefore changes a computed
// foundation.
std::string Candidate::foundation() const {
  if (!foundation_override_.empty()) return foundation_override_;
  std::string buf;
  buf.append(display_text(candidate_type_)).append(address_).append(display_text(network_type_));
  return std::to_string(wire::crypto::crc32c(wire::crypto::bytes_of(buf)));
}

// An override wins unless it is 0. Otherwise the type preference fills the top byte, the local
// preference the next 16 bits, and 256 minus the component the rest.
std::uint32_t Candidate::priority() const {
  if (priority_override_ != 0) return priority_override_;
  std::uint32_t local_pref = 65535;
  if (is_tcp(network_type_)) {
    std::uint32_t dir = 0;
    bool reflexive =
        candidate_type_ == CandidateType::ServerReflexive || candidate_type_ == CandidateType::PeerReflexive;
    bool direct = candidate_type_ == CandidateType::Host || candidate_type_ == CandidateType::Relay;
    // The order of directions depends on the type: active ranks highest for host and relay,
    // simultaneous open for the reflexive types.
    if (direct) {
      dir = tcp_type_ == TcpType::Active             ? 6
            : tcp_type_ == TcpType::Passive          ? 4
            : tcp_type_ == TcpType::SimultaneousOpen ? 2
                                                     : 0;
    } else if (reflexive) {
      dir = tcp_type_ == TcpType::Active             ? 4
            : tcp_type_ == TcpType::Passive          ? 2
            : tcp_type_ == TcpType::SimultaneousOpen ? 6
                                                     : 0;
    }
    // The direction sits above 13 low bits that are all ones. Active host TCP gives 8191 + 8192 *
    // 6 = 57343, which stays under the 65535 of UDP, so TCP ranks below UDP of the same type and
    // component.
    local_pref = 8191 + 8192 * dir;
  }
  // A UDP host with component 1 gives 126 * 2^24 + 65535 * 256 + 255 = 2130706431. The server
  // reflexive one gives 1694498815.
  return (type_preference(candidate_type_) << 24) + (local_pref << 8) + 256u - component_;
}

// Ignores id, component, foundation, priority and the activity times. Addresses are compared as
// text, so the resolved address does not matter, though set_ip can still affect the result by
// changing the network type.
bool Candidate::equal(const Candidate& o) const {
  return network_type_ == o.network_type_ && candidate_type_ == o.candidate_type_ && address_ == o.address_ &&
         port_ == o.port_ && tcp_type_ == o.tcp_type_ && related_address_ == o.related_address_;
}

std::string Candidate::to_string() const {
  auto out =
      fmt::format("{} {} {}:{}", display_text(network_type_), display_text(candidate_type_), address_, port_);
  if (related_address_) out += related_address_->to_string();
  return out;
}

std::string Candidate::debug_text() const {
  return fmt::format(
      "Candidate {{ id: {}, network_type: {}, candidate_type: {}, component: {}, address: {}, port: {}, "
      "related_address: {}, tcp_type: {}, resolved_addr: {}, last_sent: {}, last_received: {}, "
      "foundation_override: {}, priority_override: {}, network: {}, url: {} }}",
      quoted(id_), variant_name(network_type_), variant_name(candidate_type_), component_, quoted(address_),
      port_, opt_debug(related_address_), variant_name(tcp_type_), resolved_addr_.to_string(),
      opt_debug(last_sent_), opt_debug(last_received_), quoted(foundation_override_), priority_override_,
      quoted(network_), opt_debug(url_));
}

// Gives a .local host its real address while address_ keeps the name. The type is worked out
// before anything is written, so an error leaves the candidate unchanged. Only hosts store
// network_, so the other types get an error here.
Result<void> Candidate::set_ip(const IpAddr& ip) {
  auto nt = determine_network_type(network_, ip);
  if (!nt) return std::unexpected(nt.error());
  network_type_ = *nt;
  resolved_addr_ = SocketAddr{ip, port_};
  return {};
}

}  // namespace zelko::ice
