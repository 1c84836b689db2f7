#include "app/session_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "voice/model/model.hpp"

namespace zelko::zelko_call {

namespace asio = boost::asio;
using net::ws::SessionEvent;
using voice::model::VoiceModel;

// Longer texts could never be a description or a candidate the voice engine
// reads: they are refused as their frame is read, before anything holds them.
constexpr protocol::SignalLimits kSignalLimits{VoiceModel::kMaxSdpBytes, VoiceModel::kMaxCandidateBytes};

asio::awaitable<void> session_task(net::ws::ConnectionPtr conn, net::ws::EventSender events,
                                   std::string server, std::string token, bool reconnect,
                                   SessionTaskSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // One budget for every session: the events of one that ended may still wait.
  const auto held = ByteBudget::make(net::ws::kHeldBytes);
  for (;;) {
    net::ws::SessionSettings session{settings.ping_period, nullptr, kSignalLimits, held};
    if (settings.freeze_for_session) session.freeze = settings.freeze_for_session();
    const auto end = co_await net::ws::run_session(std::move(conn), events, std::move(session));
    const std::string& reason = end.reason;
    // Once the call loop has gone the end was ours to ask for: no warning, and the task is over.
    if (events.is_closed()) {
      ZLOG_DEBUG("zelko_call", "websocket ended", log::field("reason", reason));
      co_return;
    }
    ZLOG_WARN("zelko_call", "websocket ended", log::field("reason", reason));
    // A server that closed the session on purpose (the account signed in
    // elsewhere, say) would only close the next one too, or throw the other
    // session out in turn: that is the end of the call, not a drop.
    const bool on_purpose = net::ws::ended_on_purpose(end);
    if (reconnect && on_purpose)
      ZLOG_WARN("zelko_call", "the server ended the session on purpose; not reconnecting",
                log::field("code", *end.close_code));
    if (!reconnect || on_purpose) {
      SessionEvent ended{SessionEvent::Ended{reason}};
      co_await events.send(std::move(ended));
      co_return;
    }
    SessionEvent down{SessionEvent::Down{reason}};
    co_await events.send(std::move(down));
    for (;;) {
      if (events.is_closed()) co_return;
      timer.expires_after(settings.retry_delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto next = co_await net::ws::connect(server, token);
      if (next) {
        conn = std::move(*next);
        break;
      }
      // The token is no longer good: retrying would never end and the call
      // would look healthy; tell the call loop instead.
      if (next.error().kind == net::ws::ConnectError::Kind::Unauthorized) {
        SessionEvent refused{SessionEvent::Unauthorized{}};
        co_await events.send(std::move(refused));
        co_return;
      }
    }
    ZLOG_INFO("zelko_call", "websocket back");
  }
}

void send_frame(std::optional<net::ws::FrameSender>& slot, protocol::ClientMsg msg, DropTally* refused) {
  if (!slot) {
    ZLOG_WARN("zelko_call", "no websocket yet; frame dropped");
    return;
  }
  auto failed = slot->try_send(std::move(msg));
  if (!failed) return;
  static SharedDropTally process;
  if (const auto dropped = process.drop(voice::Clock::now(), refused))
    ZLOG_WARN("zelko_call", "could not send frame", log::field("error", try_send_error_text(failed->first)),
              log::field("dropped", *dropped));
}

}  // namespace zelko::zelko_call
