#pragma once
// Two data-channel sets (or a set and a raw association) wired back to back
// through their DTLS data seams, over a scripted link that can drop and
// reorder, on a test clock that only moves forward.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "stack/data_channel_set.hpp"

namespace zelko::stack::testing {

// One clock for every test in the process: the SCTP library's clock is global.
inline wire::Instant& test_clock() {
  static wire::Instant now = std::chrono::steady_clock::now();
  return now;
}

// While on, the process's wall clock follows test_clock(): the SCTP library
// checks retransmissions against the wall clock.
void follow_test_clock(bool on);

// Decides the fate of each packet of one direction, by its index.
struct LinkScript {
  std::function<bool(std::size_t)> drop = [](std::size_t) { return false; };
  bool reorder = false;  // every pair of packets in one pump arrives swapped
  std::size_t sent = 0;

  std::vector<std::vector<std::uint8_t>> pass(std::vector<std::vector<std::uint8_t>> packets) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& p : packets) {
      if (!drop(sent++)) out.push_back(std::move(p));
    }
    if (reorder) {
      for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
    return out;
  }
};

template <class T>
std::vector<std::vector<std::uint8_t>> drain_packets(T& side) {
  std::vector<std::vector<std::uint8_t>> out;
  while (auto p = side.poll_dtls_data()) out.push_back(std::move(*p));
  return out;
}

// A is the DTLS client, B the server.
template <class A, class B>
struct Wire {
  A& a;
  B& b;
  LinkScript a_to_b{};
  LinkScript b_to_a{};

  Wire(A& a_side, B& b_side) : a(a_side), b(b_side) { follow_test_clock(true); }
  ~Wire() { follow_test_clock(false); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Moves packets both ways and lets time pass, until nothing moves for
  // quiet_rounds rounds (or the round budget ends). A lossy link needs a long
  // quiet spell: retransmission timers back off.
  void pump(int rounds = 400, int quiet_rounds = 30,
            std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    int quiet = 0;
    for (int i = 0; i < rounds && quiet < quiet_rounds; ++i) {
      auto& now = test_clock();
      auto ab = a_to_b.pass(drain_packets(a));
      auto ba = b_to_a.pass(drain_packets(b));
      quiet = ab.empty() && ba.empty() ? quiet + 1 : 0;
      for (auto& p : ab) b.handle_dtls_data(p, now);
      for (auto& p : ba) a.handle_dtls_data(p, now);
      now += step;
      a.handle_timeout(now);
      b.handle_timeout(now);
    }
  }
};

// Drops about percent of the packets, at places a seeded generator picks (a
// periodic pattern can lock onto the retransmissions and drop them all).
inline std::function<bool(std::size_t)> random_loss(unsigned percent, unsigned seed = 1) {
  auto gen = std::make_shared<std::minstd_rand>(seed);
  return [gen, percent](std::size_t) { return (*gen)() % 100 < percent; };
}

inline std::vector<DataChannelEvent> drain_events(DataChannelSet& s) {
  std::vector<DataChannelEvent> out;
  while (auto e = s.poll_event()) out.push_back(*e);
  return out;
}

inline std::vector<DataChannelMessageRecord> drain_messages(DataChannelSet& s) {
  std::vector<DataChannelMessageRecord> out;
  while (auto m = s.poll_message()) out.push_back(std::move(*m));
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace zelko::stack::testing
