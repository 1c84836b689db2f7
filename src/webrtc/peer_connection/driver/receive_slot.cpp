#include "webrtc/peer_connection/driver/receive_slot.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "webrtc/peer_connection/driver/mapped_buffer.hpp"

namespace zelko::webrtc::peer_connection {

struct ReceiveSlot::State {
  explicit State(std::size_t buffer_size) : buffer(buffer_size) {}
  std::shared_ptr<runtime::AsyncUdpSocket> socket;
  MappedBuffer buffer;
  NotifyPtr doorbell;
  Notify rearm;
  boost::asio::cancellation_signal cancel;
  std::optional<Outcome> parked;
  bool stopped = false;
};

ReceiveSlot::ReceiveSlot(const runtime::Executor& ex, std::shared_ptr<runtime::AsyncUdpSocket> socket,
                         wire::SocketAddr local, std::size_t buffer_size, NotifyPtr doorbell)
    : socket_(socket), local_(local), state_(std::make_shared<State>(buffer_size)) {
  state_->socket = std::move(socket);
  state_->doorbell = std::move(doorbell);
  boost::asio::co_spawn(ex, watch(state_),
                        boost::asio::bind_cancellation_slot(state_->cancel.slot(), boost::asio::detached));
}

ReceiveSlot::~ReceiveSlot() {
  // Runs on the Driver's strand, like the watch task.
  state_->stopped = true;
  state_->cancel.emit(boost::asio::cancellation_type::terminal);
  state_->rearm.notify();
}

boost::asio::awaitable<void> ReceiveSlot::watch(std::shared_ptr<State> state) {
  while (!state->stopped) {
    runtime::UdpRecvMeta meta;
    std::span<std::uint8_t> bufs[] = {state->buffer.bytes()};
    Result<std::size_t> result = std::unexpected(Error("receive cancelled"));
    try {
      result = co_await state->socket->recv_batch(bufs, std::span<runtime::UdpRecvMeta>(&meta, 1));
    } catch (const std::exception&) {
      co_return;  // cancelled with the slot
    }
    if (state->stopped) co_return;
    state->parked.emplace(Outcome{std::move(result), meta});
    state->doorbell->notify();
    co_await state->rearm.wait();
  }
}

bool ReceiveSlot::ready() const { return state_->parked.has_value(); }

ReceiveSlot::Outcome ReceiveSlot::take() {
  auto out = std::move(*state_->parked);
  state_->parked.reset();
  return out;
}

std::span<const std::uint8_t> ReceiveSlot::buffer() const { return state_->buffer.bytes(); }

void ReceiveSlot::rearm() { state_->rearm.notify(); }

}  // namespace zelko::webrtc::peer_connection
