/*
 * Explains a call's route from a statistics report, without keeping anything between calls. The
 * report is flattened into candidates of both sides and the pairs tried between them; the
 * nominated pair then tells whether a relay is in use. Only for a relayed route are the candidates
 * classified, once per address family both sides share, and the result with the lowest rank is
 * kept. Entries refer to each other by id, and an id that finds nothing leaves an unspecified kind
 * instead of failing.
 */
#include "voice/links/diagnose.hpp"

#include <algorithm>
#include <cmath>

#include "wire/socket_addr.hpp"

namespace zelko::voice::diagnose {
namespace {

const ReportEntry* find_entry(const StatsReport& report, std::string_view id) {
  const auto it =
      std::find_if(report.begin(), report.end(), [&](const ReportEntry& e) { return e.id == id; });
  return it == report.end() ? nullptr : &*it;
}

const ReportCandidate* find_candidate(const StatsReport& report, std::string_view id) {
  const ReportEntry* entry = find_entry(report, id);
  // A pair may name its candidate by the bare id while the entry is stored under a prefixed one,
  // so the exact id is tried first and then both prefixes. An entry found under the id that is no
  // candidate still gives null.
  if (entry == nullptr) entry = find_entry(report, std::string("RTCLocalIceCandidate_").append(id));
  if (entry == nullptr) entry = find_entry(report, std::string("RTCRemoteIceCandidate_").append(id));
  return entry == nullptr ? nullptr : std::get_if<ReportCandidate>(&entry->value);
}

// An IPv4 address written inside IPv6, ten zero bytes and then ff ff, counts as V4 in family_of,
// so both spellings land in the same family.
bool v4_mapped(const wire::IpAddr& ip) {
  const auto& b = ip.bytes();
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
         b[11] == 0xff;
}

Family family_of(const wire::IpAddr& ip) {
  if (ip.is_v4() || v4_mapped(ip)) return Family::V4;
  return Family::V6;
}

bool is_relay(CandidateKind kind) { return kind == CandidateKind::Relay; }

// Reachable from outside: a server-reflexive address, or a host with a public address.
bool is_public_candidate(const PathCandidate& c) {
  return c.kind == CandidateKind::ServerReflexive ||
         (c.kind == CandidateKind::Host && is_public_address(c.address));
}

// Relay candidates are passed over, because the question is whether a direct path could exist in
// this family. With reachable_only, a private host address is not enough either.
bool has_family(const std::vector<PathCandidate>& list, Family family, bool reachable_only) {
  return std::any_of(list.begin(), list.end(), [&](const PathCandidate& c) {
    return !is_relay(c.kind) && address_family(c.address) == family &&
           (!reachable_only || is_public_candidate(c));
  });
}

std::vector<PathCandidate> of_family(const std::vector<PathCandidate>& list, Family family) {
  // Any means no filter here: candidates whose address is hidden or is no IP address stay in the
  // list, while a request for V4 or V6 drops them.
  if (family == Family::Any) return list;
  std::vector<PathCandidate> out;
  for (const auto& c : list) {
    if (address_family(c.address) == family) out.push_back(c);
  }
  return out;
}

bool in_v4(const std::array<std::uint8_t, 16>& b, std::uint8_t a0, std::uint8_t a1, int bits) {
  const std::uint32_t addr =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  const std::uint32_t net = (std::uint32_t{a0} << 24) | (std::uint32_t{a1} << 16);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for zero bits. For 172.16
  // with 12 bits the mask is 0xFFF00000, so second octets 16 to 31 match and 32 does not.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

}  // namespace

std::string host_port(std::string_view address, std::uint16_t port) {
  std::string out;
  // An IPv6 address has colons of its own, so it is bracketed to keep the port apart:
  // "2001:db8::1" and 5000 give "[2001:db8::1]:5000". Text already in brackets is not wrapped
  // twice.
  if (address.find(':') != std::string_view::npos && !address.starts_with('[')) {
    out.append("[").append(address).append("]");
  } else {
    out.append(address);
  }
  return out.append(":").append(std::to_string(port));
}

Family address_family(std::string_view text) {
  // Accepts a bare address, one with a port as host_port writes it, and a bracketed IPv6 address
  // without a port. Text in none of these forms gives Any.
  if (auto ip = wire::IpAddr::parse(text)) return family_of(*ip);
  if (auto sa = wire::SocketAddr::parse(text)) return family_of(sa->ip);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    if (auto ip = wire::IpAddr::parse_v6(text.substr(1, text.size() - 2))) return family_of(*ip);
  }
  return Family::Any;
}

bool is_public_address(std::string_view text) {
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  if (auto v4 = wire::IpAddr::parse_v4(text)) {
    const auto& b = v4->bytes();
    const bool all_zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    // in_v4 takes just two octets of the network, so the three /24 documentation ranges match 16
    // bits there and compare the third octet themselves.
    const bool special = in_v4(b, 10, 0, 8) || in_v4(b, 127, 0, 8) || in_v4(b, 172, 16, 12) ||
                         in_v4(b, 192, 168, 16) || in_v4(b, 169, 254, 16) || in_v4(b, 100, 64, 10) ||
                         (in_v4(b, 192, 0, 16) && b[2] == 2) || (in_v4(b, 198, 51, 16) && b[2] == 100) ||
                         (in_v4(b, 203, 0, 16) && b[2] == 113) || in_v4(b, 224, 0, 4);
    return !all_zero && !broadcast && !special;
  }
  if (auto v6 = wire::IpAddr::parse_v6(text)) {
    const auto& b = v6->bytes();
    // Global unicast is 2000::/3: the top three bits must be 001, so a first byte from 0x20 to
    // 0x3f passes. Link-local and unique local addresses fail this test already; the 6to4, Teredo
    // and documentation ranges lie inside it and are taken out one by one.
    const bool global = (b[0] & 0xe0) == 0x20;
    const bool six_to_four = b[0] == 0x20 && b[1] == 0x02;
    const bool teredo = b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0;
    const bool documentation = b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;
    return global && !six_to_four && !teredo && !documentation;
  }
  return false;
}

std::optional<std::pair<CandidateKind, std::string>> candidate_stats(const StatsReport& report,
                                                                     std::string_view id) {
  const ReportCandidate* c = find_candidate(report, id);
  if (c == nullptr) return std::nullopt;
  return std::pair{c->type, host_port(c->address.value_or(""), c->port)};
}

bool symmetric_nat(const std::vector<PathCandidate>& candidates) {
  std::vector<const PathCandidate*> mapped;
  for (const auto& c : candidates) {
    // The base identifies the local socket, port included, so a candidate without one cannot be
    // compared with another.
    if (c.kind == CandidateKind::ServerReflexive && !c.base.empty()) mapped.push_back(&c);
  }
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    for (std::size_t j = i + 1; j < mapped.size(); ++j) {
      // Base port 5000 seen from outside as port 40001 and as port 40002 gives true. Different
      // bases with different mappings prove nothing, as they are separate sockets.
      if (mapped[i]->base == mapped[j]->base &&
          (mapped[i]->address != mapped[j]->address || mapped[i]->port != mapped[j]->port)) {
        return true;
      }
    }
  }
  return false;
}

PathInput gather_path(const StatsReport& report) {
  PathInput input;
  for (const auto& entry : report) {
    if (const auto* c = std::get_if<ReportCandidate>(&entry.value)) {
      PathCandidate pc{
          c->address.value_or(""),
          c->related_address.empty() ? std::string() : host_port(c->related_address, c->related_port),
          c->port, c->type};
      (c->local ? input.ours : input.theirs).push_back(std::move(pc));
    }
  }
  // Pairs are resolved by id against the report itself, so the order of entries does not matter.
  // The local family is read back from the "address:port" text.
  for (const auto& entry : report) {
    if (const auto* p = std::get_if<ReportPair>(&entry.value)) {
      const auto local = candidate_stats(report, p->local_id);
      const auto remote = candidate_stats(report, p->remote_id);
      input.pairs.push_back(PathPair{p->requests_sent, p->state,
                                     local ? local->first : CandidateKind::Unspecified,
                                     remote ? remote->first : CandidateKind::Unspecified,
                                     local ? address_family(local->second) : Family::Any, p->nominated});
    }
  }
  return input;
}

PathDiagnosis classify(const PathInput& input, Family family) {
  const auto mine = of_family(input.ours, family);
  const auto theirs = of_family(input.theirs, family);
  // The order sets which cause is named when several apply: our NAT before theirs, then a missing
  // public candidate on our side before theirs. Pairs are looked at only when none of these holds.
  if (symmetric_nat(mine)) return {1, 0};
  if (symmetric_nat(theirs)) return {2, 0};
  // none_of is true for an empty list, so a side without candidates in this family also ends here.
  if (std::none_of(mine.begin(), mine.end(), is_public_candidate)) return {3, 0};
  if (std::none_of(theirs.begin(), theirs.end(), is_public_candidate)) return {4, 0};
  bool succeeded = false;
  std::uint64_t pending = 0;
  std::uint64_t checks = 0;
  for (const auto& p : input.pairs) {
    if (is_relay(p.local_kind) || is_relay(p.remote_kind)) continue;
    // A pair whose local family is unknown counts towards every family, so it may be counted in
    // both the V4 and the V6 diagnosis.
    if (!(p.local_family == family || p.local_family == Family::Any || family == Family::Any)) continue;
    succeeded = succeeded || p.state == ReportPair::State::Succeeded;
    pending += p.state != ReportPair::State::Failed;
    checks += p.checks_sent;
  }
  if (succeeded) return {6, 0};
  // Two failed pairs with 4 and 3 checks give {5, 7}; if one of them had not failed, the result
  // would be {7, 1}. With no pairs left it is {5, 0}.
  if (pending > 0) return {7, pending};
  return {5, checks};
}

std::optional<PathDiagnosis> path_category(const PathInput& input, bool force_relay) {
  const auto route =
      std::find_if(input.pairs.begin(), input.pairs.end(), [](const PathPair& p) { return p.nominated; });
  if (route == input.pairs.end()) return std::nullopt;
  // Tested before force_relay, so a direct route has no reason even when relaying was asked for.
  if (!is_relay(route->local_kind) && !is_relay(route->remote_kind)) return std::nullopt;
  if (force_relay) return PathDiagnosis{0, 0};
  std::vector<Family> families;
  // For IPv4 a private host address on each side is enough to consider the family; for IPv6 both
  // sides need a publicly reachable candidate.
  if (has_family(input.ours, Family::V4, false) && has_family(input.theirs, Family::V4, false)) {
    families.push_back(Family::V4);
  }
  if (has_family(input.ours, Family::V6, true) && has_family(input.theirs, Family::V6, true)) {
    families.push_back(Family::V6);
  }
  if (families.empty()) families.push_back(Family::Any);
  PathDiagnosis kept = classify(input, families.front());
  for (std::size_t i = 1; i < families.size(); ++i) {
    const PathDiagnosis next = classify(input, families[i]);
    // The strict comparison keeps the V4 result when both ranks are equal.
    if (rank(next) < rank(kept)) kept = next;
  }
  return kept;
}

std::optional<RouteSummary> route_summary(const StatsReport& report, bool force_relay) {
  const ReportPair* route = nullptr;
  for (const auto& entry : report) {
    const auto* p = std::get_if<ReportPair>(&entry.value);
    if (p != nullptr && p->nominated) {
      route = p;
      break;
    }
  }
  if (route == nullptr) return std::nullopt;
  RouteSummary summary;
  if (const auto local = candidate_stats(report, route->local_id)) summary.local_kind = local->first;
  if (const auto remote = candidate_stats(report, route->remote_id)) {
    summary.remote_kind = remote->first;
    summary.remote = remote->second;
  }
  // Zero leaves rtt_ms absent, while 0.0004 s is a measurement and rounds to 0 ms. The cap comes
  // before the cast because converting a double beyond the target's range is undefined.
  if (route->rtt_s > 0) {
    const double ms = std::round(route->rtt_s * 1000.0);
    summary.rtt_ms = ms >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(ms);
  }
  if (is_relay(summary.local_kind) || is_relay(summary.remote_kind)) {
    summary.why = path_category(gather_path(report), force_relay);
  }
  return summary;
}

}  // namespace zelko::voice::diagnose
