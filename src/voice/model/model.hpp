#pragma once
// VoiceModel: the client's model of its voice room. It turns server messages and
// engine events into actions, decides who calls whom and when a fallen link is
// restarted or dialled again, and keeps the call's statistics. No I/O: every
// operation is given the current monotonic instant.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/server_msg.hpp"
#include "stack/sdp.hpp"
#include "voice/model/call_record.hpp"
#include "voice/model/candidate_budget.hpp"
#include "voice/model/echo_blame.hpp"
#include "voice/model/friend_link.hpp"
#include "voice/model/link_notice.hpp"
#include "voice/model/loss_majority.hpp"
#include "voice/model/model_action.hpp"
#include "voice/model/roommate.hpp"
#include "voice/model/token_bucket.hpp"
#include "voice/records/event.hpp"
#include "voice/records/ids.hpp"

namespace zelko::voice::model {

using Actions = std::vector<engine::ModelAction>;

struct Room {
  enum class Kind : std::uint8_t { Idle, Joining, InVoice };
  Kind kind = Kind::Idle;
  ChannelId channel{};
  std::map<UserId, FriendLink> links;  // only while InVoice
};

class VoiceModel {
 public:
  // How long an offer from a user outside our room waits for a roster that names it.
  static constexpr Duration kHeldOfferLife = std::chrono::seconds(5);
  // Candidates kept per held offer, and their bytes; later ones are dropped.
  static constexpr std::size_t kHeldCandidates = 64;
  static constexpr std::size_t kHeldCandidateBytes = 64 * 1024;
  // Offers held at once: a room's worth of friends joining together.
  static constexpr std::size_t kHeldOffers = 16;
  // Larger texts cannot be a description or a candidate the stack would read.
  static constexpr std::size_t kMaxSdpBytes = stack::sdp::kMaxSdpBytes;
  static constexpr std::size_t kMaxCandidateBytes = stack::sdp::kMaxLineBytes + 1024;
  // How long a link being set up gets before it is dialled again the first time.
  static constexpr Duration kFirstRedial = std::chrono::seconds(8);
  // Friends we hold links with at once: a mesh of more cannot carry everyone's
  // audio anyway. Members past it get no link; their offers are not answered.
  static constexpr std::size_t kMaxLinks = 32;
  // Calls and redials: a room's worth at once, then a few a second. A call past
  // them waits for a later tick, so a member gone again before then is never
  // dialled.
  static constexpr double kDialBurst = kMaxLinks;
  static constexpr double kDialsPerSecond = 4;
  // Friends who shared our room but never carried audio, kept by name once they
  // parted; later ones are only counted.
  static constexpr std::size_t kKeptUnheard = kMaxLinks;

  explicit VoiceModel(UserId me) : me_(me) {}

  Actions join(ChannelId channel, Instant now);
  Actions leave(Instant now);
  // The once-a-second step: resume deadline, echo blame, restarts and redials.
  Actions tick(Instant now);
  // Trouble on our side (our connection dropped): the next falls are not the friends' fault.
  void mark_our_side(Instant now);
  Actions on_server_message(const protocol::ServerMsg& msg, Instant now);
  void on_engine_event(const engine::EngineEvent& event, Instant now);

  // Reported after a join; no server message changes them.
  void set_muted(bool muted) { muted_ = muted; }
  void set_deafened(bool deafened) { deafened_ = deafened; }

  const Room& room() const { return room_; }
  // The links of the current call; none outside one.
  const std::map<UserId, FriendLink>* links() const {
    return room_.kind == Room::Kind::InVoice ? &room_.links : nullptr;
  }
  // The link notices made since the last call, oldest first; the list is left empty.
  std::vector<LinkNotice> take_link_notices();
  // The report of the last finished call, taken once at the end of the run.
  std::optional<CallReport> take_last_report();
  // The friends who shared our voice room in this run, also after they left;
  // past kKeptUnheard of those who parted without carrying audio, only counted.
  const std::map<UserId, Roommate>& roommates() const { return roommates_; }
  std::uint64_t unheard_parted() const { return unheard_parted_; }
  // Members of our room we hold no link with (the room is past kMaxLinks), ascending
  // by id, with since when each has been left out.
  const std::vector<std::pair<UserId, Instant>>& left_out() const { return left_out_; }
  const std::optional<CallReport>& last_report() const { return last_report_; }
  const std::optional<std::string>& status() const { return status_; }

  UserId me() const { return me_; }
  std::uint32_t proto_version() const { return proto_version_; }
  bool audio_started() const { return audio_started_; }
  bool we_speaking() const { return we_speaking_; }
  const std::vector<UserId>& roster_members() const { return roster_members_; }
  const std::set<UserId>& unreachable() const { return unreachable_; }
  const std::optional<Instant>& resume_deadline() const { return resume_deadline_; }
  const EchoBlameWindow& echo() const { return echo_; }
  const LossMajority& loss() const { return loss_; }
  const CallRecord& call() const { return call_; }
  const std::optional<engine::AudioHintKind>& hint() const { return hint_; }
  // Offers from users no roster of our room has named yet.
  std::size_t held_offers() const { return held_offers_.size(); }
  // What they take: their descriptions' and candidates' bytes.
  std::size_t held_bytes() const;
  // Friends whose candidates are being counted against their budget.
  std::size_t candidate_budgets() const { return ice_budgets_.size(); }

 private:
  // An offer whose sender is not (yet) in our room: answered only once a roster names it.
  struct HeldOffer {
    std::string sdp;
    Instant at;
    std::vector<std::string> candidates;
    std::size_t candidate_bytes = 0;
  };

  Actions on_ready(const protocol::ServerMsg::Ready& m, Instant now);
  Actions on_presence(const protocol::ServerMsg::Presence& m, Instant now);
  Actions on_roster(const protocol::ServerMsg::VoiceRoster& m, Instant now);
  Actions on_offer(const protocol::ServerMsg::RtcOffer& m, Instant now);
  Actions on_answer(const protocol::ServerMsg::RtcAnswer& m, Instant now);
  Actions on_ice(const protocol::ServerMsg::RtcIce& m, Instant now);
  bool refuse_oversized(UserId from, std::size_t bytes, std::size_t limit, Instant now);
  Actions on_error(const protocol::ServerMsg::Error& m);

  void on_link(const engine::event::Link& e, Instant now);
  void on_link_rebuilt(const engine::event::LinkRebuilt& e, Instant now);
  void on_peer_stats(const engine::PeerStats& s, Instant now);
  void on_speaking(const engine::event::Speaking& e, Instant now);
  void on_hint(const std::optional<engine::AudioHintKind>& hint, Instant now);

  Actions answer_offer(UserId from, const std::string& sdp, Instant now);
  Actions answer_held_offers(Instant now);
  // Redials wait for the dial budget too: the next tick tries again.
  void redial(UserId user, FriendLink& link, Instant now, Actions& out);
  // A call the roster asks for: at once while the dial budget allows, else at a later tick.
  void dial(UserId user, FriendLink& link, Instant now, Actions& out);
  static void call(UserId user, FriendLink& link, Actions& out);
  // Close for a removed link, unless it is one whose first call still waits.
  static void close(UserId user, const FriendLink& link, Actions& out);
  void note_left_out(Instant now);
  void link_rule(UserId user, FriendLink& link, Instant now, Actions& out);
  bool all_links_just_lost(Instant now) const;
  bool is_room_member(UserId user) const;
  void finish_call(Instant now);
  void meet(UserId user, const FriendLink& link, Instant now);
  // The friend's link is gone with its place in our room.
  void part(UserId user, Instant now, bool they_left);
  void end_room(Instant now);  // our room ends: nobody left it but us
  void push_voice_join(ChannelId channel, bool resume, Actions& out) const;

  UserId me_;
  std::uint32_t proto_version_ = 0;
  bool muted_ = false;
  bool deafened_ = false;
  Room room_;
  std::vector<UserId> roster_members_;
  std::set<UserId> unreachable_;
  std::optional<Instant> resume_deadline_;
  bool audio_started_ = false;
  bool we_speaking_ = false;
  std::optional<std::string> status_;
  std::vector<LinkNotice> link_reports_;
  EchoBlameWindow echo_;
  LossMajority loss_;
  CallRecord call_;
  std::optional<CallReport> last_report_;
  std::optional<engine::AudioHintKind> hint_;
  std::map<UserId, HeldOffer> held_offers_;
  DropTally held_refused_;
  DropTally oversized_;
  std::map<UserId, CandidateBudget> ice_budgets_;
  std::map<UserId, Roommate> roommates_;
  std::uint64_t unheard_parted_ = 0;
  std::vector<std::pair<UserId, Instant>> left_out_;
  TokenBucket dials_{kDialBurst, kDialsPerSecond};
  std::optional<std::size_t> left_out_said_;
  std::optional<Instant> left_out_said_at_;
  DropTally past_bound_offers_;
};

}  // namespace zelko::voice::model
