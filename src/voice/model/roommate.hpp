#pragma once
// The model's record of a friend who shared our voice room in this run. It
// outlives the friend's link (redials, answered offers) and the room itself,
// so the end of the call knows who left and in what role each link was.
#include <optional>

#include "voice/model/friend_link.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::model {

struct Roommate {
  Instant since{};                // in the room with us from
  std::optional<Instant> parted;  // no longer: it left, or our room ended
  bool left = false;              // it was the friend who left the room
  Role role = Role::Caller;       // its link's role, the last one it had
  bool heard = false;             // it carried audio to us

  bool in_room() const { return !parted; }
};

}  // namespace zelko::voice::model
