#pragma once
// The model's record of one friend's link while we are in a voice room.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voice/model/link_notice.hpp"
#include "voice/records/ids.hpp"
#include "voice/records/link_state.hpp"

namespace zelko::voice::model {

// One PeerStats sample, as the link-down report reads it.
struct StatsSample {
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t received = 0;   // since the previous sample
  std::uint64_t concealed = 0;  // since the previous sample
  std::uint32_t buffer_ms = 0;
  bool relayed = false;
};

// What the link-down report keeps between a fall and the return.
struct LinkDownState {
  std::optional<std::vector<StatsSample>> pending;  // the history when the link fell
  std::optional<Instant> down_at;
  engine::RebuildHow rebuild = engine::RebuildHow::IceRestart;
  std::optional<Instant> rebuilt_at;
  LinkCause cause = LinkCause::unknown();
  std::optional<std::string> route;
  std::optional<Instant> our_side_at;
  bool up = false;
};

// Display "Caller" or "Callee": whether we make the offer on this link.
enum class Role : std::uint8_t { Caller, Callee };
std::string_view role_text(Role role);

inline constexpr std::size_t kHistorySamples = 30;

struct FriendLink {
  engine::LinkState state = engine::LinkState::Signaling;
  Instant state_since{};
  bool they_call = false;  // listed after us: the friend calls, we answer
  bool speaking = false;
  bool dial_waiting = false;   // a call the roster asked for waits for the dial budget
  bool engine_knows = false;   // a call or an answer for it went to the engine
  std::uint32_t attempts = 0;  // redials since last connected
  std::optional<Instant> next_attempt;
  std::optional<Instant> lost_since;
  std::optional<Instant> last_restart;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_counters;  // (received, concealed)
  std::deque<StatsSample> history;
  LinkDownState down;

  static FriendLink fresh(bool they_call, Instant now) {
    FriendLink link;
    link.state_since = now;
    link.they_call = they_call;
    return link;
  }
  Role role() const { return they_call ? Role::Callee : Role::Caller; }

  // Back to signaling for a new connection that we dial; history and report state stay.
  void reset_for_dial(Instant now) {
    state = engine::LinkState::Signaling;
    state_since = now;
    next_attempt.reset();
    lost_since.reset();
    last_restart.reset();
    speaking = false;
    they_call = false;
    dial_waiting = false;
    if (down.pending) {
      down.rebuild = engine::RebuildHow::NewConnection;
      down.rebuilt_at = now;
    }
  }
};

}  // namespace zelko::voice::model
