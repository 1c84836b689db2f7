#pragma once
// The frames on their way to the session, sent in order and waiting for room
// in the session's channel instead of being dropped: those of a "ready", and
// every later one through the sender that attach returns (the signalling of a
// room's worth of friends dialled at once is far more than the session's
// channel holds). The --say posts past the first few go one at a time, taking
// turns with the other frames, so a huge --say-repeat neither fills memory nor
// holds back the voice join or the signalling.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "net/ws.hpp"
#include "protocol/client_msg.hpp"

namespace zelko::zelko_call {

// The posts number `next` to `repeat` of one --say text.
struct PostRun {
  protocol::ChannelId channel;
  std::string text;
  std::uint64_t repeat = 1;
  std::uint64_t next = 1;
};

using OutItem = std::variant<protocol::ClientMsg, PostRun>;

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() { close(); }

  // Frames that may wait besides those of a "ready"; past them, frames are refused.
  static constexpr std::size_t kWaitingFrames = 1024;

  // A writer for a new session's frames; the previous one stops after its current
  // frame. Frames given to the sender it returns wait their turn behind the others.
  net::ws::FrameSender attach(net::ws::FrameSender frames, boost::asio::any_io_executor ex);
  // Queued for the current session; WARN "no websocket yet; frame dropped" before the first.
  void push(OutItem item);
  // The writer stops after its current frame; what it still holds is dropped.
  void close();

 private:
  Sender<OutItem> items_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace zelko::zelko_call
