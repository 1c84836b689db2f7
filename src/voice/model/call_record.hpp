#pragma once
// The statistics of one call and the report it leaves when it finishes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "voice/model/call_counts.hpp"
#include "voice/model/hearing.hpp"
#include "voice/model/timed.hpp"
#include "voice/records/ids.hpp"
#include "voice/records/stats.hpp"

namespace zelko::voice::model {

struct FriendCallStats {
  std::string route;  // "direct" or "relay", with ", {} ms" when the rtt is known
  CallCounts counts;
  std::uint32_t drops = 0;
  Hearing hearing;
};

struct FriendCallRow {
  std::string route = {};  // "no route" when none was known
  UserId user{};
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t concealed = 0;
  std::uint64_t recovered = 0;
  std::uint64_t missing_in_speech = 0;
  std::uint64_t red = 0;
  std::uint64_t late = 0;
  std::uint64_t buffer_ms = 0;
  std::uint32_t drops = 0;
  Duration not_heard{};  // between a lost connection and the next audio, whoever's side it was
};

struct CallReport {
  std::vector<FriendCallRow> friends;  // ascending by user id
  // Friends of the call without a row of their own, and how many of them carried audio.
  std::uint64_t unlisted = 0;
  std::uint64_t unlisted_heard = 0;
  std::vector<std::pair<UserId, Duration>> echo_friends;  // blamed for a non-zero time
  std::vector<std::string> stalls;
  std::optional<std::string> starved_app;
  std::optional<std::uint32_t> echo_removed_db;
  Duration length{};
  Duration echo_heard{};
  Duration silent_mic{};
  Duration clipping_mic{};
  Duration starved{};
  Duration mic_hears_speakers{};
  Duration speakers_only{};
  Duration devices_down{};  // our devices lost (or failing to open) and not yet running again
  Duration loss_majority{};
  Duration upload_economy{};
  std::uint64_t capture_xruns = 0;
  std::uint64_t output_xruns = 0;
  std::uint64_t underruns = 0;
  std::uint64_t overruns = 0;
  std::uint64_t drift_drops = 0;
  std::uint64_t late_frames = 0;
  std::uint64_t max_gap_ms = 0;
  std::uint64_t max_process_us = 0;
  std::uint64_t max_capture_pause_ms = 0;
  std::uint64_t send_stalls = 0;
  std::uint64_t max_send_stall_ms = 0;
  std::uint64_t send_drops = 0;  // packets the send thread did not take in time: never sent
  double send_kbps = 0;          // our encoded voice, the share that never left our sockets taken out
  std::uint32_t reopens = 0;
  std::uint32_t our_side_drops = 0;
};

// Active from start to finish; the updates do nothing while inactive unless noted.
class CallRecord {
 public:
  void start(Instant now);
  // The report of an active record (which then becomes inactive); nothing when inactive.
  std::optional<CallReport> finish(Instant now);
  bool active() const { return start_.has_value(); }

  void on_hint(const std::optional<engine::AudioHintKind>& hint, Instant now);
  void on_echo_guard(bool leaking, Instant now);   // also while inactive
  void on_echo_removed(std::uint32_t removed_db);  // also while inactive
  void on_speakers_only(bool on, Instant now);
  // Our devices went away or failed to open: down until a pipeline opened after it makes
  // sound again, which its AudioStats snapshots show (frames for at least half the time).
  void on_devices_lost(Instant now);
  void on_audio_open(Instant now);
  void on_devices_switched();
  void on_stalled(const std::string& what);
  void on_upload_economy(bool on, Instant now);
  void on_loss_majority(bool on, Instant now);
  void on_echo_blame(UserId user, bool blamed, Instant now);
  // A drop of the friend's link, and from now on the friend is not heard.
  void on_link_lost(UserId user, Instant now);
  // Moves the drop, not the time the friend was not heard.
  void move_drop_to_our_side(UserId user);
  // We closed the friend's connection ourselves (a rejoin), without a drop of its own.
  void on_connection_lost(UserId user, Instant now);
  // The friend is out of the call with us.
  void on_left(UserId user, Instant now);
  // Friends `linked` does not name are out of the call with us.
  void on_left_unless(const std::function<bool(UserId)>& linked, Instant now);
  void on_audio_stats(const engine::AudioStats& stats, Instant now);
  void on_peer_stats(const engine::PeerStats& stats, Instant now);
  // A friend who parted without carrying audio: only counted from now on.
  void fold_unheard(UserId user);

  const std::map<UserId, FriendCallStats>& friends() const { return friends_; }
  // Friends not heard for most of their time in the call (Hearing::mostly_unheard).
  std::set<UserId> mostly_unheard(Instant now) const;

 private:
  struct Carried {
    std::uint64_t capture_xruns = 0, output_xruns = 0, underruns = 0, overruns = 0, drift_drops = 0,
                  late_frames = 0, send_stalls = 0, send_drops = 0;
    std::uint64_t max_gap_ms = 0, max_process_us = 0, max_capture_pause_ms = 0, max_send_stall_ms = 0;
  };
  Timed* hint_total(engine::AudioHintKind::Tag tag);
  void watch_devices_back(const engine::AudioStats& stats, Instant now);

  std::optional<Instant> start_;
  std::vector<std::string> stalls_;
  std::optional<std::string> starved_app_;
  std::optional<engine::AudioHintKind::Tag> hint_;
  std::optional<Instant> hint_since_;
  std::optional<std::uint32_t> echo_removed_db_;
  Timed echo_heard_, silent_mic_, clipping_mic_, starved_, mic_hears_speakers_, speakers_only_,
      loss_majority_, upload_economy_, devices_down_;
  // While down with a pipeline open again: the last look at its frame count.
  std::optional<std::pair<Instant, std::uint64_t>> down_probe_;
  std::optional<engine::AudioStats> first_audio_, latest_audio_;
  Carried carried_;
  std::map<UserId, FriendCallStats> friends_;
  std::map<UserId, Timed> echo_friends_;
  // Our RTP datagrams to every friend that left our sockets, and those that never did.
  std::uint64_t rtp_out_ = 0, rtp_unsent_ = 0;
  std::uint32_t reopens_ = 0;
  std::uint32_t our_side_drops_ = 0;
  std::uint64_t folded_ = 0;
  bool restart_expected_ = false;
};

// At most `most` rows stay: those who carried audio first, then those `in_room`
// at the end, then the others, each in ascending id; the rest are counted.
void keep_rows(CallReport& report, std::size_t most, const std::function<bool(UserId)>& in_room);

}  // namespace zelko::voice::model
