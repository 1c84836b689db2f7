#include "app/run.hpp"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/log_target.hpp"
#include "base/log.hpp"
#include "base/select.hpp"
#include "net/api.hpp"
#include "net/url.hpp"
#include "net/ws.hpp"
#include "protocol/debug_text.hpp"

namespace zelko::zelko_call {

namespace asio = boost::asio;
using net::ws::SessionEvent;

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(std::begin(v6), std::end(v6), std::begin(kLoop));
  }
  return false;
}

namespace {

// Credentials in clear text are worth one warning when they leave the machine.
void warn_if_plain_http(const std::string& server) {
  auto url = net::parse_url(server);
  if (url && url->scheme == "http" && !is_loopback_host(url->host))
    ZLOG_WARN(kTarget, "plain http to another host: the password and token cross the network in clear",
              log::field("host", url->host));
}

}  // namespace

asio::awaitable<int> run(Args args, SessionTaskSettings session_settings) {
  if (args.force_relay && !args.stun.empty() && !args.turn) {
    ZLOG_ERROR(kTarget, "ice settings", log::field("error", "force_relay needs a TURN server"));
    co_return 2;
  }
  warn_if_plain_http(args.server);

  // Sign-in.
  net::api::ApiClient api(args.server);
  // No co_await inside ?: (GCC 12 miscompiles it).
  net::api::AuthResult auth = std::unexpected(net::api::ApiError::unreachable("not tried"));
  if (args.invite) {
    auth = co_await api.register_account(*args.invite, args.username, args.password);
  } else {
    auth = co_await api.login(args.username, args.password);
  }
  if (!auth) {
    ZLOG_ERROR(kTarget, "sign-in failed", log::field("error", auth.error().display()));
    co_return 2;
  }
  ZLOG_INFO(kTarget, "signed in", log::field("user", auth->user.username),
            log::field("id", auth->user.id.value()));
  const std::string token = auth->token;

  // The first connection.
  auto conn = co_await net::ws::connect(args.server, token);
  if (!conn) {
    if (conn.error().kind == net::ws::ConnectError::Kind::Unauthorized) {
      ZLOG_ERROR(kTarget, "token rejected");
    } else {
      ZLOG_ERROR(kTarget, "websocket connect failed", log::field("reason", conn.error().reason));
    }
    co_return 2;
  }

  auto ex = co_await asio::this_coro::executor;
  auto [events_tx, events] = bounded_channel<SessionEvent>(128);
  Select select;
  auto session_done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(asio::make_strand(ex),
                 session_task(std::move(*conn), std::move(events_tx), args.server, token, args.reconnect,
                              session_settings),
                 [session_done, bell = select.bell()](std::exception_ptr) {
                   session_done->store(true);
                   bell->notify();
                 });

  // Hold the session for the call time; the call loop proper comes with the voice engine.
  events.set_bell(select.bell());
  Alarm call_end(ex, select.bell());
  call_end.arm(deadline_after_seconds(SteadyClock::now(), args.seconds));
  std::optional<net::ws::FrameSender> frame_sender;
  const std::array<std::function<bool()>, 2> branches{[&] { return events.ready(); },
                                                      [&] { return call_end.ready(); }};
  int status = -1;
  while (status < 0) {
    if (co_await select.ready(branches) == 1) {
      call_end.take();
      status = 0;
      break;
    }
    auto [state, event] = events.try_recv();
    if (state == RecvState::Closed) {
      ZLOG_ERROR(kTarget, "lost the server connection");
      status = 1;
    } else if (event) {
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SessionEvent::Connected>) {
              frame_sender = std::move(e.frames);
            } else if constexpr (std::is_same_v<E, SessionEvent::Server>) {
              ZLOG_DEBUG(kTarget, "server message", log::field("msg", protocol::debug_text(e.msg)));
            } else if constexpr (std::is_same_v<E, SessionEvent::Down>) {
              ZLOG_WARN(kTarget, "websocket down; trouble on our side", log::field("reason", e.reason));
            } else {
              ZLOG_ERROR(kTarget, "unauthorized");
              status = 2;
            }
          },
          event->value);
    }
  }

  // Let the session close its connection (a close frame) before the process ends.
  // The events close first, so that the session task knows this end was asked for.
  events.close();
  frame_sender.reset();
  Alarm give_up(ex, select.bell());
  give_up.arm_after(std::chrono::seconds(3));
  const std::array<std::function<bool()>, 2> ending{[&] { return session_done->load(); },
                                                    [&] { return give_up.ready(); }};
  co_await select.ready(ending);
  co_return status;
}

}  // namespace zelko::zelko_call
