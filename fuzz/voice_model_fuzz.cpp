// A stream of server frames and engine events into the voice model: it must never
// crash, and it must never answer an offer from a user outside our voice room.
//
// Input: lines. A line starting with '!' is an engine event or a clock step
// (its next bytes pick the kind, the friend and the state); any other line is
// one server frame as JSON.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <variant>

#include "voice/model/model.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelko::voice;
namespace event = engine::event;

engine::EngineEvent event_from(std::string_view op) {
  const auto at = [&](std::size_t i) -> std::uint8_t { return i < op.size() ? op[i] : 0; };
  const UserId user{at(2) % 8};
  switch (at(1) % 8) {
    case 0:
      return event::Link{user, static_cast<engine::LinkState>(at(3) % 5)};
    case 1:
      return event::LinkRebuilt{user, static_cast<engine::RebuildHow>(at(3) % 2)};
    case 2:
      return engine::PeerStats{
          .user = user,
          .route = engine::PeerRoute{"10.0.0.1:1", at(4), engine::CandidateKind(at(3) % 5),
                                     engine::CandidateKind(at(4) % 5)},
          .received = at(3) * 40u,
          .delivered = at(4) * 40u,
          .concealed = at(5),
          .recovered = at(6),
          .missing_in_speech = at(7),
          .buffer_frames = at(5)};
    case 3:
      return event::Speaking{at(3) % 2 ? std::optional(user) : std::nullopt, (at(4) % 2) != 0};
    case 4:
      return engine::AudioStats{.frames = at(3) * 100u, .underruns = at(4), .bytes_encoded = at(5) * 1000u};
    case 5:
      return event::Trouble{"x"};
    case 6:
      return event::AudioHint{at(3) % 2 ? std::optional(engine::AudioHintKind{
                                              static_cast<engine::AudioHintKind::Tag>(at(4) % 4), "app"})
                                        : std::nullopt};
    default:
      return event::AudioClosed{};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  model::VoiceModel voice(UserId{1});
  Instant now = Instant{} + 1000s;
  voice.join(ChannelId{1}, now);
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    now += 300ms;
    if (!line.empty() && line[0] == '!') {
      if (line.size() > 1 && line[1] == 't') {
        voice.tick(now);
      } else {
        voice.on_engine_event(event_from(line), now);
        (void)voice.take_link_notices();
      }
      continue;
    }
    auto msg = zelko::protocol::ServerMsg::from_json(line);
    if (!msg) continue;
    std::set<UserId> linked;
    if (const auto* links = voice.links()) {
      for (const auto& [user, link] : *links) linked.insert(user);
    }
    for (const auto& action : voice.on_server_message(*msg, now)) {
      const auto* e = std::get_if<engine::action::Engine>(&action);
      const auto* answer = e ? std::get_if<engine::command::Answer>(&e->command) : nullptr;
      if (!answer) continue;
      const auto& members = voice.roster_members();
      const bool member = std::find(members.begin(), members.end(), answer->user) != members.end();
      if (!member && !linked.contains(answer->user)) __builtin_trap();  // a stranger got our voice
    }
  }
  voice.leave(now);
  return 0;
}
