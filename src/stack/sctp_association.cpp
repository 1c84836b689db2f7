/*
 * Runs one SCTP association on a usrsctp socket whose packets travel inside DTLS instead of IP.
 * Packets from the peer enter through handle_dtls_data, while outgoing ones gather in outbox_
 * until poll_dtls_data takes them. drain_socket turns whatever the socket has to read into entries
 * in reads_, which the owner collects with take_reads; messages and state changes share that queue
 * and so keep their order. Library calls on the socket are made with a sctp_library::Guard held,
 * and the protocol's timers move only when the caller passes in a time.
 */
#include "stack/sctp_association.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.hpp"

namespace zelko::stack {

namespace {

constexpr const char* kSctpLogTarget = "stack::sctp";
// The size of one read, not of a message: longer messages arrive in pieces that take_data joins.
constexpr std::size_t kRecvBuffer = 65536;
constexpr int kSocketBuffer = 1 << 20;
// Timer ticks: fine-grained while packets move, coarse when the association idles.
constexpr auto kBusyTick = std::chrono::milliseconds(10);
constexpr auto kIdleTick = std::chrono::milliseconds(100);
constexpr auto kBusyWindow = std::chrono::seconds(1);

// The option's length comes from T, so the value must have the exact type the library expects,
// such as int or the option's own struct.
template <class T>
Result<void> sctp_set_option(struct socket* s, int level, int name, const T& value, const char* what) {
  if (usrsctp_setsockopt(s, level, name, &value, sizeof value) != 0) {
    return std::unexpected(Error::from_os(errno, fmt::format("SCTP option {}", what)));
  }
  return {};
}

// With AF_CONN the address is an opaque pointer. Both ends use the same token here and differ only
// in their port.
sockaddr_conn sctp_conn_address(void* token, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = token;
  return a;
}

}  // namespace

void SctpAssociation::SocketCloser::operator()(struct socket* s) const { usrsctp_close(s); }

SctpAssociation::SctpAssociation(const SctpAssociationConfig& config, wire::Instant now)
    : config_(config), recv_buffer_(kRecvBuffer), last_now_(now), last_activity_(now) {}

Result<std::unique_ptr<SctpAssociation>> SctpAssociation::connect(const SctpAssociationConfig& config,
                                                                  wire::Instant now) {
  // Declared before the guard, so that on a failed open the guard is released first and the
  // destructor can then take its own.
  std::unique_ptr<SctpAssociation> a(new SctpAssociation(config, now));
  sctp_library::Guard guard;
  sctp_library::advance_timers(guard, now);
  if (auto r = a->open(guard); !r) return std::unexpected(r.error());
  return a;
}

Result<void> SctpAssociation::open(sctp_library::Guard& guard) {
  // The token is stored before anything can fail, so the destructor detaches it after any early
  // return. The same holds for the socket, which is owned as soon as it exists.
  token_ = sctp_library::attach(guard, &outbox_);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (s == nullptr) return std::unexpected(Error::from_os(errno, "SCTP socket"));
  socket_.reset(s);
  if (usrsctp_set_non_blocking(s, 1) != 0) return std::unexpected(Error::from_os(errno, "SCTP non-blocking"));

  // Closing aborts: a peer connection that ends does not wait for its data.
  const linger no_linger{1, 0};
  const int on = 1;
  // Permits requests to reset outgoing streams, which reset_outgoing relies on.
  const sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  // Asks for the same number of streams in both directions; the zeros leave the attempt count and
  // the timeout at the library's defaults.
  const sctp_initmsg init{config_.streams, config_.streams, 0, 0};
  // In milliseconds: initial 1000, maximum 10000, minimum 200.
  const sctp_rtoinfo rto{0, 1000, 10000, 200};
  const int no_interleave = 0;
  if (auto r = sctp_set_option(s, SOL_SOCKET, SO_LINGER, no_linger, "linger"); !r) return r;
  if (auto r = sctp_set_option(s, SOL_SOCKET, SO_SNDBUF, kSocketBuffer, "send buffer"); !r) return r;
  if (auto r = sctp_set_option(s, SOL_SOCKET, SO_RCVBUF, kSocketBuffer, "receive buffer"); !r) return r;
  if (auto r = sctp_set_option(s, IPPROTO_SCTP, SCTP_NODELAY, on, "nodelay"); !r) return r;
  // A message ends only where a send carries SCTP_EOR, so a large one can be handed over in
  // several calls to send.
  if (auto r = sctp_set_option(s, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on, "explicit EOR"); !r) return r;
  // drain_socket needs this for the stream and ppid of a message; it skips data that comes without
  // them.
  if (auto r = sctp_set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "receive info"); !r) return r;
  if (auto r = sctp_set_option(s, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, no_interleave, "interleave"); !r)
    return r;
  if (auto r = sctp_set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset"); !r)
    return r;
  if (auto r = sctp_set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init, "streams"); !r) return r;
  if (auto r = sctp_set_option(s, IPPROTO_SCTP, SCTP_RTOINFO, rto, "retransmission timeouts"); !r) return r;
  // The subscriptions match the cases in handle_notification, and are made before connecting so
  // that the first association change is not missed.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_STREAM_CHANGE_EVENT,
                             SCTP_PARTIAL_DELIVERY_EVENT, SCTP_SHUTDOWN_EVENT}) {
    const sctp_event event{SCTP_ALL_ASSOC, type, 1};
    if (auto r = sctp_set_option(s, IPPROTO_SCTP, SCTP_EVENT, event, "events"); !r) return r;
  }

  auto local = sctp_conn_address(token_, config_.local_port);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(Error::from_os(errno, "SCTP bind"));
  }
  auto remote = sctp_conn_address(token_, config_.remote_port);
  // On a non-blocking socket EINPROGRESS is the normal answer; the outcome arrives later as an
  // association change.
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return std::unexpected(Error::from_os(errno, "SCTP connect"));
  }
  drain_socket(guard);
  return {};
}

SctpAssociation::~SctpAssociation() {
  sctp_library::Guard guard;
  // The socket closes before the token is detached, since closing aborts the association and the
  // library may still send a packet through that token.
  socket_.reset();
  if (token_ != nullptr) sctp_library::detach(guard, token_);
}

// Time never runs backwards here: an older instant leaves last_now_ alone but still counts as
// activity.
void SctpAssociation::touch(wire::Instant now) {
  if (now > last_now_) last_now_ = now;
  last_activity_ = last_now_;
}

void SctpAssociation::handle_dtls_data(std::span<const std::uint8_t> packet, wire::Instant now) {
  touch(now);
  if (!socket_ || packet.empty()) return;
  sctp_library::Guard guard;
  sctp_library::advance_timers(guard, now);
  usrsctp_conninput(token_, packet.data(), packet.size(), 0);
  drain_socket(guard);
}

std::optional<std::vector<std::uint8_t>> SctpAssociation::poll_dtls_data() { return outbox_.pop(); }

std::optional<wire::Instant> SctpAssociation::poll_timeout() const {
  if (!socket_ || state_ == SctpState::Closed) return std::nullopt;
  // With activity 400 ms ago the next tick is 10 ms after last_now_; from one second on it is 100
  // ms. Connecting stays on the short tick, so handshake retransmissions are not delayed.
  const bool busy = last_now_ - last_activity_ < kBusyWindow || state_ == SctpState::Connecting;
  return last_now_ + (busy ? kBusyTick : kIdleTick);
}

void SctpAssociation::handle_timeout(wire::Instant now) {
  if (now > last_now_) last_now_ = now;
  if (!socket_) return;
  sctp_library::Guard guard;
  sctp_library::advance_timers(guard, now);
  drain_socket(guard);
  // Packets waiting after the timers ran, such as retransmissions, count as activity and keep the
  // short tick.
  if (!outbox_.empty()) last_activity_ = last_now_;
}

std::deque<SctpRead> SctpAssociation::take_reads() { return std::exchange(reads_, {}); }

// While reads are held, data stays in the socket's receive buffer, and a full buffer makes the
// peer slow down. Releasing drains at once, because no further packet may come to trigger it.
void SctpAssociation::hold_reads(bool hold) {
  if (hold == reads_held_) return;
  reads_held_ = hold;
  if (hold || !socket_) return;
  sctp_library::Guard guard;
  drain_socket(guard);
}

void SctpAssociation::drain_socket(sctp_library::Guard&) {
  // Notifications wait as well, so state_ does not follow the association while reads are held.
  if (reads_held_) return;
  for (;;) {
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    const ssize_t n = usrsctp_recvv(socket_.get(), recv_buffer_.data(), recv_buffer_.size(), nullptr, nullptr,
                                    &info, &info_len, &info_type, &flags);
    if (n < 0) {
      // Having nothing to read is how the loop normally ends, and ENOTCONN is expected before the
      // association is up, so neither is logged.
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOTCONN && state_ != SctpState::Closed) {
        ZLOG_DEBUG(kSctpLogTarget, "SCTP receive failed",
                   log::field("error", Error::from_os(errno).display()));
      }
      return;
    }
    if (n == 0 && (flags & MSG_NOTIFICATION) == 0) {
      // The peer shut the association down.
      if (state_ != SctpState::Closed) {
        state_ = SctpState::Closed;
        reads_.emplace_back(SctpClosed{});
      }
      return;
    }
    const std::span<const std::uint8_t> bytes(recv_buffer_.data(), static_cast<std::size_t>(n));
    if ((flags & MSG_NOTIFICATION) != 0) {
      // A read without MSG_EOR holds an unfinished notification, which is not parsed.
      if ((flags & MSG_EOR) != 0) handle_notification(bytes);
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    // The library leaves the ppid in network byte order, but gives the stream id in host order.
    take_data(info.rcv_sid, ntohl(info.rcv_ppid), bytes, (flags & MSG_EOR) != 0);
  }
}

void SctpAssociation::take_data(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes,
                                bool end) {
  // Pieces are gathered by stream. A message of 100000 bytes, if the limit allows it, comes as
  // 65536 and then 34464 bytes, and is queued as one SctpMessageIn when the second piece brings
  // the end.
  auto& p = partials_[stream];
  // The ppid is taken from the first piece. The oversized test is needed because such a message
  // has empty data as well.
  if (p.data.empty() && !p.oversized) p.ppid = ppid;
  if (!p.oversized) {
    if (p.data.size() + bytes.size() > config_.max_inbound_message) {
      p.oversized = true;
      // Swapping with an empty vector gives the memory back, which clear() would not. Later pieces
      // are discarded until the end, where a single SctpOversized is queued.
      std::vector<std::uint8_t>().swap(p.data);
    } else {
      p.data.insert(p.data.end(), bytes.begin(), bytes.end());
    }
  }
  if (!end) return;
  if (p.oversized) {
    reads_.emplace_back(SctpOversized{stream});
  } else {
    reads_.emplace_back(SctpMessageIn{stream, p.ppid, std::move(p.data)});
  }
  partials_.erase(stream);
}

void SctpAssociation::handle_notification(std::span<const std::uint8_t> bytes) {
  // Each struct is copied out only after its size is checked, and by memcpy because the byte
  // buffer promises no alignment. Shorter notifications are ignored.
  if (bytes.size() < sizeof(sctp_notification::sctp_tlv)) return;
  sctp_notification::sctp_tlv header;
  std::memcpy(&header, bytes.data(), sizeof header);
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (bytes.size() < sizeof(sctp_assoc_change)) return;
      sctp_assoc_change c;
      std::memcpy(&c, bytes.data(), sizeof c);
      if (c.sac_state == SCTP_COMM_UP || c.sac_state == SCTP_RESTART) {
        // Closed is final: a late report that the association is up does not revive it.
        if (state_ == SctpState::Closed) return;
        inbound_streams_ = c.sac_inbound_streams;
        outbound_streams_ = c.sac_outbound_streams;
        state_ = SctpState::Connected;
        reads_.emplace_back(SctpConnected{inbound_streams_, outbound_streams_});
      } else if (state_ != SctpState::Closed) {
        // Any other association state, such as lost or unable to start, ends it.
        state_ = SctpState::Closed;
        reads_.emplace_back(SctpClosed{});
      }
      return;
    }
    case SCTP_SHUTDOWN_EVENT:
      // One ending can show up as a shutdown event, an association change and an empty read.
      // Testing state_ in each place queues SctpClosed only once.
      if (state_ != SctpState::Closed) {
        state_ = SctpState::Closed;
        reads_.emplace_back(SctpClosed{});
      }
      return;
    case SCTP_STREAM_CHANGE_EVENT: {
      if (bytes.size() < sizeof(sctp_stream_change_event)) return;
      sctp_stream_change_event c;
      std::memcpy(&c, bytes.data(), sizeof c);
      inbound_streams_ = c.strchange_instrms;
      outbound_streams_ = c.strchange_outstrms;
      reads_.emplace_back(SctpStreamsChanged{inbound_streams_, outbound_streams_});
      return;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      if (bytes.size() < sizeof(sctp_pdapi_event)) return;
      sctp_pdapi_event e;
      std::memcpy(&e, bytes.data(), sizeof e);
      // The rest of the aborted message will not come, so its pieces are dropped. The stream field
      // is wider than 16 bits, and without the range test 65536 would be cast to stream 0.
      if (e.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED && e.pdapi_stream <= 0xFFFF) {
        partials_.erase(static_cast<std::uint16_t>(e.pdapi_stream));
      }
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (bytes.size() < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event e;
      std::memcpy(&e, bytes.data(), sizeof e);
      // The stream ids follow the struct, two bytes each, so 6 extra bytes mean 3 streams. Taking
      // the smaller length keeps the copy inside what was received.
      const std::size_t length = std::min<std::size_t>(e.strreset_length, bytes.size());
      const std::size_t count = length > sizeof e ? (length - sizeof e) / 2 : 0;
      const bool incoming = (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      const bool failed = (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
      auto& r = std::get<SctpStreamsReset>(reads_.emplace_back(SctpStreamsReset{incoming, failed, {}}));
      r.streams.resize(count);
      if (count > 0) std::memcpy(r.streams.data(), bytes.data() + sizeof e, 2 * count);
      // A reset stream starts its next message afresh.
      if (incoming) {
        for (auto id : r.streams) partials_.erase(id);
      }
      return;
    }
    default:
      return;
  }
}

// Returns how many bytes the library took. That may be fewer than given, and 0 means the send
// buffer is full and the caller has to try again later.
Result<std::size_t> SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid,
                                          std::span<const std::uint8_t> data,
                                          const SctpSendOptions& options) {
  if (!socket_ || state_ == SctpState::Closed) return fail("SCTP association closed");
  if (state_ != SctpState::Connected) return fail("SCTP association not established");
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  if (options.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  if (options.end_of_message) spa.sendv_sndinfo.snd_flags |= SCTP_EOR;
  if (options.reliability != SctpReliability::Reliable) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy =
        options.reliability == SctpReliability::MaxRetransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    // The value is a retransmission count or a lifetime in milliseconds, depending on the policy
    // chosen above.
    spa.sendv_prinfo.pr_value = options.reliability_value;
  }
  sctp_library::Guard guard;
  const ssize_t n =
      usrsctp_sendv(socket_.get(), data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  // errno is saved first, because drain_socket makes library calls that overwrite it.
  const int err = errno;
  drain_socket(guard);
  if (n < 0) {
    if (err == EWOULDBLOCK || err == EAGAIN) return std::size_t{0};
    return std::unexpected(Error::from_os(err, "SCTP send"));
  }
  last_activity_ = last_now_;
  return static_cast<std::size_t>(n);
}

// True means the request was accepted, not that the reset is done; the result comes later as
// SctpStreamsReset. False means the library is busy, for instance with an earlier reset, and the
// call can be repeated.
Result<bool> SctpAssociation::reset_outgoing(std::span<const std::uint16_t> streams) {
  if (!socket_ || state_ != SctpState::Connected) return fail("SCTP association not established");
  // The upper limit is what the 16-bit count in the header can express.
  if (streams.empty() || streams.size() > 0xFFFF) return fail("no streams to reset");
  // The option is a header followed directly by the ids: three streams need the header's size plus
  // 6 bytes.
  std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + 2 * streams.size());
  sctp_reset_streams head{};
  head.srs_assoc_id = SCTP_ALL_ASSOC;
  head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  head.srs_number_streams = static_cast<std::uint16_t>(streams.size());
  std::memcpy(buf.data(), &head, sizeof head);
  std::memcpy(buf.data() + sizeof head, streams.data(), 2 * streams.size());
  sctp_library::Guard guard;
  const int rc = usrsctp_setsockopt(socket_.get(), IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                                    static_cast<socklen_t>(buf.size()));
  const int err = errno;
  drain_socket(guard);
  if (rc != 0) {
    if (err == EBUSY || err == EALREADY || err == EINPROGRESS || err == EAGAIN) return false;
    return std::unexpected(Error::from_os(err, "SCTP stream reset"));
  }
  last_activity_ = last_now_;
  return true;
}

// Reads already queued stay available, followed by SctpClosed. Without a socket, later sends fail
// and poll_timeout asks for no more ticks; a second call adds nothing.
void SctpAssociation::close() {
  sctp_library::Guard guard;
  socket_.reset();
  if (state_ != SctpState::Closed) {
    state_ = SctpState::Closed;
    reads_.emplace_back(SctpClosed{});
  }
}

}  // namespace zelko::stack
