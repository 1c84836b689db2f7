#pragma once
// Two agents over a simulated network with a hand-driven clock. Datagrams go to
// the agent that holds the destination as a local candidate; a drop rule can
// lose any of them, and a NAT can stand in front of one address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "ice/agent.hpp"

namespace zelko::ice::testing {

using namespace std::chrono_literals;

inline Candidate host(const char* ip, std::uint16_t port) {
  CandidateConfig c;
  c.network = "udp";
  c.address = ip;
  c.port = port;
  c.component = 1;
  return Candidate::new_host(c).value();
}

// What leaves `inside` is seen from `outside`; only what is sent to `outside` gets
// in. A rebinding gives it a new `outside`: the old one then leads nowhere.
struct Nat {
  SocketAddr inside;
  SocketAddr outside;
};

struct Sim {
  Instant now{std::chrono::seconds(1000)};
  std::optional<Nat> nat;
  std::unique_ptr<IceAgent> a;
  std::unique_ptr<IceAgent> b;
  std::function<bool(const StampedDatagram&)> drop = [](const StampedDatagram&) { return false; };
  std::vector<AgentEvent> events_a, events_b;
  std::size_t delivered = 0;

  explicit Sim(IceAgentConfig ca = {}, IceAgentConfig cb = {}) {
    a = IceAgent::create(now, std::move(ca), nullptr).value();
    b = IceAgent::create(now, std::move(cb), nullptr).value();
  }

  IceAgent* owner(const SocketAddr& addr) {
    for (auto* agent : {a.get(), b.get()})
      for (const auto& c : agent->local_candidates())
        if (c.resolved_addr() == addr) return agent;
    return nullptr;
  }

  void exchange_candidates() {
    for (const auto& c : a->local_candidates())
      b->add_remote_candidate(Candidate::unmarshal(c.marshal()).value());
    for (const auto& c : b->local_candidates())
      a->add_remote_candidate(Candidate::unmarshal(c.marshal()).value());
  }

  void start(bool a_controlling, bool b_controlling) {
    auto ca = a->local_credentials();
    auto cb = b->local_credentials();
    ASSERT_TRUE(a->start_checks(now, a_controlling, cb.ufrag, cb.pwd));
    ASSERT_TRUE(b->start_checks(now, b_controlling, ca.ufrag, ca.pwd));
  }

  // Moves every queued datagram until the network is quiet.
  void flush() {
    for (int round = 0; round < 100; ++round) {
      bool any = false;
      for (auto* from : {a.get(), b.get()}) {
        while (auto d = from->poll_outgoing()) {
          any = true;
          if (drop(*d)) continue;
          SocketAddr source = d->transport.local_addr;
          SocketAddr destination = d->transport.peer_addr;
          if (nat && source == nat->inside) {
            source = nat->outside;
          } else if (nat && destination == nat->inside) {
            continue;  // the inside cannot be reached from outside
          }
          if (nat && destination == nat->outside) destination = nat->inside;
          auto* to = owner(destination);
          if (!to) continue;
          StampedDatagram in{
              now, {destination, source, d->transport.transport_protocol, {}}, std::move(d->payload)};
          ++delivered;
          (void)to->handle_read(in);
        }
      }
      if (!any) break;
    }
    while (auto e = a->poll_event()) events_a.push_back(*e);
    while (auto e = b->poll_event()) events_b.push_back(*e);
  }

  void run_for(wire::Duration total, wire::Duration step = 10ms) {
    Instant end = now + total;
    while (now < end) {
      for (auto* agent : {a.get(), b.get()})
        if (auto t = agent->poll_timeout(); t && *t <= now) (void)agent->handle_timeout(now);
      flush();
      now += step;
    }
  }

  // Runs until both are Connected; gives the time it took, or none.
  std::optional<wire::Duration> run_until_connected(wire::Duration limit = 10s) {
    Instant begin = now;
    while (now - begin < limit) {
      run_for(10ms);
      if (a->state() == ConnectionState::Connected && b->state() == ConnectionState::Connected)
        return now - begin;
    }
    return std::nullopt;
  }
};

}  // namespace zelko::ice::testing
