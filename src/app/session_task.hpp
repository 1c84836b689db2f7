#pragma once
// The task that keeps one WebSocket session running at a time, reports its
// end and, with --reconnect, connects again once a second until the server is
// back. A reconnect refused with 401 ends the task with an Unauthorized event;
// a session the server closed on purpose, or any without --reconnect, with Ended.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/drop_tally.hpp"
#include "net/ws.hpp"

namespace zelko::zelko_call {

struct SessionTaskSettings {
  std::chrono::milliseconds retry_delay{1000};
  std::chrono::milliseconds ping_period{15000};
  // A fresh freeze hook for each session (blackouts), or none.
  std::function<std::function<std::optional<SteadyClock::duration>()>()> freeze_for_session;
};

// Runs on its own strand; ends when a session ends without reconnect or on purpose, or on a 401.
boost::asio::awaitable<void> session_task(net::ws::ConnectionPtr conn, net::ws::EventSender events,
                                          std::string server, std::string token, bool reconnect,
                                          SessionTaskSettings settings = {});

// Hands one message to the current session without waiting; drops it otherwise,
// with a warning at most once a second that counts the frames lost to a full or
// ended session since the last one (counted in `refused`, none: the process's own).
void send_frame(std::optional<net::ws::FrameSender>& slot, protocol::ClientMsg msg,
                DropTally* refused = nullptr);

}  // namespace zelko::zelko_call
