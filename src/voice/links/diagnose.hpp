#pragma once
// Path diagnosis: from a peer connection's statistics, the route its ICE agent nominated
// and, when that route runs over a relay, why the call did not go direct. No state, no logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "voice/records/link_state.hpp"
#include "voice/records/path_diagnosis.hpp"

namespace zelko::voice::diagnose {

using engine::CandidateKind;

// The parts of a statistics report the diagnosis reads; the engine fills it from the
// protocol stack's report, entry by entry in the report's id order.
struct ReportCandidate {
  bool local = true;                   // a local candidate entry, else a remote one
  std::optional<std::string> address;  // absent when the stack hides it
  std::uint16_t port = 0;
  ice::CandidateType type = ice::CandidateType::Unspecified;
  std::string related_address;  // empty when there is none
  std::uint16_t related_port = 0;
};

struct ReportPair {
  enum class State : std::uint8_t { Succeeded, Failed, Other };
  std::string local_id;
  std::string remote_id;
  State state = State::Other;
  bool nominated = false;
  double rtt_s = 0;  // current round-trip time
  std::uint64_t requests_sent = 0;
};

struct ReportEntry {
  std::string id;
  std::variant<std::monostate, ReportCandidate, ReportPair> value;  // monostate: an entry of another kind
};

using StatsReport = std::vector<ReportEntry>;

enum class Family : std::uint8_t { V4 = 0, V6 = 1, Any = 2 };  // Any: a request, or no IP address

struct PathCandidate {
  std::string address;
  std::string base;  // host_port of the related address; empty without one
  std::uint16_t port = 0;
  CandidateKind kind = CandidateKind::Unspecified;
};

struct PathPair {
  std::uint64_t checks_sent = 0;
  ReportPair::State state = ReportPair::State::Other;
  CandidateKind local_kind = CandidateKind::Unspecified;
  CandidateKind remote_kind = CandidateKind::Unspecified;
  Family local_family = Family::Any;
  bool nominated = false;
};

struct PathInput {
  std::vector<PathCandidate> ours;
  std::vector<PathCandidate> theirs;
  std::vector<PathPair> pairs;
};

struct RouteSummary {
  std::optional<std::string> remote;
  std::optional<std::uint32_t> rtt_ms;
  CandidateKind local_kind = CandidateKind::Unspecified;
  CandidateKind remote_kind = CandidateKind::Unspecified;
  std::optional<PathDiagnosis> why;  // relayed routes only

  bool operator==(const RouteSummary&) const = default;
};

// The nominated route; absent when nothing is nominated.
std::optional<RouteSummary> route_summary(const StatsReport& report, bool force_relay);
// Why a relayed route is relayed; absent for a direct route or none nominated.
std::optional<PathDiagnosis> path_category(const PathInput& input, bool force_relay);
// The diagnosis for one address family (tags 1 to 7).
PathDiagnosis classify(const PathInput& input, Family family);

PathInput gather_path(const StatsReport& report);
// The candidate's kind and "address:port" text, looked up under its id or a prefixed form.
std::optional<std::pair<CandidateKind, std::string>> candidate_stats(const StatsReport& report,
                                                                     std::string_view id);
// One local socket mapped to several public endpoints: a NAT that gives each destination a new port.
bool symmetric_nat(const std::vector<PathCandidate>& candidates);
Family address_family(std::string_view text);
bool is_public_address(std::string_view text);
std::string host_port(std::string_view address, std::uint16_t port);

}  // namespace zelko::voice::diagnose
