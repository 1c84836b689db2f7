#pragma once
// ICE over TCP for one peer connection (RFC 4571 framing: a 16-bit big-endian
// length before every packet). Accepts on the Driver's listeners, dials remote
// passive candidates, cuts inbound streams into datagrams and queues framed
// writes. Every accept and read is one long-lived operation of its own that
// parks its outcome here and rings the Driver's doorbell; the Driver takes
// outcomes with take_accept / take_read and hands them back to on_accept /
// on_read. Used by the Driver task only (dial tasks report through the sink).
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/doorbell.hpp"
#include "base/error.hpp"
#include "ice/candidate.hpp"
#include "stack/ice_candidate_init.hpp"
#include "webrtc/runtime/runtime.hpp"
#include "wire/datagram.hpp"

namespace zelko::webrtc::transport {

using wire::Instant;
using wire::SocketAddr;
using wire::StampedDatagram;

struct FourTuple {
  SocketAddr local_addr;
  SocketAddr peer_addr;
  // "FourTuple { local_addr: 1.2.3.4:5, peer_addr: 6.7.8.9:10 }"
  std::string debug_text() const;
  bool operator==(const FourTuple&) const = default;
};
struct FourTupleLess {
  bool operator()(const FourTuple& a, const FourTuple& b) const;
};
struct SocketAddrLess {
  bool operator()(const SocketAddr& a, const SocketAddr& b) const;
};

struct AcceptOutcome {
  SocketAddr listener;
  Result<runtime::AcceptedStream> result;
};
struct ReadOutcome {
  FourTuple tuple;
  std::shared_ptr<runtime::TcpStreamHandle> stream;
  Result<std::size_t> result;
  std::vector<std::uint8_t> buffer;  // 4096 bytes, the first result bytes filled
};

// Where a dialled connection goes: the Driver queues IncomingTcpStream. Takes
// its arguments by value; awaited to its end inside the dial task.
using DialedStreamSink =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<runtime::TcpStreamHandle>, FourTuple)>;

class TcpTransport {
 public:
  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kMaxConcurrentDials = 8;
  static constexpr std::size_t kMaxRemoteCandidates = 32;
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::milliseconds kAcceptRetry{100};
  static constexpr std::size_t kWriteQueueBytes = 256 * 1024;

  using Listeners = std::map<SocketAddr, std::shared_ptr<runtime::TcpListenerHandle>, SocketAddrLess>;

  // Arms one accept per listener on `ex` (the Driver's executor); `doorbell`
  // is rung whenever an accept or read outcome is parked.
  TcpTransport(runtime::Executor ex, Listeners listeners, zelko::DoorbellPtr doorbell);
  ~TcpTransport();
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  bool has_listener() const { return !listeners_.empty(); }
  // Passive then active (port 9) host candidate per listener not on the unspecified address.
  std::vector<stack::RTCIceCandidateInit> local_candidates() const;

  // Select branches: absent while nothing is armed; ready once an outcome is parked.
  bool has_pending_accepts() const;
  bool has_pending_reads() const;
  bool accept_ready() const;
  bool read_ready() const;
  std::optional<AcceptOutcome> take_accept();
  std::optional<ReadOutcome> take_read();

  std::optional<FourTuple> on_accept(AcceptOutcome outcome);
  std::vector<StampedDatagram> on_read(Instant now, ReadOutcome outcome);
  void register_stream(FourTuple tuple, std::shared_ptr<runtime::TcpStreamHandle> stream);
  void arm_accept(const SocketAddr& listener, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Connects to a remote passive TCP candidate in a task of its own (bounded,
  // one per remote address, 5 s time-out) and hands the stream to `sink`.
  void dial(const ice::Candidate& remote, runtime::RuntimePtr runtime, DialedStreamSink sink);

  // Queues one framed packet on the connection's writer: the payload length;
  // 0 when no connection has that four-tuple; an error when the packet is
  // longer than 65,535 bytes or the connection's write queue is full.
  Result<std::size_t> write_framed(const StampedDatagram& datagram);

  std::size_t stream_count() const { return streams_.size(); }

 private:
  struct Connection;
  struct Inbox;
  void arm_read(Connection& c);
  void remove(const FourTuple& tuple);

  runtime::Executor ex_;
  Listeners listeners_;
  std::map<FourTuple, std::shared_ptr<Connection>, FourTupleLess> streams_;
  std::shared_ptr<Inbox> inbox_;
  std::map<SocketAddr, runtime::TaskHandle, SocketAddrLess> accept_tasks_;  // aborted on drop
};

}  // namespace zelko::webrtc::transport
