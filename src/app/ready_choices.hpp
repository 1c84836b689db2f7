#pragma once
// What each "ready" makes the call client choose: the voice channel to join
// and the chat posts of --say.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace zelko::zelko_call {

// The first voice channel, or the first whose name equals `wanted` without
// regard to ASCII case.
const protocol::Channel* pick_voice_channel(const std::vector<protocol::Channel>& channels,
                                            const std::optional<std::string>& wanted);
const protocol::Channel* first_text_channel(const std::vector<protocol::Channel>& channels);
// The content of --say post `i` (1-based) of `repeat`: the text itself when
// `repeat` is below 2, else "text #i". Posts are made one at a time, so a
// huge --say-repeat never sits in memory.
std::string say_content(std::string_view text, std::uint64_t repeat, std::uint64_t i);

}  // namespace zelko::zelko_call
