// Datagrams per second through a peer connection's Driver on loopback, each
// beside a bare recvmmsg / sendmmsg loop on the same kind of sockets (the floor):
//   DriverReceive: the Driver's receive (one armed receive, then the burst of
//                  reads), demultiplexing past the TURN relayer and the STUN
//                  gatherer, each datagram read where it lies by a stack
//                  double that counts it (the stack's own copy of what it
//                  keeps is stack_bench's to measure).
//   DriverTransmit: the stack double's datagrams drained, cut into runs and
//                  sent with segmentation offload.
//   BareRecvmmsgAsTheRuntime: the bare loop reading as the runtime's socket does
//                  (16 messages a call, local address and TOS control
//                  messages): the kernel's share of the Driver's figure.
// Only the measured side is timed; the other end is filled or drained outside.
// Both sides run on one thread: items_per_second is per core.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "../tests/webrtc/peer_connection_support.hpp"
#include "ice/candidate.hpp"
#include "webrtc/peer_connection/builder.hpp"
#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/runtime/sys_addr.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = zelko::webrtc::runtime;
namespace pc = zelko::webrtc::peer_connection;
using zelko::wire::SocketAddr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kPayload = 1200;
constexpr std::size_t kPerIteration = 256;

void large_buffers(int fd) {
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
}

rt::UniqueFd udp_socket(SocketAddr* bound) {
  rt::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto a = rt::to_sys(SocketAddr{zelko::wire::IpAddr::v4({127, 0, 0, 1}), 0});
  ::bind(fd.get(), a.get(), a.len);
  large_buffers(fd.get());
  *bound = *rt::local_address_of(fd.get());
  return fd;
}

// sendmmsg of `count` datagrams of kPayload bytes (RTP-shaped: they go to the stack) to `to`.
void blast(int fd, const SocketAddr& to, std::size_t count) {
  static std::vector<std::uint8_t> payload(kPayload, 0x80);
  auto dest = rt::to_sys(to);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  for (std::size_t sent = 0; sent < count;) {
    std::size_t n = std::min(kBatch, count - sent);
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {payload.data(), payload.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = dest.get();
      msgs[i].msg_hdr.msg_namelen = dest.len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    if (r > 0) sent += static_cast<std::size_t>(r);
  }
}

// Bare recvmmsg of up to kBatch into fixed buffers; the count received.
std::size_t bare_recv(int fd, std::vector<std::vector<std::uint8_t>>& bufs) {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int r = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

// As bare_recv, but 16 a call with room for the control messages the runtime asks for.
std::size_t bare_recv_with_control(int fd, std::vector<std::vector<std::uint8_t>>& bufs) {
  constexpr std::size_t kCalls = 16, kControl = 128;
  std::array<mmsghdr, kCalls> msgs{};
  std::array<iovec, kCalls> iovs{};
  std::array<sockaddr_storage, kCalls> names{};
  alignas(cmsghdr) std::array<std::array<char, kControl>, kCalls> controls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    iovs[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = controls[i].data();
    msgs[i].msg_hdr.msg_controllen = kControl;
  }
  int r = ::recvmmsg(fd, msgs.data(), kCalls, MSG_DONTWAIT, nullptr);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

std::size_t drain(int fd) {
  std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(2048));
  std::size_t n = 0;
  for (std::size_t got; (got = bare_recv(fd, bufs)) > 0;) n += got;
  return n;
}

// The built-in runtime with large socket buffers, as an application sizes them.
class BenchRuntime final : public rt::Runtime {
 public:
  std::string debug_text() const override { return "BenchRuntime"; }
  rt::TaskHandle spawn(const rt::Executor& ex, rt::Task t) override {
    return inner_->spawn(ex, std::move(t));
  }
  rt::TaskHandle spawn_on_reactor(std::size_t n, const rt::Executor& ex, rt::Task t) override {
    return inner_->spawn_on_reactor(n, ex, std::move(t));
  }
  zelko::Result<std::shared_ptr<rt::AsyncUdpSocket>> wrap_udp_socket(const rt::Executor& ex,
                                                                     rt::UniqueFd fd) override {
    large_buffers(fd.get());
    return inner_->wrap_udp_socket(ex, std::move(fd));
  }
  zelko::Result<std::shared_ptr<rt::TcpListenerHandle>> wrap_tcp_listener(const rt::Executor& ex,
                                                                          rt::UniqueFd fd) override {
    return inner_->wrap_tcp_listener(ex, std::move(fd));
  }
  asio::awaitable<zelko::Result<std::shared_ptr<rt::TcpStreamHandle>>> connect_tcp(SocketAddr a) override {
    return inner_->connect_tcp(a);
  }
  asio::awaitable<zelko::Result<std::vector<SocketAddr>>> resolve_host(std::string text) override {
    return inner_->resolve_host(std::move(text));
  }
  zelko::wire::Instant now() const override { return inner_->now(); }
  asio::awaitable<void> sleep(zelko::wire::Duration d) override { return inner_->sleep(d); }
  std::unique_ptr<rt::Interval> interval(zelko::wire::Duration p) override { return inner_->interval(p); }
  void block_on(rt::Task t) override { inner_->block_on(std::move(t)); }
  asio::awaitable<void> yield_now() override { return inner_->yield_now(); }
  std::string_view name() const override { return "bench"; }

 private:
  rt::RuntimePtr inner_ = rt::default_runtime();
};

// One peer connection over the stack double, its Driver on `io`, bound to one
// loopback socket whose address gathering reports.
struct DriverRig {
  asio::io_context io;
  std::shared_ptr<zelko::webrtc::testing::StackScript> script =
      std::make_shared<zelko::webrtc::testing::StackScript>();
  pc::PeerConnectionPtr connection;
  SocketAddr local;

  DriverRig() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          pc::PeerConnectionBuilder b;
          b.udp_bind_addresses = {"127.0.0.1:0"};
          b.handler = std::make_shared<zelko::webrtc::testing::RecordingHandler>();
          b.runtime = std::make_shared<BenchRuntime>();
          auto built = co_await b.build_with(zelko::webrtc::testing::scripted_ports(script));
          if (!built) co_return;
          connection = *built;
          (void)co_await connection->set_local_description(zelko::stack::RTCSessionDescription::offer("v=0"));
        },
        asio::detached);
    while (script->local_candidates.empty() && io.run_one() > 0) {
    }
    std::string_view text = script->local_candidates.at(0).candidate;
    auto c = zelko::ice::Candidate::unmarshal(text.substr(std::string_view("candidate:").size()));
    local = SocketAddr{*zelko::wire::IpAddr::parse(c->address()), c->port()};
    settle();
  }
  ~DriverRig() {
    asio::co_spawn(io, connection->close(), asio::detached);
    io.run();
  }
  // Runs the Driver until it waits for something new.
  void settle() {
    while (io.poll() > 0) {
    }
  }
  void poke() { (void)connection->shared()->commands.try_send(pc::command::WriteNotify{}); }
};

// A bare loop: what was blasted, read back with `as_the_runtime`'s reads.
void bare_receive(benchmark::State& state, bool as_the_runtime) {
  SocketAddr tx_addr, rx_addr;
  auto tx = udp_socket(&tx_addr);
  auto rx = udp_socket(&rx_addr);
  if (as_the_runtime) {
    int on = 1;
    ::setsockopt(rx.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(rx.get(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  }
  std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(1500));
  std::size_t total = 0;
  for (auto _ : state) {
    blast(tx.get(), rx_addr, kPerIteration);
    auto start = Clock::now();
    std::size_t got = 0;
    while (got < kPerIteration)
      got += as_the_runtime ? bare_recv_with_control(rx.get(), bufs) : bare_recv(rx.get(), bufs);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    total += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}

void BareRecvmmsg(benchmark::State& state) { bare_receive(state, false); }
BENCHMARK(BareRecvmmsg)->UseManualTime();

void BareRecvmmsgAsTheRuntime(benchmark::State& state) { bare_receive(state, true); }
BENCHMARK(BareRecvmmsgAsTheRuntime)->UseManualTime();

void DriverReceive(benchmark::State& state) {
  DriverRig rig;
  SocketAddr tx_addr;
  auto tx = udp_socket(&tx_addr);
  rig.script->keep_received = false;
  auto& received = rig.script->received_count;
  std::size_t total = 0;
  for (auto _ : state) {
    blast(tx.get(), rig.local, kPerIteration);
    auto start = Clock::now();
    std::size_t got = 0;
    while (got < kPerIteration) {
      rig.io.run_one();
      got += received;
      received = 0;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    total += got;
    rig.settle();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(DriverReceive)->UseManualTime();

void BareSendmmsg(benchmark::State& state) {
  SocketAddr tx_addr, rx_addr;
  auto tx = udp_socket(&tx_addr);
  auto rx = udp_socket(&rx_addr);
  std::size_t total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    blast(tx.get(), rx_addr, kPerIteration);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    total += kPerIteration;
    drain(rx.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BareSendmmsg)->UseManualTime();

void DriverTransmit(benchmark::State& state) {
  DriverRig rig;
  SocketAddr rx_addr;
  auto rx = udp_socket(&rx_addr);
  std::vector<zelko::wire::StampedDatagram> queued(kPerIteration);
  for (auto& d : queued) {
    d.transport.local_addr = rig.local;
    d.transport.peer_addr = rx_addr;
    d.payload.assign(kPayload, 0x80);
  }
  std::size_t total = 0, lost = 0;
  for (auto _ : state) {
    // The stack double hands out copies made outside the timing, as a stack's own buffers.
    for (const auto& d : queued) rig.script->outgoing.push_back(d);
    auto start = Clock::now();
    rig.poke();
    rig.settle();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    total += kPerIteration;
    lost += kPerIteration - drain(rx.get());
  }
  state.counters["lost"] = static_cast<double>(lost);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(DriverTransmit)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
