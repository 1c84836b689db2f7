#include "voice/engine/engine_loop.hpp"

#include <pthread.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "base/select.hpp"
#include "voice/links/peer_setup.hpp"
#include "voice/priority/thread_boost_ops.hpp"
#include "voice/records/engine_log.hpp"

namespace zelko::voice::engine {

boost::asio::awaitable<void> handle_command(PeerLinks& links, CallAudio& audio, EngineCommand command) {
  using namespace command;
  if (audio.handle_command(command)) co_return;
  if (auto* c = std::get_if<Call>(&command)) {
    co_await links.on_call(c->user);
  } else if (auto* c = std::get_if<Answer>(&command)) {
    co_await links.on_answer(c->user, std::move(c->sdp));
  } else if (auto* c = std::get_if<RemoteAnswer>(&command)) {
    co_await links.on_remote_answer(c->user, std::move(c->sdp));
  } else if (auto* c = std::get_if<RemoteIce>(&command)) {
    co_await links.on_remote_ice(c->user, std::move(c->candidate));
  } else if (auto* c = std::get_if<RestartIce>(&command)) {
    co_await links.on_restart_ice(c->user);
  } else if (auto* c = std::get_if<Close>(&command)) {
    co_await links.close_link(c->user);
  } else if (std::holds_alternative<CloseAll>(command)) {
    co_await links.close_all();
  } else if (std::holds_alternative<ReportStats>(command)) {
    // `done` goes with the command, once both halves are out.
    audio.report_stats();
    links.report_stats(Clock::now());
  } else if (auto* c = std::get_if<SetRelayedFriends>(&command)) {
    links.set_remembered_relayed(std::set<UserId>(c->friends.begin(), c->friends.end()));
  } else if (std::holds_alternative<Shutdown>(command)) {
    links.emit_voice_error(std::nullopt, "internal error: entered unreachable code: handled by run");
  } else {
    ZLOG_DEBUG(kTarget, "command without an effect here", log::field("command", debug_text(command)));
  }
}

// The run loop's branches, by their place in the select's list. Outside the coroutine: its
// frame would otherwise hold a type without linkage.
namespace run_loop_branch {
enum Branch : std::size_t { kCommand, kNotice, kSecond, kTick, kAudioDue, kBranchCount };
}  // namespace run_loop_branch

boost::asio::awaitable<void> run_loop(PeerLinks& links, CallAudio& audio, Receiver<EngineCommand>& commands,
                                      NoticeReceiver& notices) {
  Select select;
  commands.set_bell(select.bell());
  notices.set_bell(select.bell());
  const auto executor = co_await boost::asio::this_coro::executor;
  Interval second(executor, select.bell(), std::chrono::seconds(1));
  Interval tick(executor, select.bell(), std::chrono::milliseconds(50));
  // One alarm at the earliest of the audio control's deadlines.
  Alarm audio_due(executor, select.bell());
  using namespace run_loop_branch;
  std::array<std::function<bool()>, kBranchCount> branches;
  branches[kCommand] = [&] { return commands.ready(); };
  branches[kNotice] = [&] { return notices.ready(); };
  branches[kSecond] = [&] { return second.ready(); };
  branches[kTick] = [&] { return tick.ready(); };
  branches[kAudioDue] = [&] { return audio_due.ready(); };
  std::optional<Instant> armed_for;
  for (;;) {
    if (const auto due = audio.next_deadline(); due != armed_for || (due && !audio_due.armed())) {
      armed_for = due;
      if (due) {
        audio_due.arm(*due);
      } else {
        audio_due.disarm();
      }
    }
    const std::size_t k = co_await select.ready(branches);
    if (k == kCommand) {
      auto [state, command] = commands.try_recv();
      if (state == RecvState::Empty) continue;
      if (state == RecvState::Closed || std::holds_alternative<command::Shutdown>(*command)) break;
      co_await handle_command(links, audio, std::move(*command));
    } else if (k == kSecond) {
      if (!second.take()) continue;
      audio.second();
      co_await links.stats_pass();
    } else if (k == kTick) {
      if (tick.take()) audio.tick_50ms();
    } else if (k == kAudioDue) {
      if (audio_due.take()) audio.on_deadlines();
    } else if (k == kNotice) {
      auto [state, notice] = notices.try_recv();
      // The loop keeps a sender of its own, so the notices never end before it does.
      if (state != RecvState::Value) continue;
      if (audio.on_notice(*notice)) continue;
      co_await links.on_notice(std::move(*notice));
    }
  }
  co_await links.close_all();
  audio.shutdown();
}

namespace {

void log_loop_failure(const std::exception_ptr& failed) {
  try {
    std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    ZLOG_ERROR(kTarget, "voice engine loop failed", log::field("error", std::string(e.what())));
  } catch (...) {
    ZLOG_ERROR(kTarget, "voice engine loop failed");
  }
}

}  // namespace

EngineBody engine_body(EngineSetup setup) {
  return [setup = std::move(setup)](VoiceConfig config, Receiver<EngineCommand> commands,
                                    Sender<EngineEvent> events) mutable {
    install_platform_thread_boost();
    // The runtime: the connections' drivers, their readers and the delayed datagrams. Hinted
    // as one thread: a worker keeps what it posts itself instead of waking the other for it,
    // and the other takes work only from outside (the send thread) or when the first is
    // busy. Locking stays on, so two workers are safe; each hand-over between them would
    // cost a wake-up per packet.
    boost::asio::io_context runtime(1);
    auto work = boost::asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    const auto stop_runtime = [&] {
      work.reset();
      runtime.stop();
      for (auto& t : workers) t.join();
    };
    try {
      for (std::size_t i = 0; i < kRuntimeWorkers; ++i)
        workers.emplace_back([&runtime] {
          ::pthread_setname_np(::pthread_self(), "zelko-voice-rt");
          boost_voice_thread();
          runtime.run();
        });
    } catch (const std::system_error& e) {
      (void)events.try_send(
          event::VoiceError{std::nullopt, "voice runtime: " + Error::from_os(e.code().value()).display()});
      stop_runtime();
      return;
    }
    // libsrtp2's start-up self-tests take about a hundred milliseconds (its crypto backend starts
    // afresh for each); the program starts them at sign-in, an engine alone starts them here, on a
    // thread of their own so that no runtime worker waits for them. A failure shows again, as the
    // link's error, at the first SRTP context.
    warm_up_link_crypto();
    auto [notice_tx, notice_rx] = unbounded_channel<EngineNotice>();
    {
      PeerLinks links(std::move(config), notice_tx, std::move(events));
      AudioServices services = real_audio_services(setup.files);
      services.turn_timeouts = [&links] { return links.turn_timeouts(); };
      CallAudio audio(links, notice_tx, std::move(services));
      links.set_runtime(runtime.get_executor());
      links.set_udp_addresses(setup.udp_addresses);
      if (setup.knobs) links.set_socket_knobs(setup.knobs);
      // The run loop has this thread to itself: one coroutine, so the engine's state needs no
      // lock. Made after the links, so anything still queued on it goes before they do.
      boost::asio::io_context loop(1);
      boost::asio::co_spawn(loop, run_loop(links, audio, commands, notice_rx),
                            [&loop](const std::exception_ptr& failed) {
                              if (failed) log_loop_failure(failed);
                              // Nothing the loop left behind (a timer, a late wake) keeps the thread.
                              loop.stop();
                            });
      loop.run();
    }
    stop_runtime();
    ZLOG_DEBUG(kTarget, "voice engine thread ending");
  };
}

Result<EngineHandle> start_engine(VoiceConfig config, EngineSetup setup) {
  return start_with(std::move(config), engine_body(std::move(setup)));
}

}  // namespace zelko::voice::engine
