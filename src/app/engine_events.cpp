/*
 * Takes the engine's events one at a time and turns each into log lines, outgoing signalling and
 * updates of the call's event state. An event first gets the handling of its kind, then goes to
 * the voice model, and last the link notices waiting in the model are logged. Signalling is
 * therefore checked against the links the model held before the event. Deadlines and rehearsals
 * hang on a link reaching the connected state: the deadlines are stored in the state, while the
 * rehearsals to start are returned to the caller. Rows and marks kept for friends last until they
 * are pruned against the model's roommates.
 */
#include "app/engine_events.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <type_traits>

#include "app/fake_candidate.hpp"
#include "app/log_target.hpp"
#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/outside_text.hpp"
#include "protocol/ids.hpp"
#include "voice/records/link_state.hpp"

namespace zelko::zelko_call {

namespace {

namespace engine = voice::engine;
namespace ev = voice::engine::event;

// A start that is not before now gives 0, which keeps a negative difference out of the unsigned
// result. Fractions are cut off: 12.9 s gives 12.
std::uint64_t whole_seconds_since(CallClock::time_point start, CallClock::time_point now) {
  return now > start ? static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(now - start).count())
                     : 0;
}

// Every value other than IceRestart reads as a new connection, so another way of rebuilding would
// need its own text here.
std::string rebuild_text(engine::RebuildHow how) {
  return how == engine::RebuildHow::IceRestart ? "ICE restart" : "new connection";
}

std::string user_list(const std::vector<protocol::UserId>& users) {
  std::vector<std::string> ids;
  for (const auto u : users) ids.push_back(protocol::display(u));
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// Wraps the message as a model action, so that it leaves by the same route, run_actions, as the
// actions the model asks for itself.
void send_one(EventContext& ctx, protocol::ClientMsg msg) {
  std::vector<engine::ModelAction> actions;
  actions.push_back(engine::action::Send{std::move(msg)});
  run_actions(std::move(actions), ctx.frames, ctx.engine, ctx.config, ctx.output_gain);
}

// Finds the friend a message is meant for. Offers, answers and ICE candidates name one; every
// other kind gives nullopt, which on_signal takes as nothing to check and sends on. The test is
// made at compile time because the discarded branch is not compiled for message types that may
// have no "to" field.
std::optional<protocol::UserId> addressee(const protocol::ClientMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::optional<protocol::UserId> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, protocol::ClientMsg::RtcOffer> ||
                      std::is_same_v<M, protocol::ClientMsg::RtcAnswer> ||
                      std::is_same_v<M, protocol::ClientMsg::RtcIce>) {
          return m.to;
        } else {
          return std::nullopt;
        }
      },
      msg.value);
}

// Without a link table (links() is null) nothing is filtered and the message goes out. The real
// message is sent before any fake candidate made from it.
void on_signal(EventState& state, EventContext& ctx, const ev::Signal& signal) {
  // In a room, signalling goes to the friends we hold links with only: the
  // engine may still signal for a link the model closed a moment ago, and such
  // frames would only queue ahead of those of the friends.
  if (const auto* links = ctx.model.links(); links != nullptr) {
    if (auto to = addressee(signal.msg); to && !links->contains(*to)) {
      ZLOG_DEBUG(kTarget, "signalling for a link we no longer hold; dropped",
                 log::field("peer", display_name(ctx.names, *to)));
      return;
    }
  }
  // Sends a copy: signal.msg stays whole, and the candidate in it is read again below.
  send_one(ctx, signal.msg);
  if (!ctx.args.fake_candidate) return;
  const auto* ice = std::get_if<protocol::ClientMsg::RtcIce>(&signal.msg.value);
  // The insert fails for a friend already in the set, so repeated candidates to the same friend
  // lead to one fake at most. The mark is set before the fake is built, so a candidate that yields
  // no fake uses up the friend's turn as well.
  if (ice == nullptr || !state.fake_announced.insert(ice->to).second) return;
  auto fake = fake_host_candidate(ice->candidate, *ctx.args.fake_candidate);
  if (!fake) return;
  ZLOG_INFO(kTarget, "announcing a dead host candidate (--fake-candidate)",
            log::field("peer", display_name(ctx.names, ice->to)), log::field("ip", *ctx.args.fake_candidate));
  send_one(ctx, protocol::ClientMsg{protocol::ClientMsg::RtcIce{ice->to, std::move(*fake)}});
}

// Logs every change of a link, but sets deadlines and asks for rehearsals only on Connected. The
// returned start is empty in all other cases.
RehearsalStart on_link(EventState& state, EventContext& ctx, const ev::Link& link,
                       CallClock::time_point now) {
  ZLOG_INFO(kTarget, "peer", log::field("peer", display_name(ctx.names, link.user)),
            log::field("link", engine::link_state_text(link.state)));
  RehearsalStart start;
  if (link.state == engine::LinkState::Connected) {
    const auto& a = ctx.args;
    // Counted from the first connected link, not from the start of the call: a friend connected at
    // 12 s with switch_after 30 gives 42 s. While the deadline is set, later links do not move it.
    if (!state.switch_at && a.switch_after) state.switch_at = deadline_after_seconds(now, *a.switch_after);
    if (!state.echo_heard_at && a.echo_heard_after)
      state.echo_heard_at = deadline_after_seconds(now, *a.echo_heard_after);
    // The flag is tested once, outside both options, so a run that asks for both gets both in the
    // same start although the first one already sets the flag. Later connected links then start
    // neither again.
    if (!state.rehearsals_spawned) {
      if (a.kill_sockets_after) {
        state.rehearsals_spawned = true;
        start.kill_sockets_after = *a.kill_sockets_after;
      }
      if (a.drop_after) {
        state.rehearsals_spawned = true;
        start.drop_after_for = std::pair{*a.drop_after, a.drop_for};
      }
    }
  }
  // Runs for every link state, so the friend's row also follows links that are failing or closing.
  apply_link(state.peers, link);
  return start;
}

void on_peer_stats(EventState& state, EventContext& ctx, const ev::PeerStats& s, CallClock::time_point now) {
  // The row is updated before logging, with the same time that the log line's "t" is counted to.
  apply_peer_stats(state.peers, s, now);
  // A missing route shows as "?", so that it is not mistaken for a direct one.
  const char* kind = !s.route ? "?" : s.route->relayed() ? "relay" : "direct";
  // An rtt_ms of 0 stands for no measurement or no route as well. A buffered frame counts as 10
  // ms, so 6 frames show as 60.
  ZLOG_INFO(kTarget, "report", log::field("t", whole_seconds_since(ctx.started, now)),
            log::field("peer", display_name(ctx.names, s.user)), log::field("route", route_text(s.route)),
            log::field("kind", kind),
            log::field("rtt_ms", s.route && s.route->rtt_ms ? *s.route->rtt_ms : 0u),
            log::field("why", s.why ? voice::diagnose::display_text(*s.why) : std::string()),
            log::field("received", s.received), log::field("delivered", s.delivered),
            log::field("lost", s.lost), log::field("reordered", s.reordered),
            log::field("concealed", s.concealed), log::field("recovered", s.recovered),
            log::field("missing_in_speech", s.missing_in_speech), log::field("red", s.red),
            log::field("dup", s.dup), log::field("late", s.late), log::field("realigned", s.realigned),
            log::field("depth", s.depth), log::field("buffer_ms", s.buffer_frames * 10),
            log::field("level_db", fmt::format("{:.1f}", level_db(s.level))));
}

// The kind's own handling; the model sees every event afterwards.
RehearsalStart handle_kind(EventState& state, EventContext& ctx, const engine::EngineEvent& event,
                           CallClock::time_point now) {
  RehearsalStart start;
  // The chain has no final else: a kind without a branch compiles, does nothing here and still
  // reaches the model. Only Link can fill the returned start.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Signal>) {
          on_signal(state, ctx, e);
        } else if constexpr (std::is_same_v<E, ev::Link>) {
          start = on_link(state, ctx, e, now);
        } else if constexpr (std::is_same_v<E, ev::LinkRebuilt>) {
          ZLOG_INFO(kTarget, "voice link rebuild", log::field("peer", display_name(ctx.names, e.user)),
                    log::field("how", rebuild_text(e.how)));
        } else if constexpr (std::is_same_v<E, ev::AudioStats>) {
          // Replaces the previous figures; no history is kept here.
          state.audio_stats = e;
        } else if constexpr (std::is_same_v<E, ev::PeerStats>) {
          on_peer_stats(state, ctx, e, now);
        } else if constexpr (std::is_same_v<E, ev::Speaking>) {
          ZLOG_DEBUG(kTarget, "voice activity",
                     log::field("user", e.user ? protocol::display(*e.user) : std::string("none")),
                     log::field("speaking", e.speaking));
        } else if constexpr (std::is_same_v<E, ev::EchoGuard>) {
          ZLOG_INFO(kTarget,
                    e.leaking ? "echo guard: our microphone hears our speakers"
                              : "echo guard: our microphone no longer hears our speakers",
                    log::field("leaking", e.leaking), log::field("lag_ms", e.lag_ms));
        } else if constexpr (std::is_same_v<E, ev::EchoCancel>) {
          ZLOG_INFO(kTarget, "echo canceller: about this many dB taken out",
                    log::field("removed_db",
                               e.removed_db ? fmt::format("{}", *e.removed_db) : std::string("none")));
        } else if constexpr (std::is_same_v<E, ev::AudioOpen>) {
          // Not cleared when the devices close, so it tells that they have opened at some time,
          // not that they are open now.
          state.audio_opened = true;
          ZLOG_INFO(kTarget, "audio devices open", log::field("input", cut_text(e.input)),
                    log::field("output", cut_text(e.output)));
        } else if constexpr (std::is_same_v<E, ev::AudioClosed>) {
          ZLOG_INFO(kTarget, "audio devices closed");
        } else if constexpr (std::is_same_v<E, ev::AudioFailed>) {
          ZLOG_ERROR(kTarget, "audio failed", log::field("message", cut_text(e.message)));
        } else if constexpr (std::is_same_v<E, ev::AudioLost>) {
          ZLOG_WARN(kTarget, "audio device lost; reopening");
        } else if constexpr (std::is_same_v<E, ev::RelayedFriends>) {
          ZLOG_INFO(kTarget, "friends remembered as relayed", log::field("friends", user_list(e.friends)));
        } else if constexpr (std::is_same_v<E, ev::Trouble>) {
          ZLOG_WARN(kTarget, "trouble on our side", log::field("what", e.what));
        } else if constexpr (std::is_same_v<E, ev::VoiceError>) {
          ZLOG_WARN(kTarget, "voice error",
                    log::field("peer", e.user ? display_name(ctx.names, *e.user) : std::string("none")),
                    log::field("message", cut_text(e.message)));
        }
      },
      event);
  return start;
}

}  // namespace

// Relies on the model already knowing who has left. Dropping a friend's fake_announced mark along
// with the row means that a friend who comes back can be sent a fake candidate again.
void forget_friends(EventState& state, const voice::model::VoiceModel& model) {
  const auto& kept = model.roommates();
  forget_rows(state.peers, [&](protocol::UserId id) { return kept.contains(id); });
  std::erase_if(state.fake_announced, [&](protocol::UserId id) { return !kept.contains(id); });
}

// The last branch takes any entry that is neither a loss nor a return and needs a "text" member in
// it, so a new kind of notice without one fails to compile.
void log_link_notice(const voice::model::LinkNotice& notice, const NameTable& names) {
  const auto peer = display_name(names, notice.user);
  std::visit(
      [&](const auto& entry) {
        using E = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<E, voice::model::LinkLost>) {
          ZLOG_WARN(kTarget, fmt::format("voice link lost: {}; {}", entry.cause.sentence(), entry.detail),
                    log::field("peer", peer), log::field("why", entry.cause.reason()));
        } else if constexpr (std::is_same_v<E, voice::model::LinkBack>) {
          // The suffix appears only when a rebuild brought the link back, as in "voice link back
          // after 4.2 s (ICE restart took 1.3 s)". The two times differ because the first covers
          // the whole silence and the second the rebuild.
          const std::string suffix =
              entry.rebuilt ? fmt::format(" ({} took {:.1f} s)", rebuild_text(entry.rebuilt->how),
                                          entry.rebuilt->took_s)
                            : std::string();
          ZLOG_INFO(kTarget, fmt::format("voice link back after {:.1f} s{}", entry.down_s, suffix),
                    log::field("peer", peer), log::field("why", entry.cause.reason()));
        } else {
          ZLOG_INFO(kTarget, log::Lines{"voice link report:\n        " + entry.text},
                    log::field("peer", peer));
        }
      },
      notice.entry);
}

RehearsalStart handle_engine_event(EventState& state, EventContext& ctx, engine::EngineEvent event,
                                   CallClock::time_point now) {
  // The event is only read here, so the model gets it unchanged on the next line.
  const auto start = handle_kind(state, ctx, event, now);
  ctx.model.on_engine_event(event, now);
  // Asked for after the model has seen the event, so a notice the event gave rise to is logged in
  // this same call, behind the event's own log line.
  for (const auto& notice : ctx.model.take_link_notices()) log_link_notice(notice, ctx.names);
  return start;
}

}  // namespace zelko::zelko_call
