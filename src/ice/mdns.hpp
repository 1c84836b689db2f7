#pragma once
// Multicast DNS for ".local" host candidates, sans-I/O: queries for remote
// names (re-sent every second until answered or timed out) and answers for our
// own name. Packets go to 224.0.0.251:5353.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "wire/datagram.hpp"

namespace zelko::ice {

enum class MdnsMode : std::uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

struct MdnsResult {
  enum class Kind : std::uint8_t { Answer, Timeout };
  Kind kind = Kind::Answer;
  std::uint64_t query_id = 0;
  wire::IpAddr ip;  // Answer only
};

class MdnsConn {
 public:
  MdnsConn(wire::Instant start, std::vector<std::string> local_names, std::optional<wire::IpAddr> local_ip,
           wire::Duration requery_interval, std::optional<wire::Duration> query_timeout);

  std::uint64_t query(wire::Instant now, const std::string& name);
  std::size_t pending_queries() const { return queries_.size(); }
  Result<void> handle_read(const wire::StampedDatagram& datagram);
  void handle_timeout(wire::Instant now);
  std::optional<wire::Instant> poll_timeout() const;
  std::optional<MdnsResult> poll_result();
  std::optional<wire::StampedDatagram> poll_outgoing();
  void close();

 private:
  struct Query {
    std::string name;
    wire::Instant started;
    wire::Instant last_sent;
  };
  void send_question(wire::Instant now, const std::string& name);
  void send_answer(wire::Instant now, const std::string& name);

  std::vector<std::string> local_names_;
  std::optional<wire::IpAddr> local_ip_;
  wire::Duration requery_;
  std::optional<wire::Duration> timeout_;
  std::map<std::uint64_t, Query> queries_;
  std::uint64_t next_id_ = 1;
  std::vector<MdnsResult> results_;
  std::vector<wire::StampedDatagram> outgoing_;
  bool closed_ = false;
};

// None for Disabled. QueryAndGather answers for the local name with the given IP
// (127.0.0.1 when none is given).
std::unique_ptr<MdnsConn> create_mdns_conn(wire::Instant now, MdnsMode mode, const std::string& local_name,
                                           std::optional<wire::IpAddr> local_ip,
                                           std::optional<wire::Duration> query_timeout);

}  // namespace zelko::ice
