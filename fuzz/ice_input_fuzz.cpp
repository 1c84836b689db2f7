// Remote input to the ICE layer: candidate text, server URLs and datagrams to
// a running agent. None may crash it or make it hold more than its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.hpp"
#include "ice/agent.hpp"

using namespace zelko;
using namespace zelko::ice;

namespace {

std::unique_ptr<IceAgent> make_agent() {
  log::set_filter(*log::Filter::parse("off"));
  IceAgentConfig cfg;
  cfg.local_ufrag = "lufrag";
  cfg.local_pwd = "lpwd-0123456789abcdef";
  cfg.mdns_mode = MdnsMode::QueryOnly;
  Instant t0{std::chrono::seconds(1)};
  auto a = IceAgent::create(t0, cfg, nullptr).value();
  a->add_local_candidate(Candidate::unmarshal("1 1 udp 2130706431 10.0.0.1 1000 typ host").value());
  a->add_remote_candidate(Candidate::unmarshal("1 1 udp 2130706431 10.0.0.2 2000 typ host").value());
  (void)a->start_checks(t0, true, "rufrag", "rpwd-0123456789abcdef");
  return a;
}

}  // namespace

// Input: chunks of [kind][length][bytes]; kind 0 candidate text, 1 URL, 2 a
// datagram from the known peer, 3 one from port 5353.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto agent = make_agent();
  Instant now{std::chrono::seconds(1)};
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::uint8_t kind = data[pos] % 4;
    std::size_t len = std::min<std::size_t>(data[pos + 1], size - pos - 2);
    const std::uint8_t* p = data + pos + 2;
    pos += 2 + len;
    std::string_view text(reinterpret_cast<const char*>(p), len);
    if (kind == 0) {
      if (auto c = Candidate::unmarshal(text)) {
        (void)c->marshal();
        agent->add_remote_candidate(std::move(*c));
      }
    } else if (kind == 1) {
      if (auto u = IceUrl::parse(text)) (void)u->to_string();
    } else {
      now += std::chrono::milliseconds(50);
      wire::StampedDatagram d{now,
                              {*wire::SocketAddr::parse("10.0.0.1:1000"),
                               *wire::SocketAddr::parse(kind == 2 ? "10.0.0.2:2000" : "10.0.0.3:5353"),
                               wire::TransportProtocol::Udp,
                               {}},
                              std::vector<std::uint8_t>(p, p + len)};
      (void)agent->handle_read(d);
      (void)agent->handle_timeout(now);
      while (agent->poll_outgoing()) {
      }
      while (agent->poll_event()) {
      }
    }
  }
  if (agent->remote_candidates().size() > IceAgent::kMaxRemoteCandidates) __builtin_trap();
  return 0;
}
