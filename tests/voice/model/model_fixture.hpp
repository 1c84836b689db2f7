/*
 * Drives a VoiceModel through its public calls and turns the actions it returns into strings that
 * tests compare whole, order included. Server messages go in through msg(), engine events through
 * on_engine_event(), and the passing of time through tick(); each gets the fixture's own `now`,
 * which moves only by advance(). Moving the clock does nothing by itself: deadlines and redials
 * take effect at the next tick() or message. Most scenarios begin with enter(), which needs our
 * own id among the members.
 */
#pragma once
// Shared scaffolding for the voice model's scenario tests: a fake clock, message
// builders and a compact text per action so scenarios read as tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "voice/model/model.hpp"

namespace zelko::voice::testing {

using namespace std::chrono_literals;
using engine::LinkState;
using model::Actions;
using model::VoiceModel;
using protocol::ServerMsg;

inline UserId U(std::int64_t id) { return UserId{id}; }
inline ChannelId C(std::int64_t id) { return ChannelId{id}; }

// One action as a short text: "Call 5", "VoiceJoin 3", "VoiceJoin 3 resume", "CloseAll", "StartAudio".
inline std::string describe(const engine::ModelAction& action) {
  namespace cmd = engine::command;
  using protocol::ClientMsg;
  // The kinds without a payload come first, then Send and its message, and last the engine
  // commands.
  if (std::holds_alternative<engine::action::StartAudio>(action)) return "StartAudio";
  if (std::holds_alternative<engine::action::StopAudio>(action)) return "StopAudio";
  if (const auto* send = std::get_if<engine::action::Send>(&action)) {
    const auto& v = send->msg.value;
    if (const auto* j = std::get_if<ClientMsg::VoiceJoin>(&v)) {
      // VoiceState is not part of this text: it is an action of its own and follows the join when
      // we are muted or deafened.
      return fmt::format("VoiceJoin {}{}", j->channel_id.value(), j->resume ? " resume" : "");
    }
    if (std::holds_alternative<ClientMsg::VoiceLeave>(v)) return "VoiceLeave";
    if (const auto* s = std::get_if<ClientMsg::VoiceState>(&v))
      return fmt::format("VoiceState {} {}", s->muted, s->deafened);
    if (const auto* b = std::get_if<ClientMsg::EchoBlame>(&v))
      return fmt::format("EchoBlame {}", b->user.value());
    // A message without a text of its own still yields an entry, so an unexpected send makes a
    // comparison fail instead of vanishing.
    return "Send ?";
  }
  // By now the action has to be an engine command; std::get throws std::bad_variant_access for any
  // other kind.
  const auto& c = std::get<engine::action::Engine>(action).command;
  if (const auto* x = std::get_if<cmd::Call>(&c)) return fmt::format("Call {}", x->user.value());
  if (const auto* x = std::get_if<cmd::RestartIce>(&c)) return fmt::format("RestartIce {}", x->user.value());
  if (const auto* x = std::get_if<cmd::Answer>(&c))
    return fmt::format("Answer {} {}", x->user.value(), x->sdp);
  if (const auto* x = std::get_if<cmd::RemoteAnswer>(&c))
    return fmt::format("RemoteAnswer {} {}", x->user.value(), x->sdp);
  if (const auto* x = std::get_if<cmd::RemoteIce>(&c))
    return fmt::format("RemoteIce {} {}", x->user.value(), x->candidate);
  if (const auto* x = std::get_if<cmd::Close>(&c)) return fmt::format("Close {}", x->user.value());
  if (std::holds_alternative<cmd::CloseAll>(c)) return "CloseAll";
  return "Engine ?";
}

inline std::vector<std::string> describe(const Actions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(describe(a));
  return out;
}

// By default the server offers no resume, which makes a model in voice join again; pass `resume`
// as true to have it keep its links.
inline ServerMsg ready(std::int64_t me, std::uint32_t proto = 2, bool resume = false) {
  ServerMsg::Ready r;
  r.me = protocol::User{U(me), "me"};
  r.proto_version = proto;
  r.voice_resume = resume;
  return ServerMsg{std::move(r)};
}

// The order of `members` matters: we call those listed ahead of us and wait for calls from those
// after us. `unreachable` sets the last flag of a member's state, while `suspended` fills a
// separate list; the model treats both as unreachable.
inline ServerMsg roster(std::int64_t channel, std::vector<std::int64_t> members,
                        std::vector<std::int64_t> unreachable = {},
                        std::vector<std::int64_t> suspended = {}) {
  ServerMsg::VoiceRoster r;
  r.channel_id = C(channel);
  for (auto m : members) r.members.push_back(U(m));
  for (auto u : unreachable) r.states.push_back(protocol::VoiceMemberState{U(u), false, false, true});
  for (auto s : suspended) r.suspended.push_back(U(s));
  return ServerMsg{std::move(r)};
}

inline ServerMsg offer(std::int64_t from, std::string sdp = "o") {
  return ServerMsg{ServerMsg::RtcOffer{U(from), sdp}};
}
inline ServerMsg answer(std::int64_t from, std::string sdp = "a") {
  return ServerMsg{ServerMsg::RtcAnswer{U(from), sdp}};
}
inline ServerMsg ice(std::int64_t from, std::string c = "c") {
  return ServerMsg{ServerMsg::RtcIce{U(from), c}};
}
inline ServerMsg presence(std::int64_t user, bool online) {
  return ServerMsg{ServerMsg::Presence{protocol::User{U(user), "x"}, online, std::nullopt}};
}
inline ServerMsg error(std::string code, std::string message) {
  return ServerMsg{ServerMsg::Error{std::move(code), std::move(message)}};
}

// Our id lies between those the tests use for friends, such as 1 and 20, so they can tell list
// order from id order.
inline constexpr std::int64_t kMe = 10;
inline constexpr std::int64_t kChannel = 3;

// A model with a fake clock that starts well after the clock's origin.
class ModelTest : public ::testing::Test {
 protected:
  VoiceModel model{U(kMe)};
  Instant now = Instant{} + 1000s;

  void advance(Duration d) { now += d; }
  std::vector<std::string> msg(const ServerMsg& m) { return describe(model.on_server_message(m, now)); }
  std::vector<std::string> tick() { return describe(model.tick(now)); }
  std::vector<std::string> join(std::int64_t channel = kChannel) {
    return describe(model.join(C(channel), now));
  }
  void link(std::int64_t user, LinkState state) {
    model.on_engine_event(engine::event::Link{U(user), state}, now);
  }
  // Throws std::out_of_range when there is no link to this friend, so check links() where that is
  // possible.
  const model::FriendLink& friend_link(std::int64_t user) const { return model.room().links.at(U(user)); }

  // Joined and in voice with these members (in roster order); the join's actions are dropped.
  std::vector<std::string> enter(std::vector<std::int64_t> members) {
    // The join has to come first: an idle model ignores rosters. A list without kMe would read as
    // another session taking over and end the call.
    join();
    return msg(roster(kChannel, std::move(members)));
  }
};

}  // namespace zelko::voice::testing
