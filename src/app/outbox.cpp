/*
 * Runs one detached writer coroutine per session, fed by two channels: the unbounded one that push
 * fills and a bounded one whose sender attach returns. The writer gathers both into a local queue
 * and sends from its front, one frame at a time. attach has to come before push, which drops its
 * item until then. A stop flag shared with the writer ends it on close or on the next attach.
 */
#include "app/outbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>

#include "app/log_target.hpp"
#include "app/ready_choices.hpp"
#include "base/log.hpp"

namespace zelko::zelko_call {

namespace {

// The next frame of the queue. A post run gives one post and, when other
// frames wait, goes to the back so that they are not held up.
protocol::ClientMsg take_next(std::deque<OutItem>& held) {
  // `held` must not be empty; the writer checks that before it calls.
  if (auto* msg = std::get_if<protocol::ClientMsg>(&held.front())) {
    protocol::ClientMsg out = std::move(*msg);
    held.pop_front();
    return out;
  }
  auto& run = std::get<PostRun>(held.front());
  protocol::ClientMsg out{
      protocol::ClientMsg::MsgSend{run.channel, say_content(run.text, run.repeat, run.next), {}}};
  // A run with repeat 3 gives posts 1, 2 and 3 and leaves the queue with the third.
  if (run.next >= run.repeat) {
    held.pop_front();
  } else {
    ++run.next;
    if (held.size() > 1) {
      held.push_back(std::move(held.front()));
      held.pop_front();
    }
  }
  return out;
}

// Frames taken from the sender at once: the rest wait in its channel.
constexpr std::size_t kHeldFrames = 64;

boost::asio::awaitable<void> write_frames(Receiver<OutItem> items, Receiver<protocol::ClientMsg> later,
                                          net::ws::FrameSender frames,
                                          std::shared_ptr<std::atomic<bool>> stop) {
  auto bell = std::make_shared<Doorbell>();
  // Both channels ring one bell, so the single wait below covers either.
  items.set_bell(bell);
  later.set_bell(bell);
  std::deque<OutItem> held;
  for (;;) {
    bool closed = false;
    for (;;) {
      auto [state, item] = items.try_recv();
      if (state == RecvState::Closed) closed = true;
      if (state != RecvState::Value) break;
      held.push_back(std::move(*item));
    }
    // The loop above empties its channel whatever the queue's length; this one stops at the limit,
    // so a burst of signalling stays in the bounded channel.
    while (held.size() < kHeldFrames) {
      auto [state, msg] = later.try_recv();
      if (state != RecvState::Value) break;
      held.push_back(std::move(*msg));
    }
    // Looked at after gathering and before sending, so a stopped writer starts no further frame.
    if (stop->load()) break;
    if (held.empty()) {
      if (closed) break;
      co_await bell->wait();
      continue;
    }
    if (!co_await frames.send(take_next(held))) {
      ZLOG_WARN(kTarget, "could not send frame",
                log::field("error", try_send_error_text(TrySendError::Disconnected)));
      break;
    }
  }
}

}  // namespace

net::ws::FrameSender Outbox::attach(net::ws::FrameSender frames, boost::asio::any_io_executor ex) {
  // The old writer's flag has to be raised before stop_ is replaced, or nothing could stop that
  // writer any more.
  close();
  auto [tx, rx] = unbounded_channel<OutItem>();
  auto [later_tx, later_rx] = bounded_channel<protocol::ClientMsg>(kWaitingFrames);
  items_ = std::move(tx);
  stop_ = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(ex, write_frames(std::move(rx), std::move(later_rx), std::move(frames), stop_),
                        boost::asio::detached);
  return later_tx;
}

void Outbox::push(OutItem item) {
  if (!stop_) {
    ZLOG_WARN(kTarget, "no websocket yet; frame dropped");
    return;
  }
  (void)items_.try_send(std::move(item));
}

void Outbox::close() {
  // The flag goes up before the sender is replaced, so a writer that finds the channel closed
  // because of this also finds the stop and does not send the rest of its queue.
  if (stop_) stop_->store(true);
  items_ = Sender<OutItem>();
}

}  // namespace zelko::zelko_call
