#pragma once
// The protocol's identifiers and the monotonic instant, as the voice layer uses them.
#include <chrono>

#include "protocol/ids.hpp"

namespace zelko::voice {

using protocol::ChannelId;
using protocol::UserId;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// How long ago `since` lies; an instant after `now` counts as no time at all.
inline Duration age(Instant since, Instant now) { return now > since ? now - since : Duration::zero(); }

}  // namespace zelko::voice
