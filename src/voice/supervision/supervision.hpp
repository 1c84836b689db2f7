#pragma once
// The engine's once-a-second supervision as pure steps over small records: TURN trouble,
// capture pauses, glitch logs, echo figures, moved default devices, held links, relayed
// friends and route changes. The run loop feeds them and turns their answers into logs and events.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "voice/records/ids.hpp"
#include "voice/records/link_state.hpp"
#include "voice/records/stats.hpp"

namespace zelko::voice::engine {

// The process-wide TURN timeout counter against the value seen last: true once per growth.
bool turn_trouble(std::uint64_t& baseline, std::uint64_t counter);

// The longest capture-callback pause of the last second, in whole ms, when it reached 50 ms.
std::optional<std::uint64_t> capture_pause_ms(std::uint64_t pause_us);

// A friend's leveling gain worth carrying over to its next connection (finite, not zero).
bool carried_gain(float gain);

struct GlitchBaseline {
  Instant at{};
  AudioStats stats;
};

// "microphone glitches {}, speaker glitches {}, underruns {}, ...": the growth against the baseline.
std::string glitch_text(const AudioStats& baseline, const AudioStats& now);

// Every 10 s: the summary text when underruns, overruns, late frames or drift drops grew;
// the baseline moves on every 10 s mark and restarts with a new pipeline.
std::optional<std::string> glitch_summary(std::optional<GlitchBaseline>& baseline, const AudioStats& stats,
                                          Instant now);

struct GlitchWindow {
  std::optional<Instant> start;
  std::uint64_t base = 0;
};

struct GlitchBurst {
  std::uint64_t count = 0;
  double per_minute = 0;
  bool operator==(const GlitchBurst&) const = default;
};

// A 10 s window over one glitch counter (capture or output xruns): the growth when it closed.
std::optional<GlitchBurst> glitch_window(GlitchWindow& window, std::uint64_t count, Instant now);

// The echo removal worth reporting: the canceller's ERLE in steps of 5 dB from 6 dB, else none.
std::optional<std::uint32_t> echo_removal(float erle_db);

// The removal last reported in an EchoCancel event.
struct EchoCancelReporter {
  std::optional<std::uint32_t> last;
  // True when the removal changed (none and a value count): emit `last`.
  bool update(float erle_db);
};

struct DefaultDevices {
  std::optional<std::string> input;
  std::optional<std::string> output;
};

struct DevicesInUse {
  bool input_named = false;   // the set-up names its input device
  bool output_named = false;  // the set-up names its output device
  bool microphone = false;    // the source is the microphone
  std::optional<std::string> input_id;
  std::optional<std::string> output_id;
};

struct DevicesMoved {
  bool input = false;
  bool output = false;
  bool any() const { return input || output; }
  bool operator==(const DevicesMoved&) const = default;
};

// Whether the defaults moved away from the devices in use (a failed query moves nothing).
DevicesMoved devices_moved(const DevicesInUse& in_use, const std::optional<DefaultDevices>& defaults);

// Speakers only: true when a new default microphone appeared (retry it now); remembers the id.
bool new_default_microphone(std::optional<std::string>& last_seen,
                            const std::optional<DefaultDevices>& defaults);

// A link that ICE called disconnected while the friend's voice still arrived.
struct HeldLink {
  std::uint64_t delivered_seen = 0;
  std::optional<Instant> last_audio;
  std::optional<Instant> hold;
};

// Once a second: notes new audio; true when a held link's voice stopped too (the hold ends).
bool held_link_falls(HeldLink& link, std::uint64_t delivered, Instant now);

// A hold outlives a passing disconnection by this much at most: ICE that stays
// disconnected while their voice arrives has lost our way to them, not theirs to us.
inline constexpr Duration kHoldLimit = std::chrono::seconds(5);
// True (and the hold ends) once a held link has been held that long.
bool hold_outlasted(HeldLink& link, Instant now);

// Whether the friend's direction is alive: every packet its connection brings (voice,
// and reports, which a friend who pauses or is muted still sends), seen once a second.
struct FriendPath {
  std::uint64_t seen = 0;
  // The last tick at which the count grew since the link last connected.
  std::optional<Instant> heard;
  // The link fell for it while ICE still called it connected.
  bool fell = false;
};
// A connected link that brings nothing for this long has lost the friend's direction.
inline constexpr Duration kSilentPath = std::chrono::seconds(5);
// Once a second while the link is connected: true (and the path marked fallen) when the
// friend was heard since the link connected and not for kSilentPath. A friend who never
// sent anything on this connection is not judged.
bool path_fell_silent(FriendPath& path, std::uint64_t packets, Instant now);
// Once a second while the path is marked fallen: true (and the mark cleared) when
// packets arrive again.
bool path_heard_again(FriendPath& path, std::uint64_t packets, Instant now);
// ICE reported a new state: it speaks for the link again, and a connected link is
// judged anew from its first packets.
void path_follows_ice(FriendPath& path);

// The friends whose route runs over a relay, remembered across links.
class RelayedSet {
 public:
  // The whole set to emit when this friend's relayed state changed the set.
  std::optional<std::vector<UserId>> update(UserId user, bool relayed);
  void replace(std::set<UserId> friends) { friends_ = std::move(friends); }
  const std::set<UserId>& friends() const { return friends_; }

 private:
  std::set<UserId> friends_;
};

// The kinds of a friend's last reported route: true (and stored) when this route's differ.
bool route_changed(std::optional<std::pair<CandidateKind, CandidateKind>>& last, CandidateKind local,
                   CandidateKind remote);

}  // namespace zelko::voice::engine
