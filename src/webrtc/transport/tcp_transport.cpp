/*
 * Carries packets over TCP for ICE: it accepts and dials connections, cuts the byte stream into
 * packets by a two-byte length prefix and queues outgoing packets with the same prefix. Background
 * tasks do the waiting; accepts and reads park their outcome in the shared Inbox and ring the
 * doorbell. The owner takes each outcome and passes it to on_accept() or on_read(), which also
 * arms the next operation, so an outcome taken and dropped would stop that listener or stream.
 * Only Inbox and the write queues have a mutex; listeners_ and streams_ have none, so calls that
 * touch them must not overlap.
 */
#include "webrtc/transport/tcp_transport.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <set>
#include <tuple>

#include "base/log.hpp"
#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/transport/candidate_init.hpp"
#include "webrtc/transport/local_address.hpp"

namespace zelko::webrtc::transport {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTcpTarget = "webrtc::peer_connection::transport::tcp_transport";

auto tcp_addr_key(const SocketAddr& a) {
  return std::tuple(a.ip.family(), a.ip.bytes(), a.port, a.flowinfo, a.scope_id);
}

bool is_transient(const Error& e) {
  return e.os_code() && (*e.os_code() == EAGAIN || *e.os_code() == EWOULDBLOCK || *e.os_code() == EINTR);
}

}  // namespace

std::string FourTuple::debug_text() const {
  return fmt::format("FourTuple {{ local_addr: {}, peer_addr: {} }}", local_addr.to_string(),
                     peer_addr.to_string());
}

bool FourTupleLess::operator()(const FourTuple& a, const FourTuple& b) const {
  return std::tuple(tcp_addr_key(a.local_addr), tcp_addr_key(a.peer_addr)) <
         std::tuple(tcp_addr_key(b.local_addr), tcp_addr_key(b.peer_addr));
}

bool SocketAddrLess::operator()(const SocketAddr& a, const SocketAddr& b) const {
  return tcp_addr_key(a) < tcp_addr_key(b);
}

// Outcomes parked by the accept and read operations, and the dial bookkeeping;
// shared with those operations, which may run on other threads.
struct TcpTransport::Inbox {
  // Guards the two queues and the dial bookkeeping; bell is set before the first task starts and
  // not changed after.
  std::mutex mutex;
  std::deque<AcceptOutcome> accepts;
  std::deque<ReadOutcome> reads;
  zelko::DoorbellPtr bell;
  std::set<SocketAddr, SocketAddrLess> dialled;  // in flight or connected
  std::size_t dials_in_flight = 0;
  // Counts dials started over the transport's whole life and is never lowered, unlike
  // dials_in_flight.
  std::size_t remote_candidates = 0;

  void park_accept(AcceptOutcome o) {
    {
      std::lock_guard lock(mutex);
      accepts.push_back(std::move(o));
    }
    // The outcome is queued before the bell rings, so a woken owner finds it, and the mutex is
    // released first, so the owner does not wake only to wait for it.
    bell->notify();
  }
  void park_read(ReadOutcome o) {
    {
      std::lock_guard lock(mutex);
      reads.push_back(std::move(o));
    }
    bell->notify();
  }
};

// One registered stream: its receive buffer and its writer's queue.
struct TcpTransport::Connection {
  FourTuple tuple;
  std::shared_ptr<runtime::TcpStreamHandle> stream;
  // Bytes received but not yet forming a whole frame; they wait here for the next read.
  std::vector<std::uint8_t> buffer;
  runtime::TaskHandle reader;

  struct WriteQueue {
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> frames;
    std::size_t bytes = 0;
    bool writing = false;
  };
  // Shared with the writer task, so the queue lives on while that task still uses it, even after
  // the connection is removed.
  std::shared_ptr<WriteQueue> writes = std::make_shared<WriteQueue>();
  runtime::TaskHandle writer;
};

TcpTransport::TcpTransport(runtime::Executor ex, Listeners listeners, zelko::DoorbellPtr doorbell)
    : ex_(std::move(ex)), listeners_(std::move(listeners)), inbox_(std::make_shared<Inbox>()) {
  // The bell must be in place before an accept is armed, since parking an outcome rings it without
  // a null check.
  inbox_->bell = doorbell ? std::move(doorbell) : std::make_shared<zelko::Doorbell>();
  for (const auto& [addr, listener] : listeners_) arm_accept(addr);
}

// Dials are not aborted here: they hold the Inbox themselves and can finish, and call their sink,
// after the transport is gone.
TcpTransport::~TcpTransport() {
  for (auto& [addr, task] : accept_tasks_) task.abort();
  for (auto& [tuple, c] : streams_) {
    c->reader.abort();
    c->writer.abort();
  }
}

std::vector<stack::RTCIceCandidateInit> TcpTransport::local_candidates() const {
  std::vector<stack::RTCIceCandidateInit> out;
  for (const auto& [addr, listener] : listeners_) {
    if (is_unspecified_address(addr.ip)) continue;  // no peer can dial 0.0.0.0 or ::
    using Kind = std::pair<ice::TcpType, std::uint16_t>;
    // Each listener gives two candidates: a passive one at its real port and an active one at port
    // 9, which ICE-TCP uses as a placeholder because nobody connects to an active candidate.
    for (auto [type, port] : {Kind{ice::TcpType::Passive, addr.port}, Kind{ice::TcpType::Active, 9}}) {
      ice::CandidateConfig cfg;
      cfg.network = "tcp";
      cfg.address = addr.ip.to_string();
      cfg.port = static_cast<std::uint16_t>(port);
      cfg.component = 1;
      cfg.tcp_type = type;
      auto c = ice::Candidate::new_host(std::move(cfg));
      if (!c) continue;
      if (auto init = candidate_init(*c)) out.push_back(std::move(*init));
    }
  }
  return out;
}

// Every listener always has one accept armed, every stored stream one read.
bool TcpTransport::has_pending_accepts() const { return !listeners_.empty() || accept_ready(); }
bool TcpTransport::has_pending_reads() const { return !streams_.empty() || read_ready(); }
bool TcpTransport::accept_ready() const {
  std::lock_guard lock(inbox_->mutex);
  return !inbox_->accepts.empty();
}
bool TcpTransport::read_ready() const {
  std::lock_guard lock(inbox_->mutex);
  return !inbox_->reads.empty();
}

std::optional<AcceptOutcome> TcpTransport::take_accept() {
  std::lock_guard lock(inbox_->mutex);
  if (inbox_->accepts.empty()) return std::nullopt;
  auto o = std::move(inbox_->accepts.front());
  inbox_->accepts.pop_front();
  return o;
}

std::optional<ReadOutcome> TcpTransport::take_read() {
  std::lock_guard lock(inbox_->mutex);
  if (inbox_->reads.empty()) return std::nullopt;
  auto o = std::move(inbox_->reads.front());
  inbox_->reads.pop_front();
  return o;
}

void TcpTransport::arm_accept(const SocketAddr& addr, std::chrono::milliseconds delay) {
  auto it = listeners_.find(addr);
  if (it == listeners_.end()) return;
  // The lambda captures nothing and gets everything by parameter: parameters are copied into the
  // coroutine's frame, while captures would die with the lambda when arm_accept() returns. The
  // weak pointer lets an outcome that comes after the transport's end be dropped.
  auto accept_once = [](std::shared_ptr<runtime::TcpListenerHandle> listener, SocketAddr addr,
                        std::chrono::milliseconds delay,
                        std::weak_ptr<Inbox> inbox) -> asio::awaitable<void> {
    if (delay.count() > 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor, delay);
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto result = co_await listener->accept();
    if (auto in = inbox.lock()) in->park_accept(AcceptOutcome{addr, std::move(result)});
  };
  accept_tasks_[addr] = runtime::spawn_task(ex_, accept_once(it->second, addr, delay, inbox_));
}

std::optional<FourTuple> TcpTransport::on_accept(AcceptOutcome outcome) {
  if (!outcome.result) {
    ZLOG_ERROR(kTcpTarget, fmt::format("TCP accept error: {}", outcome.result.error().display()));
    // A listener that fails at once every time would spin: give it a breath.
    arm_accept(outcome.listener, kAcceptRetry);
    return std::nullopt;
  }
  arm_accept(outcome.listener);
  auto& accepted = *outcome.result;
  // A listener on the unspecified address does not know which local address the peer reached, but
  // the stream can tell. It matters because the tuple is the key under which write_framed() looks
  // the stream up.
  auto local = accepted.stream->local_addr();
  FourTuple tuple{local ? *local : outcome.listener, accepted.peer};
  ZLOG_TRACE(kTcpTarget, fmt::format("Accepted TCP stream on {} from {}", tuple.local_addr.to_string(),
                                     tuple.peer_addr.to_string()));
  register_stream(tuple, std::move(accepted.stream));
  return tuple;
}

void TcpTransport::register_stream(FourTuple tuple, std::shared_ptr<runtime::TcpStreamHandle> stream) {
  // emplace() below keeps an existing entry, so an old stream with the same tuple has to go first.
  if (auto old = streams_.find(tuple); old != streams_.end()) {
    old->second->reader.abort();
    old->second->writer.abort();
    streams_.erase(old);
  }
  auto c = std::make_shared<Connection>();
  c->tuple = tuple;
  c->stream = std::move(stream);
  streams_.emplace(tuple, c);
  arm_read(*c);
}

void TcpTransport::arm_read(Connection& c) {
  auto read_once = [](FourTuple tuple, std::shared_ptr<runtime::TcpStreamHandle> stream,
                      std::weak_ptr<Inbox> inbox) -> asio::awaitable<void> {
    // The buffer belongs to this one read and travels with its outcome, so the task never touches
    // the Connection, which may be gone by then.
    std::vector<std::uint8_t> buffer(kReadSize);
    auto result = co_await stream->read(buffer);
    if (auto in = inbox.lock())
      in->park_read(ReadOutcome{tuple, std::move(stream), result, std::move(buffer)});
  };
  c.reader = runtime::spawn_task(ex_, read_once(c.tuple, c.stream, inbox_));
}

void TcpTransport::remove(const FourTuple& tuple) {
  auto it = streams_.find(tuple);
  if (it == streams_.end()) return;
  it->second->reader.abort();
  it->second->writer.abort();
  streams_.erase(it);
  std::lock_guard lock(inbox_->mutex);
  inbox_->dialled.erase(tuple.peer_addr);  // the address may be dialled again
}

std::vector<StampedDatagram> TcpTransport::on_read(Instant now, ReadOutcome outcome) {
  std::vector<StampedDatagram> out;
  auto it = streams_.find(outcome.tuple);
  // The tuple alone is not enough: a parked read may come from a stream since replaced under the
  // same tuple, and must neither remove nor re-arm the new one.
  bool current = it != streams_.end() && it->second->stream == outcome.stream;
  if (!outcome.result) {
    const Error& e = outcome.result.error();
    if (is_transient(e)) {
      ZLOG_TRACE(kTcpTarget,
                 fmt::format("Transient TCP read error on {}: {}", outcome.tuple.debug_text(), e.display()));
      if (current) arm_read(*it->second);
      return out;
    }
    // Reset, timed out or any other failure: such a connection does not recover.
    ZLOG_ERROR(kTcpTarget, fmt::format("TCP read error on {}: {}", outcome.tuple.debug_text(), e.display()));
    if (current) remove(outcome.tuple);
    return out;
  }
  if (*outcome.result == 0) {
    ZLOG_TRACE(kTcpTarget, fmt::format("TCP connection EOF for {}", outcome.tuple.debug_text()));
    if (current) remove(outcome.tuple);
    return out;
  }
  if (!current) return out;  // bytes of a stream that was replaced or removed
  auto& buf = it->second->buffer;
  buf.insert(buf.end(), outcome.buffer.begin(),
             outcome.buffer.begin() + static_cast<std::ptrdiff_t>(*outcome.result));
  std::size_t at = 0;
  // Cuts off each whole frame. With the bytes 00 03 a b c 00 the length is 3, five bytes are used
  // and at becomes 5; the lone 00 is too short for a length and waits. A length of 0 gives a
  // datagram with an empty payload.
  while (buf.size() - at >= 2) {
    std::size_t len = (std::size_t{buf[at]} << 8) | buf[at + 1];
    if (buf.size() - at < 2 + len) break;
    StampedDatagram d;
    d.now = now;
    d.transport = {outcome.tuple.local_addr, outcome.tuple.peer_addr, wire::TransportProtocol::Tcp,
                   std::nullopt};
    d.payload.assign(buf.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     buf.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    out.push_back(std::move(d));
    at += 2 + len;
  }
  // Used frames are erased in one step after the loop. What remains is less than one frame, so at
  // most 65536 bytes. The next read is armed only now, so pieces are appended in stream order.
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  arm_read(*it->second);
  return out;
}

void TcpTransport::dial(const ice::Candidate& remote, runtime::RuntimePtr runtime, DialedStreamSink sink) {
  if (!has_listener()) return;  // this connection has no ICE-TCP
  if (!ice::is_tcp(remote.network_type()) || remote.tcp_type() != ice::TcpType::Passive) return;
  auto ip = wire::IpAddr::parse(remote.address());
  if (!ip || remote.port() == 0) return;  // a host name (mDNS) is never dialled
  SocketAddr addr{*ip, remote.port()};
  if (!is_unicast_address(*ip)) {
    ZLOG_TRACE(kTcpTarget, fmt::format("Not dialling TCP candidate address {}", addr.to_string()));
    return;
  }
  {
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->dialled.contains(addr)) return;  // one dial or connection per remote address
    // Reaching the limit of dials in flight is passing, as each finished dial frees a place;
    // reaching the limit of remote candidates lasts as long as the transport.
    if (inbox_->remote_candidates >= kMaxRemoteCandidates || inbox_->dials_in_flight >= kMaxConcurrentDials) {
      ZLOG_TRACE(kTcpTarget, fmt::format("Not dialling TCP candidate {}: too many dials", addr.to_string()));
      return;
    }
    // Check and entry happen under one lock, so two calls for the same address cannot both start a
    // dial.
    inbox_->dialled.insert(addr);
    ++inbox_->dials_in_flight;
    ++inbox_->remote_candidates;
  }
  auto connect_task = [](SocketAddr addr, runtime::RuntimePtr rt, DialedStreamSink sink,
                         std::shared_ptr<Inbox> inbox) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    ZLOG_TRACE(kTcpTarget, fmt::format("Initiating TCP connect to {}", addr.to_string()));
    asio::steady_timer limit(co_await asio::this_coro::executor, kConnectTimeout);
    // The first to finish cancels the other: index 0 is the connect, with a stream or an error,
    // and the alternative is the timer.
    auto raced = co_await (rt->connect_tcp(addr) || limit.async_wait(asio::use_awaitable));
    Result<std::shared_ptr<runtime::TcpStreamHandle>> result =
        raced.index() == 0 ? std::move(std::get<0>(raced)) : std::unexpected(Error("connection timed out"));
    {
      std::lock_guard lock(inbox->mutex);
      --inbox->dials_in_flight;
      // A failed address may be dialled again; after a success the entry stays until remove().
      if (!result) inbox->dialled.erase(addr);
    }
    if (!result) {
      ZLOG_ERROR(kTcpTarget,
                 fmt::format("Failed to connect TCP to {}: {}", addr.to_string(), result.error().display()));
      co_return;
    }
    auto stream = std::move(*result);
    auto local = stream->local_addr();
    auto peer = stream->peer_addr();
    FourTuple tuple{local ? *local : SocketAddr{}, peer ? *peer : addr};
    // streams_ is not touched from this task, which may run on another thread; the stream goes to
    // the sink instead.
    co_await sink(std::move(stream), tuple);
  };
  runtime->spawn(ex_, connect_task(addr, runtime, std::move(sink), inbox_));
}

// Returns the payload size once the frame is queued, not once it is sent, and 0 when no stream has
// this tuple.
Result<std::size_t> TcpTransport::write_framed(const StampedDatagram& d) {
  FourTuple tuple{d.transport.local_addr, d.transport.peer_addr};
  auto it = streams_.find(tuple);
  if (it == streams_.end()) {
    ZLOG_TRACE(kTcpTarget, fmt::format("No TCP stream found for {}", tuple.debug_text()));
    return 0;
  }
  if (d.payload.size() > 0xFFFF)
    return fail(fmt::format("packet of {} bytes is too long for a TCP frame", d.payload.size()));
  std::vector<std::uint8_t> frame;
  frame.reserve(d.payload.size() + 2);
  // High byte first: a payload of 300 bytes gets the prefix 01 2C, since 300 = 1 x 256 + 44.
  frame.push_back(static_cast<std::uint8_t>(d.payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(d.payload.size()));
  frame.insert(frame.end(), d.payload.begin(), d.payload.end());

  Connection& c = *it->second;
  bool start_writer = false;
  {
    std::lock_guard lock(c.writes->mutex);
    // A full queue drops the whole packet, so the stream's framing stays intact.
    if (c.writes->bytes + frame.size() > kWriteQueueBytes)
      return fail(fmt::format("TCP write queue full for {}", tuple.debug_text()));
    c.writes->bytes += frame.size();
    c.writes->frames.push_back(std::move(frame));
    // One writer at a time keeps frames whole and in order. A running writer picks up the new
    // frame itself.
    if (!c.writes->writing) start_writer = c.writes->writing = true;
  }
  if (start_writer) {
    auto writer = [](std::shared_ptr<runtime::TcpStreamHandle> stream,
                     std::shared_ptr<Connection::WriteQueue> q, FourTuple tuple) -> asio::awaitable<void> {
      for (;;) {
        std::vector<std::uint8_t> next;
        {
          std::lock_guard lock(q->mutex);
          if (q->frames.empty()) {
            // The flag is cleared under the same lock that showed the queue empty, so a frame
            // added later sees it and starts a new writer, and none is left behind.
            q->writing = false;
            co_return;
          }
          next = std::move(q->frames.front());
          q->frames.pop_front();
        }
        auto r = co_await stream->write_all(next);
        {
          std::lock_guard lock(q->mutex);
          // The bytes are given back only after the write, so a slow peer fills the limit and
          // write_framed() refuses more.
          q->bytes -= next.size();
        }
        if (!r)
          ZLOG_TRACE(kTcpTarget,
                     fmt::format("TCP write error on {}: {}", tuple.debug_text(), r.error().display()));
      }
    };
    c.writer = runtime::spawn_task(ex_, writer(c.stream, c.writes, tuple));
  }
  return d.payload.size();
}

}  // namespace zelko::webrtc::transport
