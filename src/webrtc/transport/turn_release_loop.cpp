/*
 * A coroutine that drives one release through repeated rounds: send what the client has queued,
 * test for completion, wait for a datagram or a wake-up time, then run a timer that is due.
 * Answers and time-outs only change the client's state; what they queue goes out at the top of the
 * next round. The release and a share of the socket are held by the coroutine itself, so both live
 * until it returns. A failed send or a lasting read error ends it early, without the closing
 * summary.
 */
#include "webrtc/transport/turn_release_loop.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "webrtc/transport/local_address.hpp"

namespace zelko::webrtc::transport {

namespace {
constexpr std::string_view kReleaseTarget = "webrtc::peer_connection::driver";
}  // namespace

boost::asio::awaitable<void> run_turn_release(TurnRelease release,
                                              std::shared_ptr<runtime::AsyncUdpSocket> socket,
                                              runtime::RuntimePtr rt) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> buffer(2048, 0);
  const std::string local = release.local_addr().to_string();
  const std::string server = release.server_addr().to_string();
  for (;;) {
    while (auto d = release.poll_transmit()) {
      if (auto r = co_await socket->send(d->payload, d->transport.peer_addr); !r) {
        ZLOG_DEBUG(kReleaseTarget, fmt::format("TURN release from {} to {} could not be sent: {}; the server "
                                               "reclaims the allocation at its lifetime",
                                               local, server, r.error().display()));
        co_return;
      }
    }
    const Instant now = rt->now();
    if (release.poll_done(now)) break;
    // Sleeps to the client's next timer or to the deadline, whichever is earlier: with 20 s left
    // and a timer due in 500 ms, it waits 500 ms. A time already past becomes a zero wait in
    // elapsed_since.
    Instant wake = release.deadline();
    if (auto t = release.poll_timeout(); t && *t < wake) wake = *t;
    // Whichever side finishes first cancels the other, so index 0 means the read ended, with data
    // or an error, and index 1 means the sleep ran out.
    auto got = co_await (socket->recv(buffer) || rt->sleep(wire::elapsed_since(wake, now)));
    if (got.index() == 0) {
      auto& r = std::get<0>(got);
      if (!r) {
        // An ICMP answer to an earlier send leaves the socket usable.
        if (is_transient_receive_error(r.error())) continue;
        ZLOG_DEBUG(kReleaseTarget,
                   fmt::format("TURN release from {}: socket read failed: {}", local, r.error().display()));
        co_return;
      }
      // Only the server's own answers belong to the release; peers may still send here.
      if (release.from_server(r->second)) {
        wire::StampedDatagram d;
        d.now = rt->now();
        d.transport = {release.local_addr(), r->second, wire::TransportProtocol::Udp, std::nullopt};
        // Copies just the bytes received, as the next read overwrites the buffer.
        d.payload.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->first));
        release.handle_read(d);
      }
    }
    // Also after a datagram: busy traffic on the socket must not hold the retransmissions back.
    if (auto t = release.poll_timeout(); t && *t <= rt->now()) release.handle_timeout(rt->now());
  }
  if (release.holds_relay()) {
    ZLOG_WARN(kReleaseTarget,
              fmt::format("TURN allocation from {} to {} not confirmed released after {} send(s); the "
                          "server reclaims it at its lifetime",
                          local, server, release.sends()));
  } else {
    ZLOG_DEBUG(kReleaseTarget, fmt::format("TURN allocation from {} to {} released after {} send(s)", local,
                                           server, release.sends()));
  }
}

}  // namespace zelko::webrtc::transport
