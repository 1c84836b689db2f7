// The short texts the call loop prints for links, roles and relayed routes.
#include <gtest/gtest.h>

#include "voice/model/friend_link.hpp"
#include "voice/records/link_state.hpp"
#include "voice/records/path_diagnosis.hpp"

namespace zelko::voice {
namespace {

TEST(Texts, LinkStatesRebuildsAndCandidateKinds) {
  using engine::LinkState;
  EXPECT_EQ(engine::link_state_text(LinkState::Signaling), "signaling");
  EXPECT_EQ(engine::link_state_text(LinkState::Connecting), "connecting");
  EXPECT_EQ(engine::link_state_text(LinkState::Connected), "connected");
  EXPECT_EQ(engine::link_state_text(LinkState::Disconnected), "disconnected");
  EXPECT_EQ(engine::link_state_text(LinkState::Failed), "failed");
  EXPECT_EQ(engine::rebuild_how_text(engine::RebuildHow::IceRestart), "ICE restart");
  EXPECT_EQ(engine::rebuild_how_text(engine::RebuildHow::NewConnection), "new connection");
  EXPECT_EQ(engine::candidate_kind_text(engine::CandidateKind::PeerReflexive), "prflx");
  // An unspecified kind still gives a visible mark instead of an empty text.
  EXPECT_EQ(engine::candidate_kind_text(engine::CandidateKind::Unspecified), "?");
  // The first argument of fresh() decides the role: true makes this side the callee, false the
  // caller.
  EXPECT_EQ(model::role_text(model::FriendLink::fresh(true, Instant{}).role()), "Callee");
  EXPECT_EQ(model::role_text(model::FriendLink::fresh(false, Instant{}).role()), "Caller");
}

TEST(Texts, PathDiagnosesAndTheirRanks) {
  using diagnose::PathDiagnosis;
  // The second number is the count of checks: 26 appears in the text for tag 5 and 1 in the text
  // for tag 7, while the text for tag 0 shows no count.
  EXPECT_EQ(diagnose::display_text(PathDiagnosis{5, 26}),
            "no direct check was answered (26 sent): a firewall or NAT drops them");
  EXPECT_EQ(diagnose::display_text(PathDiagnosis{7, 1}),
            "the relay was ready first; 1 direct checks were still unanswered");
  EXPECT_EQ(diagnose::display_text(PathDiagnosis{0, 0}), "Force relay is on in your settings");
  // Indexed by tag. Tags 1 and 2 share the highest rank, 4, and tags 0 and 6 the lowest, 0, so
  // rank does not follow tag order.
  const int ranks[8] = {0, 4, 4, 3, 3, 2, 0, 1};
  // The tag is widened to int in the message because a std::uint8_t would be streamed as a
  // character.
  for (std::uint8_t tag = 0; tag < 8; ++tag)
    EXPECT_EQ(diagnose::rank(PathDiagnosis{tag, 0}), ranks[tag]) << "tag " << int{tag};
}

}  // namespace
}  // namespace zelko::voice
