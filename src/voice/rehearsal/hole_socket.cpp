/*
 * Puts simulated loss, delay and doubling between a connection and its inner UDP socket. Both send
 * calls go through route_send, which forwards the datagram, drops it or queues a copy in the
 * outbox for the drain task. Both receive calls loop: a due datagram from the hold goes out first,
 * otherwise the inner socket is read and its batch is discarded, passed on or taken into the hold.
 * Hold and outbox each have their own mutex, and neither is held across a co_await.
 */
#include "voice/rehearsal/hole_socket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

#include "base/log.hpp"
#include "voice/rehearsal/socket_knobs.hpp"

namespace zelko::voice::sockets {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kHoleTarget = "zelko_client::voice::sockets";

// Min-heap order: the earliest release first, then the order of arrival.
template <class T>
bool later(const T& a, const T& b) {
  // The standard heap functions keep the largest element in front, so comparing with "greater"
  // puts the earliest release there.
  return std::tie(a.release, a.seq) > std::tie(b.release, b.seq);
}

// A delivery with no delay and a single copy needs no queue, so it counts as untouched and the
// bytes are not copied.
bool passes_straight(const Verdict& v) {
  return v.kind == Verdict::Kind::Untouched ||
         (v.kind == Verdict::Kind::Deliver && v.delay_ms == 0 && v.copies == 1);
}

// Sends the outbox's datagrams as they fall due; ends when it is empty. It holds the outbox
// and the inner socket, so delayed datagrams still leave after the connection let go.
asio::awaitable<void> drain(std::shared_ptr<HoleSocket::Outbox> box,
                            std::shared_ptr<rt::AsyncUdpSocket> inner) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<HoleSocket::Pending> due;
    std::optional<Instant> wait_until;
    {
      std::lock_guard lock(box->mutex);
      if (box->queue.empty()) {
        // Cleared under the same lock that found the queue empty. route_send pushes and tests the
        // flag under this lock too, so a new datagram is either seen here or starts a new task;
        // none is left behind.
        box->draining = false;
        co_return;
      }
      const Instant head = box->queue.front().release;
      if (head > Clock::now()) {
        wait_until = head;
      } else {
        std::pop_heap(box->queue.begin(), box->queue.end(), later<HoleSocket::Pending>);
        due = std::move(box->queue.back());
        box->queue.pop_back();
      }
    }
    if (wait_until) {
      timer.expires_at(*wait_until);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Look at the queue afresh: the lock was free during the wait, so the head may have changed.
      continue;
    }
    const rt::UdpTransmit t{due->destination, due->ecn, due->contents, due->segment_size, due->src_ip};
    for (std::uint8_t i = 0; i < due->copies; ++i) {
      // An exception leaving this loop would end the task with draining still set, and route_send
      // would then never start another.
      try {
        (void)co_await inner->send_batch(t);  // errors of delayed sends are ignored
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace

// The id is asked of the member knobs_, since the parameter has been moved from by then; this
// needs knobs_ to be declared before id_.
HoleSocket::HoleSocket(std::shared_ptr<rt::AsyncUdpSocket> inner, rt::Executor ex,
                       std::shared_ptr<SocketKnobs> knobs)
    : inner_(std::move(inner)),
      ex_(std::move(ex)),
      knobs_(std::move(knobs)),
      id_(knobs_->next_socket_id()),
      outbox_(std::make_shared<Outbox>()) {}

std::string HoleSocket::debug_text() const {
  std::size_t held = 0;
  std::uint64_t held_seq = 0;
  {
    // The hold's figures are copied and its lock released before the outbox is locked, so the two
    // locks are never held together.
    std::lock_guard lock(hold_mutex_);
    held = hold_.size();
    held_seq = hold_seq_;
  }
  std::lock_guard lock(outbox_->mutex);
  return fmt::format(
      "HoleSocket {{ inner: {}, id: {}, hold: Hold {{ queue: {} held, seq: {} }}, outbox: Outbox {{ queue: "
      "{} "
      "pending, seq: {}, draining: {} }} }}",
      inner_->debug_text(), id_, held, held_seq, outbox_->queue.size(), outbox_->seq, outbox_->draining);
}

// Swallowed stands for both dropped and queued: in either case the caller must not send the
// datagram itself. The knobs are asked before the impairment, so what they block uses up none of
// the generator's draws.
HoleSocket::SendRoute HoleSocket::route_send(const rt::UdpTransmit& t) {
  const bool dead = knobs_->socket_dead(id_);
  ZLOG_TRACE(kHoleTarget, "peer socket send", log::field("id", id_), log::field("dead", dead),
             log::field("to", t.destination.to_string()), log::field("len", t.contents.size()));
  if (knobs_->drop_window_active() || dead || knobs_->direct_fails_blocks(t.destination))
    return SendRoute::Swallowed;
  Impairment* imp = knobs_->impairment().installed();
  if (imp == nullptr) return SendRoute::Pass;
  // A segmented run is judged as one datagram of its whole size.
  const Verdict v = imp->judge(Travel::Outgoing, t.contents.size(), Clock::now());
  if (passes_straight(v)) return SendRoute::Pass;
  if (v.kind == Verdict::Kind::Drop) return SendRoute::Swallowed;
  bool start_drain = false;
  {
    std::lock_guard lock(outbox_->mutex);
    // The bytes are copied because the caller is told at once that the send is done and may reuse
    // its buffer. One entry carries the number of copies: a delay of 30 with 2 copies sends twice
    // in a row after 30 ms.
    Pending p{Clock::now() + std::chrono::milliseconds(v.delay_ms),
              ++outbox_->seq,
              t.destination,
              t.ecn,
              t.segment_size,
              t.src_ip,
              std::vector<std::uint8_t>(t.contents.begin(), t.contents.end()),
              v.copies};
    outbox_->queue.push_back(std::move(p));
    std::push_heap(outbox_->queue.begin(), outbox_->queue.end(), later<Pending>);
    // Set under the lock, so of several concurrent senders just one starts the task.
    if (!outbox_->draining) start_drain = outbox_->draining = true;
  }
  // Spawned after the lock is released, because drain locks the same mutex.
  if (start_drain) asio::co_spawn(ex_, drain(outbox_, inner_), asio::detached);
  return SendRoute::Swallowed;
}

boost::asio::awaitable<Result<std::size_t>> HoleSocket::send_batch(const rt::UdpTransmit& transmit) {
  if (route_send(transmit) == SendRoute::Pass) co_return co_await inner_->send_batch(transmit);
  // The full length is reported, so the connection can't tell a dropped or delayed datagram from a
  // sent one.
  co_return transmit.contents.size();
}

std::optional<Result<std::size_t>> HoleSocket::try_send_batch(const rt::UdpTransmit& transmit) {
  if (route_send(transmit) == SendRoute::Pass) return inner_->try_send_batch(transmit);
  return Result<std::size_t>(transmit.contents.size());
}

// Once true this stays true, for an installed impairment is never replaced; datagrams in the hold
// therefore keep being looked for.
bool HoleSocket::incoming_impaired() const {
  const Impairment* imp = knobs_->impairment().installed();
  return imp != nullptr && imp->spec().dir != ImpairDirection::Out;
}

bool HoleSocket::knobs_discard() const {
  return knobs_->drop_window_active() || knobs_->socket_dead(id_) || knobs_->random_loss_discards();
}

HoleSocket::Taken HoleSocket::take_received(std::span<const std::span<std::uint8_t>> bufs,
                                            std::span<rt::UdpRecvMeta> meta, std::size_t filled,
                                            Instant received) {
  Impairment* imp = knobs_->impairment().installed();
  if (imp == nullptr) return Taken::AsItIs;
  const std::size_t n = std::min({filled, bufs.size(), meta.size()});
  std::lock_guard lock(hold_mutex_);
  const auto hold = [&](const rt::UdpRecvMeta& m, std::span<const std::uint8_t> bytes, const Verdict& v) {
    for (std::uint8_t c = 0; c < v.copies; ++c) {
      hold_.push_back(Held{received + std::chrono::milliseconds(v.delay_ms), ++hold_seq_, m,
                           std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
      std::push_heap(hold_.begin(), hold_.end(), later<Held>);
    }
  };
  // A single unsegmented datagram can stay in the caller's buffer. The hold must be empty for
  // that, or the datagram could overtake one already due there.
  if (n == 1 && meta[0].stride >= meta[0].len && hold_.empty()) {
    const std::size_t len = std::min(bufs[0].size(), meta[0].len);
    const Verdict v = imp->judge(Travel::Incoming, len, Clock::now());
    if (passes_straight(v)) return Taken::AsItIs;
    if (v.kind == Verdict::Kind::Deliver) hold(meta[0], bufs[0].first(len), v);
    // Also the answer for a dropped datagram: the caller then reads on instead of returning the
    // batch.
    return Taken::Held;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t usable = std::min(bufs[i].size(), meta[i].len);
    // A buffer may carry several datagrams of stride bytes, the last one shorter: 2500 bytes with
    // stride 1200 are judged as 1200, 1200 and 100. A stride of 0 would never advance the loop,
    // hence at least 1.
    std::size_t stride = std::max<std::size_t>(meta[i].stride, 1);
    if (stride > usable) stride = std::max<std::size_t>(usable, 1);
    for (std::size_t off = 0; off < usable; off += stride) {
      const auto segment = bufs[i].subspan(off, std::min(stride, usable - off));
      const Verdict v = imp->judge(Travel::Incoming, segment.size(), Clock::now());
      if (v.kind == Verdict::Kind::Drop) continue;
      // The batch is no longer passed on as a whole, so an untouched segment goes through the hold
      // too, with no delay and one copy.
      hold(meta[i], segment, v.kind == Verdict::Kind::Deliver ? v : Verdict::deliver(0, 1));
    }
  }
  return Taken::Held;
}

std::optional<std::size_t> HoleSocket::deliver_due(std::span<const std::span<std::uint8_t>> bufs,
                                                   std::span<rt::UdpRecvMeta> meta) {
  if (bufs.empty() || meta.empty()) return std::nullopt;
  std::lock_guard lock(hold_mutex_);
  if (hold_.empty() || hold_.front().release > Clock::now()) return std::nullopt;
  std::pop_heap(hold_.begin(), hold_.end(), later<Held>);
  // pop_heap has moved the earliest entry to the back, where it can be moved out without
  // disturbing the heap.
  Held held = std::move(hold_.back());
  hold_.pop_back();
  const std::size_t n = std::min(bufs[0].size(), held.data.size());
  std::copy_n(held.data.begin(), n, bufs[0].begin());
  meta[0] = held.meta;
  // The stored meta describes the whole received buffer, so length and stride are rewritten for
  // this one segment, cut to the buffer's size if it is longer.
  meta[0].len = n;
  meta[0].stride = std::max<std::size_t>(n, 1);
  return 1;
}

std::optional<Instant> HoleSocket::next_release() const {
  std::lock_guard lock(hold_mutex_);
  if (hold_.empty()) return std::nullopt;
  return hold_.front().release;
}

boost::asio::awaitable<Result<std::size_t>> HoleSocket::recv_batch(
    std::span<const std::span<std::uint8_t>> bufs, std::span<rt::UdpRecvMeta> meta) {
  for (;;) {
    const bool impaired = incoming_impaired();
    if (impaired) {
      if (auto n = deliver_due(bufs, meta)) co_return *n;
    }
    Result<std::size_t> r;
    const auto head = impaired ? next_release() : std::nullopt;
    if (head) {
      // Whichever comes first: datagrams from the inner socket or the hold's next release.
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, *head);
      // The group cancels the loser but completes only when both operations have ended, so the
      // receive no longer uses the buffers when the loop goes on. A receive that finished although
      // the timer won still has its result used below.
      auto [order, recv_error, received, timer_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, inner_->recv_batch(bufs, meta), asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)timer_error;
      if (recv_error) continue;  // the receive was cancelled before anything arrived
      r = std::move(received);
    } else {
      r = co_await inner_->recv_batch(bufs, meta);
    }
    if (!r) co_return r;
    if (knobs_discard()) continue;
    // The flag is from the start of this round, so an impairment installed during the wait does
    // not touch this batch.
    if (!impaired || take_received(bufs, meta, *r, Clock::now()) == Taken::AsItIs) co_return r;
  }
}

std::optional<Result<std::size_t>> HoleSocket::try_recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                              std::span<rt::UdpRecvMeta> meta) {
  for (;;) {
    const bool impaired = incoming_impaired();
    if (impaired) {
      if (auto n = deliver_due(bufs, meta)) return Result<std::size_t>(*n);
    }
    auto r = inner_->try_recv_batch(bufs, meta);
    // Nothing to read, or an error, ends the loop at once, even if the hold has datagrams that are
    // not yet due.
    if (!r || !*r) return r;
    if (knobs_discard()) continue;
    // After a batch went into the hold another round follows, so that segments without delay come
    // out through deliver_due in this same call.
    if (!impaired || take_received(bufs, meta, **r, Clock::now()) == Taken::AsItIs) return r;
  }
}

}  // namespace zelko::voice::sockets
