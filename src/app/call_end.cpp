// The end of the call: what the loop leaves is summed up, the channel left,
// the engine shut down and the verdict given.
#include <fmt/format.h>

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "app/call_loop.hpp"
#include "app/call_state.hpp"
#include "app/call_summary.hpp"
#include "app/engine_stop.hpp"
#include "app/log_target.hpp"
#include "audio/harness.hpp"
#include "base/log.hpp"
#include "base/select.hpp"
#include "voice/model/report.hpp"

namespace zelko::zelko_call {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The recorders get their chance to finish the mix file, which then reaches the
// call's end (we left at `left`) even when our devices were down; what became of
// it is known before the summary tells it.
asio::awaitable<void> settle_mix(const CallSettings& settings, SteadyClock::time_point left) {
  const auto limit = deadline_after(SteadyClock::now(), settings.mix_wait_limit);
  while (settings.files->recorders_running() > 0 && SteadyClock::now() < limit)
    co_await sleep_for(std::chrono::milliseconds(20));
  if (settings.files->recorders_running() > 0) {
    ZLOG_WARN(kTarget, "the mix file may be incomplete: its recorder did not finish in time");
    co_return;
  }
  settings.files->end_call(left);
}

// In place of "mix written": why the file does not hold the call.
std::vector<std::string> mix_trouble(const CallSettings& settings) {
  const auto file = settings.files->mix_file();
  const auto trouble = file ? file->trouble() : std::nullopt;
  if (!trouble) return {};
  if (!trouble->opened) return {fmt::format("the --wav-out file was not written: {}", trouble->error)};
  return {fmt::format("the --wav-out recording stopped at {:.1f} s: {}",
                      static_cast<double>(trouble->samples) / 48000.0, trouble->error)};
}

// False once nothing waits or the engine's events have ended.
bool handle_waiting_event(CallState& s) {
  auto [state, event] = s.engine->events().try_recv();
  if (state != RecvState::Value) return false;
  EventContext ctx{s.args, s.model, s.names, s.frames, s.commands(), s.config, s.output_gain, s.started};
  (void)handle_engine_event(s.events, ctx, std::move(*event), SteadyClock::now());
  return true;
}

// The rows and the call summary would otherwise end at the last once-a-second
// statistics: a short call's whole audio, or all that came after a stop of the
// process. A busy or stuck engine costs `limit` at most.
asio::awaitable<void> take_last_stats(CallState& s, SteadyClock::duration limit) {
  auto* commands = s.commands();
  if (commands == nullptr) co_return;
  auto [done_tx, done] = bounded_channel<bool>(1);
  if (commands->try_send(voice::engine::command::ReportStats{std::move(done_tx)})) co_return;
  Select select;
  auto& events = s.engine->events();
  events.set_bell(select.bell());
  done.set_bell(select.bell());
  Alarm give_up(co_await asio::this_coro::executor, select.bell());
  give_up.arm_after(limit);
  const std::array<std::function<bool()>, 3> branches{
      [&] { return events.ready(); }, [&] { return done.ready(); }, [&] { return give_up.ready(); }};
  for (;;) {
    const std::size_t k = co_await select.ready(branches);
    if (k == 0) {
      if (!handle_waiting_event(s)) co_return;
      continue;
    }
    // Answered: every figure waits in the channel by now, behind what came before it.
    if (k == 1) {
      for (auto waiting = events.size(); waiting > 0; --waiting)
        if (!handle_waiting_event(s)) break;
    }
    co_return;
  }
}

}  // namespace

asio::awaitable<int> finish_call(CallState& s, const CallSettings& settings) {
  co_await take_last_stats(s, settings.last_stats_limit);
  const auto now = SteadyClock::now();
  const PeerSummary summary =
      summarize_peers(s.events.peers, s.model.roommates(), s.names, now,
                      {s.model.unheard_parted(), s.model.left_out(), s.model.call().mostly_unheard(now)});
  log_peer_summary(summary);

  const auto left = SteadyClock::now();
  s.carry_out(s.model.leave(left));
  co_await sleep_for(settings.leave_grace);

  bool engine_stopped = true;
  if (s.engine) {
    auto handle = std::move(*s.engine);
    s.engine.reset();
    engine_stopped = co_await shut_down_engine(std::move(handle), settings.engine_stop_limit);
    if (!engine_stopped) ZLOG_ERROR(kTarget, "the voice engine did not stop in time");
  }

  if (s.args.wav_out) co_await settle_mix(settings, left);
  if (auto report = s.model.take_last_report()) {
    ZLOG_INFO(kTarget,
              log::Lines{"call summary:\n" +
                         call_summary_text(*report, s.names, s.server.until(left), mix_trouble(settings))},
              log::field("file", voice::report::has_findings(*report)));
  }
  if (s.args.wav_out) co_await sleep_for(settings.mix_wait);

  const Verdict v = verdict(s.end_reason, summary, s.args.expect_peers, s.args.force_relay,
                            OurSide{engine_stopped, s.events.audio_opened});
  log_verdict(v, summary, s.session_end);
  co_return v.status;
}

}  // namespace zelko::zelko_call
