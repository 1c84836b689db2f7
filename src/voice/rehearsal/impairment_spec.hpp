#pragma once
// ImpairmentSpec: a rehearsed bad network (loss, bursts, delay, jitter, duplication,
// a rate limit, blackouts), read from a compact "key=value,..." text and printed back.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zelko::voice::sockets {

enum class ImpairDirection : std::uint8_t { In, Out, Both };

// "In", "Out", "Both".
std::string_view direction_text(ImpairDirection dir);

struct ImpairmentSpec {
  float loss = 0;             // percent, 0..100
  float burst = 1;            // mean loss run length, at least 1 (1: independent losses)
  std::uint32_t delay = 0;    // ms
  std::uint32_t jitter = 0;   // ms of extra random delay
  float dup = 0;              // percent of datagrams sent twice
  std::uint32_t rate = 0;     // kbit/s, 0: no limit
  std::uint32_t queue = 200;  // ms the rate limiter may hold
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blackouts;  // (start s, length s), sorted
  ImpairDirection dir = ImpairDirection::Both;
  std::uint64_t seed = 1;
  bool ws = false;  // freeze the WebSocket during blackouts

  // The spec or an error "`item`: what is wrong".
  static Result<ImpairmentSpec> parse(std::string_view text);

  // Rate, delay and jitter 0, loss and dup 0 or below, no blackout.
  bool impairs_nothing() const;

  bool operator==(const ImpairmentSpec&) const = default;
};

// "loss 5% (bursts of 3), delay 40+10 ms, dup 0%, dir Both, seed 1" and the optional parts.
std::string display_text(const ImpairmentSpec& spec);

}  // namespace zelko::voice::sockets
