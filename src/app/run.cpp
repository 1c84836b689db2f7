/*
 * Drives one call from set-up to exit status: it checks settings and files, signs in, opens the
 * WebSocket, starts the session on a strand of its own and runs the call on the session's events.
 * A failed step before the call returns 2 at once, so the later steps can rely on the earlier
 * ones. The session feeds the call through a bounded event channel and reports its own end through
 * a flag and a bell. The status is fixed when the call returns; what follows only gives the
 * session time to close.
 */
#include "app/run.hpp"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "app/blackout.hpp"
#include "app/call_config.hpp"
#include "app/call_loop.hpp"
#include "app/call_setup.hpp"
#include "app/log_target.hpp"
#include "app/unless_stopped.hpp"
#include "base/log.hpp"
#include "base/outside_text.hpp"
#include "base/select.hpp"
#include "net/api.hpp"
#include "net/url.hpp"
#include "net/ws.hpp"
#include "voice/engine/engine_loop.hpp"
#include "voice/links/peer_setup.hpp"

namespace zelko::zelko_call {

namespace asio = boost::asio;
using net::ws::SessionEvent;

// No name is looked up: apart from "localhost" the host must be a literal address, so another name
// for this machine counts as remote.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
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
  // A server text that does not parse gives no warning here.
  auto url = net::parse_url(server);
  if (url && url->scheme == "http" && !is_loopback_host(url->host))
    ZLOG_WARN(kTarget, "plain http to another host: the password and token cross the network in clear",
              log::field("host", url->host));
}

// The steps take their arguments by value: a stop leaves them running alone.
asio::awaitable<net::api::AuthResult> sign_in(std::string server, std::optional<std::string> invite,
                                              std::string username, std::string password) {
  // The client lives in this coroutine's frame beside the arguments, so it lasts as long as the
  // request, even when run no longer waits for it.
  net::api::ApiClient api(server);
  // No co_await inside ?: (GCC 12 miscompiles it).
  if (invite) co_return co_await api.register_account(*invite, username, password);
  co_return co_await api.login(username, password);
}

asio::awaitable<std::expected<net::ws::ConnectionPtr, net::ws::ConnectError>> connect_session(
    std::string server, std::string token) {
  co_return co_await net::ws::connect(server, token);
}

void stopped_before_call(std::string_view step) {
  ZLOG_ERROR(kTarget, "stopped before the call began", log::field("step", step));
}

}  // namespace

std::vector<std::string> test_udp_addresses() {
  std::vector<std::string> out;
  const char* v = std::getenv("ZELKO_TEST_UDP_ADDRESSES");
  if (v == nullptr) return out;
  std::string_view rest(v);
  while (!rest.empty()) {
    // Without a comma the item is the whole rest. Empty items are skipped: "a:1,,b:2," gives "a:1"
    // and "b:2".
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop for
    // ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

asio::awaitable<int> run(Args args, std::shared_ptr<voice::sockets::SocketKnobs> knobs,
                         SessionTaskSettings session_settings) {
  // Set-up: nothing here touches the network, and a failure ends the run with 2.
  if (!ice_settings_usable(args)) co_return 2;
  voice::engine::EngineConfig engine_config = engine_config_from_args(args);
  // The call's files live as long as the run; the engine's audio reads and writes them.
  auto files = std::make_shared<audio::harness::CallFiles>();
  switch (prepare_wav_in(args, *files)) {
    case WavInOutcome::Ready:
      break;
    case WavInOutcome::Stopped:
      stopped_before_call("wav-in");
      co_return 2;
    case WavInOutcome::Refused:
      co_return 2;
  }
  set_mix_output(args, *files);
  const auto env_impairment = install_net_impairment(args, knobs->impairment());
  // The one start instant given to the blackouts of every session, so a reconnect does not bring a
  // new one.
  const auto impairment_installed = SteadyClock::now();
  // A freeze hook the caller already set wins; the blackouts from the environment only fill an
  // empty one.
  if (env_impairment && env_impairment->ws && !session_settings.freeze_for_session) {
    Blackouts blackouts{impairment_installed, {}};
    for (const auto& [start, length] : env_impairment->blackouts)
      blackouts.windows.push_back({start, length});
    // Captured by copy, as the local ends with this block while the settings move on into the
    // session task. Each call makes a new hook from the same windows.
    session_settings.freeze_for_session = [blackouts] { return with_blackout(blackouts); };
  }
  warn_if_plain_http(args.server);
  // The links' crypto starts while we sign in, not when the first friend is called.
  voice::engine::warm_up_link_crypto();

  // Sign-in; a Ctrl-C does not wait for a server that is slow to answer.
  auto signed_in = co_await unless_stopped(sign_in(args.server, args.invite, args.username, args.password));
  // There are two layers to check: no outer value means that we were stopped, while an outer value
  // without an inner one carries the server's or the network's error.
  if (!signed_in) {
    stopped_before_call("sign-in");
    co_return 2;
  }
  // Refers into signed_in, which stays in this coroutine's frame, so the user id can still be read
  // when the call starts.
  const net::api::AuthResult& auth = *signed_in;
  if (!auth) {
    ZLOG_ERROR(kTarget, "sign-in failed", log::field("error", cut_text(auth.error().display())));
    co_return 2;
  }
  ZLOG_INFO(kTarget, "signed in", log::field("user", short_name(auth->user.username)),
            log::field("id", auth->user.id.value()));
  const std::string token = auth->token;

  // The first connection.
  auto connected = co_await unless_stopped(connect_session(args.server, token));
  if (!connected) {
    stopped_before_call("connect");
    co_return 2;
  }
  auto& conn = *connected;
  // The same two layers as for sign-in. A refused token gets a line of its own, but both failures
  // end with 2.
  if (!conn) {
    if (conn.error().kind == net::ws::ConnectError::Kind::Unauthorized) {
      ZLOG_ERROR(kTarget, "token rejected");
    } else {
      ZLOG_ERROR(kTarget, "websocket connect failed", log::field("reason", cut_text(conn.error().reason)));
    }
    co_return 2;
  }

  auto ex = co_await asio::this_coro::executor;
  auto [events_tx, events] = bounded_channel<SessionEvent>(128);
  // Shared with the completion handler, which may run after this coroutine has returned if the
  // session takes longer to close than we wait.
  auto session_done = std::make_shared<std::atomic<bool>>(false);
  Select ending;
  asio::co_spawn(asio::make_strand(ex),
                 session_task(std::move(*conn), std::move(events_tx), args.server, token, args.reconnect,
                              session_settings),
                 [session_done, bell = ending.bell()](std::exception_ptr) {
                   // The flag is set before the bell rings, so a waiter woken by it finds its
                   // branch true. An exception from the task is not rethrown and counts as done
                   // too.
                   session_done->store(true);
                   bell->notify();
                 });

  CallSettings call_settings;
  // Only makes the starter; run_call gets it and supplies the config. The test addresses are read
  // now, once, and the copied pointers keep the knobs and files alive for as long as the starter
  // exists.
  call_settings.start_engine = [udp = test_udp_addresses(), knobs, files](voice::engine::VoiceConfig config) {
    return voice::engine::start_engine(std::move(config), voice::engine::EngineSetup{udp, knobs, files});
  };
  call_settings.knobs = knobs;
  call_settings.files = files;
  const int status = co_await run_call(args, std::move(engine_config), auth->user.id, std::move(events),
                                       std::move(call_settings));

  // The call dropped the session's events and frames: let the session close its
  // connection (a close frame) before the process ends, for a short while at most.
  Alarm give_up(ex, ending.bell());
  give_up.arm_after(std::chrono::seconds(3));
  // Whichever comes first ends the wait: the session's flag or the three-second alarm. Both ring
  // the same bell, and which one it was does not change the status.
  const std::array<std::function<bool()>, 2> branches{[&] { return session_done->load(); },
                                                      [&] { return give_up.ready(); }};
  co_await ending.ready(branches);
  co_return status;
}

}  // namespace zelko::zelko_call
