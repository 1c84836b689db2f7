/*
 * Receives from one UDP socket in a coroutine of its own and hands over one outcome at a time.
 * watch() fills the slices, parks the outcome, rings the doorbell and sleeps in wait_rearm(). The
 * owner then calls take(), reads the bytes through buffer() and calls rearm(), after which they
 * may be overwritten. Slot and coroutine share the State, so it stays valid for a watch that
 * outlives the slot.
 */
#include "webrtc/peer_connection/driver/receive_slot.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "webrtc/peer_connection/driver/mapped_buffer.hpp"

namespace zelko::webrtc::peer_connection {

struct ReceiveSlot::State {
  explicit State(std::size_t buffer_size) : buffer(kGroups * buffer_size) {
    for (std::size_t i = 0; i < kGroups; ++i)
      slices[i] = buffer.bytes().subspan(i * buffer_size, buffer_size);
  }
  std::shared_ptr<runtime::AsyncUdpSocket> socket;
  runtime::Executor executor;
  MappedBuffer buffer;  // mapped untouched: a slice costs only the pages written
  std::array<std::span<std::uint8_t>, kGroups> slices;
  DoorbellPtr doorbell;
  std::move_only_function<void()> resume;  // the watch, waiting to be re-armed
  bool rearm_permit = false;               // re-armed before the watch waited
  boost::asio::cancellation_signal cancel;
  std::optional<Outcome> parked;
  bool stopped = false;
};

ReceiveSlot::ReceiveSlot(const runtime::Executor& ex, std::shared_ptr<runtime::AsyncUdpSocket> socket,
                         wire::SocketAddr local, std::size_t buffer_size, DoorbellPtr doorbell)
    : socket_(socket), local_(local), state_(std::make_shared<State>(buffer_size)) {
  state_->socket = std::move(socket);
  state_->doorbell = std::move(doorbell);
  state_->executor = ex;
  boost::asio::co_spawn(ex, watch(state_),
                        boost::asio::bind_cancellation_slot(state_->cancel.slot(), boost::asio::detached));
}

ReceiveSlot::~ReceiveSlot() {
  // Runs on the Driver's strand, like the watch task.
  state_->stopped = true;
  // stopped is set first, so a watch woken by this or by the resume below ends instead of
  // receiving again.
  state_->cancel.emit(boost::asio::cancellation_type::terminal);
  // Posted, never run inside the destructor.
  if (auto resume = std::move(state_->resume)) {
    state_->resume = nullptr;
    // A watch asleep in wait_rearm() has no cancel handler there and must be woken. Otherwise
    // State would hold the handler, the handler the coroutine, and the coroutine State, and none
    // would be freed.
    boost::asio::post(boost::asio::bind_executor(state_->executor, std::move(resume)));
  }
}

boost::asio::awaitable<void> ReceiveSlot::wait_rearm(std::shared_ptr<State> state) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [state](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        // The re-arm came before the wait; without the permit that wake-up would be lost.
        if (state->rearm_permit) {
          state->rearm_permit = false;
          boost::asio::post(ex, std::move(handler));
          return;
        }
        state->resume = [ex, h = std::move(handler)]() mutable { boost::asio::dispatch(ex, std::move(h)); };
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<void> ReceiveSlot::watch(std::shared_ptr<State> state) {
  while (!state->stopped) {
    Outcome outcome{std::size_t{0}, {}};
    try {
      outcome.result = co_await state->socket->recv_batch(state->slices, outcome.meta);
    } catch (const std::exception&) {
      co_return;  // cancelled with the slot
    }
    if (state->stopped) co_return;
    // Parked before the bell rings, so whoever it wakes finds ready() true.
    state->parked.emplace(std::move(outcome));
    state->doorbell->notify();
    co_await wait_rearm(state);
  }
}

bool ReceiveSlot::ready() const { return state_->parked.has_value(); }

// Call only when ready() is true: an empty optional must not be dereferenced.
ReceiveSlot::Outcome ReceiveSlot::take() {
  auto out = std::move(*state_->parked);
  state_->parked.reset();
  return out;
}

std::span<const std::uint8_t> ReceiveSlot::buffer(std::size_t i) const { return state_->slices.at(i); }

void ReceiveSlot::rearm(Rearm how) {
  // Moved out and cleared before it is called, because resume() may run the watch right up to its
  // next wait, which stores a new resume.
  auto resume = std::move(state_->resume);
  state_->resume = nullptr;
  if (!resume) {
    state_->rearm_permit = true;
  } else if (how == Rearm::AtOnce) {
    resume();
  } else {
    boost::asio::post(boost::asio::bind_executor(state_->executor, std::move(resume)));
  }
}

}  // namespace zelko::webrtc::peer_connection
