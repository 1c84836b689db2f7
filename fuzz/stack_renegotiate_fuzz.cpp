// Descriptions a peer or the server sends in the middle of a connected call:
// re-offers, answers to our re-offers (with or without an ICE restart),
// provisional answers, role and transport changes. "@UFRAG@", "@PWD@" and
// "@FP@" in the input stand for the far end's real ICE credentials and
// certificate fingerprint, so a mutated description can still pass for the
// peer's. A rejected description leaves the signaling state where it was.
// Afterwards a clean round of offer and answer; a call the input broke for
// good (a stopped transceiver, an ICE restart to nowhere) is set up again
// now and then.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../tests/stack/two_stacks.hpp"
#include "base/log.hpp"
#include "stack/stack.hpp"

using namespace zelko;
using namespace zelko::stack;

namespace {

std::unique_ptr<testing::TwoStacks> live;

// B offers and A answers, as in the call; both send audio.
void connect_pair() {
  live = std::make_unique<testing::TwoStacks>();
  (void)live->a.stack->add_track(testing::audio_track("a", 1));
  (void)live->b.stack->add_track(testing::audio_track("b", 2));
  if (!live->negotiate(live->b, live->a)) std::abort();
  live->gather();
  if (!live->connect()) std::abort();
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The input as a description of `peer`.
std::string as_from(const testing::Side& peer, std::string text) {
  const auto ice = peer.stack->ice_transport().local_parameters;
  replace_all(text, "@UFRAG@", ice.ufrag);
  replace_all(text, "@PWD@", ice.pwd);
  replace_all(text, "@FP@", peer.stack->local_fingerprint());
  return text;
}

void drain(testing::TwoStacks& net) {
  for (int round = 0; round < 64 && net.pass(); ++round) {
  }
  net.a.events.clear();
  net.a.media.clear();
  net.b.events.clear();
  net.b.media.clear();
}

// A description applied to `to`; the signaling state moves only when it is taken.
void apply_remote(Stack& to, RTCSessionDescription d) {
  const auto before = to.signaling_state();
  const auto type = d.sdp_type;
  if (auto r = to.set_remote_description(to.now(), std::move(d)); !r) {
    if (to.signaling_state() != before) __builtin_trap();
    return;
  }
  if (type == RTCSdpType::Offer && to.signaling_state() != RTCSignalingState::HaveRemoteOffer)
    __builtin_trap();
}

// Offers are rolled back; an offer the input answered provisionally gets the peer's real answer.
void back_to_stable(Stack& s, Stack& peer) {
  const auto state = s.signaling_state();
  if (state == RTCSignalingState::HaveRemoteOffer)
    (void)s.set_remote_description(s.now(), {RTCSdpType::Rollback, ""});
  if (state == RTCSignalingState::HaveLocalOffer)
    (void)s.set_local_description(s.now(), {RTCSdpType::Rollback, ""});
  if (state == RTCSignalingState::HaveRemotePranswer && peer.signaling_state() == RTCSignalingState::Stable) {
    auto offer = s.pending_local_description();
    if (!offer || !peer.set_remote_description(peer.now(), *offer)) return;
    auto answer = peer.create_answer(std::nullopt);
    if (!answer || !peer.set_local_description(peer.now(), *answer)) return;
    (void)s.set_remote_description(s.now(), *answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_filter(*log::Filter::parse("off"));
  connect_pair();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A call the inputs broke is set up again, but not at every input: that costs
  // a handshake, and a broken call still takes descriptions.
  static unsigned broken = 0;
  const auto stable = [](const testing::Side& s) {
    return !s.stack->is_closed() && s.stack->signaling_state() == RTCSignalingState::Stable;
  };
  if (!live->a.connected() || !live->b.connected()) ++broken;
  if (!stable(live->a) || !stable(live->b) || broken > 16) {
    connect_pair();
    broken = 0;
  }
  auto& net = *live;
  const std::uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Either end of the call meets the description: A answered the call, B offered it.
  auto& self = mode & 1 ? net.b : net.a;
  auto& peer = mode & 1 ? net.a : net.b;
  text = as_from(peer, std::move(text));

  if (mode & 2) {  // the peer's re-offer
    apply_remote(*self.stack, RTCSessionDescription::offer(std::move(text)));
    if (self.stack->signaling_state() == RTCSignalingState::HaveRemoteOffer) {
      if (auto answer = self.stack->create_answer(std::nullopt)) {
        (void)self.stack->set_local_description(self.stack->now(), std::move(*answer));
      }
    }
  } else {  // our re-offer, and the peer's answer to it
    auto offer = self.stack->create_offer(RTCOfferOptions{static_cast<bool>(mode & 4)});
    if (!offer || !self.stack->set_local_description(self.stack->now(), std::move(*offer))) std::abort();
    apply_remote(*self.stack, {mode & 8 ? RTCSdpType::Pranswer : RTCSdpType::Answer, std::move(text)});
  }
  drain(net);
  back_to_stable(*self.stack, *peer.stack);
  back_to_stable(*peer.stack, *self.stack);

  if (!net.negotiate(peer, self)) {
    back_to_stable(*self.stack, *peer.stack);
    back_to_stable(*peer.stack, *self.stack);
  }
  drain(net);
  if (!net.a.connected() || !net.b.connected())
    (void)net.run_until([&] { return net.a.connected() && net.b.connected(); }, std::chrono::seconds(1),
                        std::chrono::milliseconds(100));
  net.a.events.clear();
  net.b.events.clear();
  net.a.media.clear();
  net.b.media.clear();
  return 0;
}
