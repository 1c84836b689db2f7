#pragma once
// A state whose time is totalled over a call.
#include <optional>

#include "voice/records/ids.hpp"

namespace zelko::voice::model {

// Begin opens a period, end adds it to the total.
struct Timed {
  Duration total{};
  std::optional<Instant> since;

  void begin(Instant now);
  void end(Instant now);
  // The total with an open period counted up to `now`.
  Duration upto(Instant now) const;
};

}  // namespace zelko::voice::model
