/*
 * Picks the first channel of the right kind in list order and words the repeated chat posts. Both
 * pickers return a pointer into the caller's vector, good only while that vector stays unchanged;
 * null means that no channel fits.
 */
#include "app/ready_choices.hpp"

#include <fmt/format.h>

namespace zelko::zelko_call {

namespace {

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

const protocol::Channel* pick_voice_channel(const std::vector<protocol::Channel>& channels,
                                            const std::optional<std::string>& wanted) {
  for (const auto& c : channels)
    if (c.kind == protocol::ChannelKind::Voice && (!wanted || equal_ascii_case(c.name, *wanted))) return &c;
  return nullptr;
}

const protocol::Channel* first_text_channel(const std::vector<protocol::Channel>& channels) {
  for (const auto& c : channels)
    if (c.kind == protocol::ChannelKind::Text) return &c;
  return nullptr;
}

std::string say_content(std::string_view text, std::uint64_t repeat, std::uint64_t i) {
  // With text "hi", repeat 3 and i 2 give "hi #2"; repeat 0 or 1 gives plain "hi".
  return repeat < 2 ? std::string(text) : fmt::format("{} #{}", text, i);
}

}  // namespace zelko::zelko_call
