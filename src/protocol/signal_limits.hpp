#pragma once
// How long a signalling text (a session description, a candidate) may be and
// still be kept when a server message is read. A longer one is read over with
// every check, counted and not kept; the rest of its message is read as usual,
// so that its sender is known.
#include <cstddef>
#include <limits>

namespace zelko::protocol {

struct SignalLimits {
  std::size_t sdp = std::numeric_limits<std::size_t>::max();
  std::size_t candidate = std::numeric_limits<std::size_t>::max();
};

// A text over its limit: its length once decoded, and the limit.
struct Overrun {
  std::size_t bytes = 0;
  std::size_t limit = 0;
  friend bool operator==(const Overrun&, const Overrun&) = default;
};

}  // namespace zelko::protocol
