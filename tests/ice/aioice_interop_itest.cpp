// Our agent against an independent ICE implementation (aioice) over UDP on
// 127.0.0.1, with credentials and candidates exchanged through the peer's pipes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/python_peer.hpp"
#include "ice/agent.hpp"

namespace zelko::ice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using zelko::testing::LoopbackUdp;
using zelko::testing::PythonPeer;

// What one run showed from both sides. The peer_ fields come from the lines the peer prints, the
// others from our agent, so a test can compare two independent views of the same connection.
struct Outcome {
  bool peer_connected = false;
  bool peer_controlling = false;
  bool peer_alive = false;
  bool we_controlling = false;
  std::vector<ConnectionState> states;
  std::uint64_t requests_received = 0;
  std::uint64_t keepalives_sent = 0;
  std::string peer_error;
};

// Runs one session in a single loop: wait, read the peer's lines, read the socket, run the timer,
// send, collect events. It ends when the peer reports that it is alive or reports an error, or
// after 40 s. Checks here are EXPECT because ASSERT cannot be used in a function that returns a
// value.
Outcome run(bool we_control, bool peer_controls, std::optional<std::uint64_t> our_tb = std::nullopt,
            std::optional<std::uint64_t> peer_tb = std::nullopt, int hold_s = 10) {
  Outcome out;
  LoopbackUdp sock;
  EXPECT_TRUE(sock.bound());
  wire::SocketAddr local{wire::IpAddr::v4({127, 0, 0, 1}), sock.port()};

  std::vector<std::string> args = {"--controlling", peer_controls ? "1" : "0", "--hold",
                                   std::to_string(hold_s)};
  if (peer_tb) args.insert(args.end(), {"--tiebreaker", std::to_string(*peer_tb)});
  PythonPeer peer("tests/ice/aioice_peer.py", args);

  auto t0 = Clock::now();
  auto agent = IceAgent::create(t0, IceAgentConfig{}, nullptr).value();
  if (our_tb) agent->set_tiebreaker_for_test(*our_tb);
  CandidateConfig cc;
  cc.network = "udp";
  cc.address = "127.0.0.1";
  cc.port = local.port;
  cc.component = 1;
  agent->add_local_candidate(Candidate::new_host(cc).value());

  std::string ufrag, pwd;
  std::vector<Candidate> remote;
  bool started = false;
  auto deadline = t0 + 40s;
  while (Clock::now() < deadline && !out.peer_alive && out.peer_error.empty()) {
    auto now = Clock::now();
    int wait_ms = 20;
    // Waits until the agent's deadline but at most 20 ms, and not at all when it is overdue: due
    // in 150 ms gives 20, due 5 ms ago gives 0.
    if (auto t = agent->poll_timeout())
      wait_ms = static_cast<int>(
          std::clamp<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*t - now).count(), 0, 20));
    pollfd fds[2] = {{sock.fd(), POLLIN, 0}, {peer.out_fd(), POLLIN, 0}};
    poll(fds, 2, wait_ms);
    // Read again because poll may have slept; the datagrams and the timer below need the time
    // after the wait.
    now = Clock::now();

    for (const auto& line : peer.read_lines()) {
      if (line.starts_with("ufrag "))
        ufrag = line.substr(6);
      else if (line.starts_with("pwd "))
        pwd = line.substr(4);
      else if (line.starts_with("candidate ")) {
        // A candidate our parser refuses is left out, and the run goes on with the others.
        if (auto c = Candidate::unmarshal(line.substr(10))) remote.push_back(*c);
      } else if (line == "end" && !started) {
        // "end" closes the peer's description, so credentials and candidates are complete by now.
        // The flag keeps the checks from being started twice.
        started = true;
        for (auto& c : remote) agent->add_remote_candidate(c);
        EXPECT_TRUE(agent->start_checks(now, we_control, ufrag, pwd));
        auto creds = agent->local_credentials();
        // The answer has the same form as what the peer sent, and its "end" comes last so that the
        // peer can tell when it has everything.
        peer.send_line("ufrag " + creds.ufrag);
        peer.send_line("pwd " + creds.pwd);
        for (const auto& c : agent->local_candidates()) peer.send_line("candidate " + c.marshal());
        peer.send_line("end");
      } else if (line.starts_with("connected ")) {
        out.peer_connected = true;
        // The digit is the role the peer itself reports at the end, after any role conflict was
        // settled.
        out.peer_controlling = line == "connected 1";
      } else if (line == "alive") {
        out.peer_alive = true;
      } else if (line.starts_with("error") || line.starts_with("lost")) {
        out.peer_error = line;
      }
    }

    std::uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n;
    while ((n = recvfrom(sock.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen)) > 0) {
      std::array<std::uint8_t, 4> ip;
      // sin_addr is already in network byte order, so a plain copy gives the bytes as written, 127
      // first; the port needs ntohs.
      std::memcpy(ip.data(), &from.sin_addr, 4);
      wire::StampedDatagram d{
          now,
          {local, {wire::IpAddr::v4(ip), ntohs(from.sin_port)}, wire::TransportProtocol::Udp, {}},
          std::vector<std::uint8_t>(buf, buf + n)};
      (void)agent->handle_read(d);
      // recvfrom overwrites the length with the size of the address it stored, so it has to be
      // restored before the next call.
      flen = sizeof from;
    }
    // Runs after the reads, so an answer that has already arrived counts before a timeout is
    // judged.
    if (auto t = agent->poll_timeout(); t && *t <= now) (void)agent->handle_timeout(now);
    // Drained after both steps above, since a received datagram and an expired timer can each
    // queue something to send.
    while (auto d = agent->poll_outgoing()) {
      const auto& to = d->transport.peer_addr;
      // Loopback only.
      if (!to.ip.is_v4() || to.ip.bytes()[0] != 127) continue;
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_port = htons(to.port);
      std::memcpy(&dst.sin_addr, to.ip.bytes().data(), 4);
      sendto(sock.fd(), d->payload.data(), d->payload.size(), 0, reinterpret_cast<sockaddr*>(&dst),
             sizeof dst);
    }
    while (auto e = agent->poll_event())
      if (e->kind == AgentEvent::Kind::ConnectionStateChanged) out.states.push_back(e->state);
  }
  if (auto sel = agent->selected_pair()) {
    // The counters belong to the pair selected at the end; traffic on other pairs is not included.
    out.requests_received = agent->check_list()[*sel].requests_received;
    out.keepalives_sent = agent->check_list()[*sel].keepalives_sent;
  }
  // Makes an unfinished run visible: one that stops while still Checking ends with Checking twice
  // and cannot match the expected list.
  if (agent->state() != ConnectionState::Connected) out.states.push_back(agent->state());
  out.we_controlling = agent->is_controlling();
  return out;
}

// Meant for runs with the default hold of 10 s, as a shorter one would not reach the keepalive
// count. The state list must match exactly, so a drop and recovery during the hold also fails.
void expect_up_and_held(const Outcome& o) {
  EXPECT_TRUE(o.peer_error.empty()) << o.peer_error;
  EXPECT_TRUE(o.peer_connected);
  EXPECT_TRUE(o.peer_alive);
  EXPECT_EQ(o.states, (std::vector{ConnectionState::Checking, ConnectionState::Connected}));
  // About 5 keepalives in 10 s (2 s pacing) and the peer's consent checks answered.
  EXPECT_GE(o.keepalives_sent, 4u);
  EXPECT_GE(o.requests_received, 2u);
}

TEST(AioiceInterop, WeControl) {
  auto o = run(true, false);
  expect_up_and_held(o);
  EXPECT_FALSE(o.peer_controlling);
}

TEST(AioiceInterop, PeerControls) {
  auto o = run(false, true);
  expect_up_and_held(o);
  EXPECT_TRUE(o.peer_controlling);
}

// Both sides claim the same role: the larger tie-breaker must end controlling on
// both sides, or the two would never agree on a pair.
TEST(AioiceInterop, RoleConflictSettlesOnTheLargerTiebreaker) {
  for (bool both_controlling : {true, false}) {
    for (bool ours_larger : {true, false}) {
      // The last argument shortens the hold to 2 s, because these four runs look at the roles and
      // not at keepalives; that is why the counters are not checked here.
      auto o = run(both_controlling, both_controlling, ours_larger ? 9000 : 10, ours_larger ? 10 : 9000, 2);
      SCOPED_TRACE(::testing::Message()
                   << "both controlling " << both_controlling << ", ours larger " << ours_larger);
      EXPECT_TRUE(o.peer_error.empty()) << o.peer_error;
      EXPECT_TRUE(o.peer_connected);
      EXPECT_TRUE(o.peer_alive);
      // The peer must report the opposite of our role: with 9000 against its 10 we control and it
      // says 0, whatever both claimed at the start.
      EXPECT_NE(o.peer_controlling, ours_larger);
      EXPECT_EQ(o.we_controlling, ours_larger);
      EXPECT_EQ(o.states, (std::vector{ConnectionState::Checking, ConnectionState::Connected}));
    }
  }
}

}  // namespace
}  // namespace zelko::ice
