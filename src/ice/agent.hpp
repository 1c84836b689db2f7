#pragma once
// The ICE agent, sans-I/O: candidates, credentials, the check list, connectivity
// checks and their answers, nomination, keepalives and the connection state.
// Every call takes the current instant; datagrams leave through poll_outgoing,
// events through poll_event, and handle_timeout is due at poll_timeout.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ice/agent_stats.hpp"
#include "ice/candidate.hpp"
#include "ice/candidate_pair.hpp"
#include "ice/mdns.hpp"
#include "ice/url.hpp"
#include "wire/crypto.hpp"
#include "wire/datagram.hpp"
#include "wire/stun_message.hpp"

namespace zelko::ice {

using wire::Duration;
using wire::StampedDatagram;

enum class ConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};
std::string_view display_text(ConnectionState s);

struct IceAgentConfig {
  std::vector<IceUrl> urls;
  std::string local_ufrag;
  std::string local_pwd;
  MdnsMode mdns_mode = MdnsMode::Disabled;
  std::string mdns_host_name;
  std::optional<IpAddr> mdns_local_ip;
  std::optional<Duration> mdns_query_timeout;
  std::vector<NetworkType> network_types;
  std::vector<CandidateType> candidate_types;
  Duration check_interval{0};
  std::optional<Duration> keepalive_interval;
  std::optional<Duration> disconnected_timeout;
  std::optional<Duration> failed_timeout;
  std::optional<Duration> host_acceptance_wait;
  std::optional<Duration> server_reflexive_acceptance_wait;
  std::optional<Duration> peer_reflexive_acceptance_wait;
  std::optional<Duration> relay_acceptance_wait;
  std::optional<std::uint16_t> max_binding_requests;
  bool is_controlling = false;
  bool lite = false;
};

struct AgentEvent {
  enum class Kind : std::uint8_t { ConnectionStateChanged = 0, SelectedPairChanged = 1, RoleChanged = 2 };
  Kind kind;
  Instant at;
  ConnectionState state = ConnectionState::Unspecified;     // ConnectionStateChanged
  std::optional<std::pair<Candidate, Candidate>> selected;  // SelectedPairChanged: local, remote
  bool is_controlling = false;                              // RoleChanged
};

struct Credentials {
  std::string ufrag;
  std::string pwd;
  // The password redacted.
  std::string debug_text() const;
};

class IceAgent {
 public:
  // Remote input bounds: a peer cannot make the agent hold more than this.
  static constexpr std::size_t kMaxRemoteCandidates = 100;
  static constexpr std::size_t kMaxPendingMdnsQueries = 16;

  static Result<std::unique_ptr<IceAgent>> create(Instant now, IceAgentConfig config,
                                                  std::shared_ptr<const wire::crypto::Provider> crypto);

  Result<void> set_local_credentials(std::string ufrag, std::string pwd);
  Result<void> set_remote_credentials(std::string ufrag, std::string pwd);
  Result<void> start_checks(Instant now, bool is_controlling, std::string remote_ufrag,
                            std::string remote_pwd);
  Result<void> restart(Instant now, bool keep_local_candidates);
  void switch_role(Instant now);
  bool add_local_candidate(Candidate c);
  bool add_remote_candidate(Candidate c);

  Result<void> handle_read(const StampedDatagram& datagram);
  std::optional<Instant> poll_timeout() const;
  Result<void> handle_timeout(Instant now);
  std::optional<StampedDatagram> poll_outgoing();
  std::optional<AgentEvent> poll_event();
  Result<void> close();
  std::vector<CandidatePairStats> pair_stats(Instant now) const;

  // Accessors.
  const std::vector<Candidate>& local_candidates() const { return local_candidates_; }
  const std::vector<Candidate>& remote_candidates() const { return remote_candidates_; }
  Credentials local_credentials() const;
  const std::optional<Credentials>& remote_credentials() const { return remote_credentials_; }
  std::optional<std::pair<Candidate, Candidate>> selected_candidates() const;
  ConnectionState state() const { return state_; }
  bool is_controlling() const { return is_controlling_; }
  std::uint64_t tiebreaker() const { return tiebreaker_; }
  const std::string& mdns_name() const { return mdns_name_; }
  const std::vector<CandidatePair>& check_list() const { return check_list_; }
  std::optional<std::size_t> selected_pair() const { return selected_pair_; }
  std::optional<std::size_t> nominated_pair() const { return nominated_pair_; }
  const std::vector<IceUrl>& urls() const { return urls_; }

  // Exposed for the selectors' tests.
  bool is_nominatable(Instant now, std::size_t index, bool local) const;
  std::optional<std::size_t> best_succeeded_pair() const;
  void set_tiebreaker_for_test(std::uint64_t t) { tiebreaker_ = t; }

 private:
  struct PendingRequest {
    Instant sent;
    wire::stun::TransactionId tid;
    SocketAddr destination;
    bool use_candidate;
    bool as_controlling;
  };
  // Rate limit for Warn lines caused by remote input: one per second per limiter.
  struct WarnLimit {
    std::optional<Instant> last;
    bool allow(Instant now);
  };

  IceAgent() = default;

  // Core (agent.cpp).
  std::string role() const { return is_controlling_ ? "controlling" : "controlled"; }
  void admit_remote_candidates(Instant now, std::vector<Candidate> list);
  bool on_unspecified_address(const Candidate& c) const;
  void handle_mdns_results(Instant now);
  void add_pair(std::size_t local, std::size_t remote);
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  std::optional<std::size_t> find_remote_by_address(const SocketAddr& a) const;
  void queue_stun(Instant now, std::vector<std::uint8_t> message, std::size_t local, std::size_t remote);
  void send_binding_request(Instant now, std::vector<std::uint8_t> message, bool use_candidate,
                            std::size_t local, std::size_t remote);
  void expire_binding_requests(Instant now);
  void set_state(ConnectionState s, Instant now);
  void set_selected_pair(std::size_t pair, Instant now);
  void set_failed(Instant now);
  bool check_selected_pair(Instant now);
  // How long the selected pair's remote candidate has not been heard.
  Duration selected_silence(Instant now) const;
  // A pair whose check was answered and whose remote candidate was heard within the
  // disconnected timeout.
  bool works_now(const CandidatePair& p, Instant now) const;
  // The best such pair other than the selected one.
  std::optional<std::size_t> working_pair(Instant now) const;
  void move_selected_pair(std::size_t pair, Instant now);
  Duration tick_interval() const;
  void queue_event(AgentEvent e) { events_.push_back(std::move(e)); }

  // Inbound (agent_proto.cpp): the stages of handle_read in their order.
  Result<void> handle_mdns_read(const StampedDatagram& d);
  // The local candidate a datagram arrived on (warns when none).
  std::optional<std::size_t> arrival_candidate(const StampedDatagram& d);
  static bool is_stun_framed(std::span<const std::uint8_t> payload);
  Result<void> discard_non_stun(const StampedDatagram& d);
  Result<wire::stun::Message> decode_inbound(const StampedDatagram& d);
  // The outcome when the message goes no further, else nothing.
  std::optional<Result<void>> screen_method_and_class(const StampedDatagram& d, const wire::stun::Message& m,
                                                      std::size_t local);
  Result<void> accept_success(const StampedDatagram& d, const wire::stun::Message& m, std::size_t local,
                              std::optional<std::size_t> remote);
  Result<void> authenticate_request(const StampedDatagram& d, const wire::stun::Message& m);
  Result<std::optional<std::size_t>> learn_peer_reflexive(const StampedDatagram& d, std::size_t local);
  std::optional<Result<void>> settle_role_conflict(const StampedDatagram& d, const wire::stun::Message& m,
                                                   std::size_t local, std::optional<std::size_t> remote);
  void send_binding_success(Instant now, const wire::stun::Message& request, std::size_t local,
                            std::size_t remote);
  void send_role_conflict(Instant now, const wire::stun::Message& request, std::size_t local,
                          std::size_t remote);
  // False when the 487 is not authentic or answers no check of ours.
  bool handle_role_conflict_response(Instant now, const wire::stun::Message& response);
  void ping_all(Instant now);

  // Selectors (agent_selector.cpp).
  void contact_candidates(Instant now);
  void ping_candidate(Instant now, std::size_t local, std::size_t remote);
  void nominate_pair(Instant now);
  void check_keepalive(Instant now);
  // The selected pair went silent while the peer is heard elsewhere (its NAT gave it a
  // new address): move to where it is, the controlling side by nominating that pair.
  void follow_peer(Instant now);
  void handle_binding_request(Instant now, const wire::stun::Message& m, std::size_t local,
                              std::size_t remote);
  void handle_success_response(Instant now, const wire::stun::Message& m, std::size_t local,
                               std::size_t remote, const SocketAddr& source);
  Result<std::vector<std::uint8_t>> build_check(std::size_t local, bool nominate) const;

  std::optional<std::size_t> nominated_pair_;
  std::optional<std::size_t> selected_pair_;
  std::string local_ufrag_;
  std::string local_pwd_;
  std::optional<Credentials> remote_credentials_;
  std::optional<Credentials> pending_local_credentials_;
  std::vector<Candidate> local_candidates_;
  std::vector<Candidate> remote_candidates_;
  std::vector<CandidatePair> check_list_;
  std::deque<PendingRequest> binding_requests_;  // in sending order
  std::string mdns_name_;
  std::vector<CandidateType> candidate_types_;
  std::vector<NetworkType> network_types_;
  std::vector<IceUrl> urls_;
  std::deque<StampedDatagram> outgoing_;
  std::deque<AgentEvent> events_;
  std::unique_ptr<MdnsConn> mdns_conn_;
  std::map<std::uint64_t, Candidate> mdns_queries_;
  Instant start_time_;
  Instant last_keepalive_;
  Instant checking_since_;
  Instant last_tick_;
  Duration host_acceptance_wait_{};
  Duration server_reflexive_acceptance_wait_{};
  Duration peer_reflexive_acceptance_wait_{};
  Duration relay_acceptance_wait_{};
  Duration check_interval_{};
  Duration keepalive_interval_{};
  Duration disconnected_timeout_{};
  Duration failed_timeout_{};
  std::shared_ptr<const wire::crypto::Provider> crypto_;
  std::uint64_t tiebreaker_ = 0;
  std::uint16_t max_binding_requests_ = 7;
  bool is_controlling_ = false;
  bool lite_ = false;
  bool check_now_ = false;
  MdnsMode mdns_mode_ = MdnsMode::Disabled;
  std::optional<IpAddr> mdns_local_ip_;
  ConnectionState state_ = ConnectionState::New;
  ConnectionState tick_state_ = ConnectionState::Unspecified;
  WarnLimit warn_local_;
  WarnLimit warn_remote_;
  WarnLimit warn_non_stun_;
  WarnLimit warn_remote_cap_;
};

}  // namespace zelko::ice
