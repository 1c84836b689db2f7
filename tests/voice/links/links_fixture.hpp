/*
 * Each EngineSide holds the receiving ends of the two channels that its PeerLinks writes to, so
 * notices and signals wait there until pump() drains them. pump() gives notices back to the links
 * that posted them, records the events, and hands offers, answers and candidates to the addressed
 * side's links. A test passes its body to run(), which spawns it and turns the io_context; inside
 * the body, until_connected() alternates pump() with short pauses. Body, pump and records share
 * the thread that called run(), so the records need no lock.
 */
#pragma once
// Engines' link sets in one process on loopback, their signals handed across as the
// server would (to the side the message names), on one io_context the test runs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voice/links/peer_links.hpp"

namespace zelko::voice::engine::links_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline asio::awaitable<void> links_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs a test body on the io context until it ends or the limit passes (a failure then).
template <class F>
void run_until_done(asio::io_context& io, F body, std::chrono::seconds limit) {
  // Set only when the body returns normally. The detached spawn discards an exception, so a body
  // that throws shows up as done still false at the limit.
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  // Short slices let the loop look at done and the deadline even while open sockets or timers keep
  // the io_context in work.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done);
}

struct EngineSide {
  UserId self;
  NoticeReceiver notices;
  Receiver<EngineEvent> events;
  std::unique_ptr<PeerLinks> links;
  std::vector<std::pair<UserId, LinkState>> link_events;
  std::vector<std::string> errors;
  std::vector<std::string> signals;     // "offer", "answer", "ice"
  std::vector<std::string> candidates;  // the "candidate" texts sent
  std::vector<EngineEvent> all_events;

  explicit EngineSide(UserId id, VoiceConfig voice = {}, ServerResolver::Lookup lookup = resolve_host_port)
      : self(id) {
    auto [ntx, nrx] = unbounded_channel<EngineNotice>();
    auto [etx, erx] = unbounded_channel<EngineEvent>();
    notices = std::move(nrx);
    events = std::move(erx);
    links = std::make_unique<PeerLinks>(std::move(voice), std::move(ntx), std::move(etx), std::move(lookup));
    // Port 0 lets the system pick a free port, so the sides can share one address. A loopback
    // address must be named to be offered as a candidate.
    links->set_udp_addresses({"127.0.0.1:0"});
  }
  // Searches from the newest event back: Signaling then Connected for one user gives Connected. A
  // user with no event gives nullopt.
  std::optional<LinkState> last_state(UserId user) const {
    for (auto it = link_events.rbegin(); it != link_events.rend(); ++it)
      if (it->first == user) return it->second;
    return std::nullopt;
  }
};

struct LinksFixture : ::testing::Test {
  asio::io_context io;
  EngineSide a{UserId(10)}, b{UserId(20)}, c{UserId(30)};

  EngineSide* side_of(UserId user) {
    for (auto* s : {&a, &b, &c})
      if (s->self == user) return s;
    return nullptr;
  }

  // Runs after the sides are constructed but before the test body, so it is in place when links
  // are opened.
  void SetUp() override { ::setenv("ZELKO_NO_IPV6", "1", 1); }

  // One round of each side's notices and events; signals go to the other side.
  asio::awaitable<void> pump() {
    // The order matters within a round: an offer from a can be answered by b in the same pump,
    // while b's answer waits for the next one to reach a.
    for (auto* from : {&a, &b, &c}) {
      for (;;) {
        // Notices go first because handling one may emit events, which the loop below then picks
        // up in the same round.
        auto [s, n] = from->notices.try_recv();
        if (s != RecvState::Value) break;
        co_await from->links->on_notice(std::move(*n));
      }
      for (;;) {
        auto [s, e] = from->events.try_recv();
        if (s != RecvState::Value) break;
        from->all_events.push_back(*e);
        if (auto* link = std::get_if<event::Link>(&*e))
          from->link_events.emplace_back(link->user, link->state);
        if (auto* err = std::get_if<event::VoiceError>(&*e)) from->errors.push_back(err->message);
        if (auto* sig = std::get_if<event::Signal>(&*e)) {
          auto& v = sig->msg.value;
          // The names cross over here: on_answer takes a friend's offer and answers it, while
          // on_remote_answer takes the answer to our own.
          if (auto* offer = std::get_if<protocol::ClientMsg::RtcOffer>(&v)) {
            from->signals.push_back("offer");
            if (auto* to = side_of(offer->to)) co_await to->links->on_answer(from->self, offer->sdp);
          } else if (auto* answer = std::get_if<protocol::ClientMsg::RtcAnswer>(&v)) {
            from->signals.push_back("answer");
            if (auto* to = side_of(answer->to)) co_await to->links->on_remote_answer(from->self, answer->sdp);
          } else if (auto* ice = std::get_if<protocol::ClientMsg::RtcIce>(&v)) {
            from->signals.push_back("ice");
            from->candidates.push_back(ice->candidate);
            if (auto* to = side_of(ice->to)) co_await to->links->on_remote_ice(from->self, ice->candidate);
          }
        }
      }
    }
  }

  // Looks at the last recorded states only, so a test waiting for a second connection must clear
  // link_events first or the old Connected ends the wait at once.
  asio::awaitable<bool> until_connected(EngineSide& x, EngineSide& y) {
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < end) {
      co_await pump();
      if (x.last_state(y.self) == LinkState::Connected && y.last_state(x.self) == LinkState::Connected)
        co_return true;
      co_await links_pause(5ms);
    }
    co_return false;
  }
  asio::awaitable<bool> until_connected() { co_return co_await until_connected(a, b); }

  template <class F>
  void run(F body) {
    run_until_done(io, std::move(body), 20s);
  }
};

}  // namespace zelko::voice::engine::links_test
