// The HTTP client of the sign-in (the one translation unit with Beast HTTP).
#include "net/api.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>

#include "net/connect.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "net/watchdog.hpp"

namespace zelko::net::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
// Completions hand their error_code back in a tuple instead of throwing, so each step can turn it
// into a Failure.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// What failed: before the reply head (sending) or while reading the body.
struct Failure {
  bool reading_body;
  std::string text;
};

// Sends req and reads one reply, over plain TCP or TLS alike. The stream must be connected and,
// for TLS, past its handshake. When the watchdog has fired, its text replaces the error that the
// interrupted operation reports.
template <class Stream>
asio::awaitable<std::expected<Reply, Failure>> exchange(Stream& stream, http::request<http::string_body>& req,
                                                        const Watchdog& dog) {
  auto [wec, wn] = co_await http::async_write(stream, req, kNoThrow);
  (void)wn;
  if (wec) co_return std::unexpected(Failure{false, dog.fired() ? "operation timed out" : wec.message()});
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Caps the body at 1048576 bytes; a larger one ends in an error instead of filling memory.
  parser.body_limit(1u << 20);
  // The head is read by itself so that a failure here can be told from one in the body. buffer may
  // already hold the first body bytes and has to go on to the next read.
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  (void)hn;
  if (hec) co_return std::unexpected(Failure{false, dog.fired() ? "operation timed out" : hec.message()});
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  (void)bn;
  if (bec) co_return std::unexpected(Failure{true, dog.fired() ? "operation timed out" : bec.message()});
  co_return Reply{parser.get().result_int(), std::move(parser.get().body())};
}

// url is held by reference across suspensions; post keeps it in its own frame while it waits. The
// TCP stream is used directly for http and moved into a TLS stream for https.
asio::awaitable<std::expected<Reply, Failure>> http_post(const Url& url, std::string body,
                                                         std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  http::request<http::string_body> req{http::verb::post, url.target, 11};
  req.set(http::field::host, url.host_header());
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "*/*");
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  req.prepare_payload();

  beast::tcp_stream tcp_stream(ex);
  // One watchdog spans connecting, handshake and exchange, so limit bounds their sum rather than
  // each step.
  Watchdog dog(ex, limit);
  auto fail_text = [&](const boost::system::error_code& ec) {
    return dog.fired() ? std::string("operation timed out") : ec.message();
  };
  if (auto connected = co_await connect_tcp(tcp_stream, url, dog, "operation timed out"); !connected)
    co_return std::unexpected(Failure{false, connected.error().text()});
  if (!url.is_tls()) co_return co_await exchange(tcp_stream, req, dog);

  auto ctx = tls::client_context();
  if (!ctx) co_return std::unexpected(Failure{false, ctx.error().text()});
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), **ctx);
  // The socket now lives inside tls_stream, so expiry has to close it there. Closing makes the
  // pending operation complete with an error, which fired() then identifies as a timeout.
  dog.on_expiry([&] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(tls_stream).socket().close(ignored);
  });
  if (auto ok = tls::prepare(tls_stream.native_handle(), url); !ok)
    co_return std::unexpected(Failure{false, ok.error().text()});
  auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (hec) co_return std::unexpected(Failure{false, fmt::format("tls handshake failed: {}", fail_text(hec))});
  auto reply = co_await exchange(tls_stream, req, dog);
  // The result is already in hand, so the socket is closed without waiting for a TLS shutdown
  // exchange.
  boost::system::error_code ignored;
  beast::get_lowest_layer(tls_stream).socket().close(ignored);
  co_return reply;
}

}  // namespace

ApiClient::ApiClient(std::string_view server, std::chrono::milliseconds limit)
    : base_(server_base(server)), limit_(limit) {}

// The awaitable starts only when awaited, so both referenced strings must live until then.
asio::awaitable<AuthResult> ApiClient::login(const std::string& username, const std::string& password) {
  // Built outside the co_await: GCC 12 mishandles temporaries inside it.
  protocol::LoginRequest request{username, password};
  std::string body = protocol::LoginRequest::to_json(request);
  co_return co_await post("/login", std::move(body));
}

asio::awaitable<AuthResult> ApiClient::register_account(const std::string& invite,
                                                        const std::string& username,
                                                        const std::string& password) {
  protocol::RegisterRequest request{invite, username, password};
  std::string body = protocol::RegisterRequest::to_json(request);
  co_return co_await post("/register", std::move(body));
}

// Turns every failure before a complete reply into ApiError::unreachable; a complete reply of any
// status goes to read_reply.
asio::awaitable<AuthResult> ApiClient::post(std::string_view path, std::string body) {
  const std::string url_text = fmt::format("{}{}", base_, path);
  auto url = parse_url(url_text);
  if (!url)
    co_return std::unexpected(ApiError::unreachable(fmt::format("builder error: {}", url.error().text())));
  // Other schemes, such as ftp, end here before a connection is opened.
  if (url->scheme != "http" && url->scheme != "https")
    co_return std::unexpected(
        ApiError::unreachable(fmt::format("builder error: URL scheme is not allowed ({})", url->scheme)));
  auto reply = co_await http_post(*url, std::move(body), limit_);
  if (!reply) {
    // A failure after the reply head is worded as a decoding error; an earlier one names the URL.
    if (reply.error().reading_body)
      co_return std::unexpected(
          ApiError::unreachable(fmt::format("error decoding response body: {}", reply.error().text)));
    co_return std::unexpected(ApiError::unreachable(
        fmt::format("error sending request for url ({}): {}", url_text, reply.error().text)));
  }
  co_return read_reply(*reply);
}

}  // namespace zelko::net::api
