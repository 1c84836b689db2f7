// Datagrams per second through the peer-connection layer's UDP paths on
// loopback, each beside a bare recvmmsg / sendmmsg loop on the same sockets:
//   Receive: built-in socket batch receive, TURN relayer and STUN gatherer
//            demultiplexing, the datagram record the stack is handed.
//   Transmit: a run of 64 datagrams through the built-in socket's segmented send.
// Only the measured side is timed; the other end is filled or drained outside.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/runtime/sys_addr.hpp"
#include "webrtc/transport/stun_gatherer.hpp"
#include "webrtc/transport/turn_relayer.hpp"
#include "wire/crypto.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = zelko::webrtc::runtime;
namespace tp = zelko::webrtc::transport;
using zelko::wire::SocketAddr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kPayload = 1200;
constexpr std::size_t kPerIteration = 256;

rt::UniqueFd udp_socket(SocketAddr* bound) {
  rt::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto a = rt::to_sys(SocketAddr{zelko::wire::IpAddr::v4({127, 0, 0, 1}), 0});
  ::bind(fd.get(), a.get(), a.len);
  int big = 8 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  *bound = *rt::local_address_of(fd.get());
  return fd;
}

// sendmmsg of `count` datagrams of kPayload bytes to `to`.
void blast(int fd, const SocketAddr& to, std::size_t count) {
  static std::vector<std::uint8_t> payload(kPayload, 0x80);
  auto dest = rt::to_sys(to);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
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

void drain(int fd) {
  std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(2048));
  while (bare_recv(fd, bufs) > 0) {
  }
}

struct Pair {
  asio::io_context io;
  SocketAddr tx_addr, rx_addr;
  rt::UniqueFd tx, rx_raw;
  std::shared_ptr<rt::AsyncUdpSocket> rx;
  Pair(bool wrap) {
    tx = udp_socket(&tx_addr);
    auto rx_fd = udp_socket(&rx_addr);
    if (wrap) {
      rx = *rt::default_runtime()->wrap_udp_socket(io.get_executor(), std::move(rx_fd));
    } else {
      rx_raw = std::move(rx_fd);
    }
  }
};

void BareRecvmmsg(benchmark::State& state) {
  Pair p(false);
  std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(1500));
  std::size_t total = 0;
  for (auto _ : state) {
    blast(p.tx.get(), p.rx_addr, kPerIteration);
    auto start = Clock::now();
    std::size_t got = 0;
    while (got < kPerIteration) got += bare_recv(p.rx_raw.get(), bufs);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    total += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BareRecvmmsg)->UseManualTime();

void ReceivePathBatchAndDemux(benchmark::State& state) {
  Pair p(true);
  auto runtime = rt::default_runtime();
  tp::StunGatherer gatherer({p.rx_addr}, {}, zelko::webrtc::RTCIceTransportPolicy::All, runtime);
  tp::TurnRelayer relayer({p.rx_addr}, {}, zelko::webrtc::RTCIceTransportPolicy::All, std::nullopt, runtime,
                          zelko::wire::crypto::default_provider());
  std::vector<std::vector<std::uint8_t>> storage(kBatch, std::vector<std::uint8_t>(1500));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<rt::UdpRecvMeta> meta(kBatch);
  std::size_t total = 0, to_stack = 0;
  zelko::wire::StampedDatagram d;  // one scratch record, its payload capacity reused
  for (auto _ : state) {
    blast(p.tx.get(), p.rx_addr, kPerIteration);
    auto start = Clock::now();
    std::size_t got = 0;
    while (got < kPerIteration) {
      auto r = p.rx->try_recv_batch(bufs, meta);
      if (!r || !*r) continue;
      auto now = runtime->now();  // one instant per batch
      for (std::size_t i = 0; i < **r; ++i) {
        // One group may hold several datagrams of `stride` bytes.
        for (std::size_t off = 0; off < meta[i].len; off += meta[i].stride) {
          d.now = now;
          d.transport = {p.rx_addr, meta[i].addr, zelko::wire::TransportProtocol::Udp, meta[i].ecn};
          auto len = std::min(meta[i].stride, meta[i].len - off);
          d.payload.assign(storage[i].begin() + static_cast<std::ptrdiff_t>(off),
                           storage[i].begin() + static_cast<std::ptrdiff_t>(off + len));
          if (relayer.client_for_datagram(d)) {
            benchmark::DoNotOptimize(relayer.handle_datagram(d));
          } else if (gatherer.owns_datagram(d)) {
            benchmark::DoNotOptimize(gatherer.handle_datagram(d));
          } else {
            to_stack += d.payload.size();  // the stack double takes it
            benchmark::DoNotOptimize(d);
          }
          ++got;
        }
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    total += got;
  }
  benchmark::DoNotOptimize(to_stack);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(ReceivePathBatchAndDemux)->UseManualTime();

void BareSendmmsg(benchmark::State& state) {
  Pair p(false);
  std::size_t total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    blast(p.tx.get(), p.rx_addr, kPerIteration);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    total += kPerIteration;
    drain(p.rx_raw.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BareSendmmsg)->UseManualTime();

void TransmitPathSegmentedBatch(benchmark::State& state) {
  Pair p(false);
  auto sock = *rt::default_runtime()->wrap_udp_socket(p.io.get_executor(), std::move(p.tx));
  std::vector<std::uint8_t> run(kBatch * kPayload, 0x80);
  std::size_t segments =
      std::min<std::size_t>(kBatch, std::min<std::size_t>(sock->max_transmit_segments(), 64));
  std::size_t total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < kPerIteration; sent += segments) {
      rt::UdpTransmit t{p.rx_addr, std::nullopt, std::span(run).first(segments * kPayload), kPayload,
                        std::nullopt};
      if (segments == 1) t.segment_size.reset();
      while (!sock->try_send_batch(t)) {
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    total += kPerIteration;
    drain(p.rx_raw.get());
  }
  state.counters["segments_per_send"] = static_cast<double>(segments);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(TransmitPathSegmentedBatch)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
