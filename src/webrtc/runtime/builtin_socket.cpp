/*
 * Provides UDP and TCP sockets as coroutines over non-blocking descriptors. Asio serves only to
 * wait for readiness; the data moves through direct system calls. An operation generally tries its
 * call, waits if the call would block, and tries again, though a UDP receive waits first when the
 * previous read emptied the queue. The functions at the end take or create a descriptor, register
 * it with an executor and wrap it in the matching class, which then owns it.
 */
#include "webrtc/runtime/builtin_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "base/log.hpp"
#include "webrtc/runtime/sys_addr.hpp"

namespace zelko::webrtc::runtime {

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::string_view kDriverTarget = "webrtc::peer_connection::driver";

// The current flags are read first and O_NONBLOCK is added to them, so flags already set on the
// descriptor survive.
Result<void> set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(Error::from_os(errno));
  return {};
}

// Registers the descriptor with the executor's reactor; on failure the fd is closed.
Result<std::unique_ptr<Descriptor>> register_fd(const Executor& ex, UniqueFd fd) {
  if (auto r = set_non_blocking(fd.get()); !r) return std::unexpected(r.error());
  boost::system::error_code ec;
  auto d = std::make_unique<Descriptor>(ex);
  d->assign(fd.get(), ec);
  if (ec) return std::unexpected(Error(ec.message(), ec.value()));
  // Ownership changes hands only after assign succeeded. Released earlier, a failed assign would
  // leak the descriptor; not released at all, both owners would close it.
  fd.release();
  return d;
}

// Waits for readiness in one direction; an error (cancellation included) comes back.
asio::awaitable<Result<void>> wait_ready(Descriptor& d, Descriptor::wait_type type) {
  boost::system::error_code ec;
  co_await d.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  // Cancellation is thrown rather than returned, so it unwinds the awaiting coroutines instead of
  // looking like a socket failure. Other errors come back as a Result.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(Error(ec.message(), ec.value()));
  co_return Result<void>{};
}

// Two pieces of state steer later calls: drained_ decides whether a receive waits before reading,
// and offload_ remembers whether segmented sends are still allowed.
class UdpSocket final : public AsyncUdpSocket {
 public:
  UdpSocket(std::unique_ptr<Descriptor> io, UdpOffload offload) : io_(std::move(io)), offload_(offload) {}

  std::string debug_text() const override {
    return fmt::format("UdpSocket {{ io: PollEvented {{ fd: {} }}, max_gso_segments: {}, gro_segments: {} }}",
                       io_->native_handle(), offload_.max_gso_segments(), UdpOffload::kGroSegments);
  }
  Result<SocketAddr> local_addr() const override { return local_address_of(io_->native_handle()); }

  // With room for 4 groups, a read returning 3 marks the queue as drained, while one returning 4
  // does not, since more may be waiting. An error also leaves the flag false, so the next receive
  // reads at once.
  std::optional<Result<std::size_t>> try_recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                    std::span<UdpRecvMeta> meta) override {
    auto r = udp_try_recv_batch(offload_, io_->native_handle(), bufs, meta);
    // A read that found nothing or fewer groups than it had room for left the
    // queue empty: the next receive waits before it reads.
    const bool short_read = !r || (*r && **r < std::min({bufs.size(), meta.size(), kMaxRecvBatch}));
    // Relaxed order is enough because the flag is only a hint and publishes no other data.
    drained_.store(short_read, std::memory_order_relaxed);
    return r;
  }
  std::optional<Result<std::size_t>> try_send_batch(const UdpTransmit& t) override {
    auto r = udp_send_batch(offload_, io_->native_handle(), t);
    // A full send buffer becomes nullopt, which send_whole takes as the signal to wait; other
    // errors stay inside the Result.
    if (!r && is_would_block(r.error())) return std::nullopt;
    return r;
  }

  asio::awaitable<Result<std::size_t>> recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                  std::span<UdpRecvMeta> meta) override {
    // Waiting re-registers the descriptor, which reports data already queued,
    // so after a read that drained the queue no attempt is made first.
    if (drained_.load(std::memory_order_relaxed)) {
      if (auto w = co_await wait_ready(*io_, Descriptor::wait_read); !w) co_return std::unexpected(w.error());
    }
    // Readiness is no promise of data, as another reader may have taken it, so each wait is
    // followed by a new attempt.
    for (;;) {
      if (auto r = try_recv_batch(bufs, meta)) co_return std::move(*r);
      if (auto w = co_await wait_ready(*io_, Descriptor::wait_read); !w) co_return std::unexpected(w.error());
    }
  }

  // The transmit is held by reference across suspensions, so the caller must keep it and its
  // contents alive until the coroutine finishes.
  asio::awaitable<Result<std::size_t>> send_batch(const UdpTransmit& t) override {
    // With a segment size of 1200, 3000 bytes are segmented but 1200 bytes are a single datagram.
    // A size of zero counts as unsegmented, which also keeps send_singly from stepping by zero
    // forever.
    bool segmented = t.segment_size && *t.segment_size > 0 && t.contents.size() > *t.segment_size;
    if (segmented && offload_.max_gso_segments() <= 1) co_return co_await send_singly(t);
    auto r = co_await send_whole(t);
    if (!r && segmented && is_segmentation_refused(r.error())) {
      auto local = local_addr();
      // The count rounds up: 3000 bytes in segments of 1200 give (3000 + 1199) / 1200 = 3
      // datagrams. A failed address lookup is logged as a question mark and does not stop the
      // fallback.
      ZLOG_ERROR(kDriverTarget, fmt::format("Failed to GSO-send {} datagrams to {} from {}: {}",
                                            (t.contents.size() + *t.segment_size - 1) / *t.segment_size,
                                            t.destination.to_string(), local ? local->to_string() : "?",
                                            r.error().display()));
      // The system refuses segmentation here: every later run goes one datagram at a time.
      offload_.disable_segmentation();
      co_return co_await send_singly(t);
    }
    co_return r;
  }

  // Reports what the last read found, without asking the system; datagrams may have arrived since.
  std::optional<bool> known_empty() const override { return drained_.load(std::memory_order_relaxed); }
  std::size_t max_transmit_segments() const override { return offload_.max_gso_segments(); }
  std::size_t max_receive_segments() const override { return UdpOffload::kGroSegments; }

 private:
  asio::awaitable<Result<std::size_t>> send_whole(const UdpTransmit& t) {
    for (;;) {
      if (auto r = try_send_batch(t)) co_return std::move(*r);
      if (auto w = co_await wait_ready(*io_, Descriptor::wait_write); !w)
        co_return std::unexpected(w.error());
    }
  }
  // Requires a segment size above zero, which send_batch has checked. For 3000 bytes and a size of
  // 1200 it sends 1200, 1200 and 600 bytes from offsets 0, 1200 and 2400. If one send fails the
  // rest are skipped, and the error does not tell how many datagrams went out before it.
  asio::awaitable<Result<std::size_t>> send_singly(const UdpTransmit& t) {
    std::size_t seg = *t.segment_size;
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      UdpTransmit one = t;
      one.contents = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      // Without this, each single datagram would still carry the request for segmentation.
      one.segment_size.reset();
      auto r = co_await send_whole(one);
      if (!r) co_return std::unexpected(r.error());
    }
    co_return t.contents.size();
  }

  std::unique_ptr<Descriptor> io_;
  UdpOffload offload_;
  // Starts false so that the first receive tries to read straight away.
  std::atomic<bool> drained_{false};
};

// Both addresses are stored at construction, so asking for them needs no system call and still
// works after the peer has disconnected.
class TcpStream final : public TcpStreamHandle {
 public:
  TcpStream(std::unique_ptr<Descriptor> io, SocketAddr local, SocketAddr peer)
      : io_(std::move(io)), local_(local), peer_(peer) {}
  // The body runs before io_ is destroyed, so the descriptor is still open when shutdown is
  // called.
  ~TcpStream() override {
    ::shutdown(io_->native_handle(), SHUT_WR);  // half-close first; failure ignored
  }

  std::string debug_text() const override {
    return fmt::format(
        "TcpStream {{ read_half: OwnedReadHalf {{ fd: {0} }}, write_half: OwnedWriteHalf {{ fd: {0}, "
        "shutdown_on_drop: true }}, local_addr: {1}, peer_addr: {2} }}",
        io_->native_handle(), local_.to_string(), peer_.to_string());
  }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      ssize_t n = ::recv(io_->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      // Zero bytes for a non-empty buffer means the peer has finished sending; it is returned as a
      // success, so callers must treat it as the end of the stream.
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::from_os(errno));
      if (auto w = co_await wait_ready(*io_, Descriptor::wait_read); !w) co_return std::unexpected(w.error());
    }
  }

  // Sends until nothing is left: if 4 of 10 bytes are accepted, the next pass offers the remaining
  // 6. Empty input succeeds without a system call. After an error, part of the data may already
  // have been sent.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // would by default end the process.
      ssize_t n = ::send(io_->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      // Treated as a failure because retrying a send that makes no progress could loop forever.
      if (n == 0) co_return std::unexpected(Error("failed to write any bytes"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::from_os(errno));
      if (auto w = co_await wait_ready(*io_, Descriptor::wait_write); !w)
        co_return std::unexpected(w.error());
    }
    co_return Result<void>{};
  }

  Result<SocketAddr> local_addr() const override { return local_; }
  Result<SocketAddr> peer_addr() const override { return peer_; }

 private:
  std::unique_ptr<Descriptor> io_;
  SocketAddr local_;
  SocketAddr peer_;
};

class TcpListener final : public TcpListenerHandle {
 public:
  explicit TcpListener(std::unique_ptr<Descriptor> io) : io_(std::move(io)) {}

  std::string debug_text() const override {
    return fmt::format("TcpListener {{ io: PollEvented {{ fd: {} }} }}", io_->native_handle());
  }
  Result<SocketAddr> local_addr() const override { return local_address_of(io_->native_handle()); }

  asio::awaitable<Result<AcceptedStream>> accept() override {
    for (;;) {
      SysAddr peer;
      // The length is both input and output: accept4 reads the capacity and writes the actual
      // size, so it is set again on each pass.
      peer.len = sizeof peer.storage;
      int fd = ::accept4(io_->native_handle(), peer.get(), &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        // From here on the early returns close the accepted descriptor.
        UniqueFd owned(fd);
        auto local = local_address_of(fd);
        if (!local) co_return std::unexpected(local.error());
        // The new stream is registered with the executor of the coroutine awaiting accept, which
        // need not be the one the listener was registered with.
        auto ex = co_await asio::this_coro::executor;
        auto io = register_fd(ex, std::move(owned));
        if (!io) co_return std::unexpected(io.error());
        SocketAddr peer_addr = from_sys(peer.get());
        co_return AcceptedStream{std::make_shared<TcpStream>(std::move(*io), *local, peer_addr), peer_addr};
      }
      if (errno == EINTR) continue;
      // Other errors, such as running out of descriptors, go to the caller. The listener itself
      // stays open, so accept can be called again.
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Error::from_os(errno));
      if (auto w = co_await wait_ready(*io_, Descriptor::wait_read); !w) co_return std::unexpected(w.error());
    }
  }

 private:
  std::unique_ptr<Descriptor> io_;
};

}  // namespace

Result<std::shared_ptr<AsyncUdpSocket>> wrap_builtin_udp(const Executor& ex, UniqueFd fd) {
  // The number is saved because fd is moved from on the next line; it stays valid as long as io
  // owns the descriptor.
  int raw = fd.get();
  auto io = register_fd(ex, std::move(fd));
  if (!io) return std::unexpected(io.error());
  auto offload = UdpOffload::configure(raw);
  if (!offload) return std::unexpected(offload.error());  // io's destructor deregisters and closes
  return std::make_shared<UdpSocket>(std::move(*io), *offload);
}

// Only registers the descriptor: binding it and putting it into the listening state are up to the
// caller.
Result<std::shared_ptr<TcpListenerHandle>> wrap_builtin_listener(const Executor& ex, UniqueFd fd) {
  auto io = register_fd(ex, std::move(fd));
  if (!io) return std::unexpected(io.error());
  return std::make_shared<TcpListener>(std::move(*io));
}

asio::awaitable<Result<std::shared_ptr<TcpStreamHandle>>> connect_builtin_tcp(SocketAddr addr) {
  SysAddr dest = to_sys(addr);
  UniqueFd fd(::socket(dest.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) co_return std::unexpected(Error::from_os(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), dest.get(), dest.len);
  } while (rc < 0 && errno == EINTR);
  // EINPROGRESS is the usual answer of a non-blocking connect. Beyond this line a negative rc can
  // only mean that the attempt is still under way.
  if (rc < 0 && errno != EINPROGRESS) co_return std::unexpected(Error::from_os(errno));
  int raw = fd.get();
  auto ex = co_await asio::this_coro::executor;
  auto io = register_fd(ex, std::move(fd));
  if (!io) co_return std::unexpected(io.error());
  if (rc < 0) {
    // The socket becomes writable when the attempt ends, whether it succeeded or not, so SO_ERROR
    // must be read to learn the outcome. Skipping that would hand a refused connection on as if it
    // were open.
    if (auto w = co_await wait_ready(**io, Descriptor::wait_write); !w) co_return std::unexpected(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    // If the query itself fails, its errno takes the place of the socket error, so one test covers
    // both.
    if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) co_return std::unexpected(Error::from_os(err));
  }
  // Asked only after connecting, because the system picks the local address and port during
  // connect.
  auto local = local_address_of(raw);
  if (!local) co_return std::unexpected(local.error());
  auto peer = peer_address_of(raw);
  if (!peer) co_return std::unexpected(peer.error());
  co_return std::make_shared<TcpStream>(std::move(*io), *local, *peer);
}

}  // namespace zelko::webrtc::runtime
