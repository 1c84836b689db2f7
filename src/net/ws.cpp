// The WebSocket client and session loop (the one translation unit with Beast WebSocket).
#include "net/ws.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <random>

#include "base/drop_tally.hpp"
#include "base/log.hpp"
#include "base/outside_text.hpp"
#include "base/select.hpp"
#include "net/connect.hpp"
#include "net/ping_watch.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "net/watchdog.hpp"

namespace zelko::net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "zelko_client::net::ws";

class Connection {
 public:
  std::unique_ptr<asio::ssl::context> tls;  // outlives the stream
  std::variant<std::monostate, PlainWs, TlsWs> ws;

  template <class F>
  decltype(auto) visit(F&& f) {
    if (auto* plain = std::get_if<PlainWs>(&ws)) return f(*plain);
    return f(std::get<TlsWs>(ws));
  }
  void close_socket() {
    visit([](auto& s) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(s).socket().close(ignored);
    });
  }
};

void ConnectionDeleter::operator()(Connection* c) const { delete c; }

namespace {

std::unexpected<ConnectError> failed(std::string reason) {
  return std::unexpected(ConnectError{ConnectError::Kind::Failed, std::move(reason)});
}

template <class Ws>
void decorate(Ws& ws, const std::string& authorization) {
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.set("authorization", authorization);
    req.set("x-zelko-version", std::string(kVersion));
  }));
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();  // the watchdog bounds the upgrade
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(kMessageLimit);
}

template <class Ws>
asio::awaitable<std::expected<void, ConnectError>> upgrade(Ws& ws, const Url& url, const Watchdog& dog) {
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.host_header(), url.target, kNoThrow);
  if (!ec) co_return std::expected<void, ConnectError>{};
  if (ec == websocket::error::upgrade_declined) {
    if (res.result_int() == 401)
      co_return std::unexpected(ConnectError{ConnectError::Kind::Unauthorized, "401"});
    const auto reason = res.reason();
    co_return failed(
        fmt::format("HTTP error: {} {}", res.result_int(), std::string_view(reason.data(), reason.size())));
  }
  co_return failed(dog.fired() ? std::string("connection timed out") : ec.message());
}

// After the upgrade: a closing handshake may take a few seconds, no more.
template <class Ws>
void session_timeouts(Ws& ws) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(3);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

}  // namespace

asio::awaitable<std::expected<ConnectionPtr, ConnectError>> connect(const std::string& server,
                                                                    const std::string& token,
                                                                    std::chrono::milliseconds limit) {
  const std::string url_text = ws_url(server);
  auto url = parse_url(url_text);
  if (!url) co_return failed(url.error().text());
  if (url->scheme != "ws" && url->scheme != "wss")
    co_return failed(fmt::format("URL error: unsupported URL scheme `{}`", url->scheme));
  const std::string authorization = "Bearer " + token;
  if (!header_value_ok(authorization)) co_return failed("failed to parse header value");

  auto ex = co_await asio::this_coro::executor;
  ConnectionPtr conn(new Connection);
  beast::tcp_stream tcp_stream(ex);
  Watchdog dog(ex, limit);
  auto text = [&](const boost::system::error_code& ec) {
    return dog.fired() ? std::string("connection timed out") : ec.message();
  };
  if (auto connected = co_await connect_tcp(tcp_stream, *url, dog, "connection timed out"); !connected)
    co_return failed(connected.error().text());
  tcp_stream.expires_never();

  if (!url->is_tls()) {
    auto& ws = conn->ws.emplace<PlainWs>(std::move(tcp_stream));
    dog.on_expiry([c = conn.get()] { c->close_socket(); });
    decorate(ws, authorization);
    if (auto up = co_await upgrade(ws, *url, dog); !up) co_return std::unexpected(up.error());
    session_timeouts(ws);
    co_return conn;
  }
  auto ctx = tls::client_context();
  if (!ctx) co_return failed(ctx.error().text());
  conn->tls = std::move(*ctx);
  auto& ws = conn->ws.emplace<TlsWs>(std::move(tcp_stream), *conn->tls);
  dog.on_expiry([c = conn.get()] { c->close_socket(); });
  if (auto ok = tls::prepare(ws.next_layer().native_handle(), *url); !ok) co_return failed(ok.error().text());
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (hec) co_return failed(fmt::format("tls handshake failed: {}", text(hec)));
  decorate(ws, authorization);
  if (auto up = co_await upgrade(ws, *url, dog); !up) co_return std::unexpected(up.error());
  session_timeouts(ws);
  co_return conn;
}

namespace {

// A session we close waits this long for the server's answer; a close from the
// server gets this long for the TCP teardown that follows it.
constexpr std::chrono::milliseconds kOurCloseBound{250};
constexpr std::chrono::milliseconds kTeardownBound{1000};

// What the reader hands the session loop: one frame or the end of reading.
struct Incoming {
  boost::system::error_code error;
  bool text = false;
  std::string payload;
  bool got_close = false;
  std::string close_reason;
};

// Held by the loop and the reader: the reader may outlive the loop while a
// TCP teardown runs, and keeps the connection until then.
struct SessionShared {
  explicit SessionShared(asio::any_io_executor ex, ConnectionPtr c)
      : conn(std::move(c)), teardown(ex), close_seen(std::move(ex)) {
    close_seen.expires_at(asio::steady_timer::time_point::max());
  }
  ConnectionPtr conn;
  std::optional<Incoming> slot;  // filled by the reader, emptied by the loop
  PingWatch ping_watch;
  bool stopping = false;
  bool reader_done = false;
  bool teardown_armed = false;
  std::optional<std::string> server_close;              // the close frame's reason, once seen
  std::optional<std::uint16_t> server_close_code;       // and its code, when it had one
  DoorbellPtr bell;                                     // the select's doorbell
  DoorbellPtr consumed = std::make_shared<Doorbell>();  // the loop took the slot
  DoorbellPtr finished = std::make_shared<Doorbell>();  // the reader has ended
  asio::steady_timer teardown;                          // bounds the end of the connection
  // Never expires: cancelled at the close frame to release a write or ping
  // that Beast holds back while it tears the connection down.
  asio::steady_timer close_seen;
};

// Runs a write or ping until it completes or the server's close frame is seen.
// Beast answers a close and waits for the server's FIN while holding its
// write lock, so a write started then would wait as long as the server does.
template <class Op>
asio::awaitable<boost::system::error_code> unless_closed(SessionShared& s, Op op) {
  using namespace asio::experimental::awaitable_operators;
  if (s.server_close) co_return asio::error::operation_aborted;
  auto done = co_await (op() || s.close_seen.async_wait(kNoThrow));
  if (done.index() == 1) co_return asio::error::operation_aborted;
  co_return std::get<0>(std::get<0>(done));
}

// Closes the socket when the bound is up unless the reader has ended by then;
// whatever Beast is waiting for (a close answer, the peer's FIN) then fails.
void bound_teardown(const std::shared_ptr<SessionShared>& s, std::chrono::milliseconds bound) {
  if (s->teardown_armed || s->reader_done) return;
  s->teardown_armed = true;
  s->teardown.expires_after(bound);
  s->teardown.async_wait([weak = std::weak_ptr<SessionShared>(s)](boost::system::error_code ec) {
    auto held = weak.lock();
    if (ec || !held || held->reader_done) return;
    held->conn->close_socket();
    held->consumed->notify();  // a reader waiting for the loop ends too
  });
}

// Reads one frame at a time and waits until the loop is done with it, so that
// a loop that does not serve its incoming branch leaves frames in the
// connection, and one frame's text at most is held here. Each frame is read
// into a text of its own, freed with it: no buffer keeps a large frame's room.
asio::awaitable<void> reader(std::shared_ptr<SessionShared> s) {
  Connection* conn = s->conn.get();
  while (!s->stopping) {
    Incoming in;
    auto buffer = asio::dynamic_buffer(in.payload, kMessageLimit);
    auto [ec, n] = co_await conn->visit([&](auto& ws) { return ws.async_read(buffer, kNoThrow); });
    (void)n;
    if (ec) {
      in.error = ec;
      // A close frame counts even when tearing down the TCP connection failed after it.
      conn->visit([&](auto& ws) {
        const auto& why = ws.reason();
        in.got_close = ec == websocket::error::closed || why.code != websocket::close_code::none;
        in.close_reason = std::string(why.reason.c_str());
      });
    } else {
      in.text = conn->visit([](auto& ws) { return ws.got_text(); });
    }
    const bool last = static_cast<bool>(ec);
    s->slot = std::move(in);
    s->bell->notify();
    if (last) break;
    co_await s->consumed->wait();
  }
  s->reader_done = true;
  s->teardown.cancel();
  s->finished->notify();
}

// One text frame read into a message; nothing when it cannot be read or is
// refused for a signalling text over its limit (told once a second at most).
std::optional<protocol::ServerMsg> read_frame(const std::string& text, const protocol::SignalLimits& limits,
                                              DropTally& oversized) {
  auto read = protocol::ServerMsg::from_json(text, limits);
  if (!read) {
    // The reader's text may quote the frame: a line shows its start.
    ZLOG_WARN(kTarget, "dropping unparsable server frame",
              log::field("error", cut_text(read.error().text())));
    return std::nullopt;
  }
  if (read->overrun) {
    if (auto dropped = oversized.drop(SteadyClock::now()))
      ZLOG_WARN(kTarget, "signalling text over its size limit; refused", log::field("kind", read->msg.tag()),
                log::field("user", read->msg.sender().value_or(protocol::UserId{}).value()),
                log::field("bytes", read->overrun->bytes), log::field("limit", read->overrun->limit),
                log::field("dropped", *dropped));
    return std::nullopt;
  }
  if (log::enabled(log::Level::Trace, kTarget))
    ZLOG_TRACE(kTarget, "ws frame", log::field("frame", mask_secrets(text)));
  if (std::holds_alternative<protocol::ServerMsg::Ready>(read->msg.value)) ZLOG_INFO(kTarget, "ws ready");
  return std::move(read->msg);
}

std::string server_closed(std::string_view reason) {
  if (!reason.empty()) return fmt::format("server closed: {}", reason);
  return "server closed the connection";
}

std::string end_reason_for(const Incoming& in) {
  const auto& ec = in.error;
  if (in.got_close) return server_closed(in.close_reason);
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated)
    return "connection closed";
  if (ec == websocket::error::message_too_big)
    return fmt::format("connection error: an incoming message passed the {} MiB limit", kMessageLimit >> 20);
  return fmt::format("connection error: {}", ec.message());
}

}  // namespace

asio::awaitable<SessionEnd> run_session(ConnectionPtr conn, EventSender& events, SessionSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto [frame_tx, frames] = bounded_channel<protocol::ClientMsg>(kFrameQueue);
  // Events are built outside the co_await: GCC 12 mishandles temporaries inside it.
  SessionEvent connected{SessionEvent::Connected{std::move(frame_tx)}};
  if (!co_await events.send(std::move(connected))) co_return SessionEnd{"ui went away", std::nullopt};

  Select select;
  auto shared = std::make_shared<SessionShared>(ex, std::move(conn));
  Connection* const c = shared->conn.get();
  shared->bell = select.bell();
  frames.set_bell(select.bell());
  c->visit([&](auto& ws) {
    ws.control_callback([s = shared.get(), &ws](websocket::frame_type kind, beast::string_view why) {
      s->ping_watch.answered();  // any frame answers a ping
      // The session ends on the close frame itself, whatever TCP does after it.
      if (kind == websocket::frame_type::close && !s->server_close) {
        s->server_close = std::string(why.data(), why.size());
        if (const std::uint16_t code = ws.reason().code; code != websocket::close_code::none)
          s->server_close_code = code;
        s->close_seen.cancel();
        s->bell->notify();
      }
    });
  });
  Interval ping(ex, select.bell(), settings.ping_period,
                deadline_after(SteadyClock::now(), settings.ping_period));
  const auto period_s = std::chrono::duration_cast<std::chrono::seconds>(settings.ping_period).count();
  asio::co_spawn(ex, reader(shared), asio::detached);

  std::string reason;
  std::string text;
  text.reserve(128);
  DropTally oversized;
  const std::array<std::function<bool()>, 3> branches{
      [&] { return shared->slot.has_value() || shared->server_close.has_value(); },
      [&] { return frames.ready(); }, [&] { return ping.ready(); }};
  asio::steady_timer freeze_timer(ex);
  while (reason.empty()) {
    std::size_t k = co_await select.ready(branches);
    if (settings.freeze) {
      if (auto wait = settings.freeze()) {
        freeze_timer.expires_at(deadline_after(SteadyClock::now(), *wait));
        co_await freeze_timer.async_wait(kNoThrow);
        continue;  // readiness is kept: re-select after the freeze
      }
    }
    if (shared->server_close) k = 0;  // frames read before the close still go up; nothing more is sent
    if (k == 0) {
      if (shared->server_close && !shared->slot) break;
      Incoming in = std::move(*shared->slot);
      shared->slot.reset();
      shared->ping_watch.answered();
      if (in.error) {
        reason = end_reason_for(in);
        break;
      }
      if (in.text) {  // binary frames are not ours
        const std::size_t bytes = in.payload.size();
        auto msg = read_frame(in.payload, settings.limits, oversized);
        in = Incoming{};  // the frame's text goes before the wait for room
        if (msg) {
          auto held = co_await settings.held->take(bytes);
          SessionEvent server{SessionEvent::Server{std::move(*msg), std::move(held)}};
          if (!co_await events.send(std::move(server))) reason = "ui went away";
        }
      }
      shared->consumed->notify();
    } else if (k == 1) {
      auto [state, msg] = frames.try_recv();
      if (state == RecvState::Closed) {
        reason = "command channel closed";
        break;
      }
      if (!msg) continue;
      text.clear();
      text = msg->to_json();
      const auto ec = co_await unless_closed(*shared, [&] {
        return c->visit([&](auto& ws) {
          ws.text(true);
          return ws.async_write(asio::buffer(text), kNoThrow);
        });
      });
      if (ec) reason = fmt::format("send failed: {}", ec.message());
    } else {
      ping.take();
      const auto written =
          co_await shared->ping_watch.tick([&]() -> asio::awaitable<boost::system::error_code> {
            // A connection Beast is failing (it sent a close of its own) waits for
            // an answer that may never come: bound it, and the ping waits no longer.
            if (!c->visit([](auto& ws) { return ws.is_open(); })) bound_teardown(shared, kTeardownBound);
            co_return co_await unless_closed(
                *shared, [&] { return c->visit([&](auto& ws) { return ws.async_ping({}, kNoThrow); }); });
          });
      if (!written) {
        reason = fmt::format("no answer from the server for {}s", period_s);
        break;
      }
      if (*written) {
        reason = fmt::format("ping failed: {}", written->message());
        break;
      }
    }
  }
  // A close frame from the server is the end reason even when a write or ping
  // failed on the way to it.
  if (shared->server_close) reason = server_closed(*shared->server_close);

  shared->stopping = true;
  if (shared->server_close) {
    // Beast answers the close and tears TCP down in the reader; that must not
    // hold up the caller (a reconnect), so it runs on, bounded, with the reader.
    bound_teardown(shared, kTeardownBound);
    shared->consumed->notify();
    co_return SessionEnd{std::move(reason), shared->server_close_code};
  }
  // Close our side: the server has a short while to answer, whatever that
  // reports is ignored, and then the socket goes.
  if (!shared->reader_done) {
    bound_teardown(shared, kOurCloseBound);
    auto [cec] =
        co_await c->visit([](auto& ws) { return ws.async_close(websocket::close_code::normal, kNoThrow); });
    (void)cec;
  }
  if (!shared->reader_done) {
    c->close_socket();
    shared->consumed->notify();
    while (!shared->reader_done) co_await shared->finished->wait();
  }
  c->close_socket();
  co_return SessionEnd{std::move(reason), std::nullopt};
}

}  // namespace zelko::net::ws
