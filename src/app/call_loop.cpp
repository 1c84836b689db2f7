/*
 * Drives a call from its first session event to its exit status in one coroutine. A select waits
 * on the session, the engine, several timers and the stop signal, and each wake-up handles one
 * branch. Server messages pass through the model, whose actions become either frames in the outbox
 * or engine commands. The engine starts with the first Ready message, so code that runs earlier
 * must cope without one. A handler ends the loop by setting end_reason; running out of time or a
 * stop request leaves it at None. The shared CallState then goes to finish_call for the verdict.
 */
#include "app/call_loop.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "app/call_config.hpp"
#include "app/call_state.hpp"
#include "app/log_target.hpp"
#include "app/pause_cycle.hpp"
#include "app/ready_choices.hpp"
#include "app/rehearsal_tasks.hpp"
#include "app/roster_line.hpp"
#include "app/stop_signals.hpp"
#include "base/log.hpp"
#include "base/outside_text.hpp"
#include "base/select.hpp"
#include "protocol/ids.hpp"
#include "voice/links/ice_settings.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::zelko_call {

namespace {

namespace asio = boost::asio;
namespace engine = voice::engine;
using net::ws::SessionEvent;
using protocol::ClientMsg;
using protocol::ServerMsg;

// --say posts that go out ahead of the join; the rest follow it one at a time.
constexpr std::uint64_t kPostsBeforeJoin = 16;

std::string list_text(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// ICE server URLs as a line shows them: each cut, as any text a server gives.
std::string url_list_text(const std::vector<std::string>& urls) {
  std::vector<std::string> cut;
  for (const auto& url : urls) cut.push_back(cut_text(url));
  return list_text(cut);
}

// Whole seconds, cut and not rounded: 5.9 s gives 5. A start later than now gives 0 instead of
// wrapping around.
std::uint64_t seconds_since(SteadyClock::time_point start, SteadyClock::time_point now) {
  return now > start ? static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(now - start).count())
                     : 0;
}

// Hands a command over without waiting, so the loop cannot stall on the engine. With no command
// channel yet the command is dropped, and the result of try_send is ignored, so callers must not
// count on delivery.
void offer(CallState& s, engine::EngineCommand command) {
  if (auto* c = s.commands()) (void)c->try_send(std::move(command));
}

}  // namespace

// Outside the anonymous namespace: the coroutine frame of run_call holds one.
class CallLoop {
 public:
  // State, events and settings are held by reference and must outlive the loop; run_call keeps all
  // three in its own coroutine frame.
  CallLoop(CallState& s, Receiver<SessionEvent>& events, CallSettings& settings, asio::any_io_executor ex)
      : s_(s), events_(events), settings_(settings), ex_(ex) {}

  asio::awaitable<void> run() {
    const auto now = SteadyClock::now();
    s_.started = now;
    // The wav-out file keeps the call's time from here, whenever the devices first open.
    settings_.files->begin_call(now);
    // The bell must be in place before the first wait, or an arriving event would not wake the
    // select.
    events_.set_bell(select_.bell());
    call_end_.arm(deadline_after_seconds(now, s_.args.seconds));
    if (s_.args.pause_cycle) {
      if (auto cycle = parse_pause_cycle(*s_.args.pause_cycle)) {
        // The clock and its 10 ms interval are created together, which lets on_pause_tick use
        // pause_ without a test. A text that does not parse leaves both empty, and the call runs
        // without pauses.
        pause_.emplace(*cycle, now);
        pause_every_.emplace(ex_, select_.bell(), std::chrono::milliseconds(10));
      }
    }
    // These tests just tell whether a branch has work; the handlers take the event or tick. They
    // are called again on each wait, so they read the current state: the engine branch, for one,
    // stays quiet until on_ready has started an engine.
    std::array<std::function<bool()>, kBranchCount> branches;
    branches[kSession] = [&] { return events_.ready(); };
    branches[kEngine] = [&] { return s_.engine && s_.engine->events().ready(); };
    branches[kEchoHeard] = [&] { return !s_.echo_heard_done && echo_heard_.ready(); };
    branches[kSwitch] = [&] { return !s_.switch_done && switch_.ready(); };
    branches[kPauseTick] = [&] { return pause_every_ && pause_every_->ready(); };
    branches[kModelTick] = [&] { return tick_.ready(); };
    branches[kStatus] = [&] { return status_.ready(); };
    branches[kHealth] = [&] { return health_.ready(); };
    // A first Ctrl-C or SIGTERM ends the call as its time running out does.
    branches[kCallEnd] = [&] { return call_end_.ready() || stop_requested(); };
    ring_on_stop(select_.bell());
    for (;;) {
      const std::size_t k = co_await select_.ready(branches);
      // The end of the call is caught before handle, which has no case for it. end_reason stays
      // None here, and that is how the verdict tells a planned end from a failure.
      if (k == kCallEnd) break;
      co_await handle(k);
      if (s_.end_reason != EndReason::None) break;
    }
    // The bell belongs to select_, which is destroyed with this loop, so the stop signal must let
    // go of it first.
    ring_on_stop(nullptr);
  }

 private:
  // Each branch by its place in the select's list.
  enum Branch : std::size_t {
    // The values index the branches array and kBranchCount gives its size. A new branch goes
    // before kBranchCount and needs a test in run and a case in handle; an empty std::function
    // would throw when called.
    kSession,
    kEngine,
    kEchoHeard,
    kSwitch,
    kPauseTick,
    kModelTick,
    kStatus,
    kHealth,
    kCallEnd,
    kBranchCount
  };

  asio::awaitable<void> handle(std::size_t k) {
    switch (k) {
      case kSession:
        on_session_event();
        break;
      case kEngine:
        on_engine_event();
        break;
      case kEchoHeard:
        on_echo_heard();
        break;
      case kSwitch:
        on_switch();
        break;
      case kPauseTick:
        on_pause_tick();
        break;
      case kModelTick:
        if (tick_.take()) {
          const auto now = SteadyClock::now();
          auto actions = s_.model.tick(now);
          if (!actions.empty()) s_.carry_out(std::move(actions));
          roster_line_.on_tick(now);
          forget_friends(s_.events, s_.model);
          // Runs after the model's tick, so the model's current roommates decide which names stay.
          // Our own id is tested separately, as the name is still wanted when we are not listed
          // among the roommates.
          keep_names(s_.names, [&](protocol::UserId id) {
            return id == s_.model.me() || s_.model.roommates().contains(id);
          });
        }
        break;
      case kStatus:
        if (status_.take()) log_status();
        break;
      case kHealth:
        if (health_.take()) log_health();
        break;
    }
    // No case awaits anything; this statement is what makes the function a coroutine that run can
    // co_await.
    co_return;
  }

  // Takes at most one event per wake-up; more waiting events keep the branch ready for the next
  // round. Empty means there was nothing to take after all, while Closed means no event can
  // follow, so the call ends as Lost.
  void on_session_event() {
    auto [state, event] = events_.try_recv();
    if (state == RecvState::Empty) return;
    if (state == RecvState::Closed) {
      ZLOG_ERROR(kTarget, "lost the server connection");
      s_.end_reason = EndReason::Lost;
      return;
    }
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, SessionEvent::Connected>) {
            // Each new connection brings its own frame channel. Attaching it to the outbox
            // replaces the sender in s_.frames, which the engine event handling also uses.
            s_.frames = s_.outbox.attach(std::move(e.frames), ex_);
            s_.server.back(SteadyClock::now());
          } else if constexpr (std::is_same_v<E, SessionEvent::Server>) {
            on_server(e.msg);
          } else if constexpr (std::is_same_v<E, SessionEvent::Down>) {
            ZLOG_WARN(kTarget, "websocket down; trouble on our side", log::field("reason", e.reason));
            // Down does not end the call: end_reason stays None and the loop goes on waiting for a
            // later Connected or Ended. The model and the server clock are told, so that the
            // outage counts as ours.
            s_.model.mark_our_side(SteadyClock::now());
            s_.server.dropped(SteadyClock::now());
          } else if constexpr (std::is_same_v<E, SessionEvent::Ended>) {
            ZLOG_ERROR(kTarget, "lost the server connection");
            s_.session_end = e.reason;
            s_.end_reason = EndReason::Lost;
          } else {
            // Whatever is not named above lands here, so a new kind of SessionEvent would end the
            // call as refused until it gets its own branch.
            ZLOG_ERROR(kTarget, "unauthorized");
            s_.end_reason = EndReason::Refused;
          }
        },
        event->value);
  }

  void model_step(const ServerMsg& msg) { s_.carry_out(s_.model.on_server_message(msg, SteadyClock::now())); }

  // Ready leaves early because on_ready passes the message to the model itself, together with the
  // join; going on to model_step would apply it twice. All other messages reach the model, after
  // any name, roster or error handling here.
  void on_server(const ServerMsg& msg) {
    if (const auto* ready = std::get_if<ServerMsg::Ready>(&msg.value)) {
      on_ready(msg, *ready);
      return;
    }
    if (const auto* presence = std::get_if<ServerMsg::Presence>(&msg.value)) {
      remember_name(s_.names, presence->user);
    } else if (const auto* roster = std::get_if<ServerMsg::VoiceRoster>(&msg.value)) {
      roster_line_.on_roster(roster->members, s_.names, SteadyClock::now());
    } else if (const auto* error = std::get_if<ServerMsg::Error>(&msg.value)) {
      log_server_error(*error);
    }
    model_step(msg);
  }

  // One line a second at most: a server answering every frame of ours with an
  // error (a member who is not there) must not make a line of each. Its texts
  // are cut: a server may make them as long as a frame.
  void log_server_error(const ServerMsg::Error& error) {
    // An empty result means no line is due yet. When one is due, the code and message are those of
    // the present error and the earlier ones are just counted: a tally of 5 logs this error with
    // errors=5.
    const auto errors = server_errors_.drop(SteadyClock::now());
    if (!errors) return;
    if (*errors == 1) {
      ZLOG_WARN(kTarget, "server error", log::field("code", cut_text(error.code)),
                log::field("message", cut_text(error.message)));
    } else {
      ZLOG_WARN(kTarget, "server error", log::field("code", cut_text(error.code)),
                log::field("message", cut_text(error.message)), log::field("errors", *errors));
    }
  }

  // False when the engine could not start (the call is then refused).
  bool start_engine(const ServerMsg::Ready& ready) {
    const auto& a = s_.args;
    auto voice_config = ice_settings(a, ready.ice);
    ZLOG_INFO(kTarget, "ice", log::field("stun", url_list_text(voice_config.stun)),
              log::field("turn", voice_config.turn ? cut_text(voice_config.turn->url) : std::string("none")),
              log::field("force_relay", voice_config.force_relay));
    if (a.direct_fails) {
      std::vector<wire::SocketAddr> allowed;
      // Without a TURN server the allowed list stays empty, so no peer address is permitted at
      // all.
      if (voice_config.turn) allowed = engine::resolve_turn_url(voice_config.turn->url);
      std::vector<std::string> shown;
      for (const auto& addr : allowed) shown.push_back(addr.to_string());
      ZLOG_WARN(kTarget, "direct paths fail: peer sockets send only to the TURN server (--direct-fails)",
                log::field("allowed", list_text(shown)));
      // Set before the engine starts, so that its sockets find the restriction in place from the
      // beginning.
      settings_.knobs->set_direct_fails(std::move(allowed));
    }
    // voice_config is moved away here; the log line and the TURN lookup that read it have to stay
    // above.
    auto handle = settings_.start_engine(std::move(voice_config));
    if (!handle) {
      ZLOG_ERROR(kTarget, "voice engine", log::field("error", handle.error().display()));
      s_.end_reason = EndReason::Refused;
      return false;
    }
    s_.engine.emplace(std::move(*handle));
    // The engine's channel did not exist when run set the session's bell, so it gets the same bell
    // now. Without it engine events would wait for some other branch to wake the loop.
    s_.engine->events().set_bell(select_.bell());
    if (a.no_echo_guard) offer(s_, engine::command::SetEchoGuard{false});
    if (!a.remember_relayed.empty()) {
      // The set drops duplicates and sorts: 7, 3, 7 becomes 3, 7.
      const std::set<protocol::UserId> ids(a.remember_relayed.begin(), a.remember_relayed.end());
      offer(s_, engine::command::SetRelayedFriends{{ids.begin(), ids.end()}});
    }
    if (a.debug_audio) {
      ZLOG_INFO(kTarget, "audio debug mode: recordings to this folder (--debug-audio)",
                log::field("dir", *a.debug_audio));
      offer(s_, engine::command::SetDebugAudio{engine::DebugSettings{true, false, *a.debug_audio}});
    }
    return true;
  }

  // Builds the frames in a local list first and queues them once a voice channel is found, so a
  // refused call returns with none of them queued. The order that results is activity, the first
  // posts, the model's frames with the join, then the remaining posts.
  void on_ready(const ServerMsg& msg, const ServerMsg::Ready& ready) {
    const auto& a = s_.args;
    s_.names[ready.me.id] = short_name(ready.me.username);
    for (const auto& user : ready.online) remember_name(s_.names, user);
    // An engine that already runs is kept, so a later Ready does not start a second one.
    if (!s_.engine && !start_engine(ready)) return;

    std::vector<OutItem> frames;
    std::optional<PostRun> later_posts;
    if (a.activity) {
      ZLOG_INFO(kTarget, "reporting --activity", log::field("game", *a.activity));
      frames.emplace_back(ClientMsg{ClientMsg::Activity{*a.activity}});
    }
    if (a.say) {
      if (const auto* text_channel = first_text_channel(ready.channels)) {
        ZLOG_INFO(kTarget, "posting --say text", log::field("channel", short_name(text_channel->name)),
                  log::field("times", a.say_repeat));
        // A repeat of 0 still posts once. With 20, posts 1 to 16 go ahead of the join and the
        // PostRun starts at 17; with 16 or fewer there is no PostRun.
        const std::uint64_t count = std::max<std::uint64_t>(a.say_repeat, 1);
        const std::uint64_t first = std::min(count, kPostsBeforeJoin);
        for (std::uint64_t i = 1; i <= first; ++i)
          frames.emplace_back(
              ClientMsg{ClientMsg::MsgSend{text_channel->id, say_content(*a.say, a.say_repeat, i), {}}});
        if (count > first) later_posts = PostRun{text_channel->id, *a.say, a.say_repeat, first + 1};
      }
    }
    const auto* voice_channel = pick_voice_channel(ready.channels, a.channel);
    if (voice_channel == nullptr) {
      ZLOG_ERROR(kTarget, "no such voice channel",
                 log::field("wanted", a.channel ? *a.channel : std::string("none")));
      s_.end_reason = EndReason::Refused;
      return;
    }
    // --channel matched the name as the server gave it; we keep and print it shortened.
    s_.channel_name = short_name(voice_channel->name);
    ZLOG_INFO(kTarget, "joining voice", log::field("channel", s_.channel_name),
              log::field("id", voice_channel->id.value()));
    const auto now = SteadyClock::now();
    // The model must learn the server's state from Ready before it is asked to join, and its
    // actions are appended in that same order.
    auto actions = s_.model.on_server_message(msg, now);
    auto join = s_.model.join(voice_channel->id, now);
    actions.insert(actions.end(), std::make_move_iterator(join.begin()), std::make_move_iterator(join.end()));

    // Frames keep the order built here; commands go to the engine at once.
    for (auto& item : frames) s_.outbox.push(std::move(item));
    // Send actions are pushed to the outbox behind the frames above, which keeps their place; what
    // remains goes through carry_out as commands.
    std::vector<engine::ModelAction> commands;
    for (auto& action : actions) {
      if (auto* send = std::get_if<engine::action::Send>(&action)) {
        s_.outbox.push(std::move(send->msg));
      } else {
        commands.push_back(std::move(action));
      }
    }
    s_.carry_out(std::move(commands));
    // Pushed last, so that the rest of a long run cannot hold up the join.
    if (later_posts) s_.outbox.push(std::move(*later_posts));
  }

  // s_.engine is used without a test because the select's engine branch is ready only while an
  // engine exists.
  void on_engine_event() {
    auto [state, event] = s_.engine->events().try_recv();
    if (state == RecvState::Empty) return;
    if (state == RecvState::Closed) {
      ZLOG_ERROR(kTarget, "voice engine stopped");
      s_.end_reason = EndReason::Lost;
      return;
    }
    EventContext ctx{s_.args,       s_.model,  s_.names,       s_.frames,
                     s_.commands(), s_.config, s_.output_gain, s_.started};
    const auto start = handle_engine_event(s_.events, ctx, std::move(*event), SteadyClock::now());
    // Detached, because these tasks wait for their moment and the loop must go on serving events
    // meanwhile.
    if (start.kill_sockets_after)
      asio::co_spawn(ex_, kill_sockets_task(settings_.knobs, *start.kill_sockets_after), asio::detached);
    if (start.drop_after_for)
      asio::co_spawn(
          ex_, drop_packets_task(settings_.knobs, start.drop_after_for->first, start.drop_after_for->second),
          asio::detached);
    // The wanted time may stay set in s_.events after the alarm has gone off. The armed test keeps
    // later events from restarting a running alarm, and the done flag keeps a finished one from
    // being armed again.
    if (s_.events.echo_heard_at && !echo_heard_.armed() && !s_.echo_heard_done)
      echo_heard_.arm(*s_.events.echo_heard_at);
    if (s_.events.switch_at && !switch_.armed() && !s_.switch_done) switch_.arm(*s_.events.switch_at);
  }

  void on_echo_heard() {
    if (!echo_heard_.take()) return;
    s_.echo_heard_done = true;
    ZLOG_INFO(kTarget, "pressing I hear echo (--echo-heard-after)");
    std::vector<engine::ModelAction> actions;
    actions.push_back(engine::action::Send{ClientMsg{ClientMsg::EchoHeard{}}});
    s_.carry_out(std::move(actions));
  }

  void on_switch() {
    if (!switch_.take()) return;
    s_.switch_done = true;
    // Works on a copy: s_.config keeps the original input device, and every other setting goes
    // into the switch unchanged.
    auto config = s_.config;
    config.input_device = "zelko-call switch";
    ZLOG_INFO(kTarget, "switching the call to other devices (--switch-after)");
    offer(s_, engine::command::SwitchDevices{std::move(config)});
  }

  void on_pause_tick() {
    if (!pause_every_->take()) return;
    // An empty result sends nothing, so most of the 10 ms ticks need not cost a command.
    if (auto muted = pause_->step(SteadyClock::now())) offer(s_, engine::command::SetMuted{*muted});
  }

  void log_status() {
    ZLOG_INFO(kTarget, "status", log::field("t", seconds_since(s_.started, SteadyClock::now())),
              log::field("channel", s_.channel_name),
              log::field("peers", list_text(status_peers(s_.model.links(), s_.names))));
  }

  void log_health() {
    // Before the first audio statistics there is nothing to report, so the line is left out rather
    // than filled with zeros.
    if (!s_.events.audio_stats) return;
    const auto& a = *s_.events.audio_stats;
    ZLOG_INFO(kTarget, "health", log::field("t", seconds_since(s_.started, SteadyClock::now())),
              log::field("frames", a.frames), log::field("underruns", a.underruns),
              log::field("overruns", a.overruns), log::field("late_frames", a.late_frames),
              log::field("capture_xruns", a.capture_xruns), log::field("output_xruns", a.output_xruns),
              log::field("stream_errors", a.stream_errors), log::field("max_process_us", a.max_process_us),
              log::field("max_gap_us", a.max_gap_us), log::field("long_gaps", a.long_gaps),
              log::field("packets_sent", a.packets_sent), log::field("send_drops", a.send_drops),
              log::field("bytes_encoded", a.bytes_encoded), log::field("peers", a.peers),
              log::field("concealed", a.concealed),
              log::field("drift_ppm", fmt::format("{:.0f}", a.drift_ppm)),
              log::field("ring_ms", fmt::format("{:.0f}", a.ring_ms)));
  }

  CallState& s_;
  Receiver<SessionEvent>& events_;
  CallSettings& settings_;
  asio::any_io_executor ex_;
  // Declared after ex_ and before the alarms and intervals, whose initialisers use both. Members
  // are built in this order and destroyed in reverse, so the timers go before the select whose
  // bell they hold.
  Select select_;
  Alarm call_end_{ex_, select_.bell()};
  Alarm echo_heard_{ex_, select_.bell()};
  Alarm switch_{ex_, select_.bell()};
  Interval tick_{ex_, select_.bell(), std::chrono::seconds(1)};
  Interval status_{ex_, select_.bell(), std::chrono::seconds(5)};
  Interval health_{ex_, select_.bell(), std::chrono::seconds(10)};
  std::optional<PauseClock> pause_;
  std::optional<Interval> pause_every_;
  RosterLine roster_line_;
  DropTally server_errors_;
};

// Events and settings are taken by value and live in this coroutine's frame, but args is a
// reference, so the caller must keep it alive until the coroutine has finished.
asio::awaitable<int> run_call(const Args& args, voice::engine::EngineConfig config, protocol::UserId me,
                              Receiver<SessionEvent> events, CallSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  CallState state(args, std::move(config), output_gain_for(args), me);
  {
    // The inner block destroys the loop, with its select and timers, before finish_call puts its
    // own bell on the engine's events.
    CallLoop loop(state, events, settings, ex);
    co_await loop.run();
  }
  // The session is still open here, as finish_call has yet to send the leave; closing anything
  // earlier would cut that off.
  const int status = co_await finish_call(state, settings);
  // The events close first, so that the session task knows this end was asked for.
  events.close();
  state.outbox.close();
  state.frames.reset();
  co_return status;
}

}  // namespace zelko::zelko_call
