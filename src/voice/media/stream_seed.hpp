#pragma once
// Random starts for RTP streams: a keyed hash (SipHash-1-3) under keys drawn
// once per process, of the wall-clock time and what tells the stream apart.
#include <cstdint>
#include <span>

namespace zelko::voice::engine {

// SipHash with c compression and d finalisation rounds.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);
// SipHash-1-3 under the process's random keys.
std::uint64_t process_hash(std::span<const std::uint8_t> data);
// Nanoseconds since 1970 on the wall clock; 0 for a clock set before 1970.
std::uint64_t wall_clock_nanos();

}  // namespace zelko::voice::engine
