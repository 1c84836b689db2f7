#pragma once
// The WebSocket session with the chat server: connect with the bearer token,
// then one session per connection that turns text frames into ServerMsg
// events, writes ClientMsg values as text frames and pings every 15 s.
// A session must run on a strand (or a one-thread context).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/byte_budget.hpp"
#include "base/channel.hpp"
#include "base/deadline.hpp"
#include "base/version.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/server_msg.hpp"
#include "protocol/signal_limits.hpp"

namespace zelko::net::ws {

inline constexpr std::size_t kFrameQueue = 64;
// A longer incoming message ends the session: a server cannot make us hold unbounded memory.
inline constexpr std::size_t kMessageLimit = std::size_t{16} << 20;
// The frames' bytes whose messages may wait for the call loop at once (besides
// their count): one message larger than this still goes when nothing waits.
inline constexpr std::size_t kHeldBytes = std::size_t{2} << 20;

using FrameSender = Sender<protocol::ClientMsg>;

struct SessionEvent {
  struct Connected {
    FrameSender frames;
  };
  struct Server {
    protocol::ServerMsg msg;
    ByteBudget::Ticket held{};  // its frame's bytes, given back when the event is dropped
  };
  struct Down {
    std::string reason;
  };
  // A reconnect was refused with 401: the token is no longer good.
  struct Unauthorized {};
  // The session ended and no other follows (no --reconnect, or the server ended
  // it on purpose), with its end reason.
  struct Ended {
    std::string reason;
  };
  std::variant<Connected, Server, Down, Unauthorized, Ended> value;
};
using EventSender = Sender<SessionEvent>;

// The sign-in's base (server_base) with its first "http", in any case, replaced by "ws"
// and "/ws" appended.
std::string ws_url(std::string_view server);
// Header value bytes: tab, or 32..255 but not 127.
bool header_value_ok(std::string_view value);
// The frame as logged at TRACE: TURN credentials and ICE passwords masked.
std::string mask_secrets(std::string_view frame);

class Connection;
struct ConnectionDeleter {
  void operator()(Connection* c) const;
};
using ConnectionPtr = std::unique_ptr<Connection, ConnectionDeleter>;

struct ConnectError {
  enum class Kind { Unauthorized, Failed };
  Kind kind;
  std::string reason;
};

inline constexpr std::chrono::seconds kConnectLimit{15};

// Opens the session endpoint; bounded as a whole by limit.
boost::asio::awaitable<std::expected<ConnectionPtr, ConnectError>> connect(
    const std::string& server, const std::string& token, std::chrono::milliseconds limit = kConnectLimit);

struct SessionSettings {
  std::chrono::milliseconds ping_period{15000};
  // Asked at every wake-up: how long to stay frozen from now (nothing read,
  // written or pinged meanwhile), or nothing to serve the session.
  std::function<std::optional<SteadyClock::duration>()> freeze;
  // A frame whose session description or candidate is longer is refused as it is read.
  protocol::SignalLimits limits{};
  // The bytes of the frames whose events wait to be taken; the session waits for room.
  std::shared_ptr<ByteBudget> held = ByteBudget::make(kHeldBytes);
};

// How a session ended: its end reason and, when the server sent a close frame
// with a code, that code.
struct SessionEnd {
  std::string reason;
  std::optional<std::uint16_t> close_code;
};

// A close the server made on purpose (1000, or an application's 4000-4999: the
// account signed in elsewhere, say) is no drop to come back from; 1001 (going
// away), 1011-1013 (an error, a restart, try again later) and the rest are.
bool closed_on_purpose(std::uint16_t code);
// The server ended this session on purpose (closed_on_purpose).
bool ended_on_purpose(const SessionEnd& end);

// Runs one session to its end.
boost::asio::awaitable<SessionEnd> run_session(ConnectionPtr conn, EventSender& events,
                                               SessionSettings settings = {});

}  // namespace zelko::net::ws
