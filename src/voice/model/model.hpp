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
  // Every friend who shared our voice room in this run, also after it left.
  const std::map<UserId, Roommate>& roommates() const { return roommates_; }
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
  void redial(UserId user, FriendLink& link, Instant now, Actions& out);
  void link_rule(UserId user, FriendLink& link, Instant now, Actions& out);
  bool all_links_just_lost(Instant now) const;
  bool is_room_member(UserId user) const;
  void finish_call(Instant now);
  void meet(UserId user, const FriendLink& link, Instant now);
  void part(UserId user, Instant now, bool they_left);
  void part_all(Instant now);  // our room ends: nobody left it but us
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
};

}  // namespace zelko::voice::model
