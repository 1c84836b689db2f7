#pragma once
// Integration harness: a private coturn on 127.0.0.1, a UDP echo peer and a small
// socket loop that drives the sans-I/O TURN client in real time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.hpp"
#include "turn/client.hpp"
#include "wire/stun_message.hpp"

namespace zelko::turn::itest {

using zelko::testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline sockaddr_in to_sockaddr(const wire::SocketAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  std::memcpy(&s.sin_addr, a.ip.bytes().data(), 4);
  return s;
}

inline wire::SocketAddr from_sockaddr(const sockaddr_in& s) {
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &s.sin_addr, 4);
  return wire::SocketAddr{wire::IpAddr::v4(b), ntohs(s.sin_port)};
}

// A UDP socket bound to 127.0.0.1 on a port the system picks.
inline Fd bound_udp(wire::SocketAddr* bound = nullptr) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in s = to_sockaddr(*wire::SocketAddr::parse("127.0.0.1:0"));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  socklen_t len = sizeof s;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&s), &len);
  if (bound) *bound = from_sockaddr(s);
  return fd;
}

// A port free for both UDP and TCP on 127.0.0.1 at the moment of asking.
inline std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    wire::SocketAddr a;
    Fd udp = bound_udp(&a);
    Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in s = to_sockaddr(a);
    if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&s), sizeof s) == 0) return a.port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

// coturn with long-term credentials (user test, password secret), stopped when it goes.
class Coturn {
 public:
  static constexpr const char* kRealm = "zelko.test";

  explicit Coturn(std::vector<std::string> extra = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("zelko-coturn-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    // The port is free when asked, yet a test beside this one may bind it before
    // coturn does; coturn then retries that port for ever, so another is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      if (launch(extra)) return;
    }
    ADD_FAILURE() << "turnserver found its port taken each time";
  }
  ~Coturn() {
    process_.reset();  // stopped before its folder goes
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Starts coturn on port_; true once a Binding request is answered (bounded at
  // 10 s), false when the log says the port was taken.
  bool launch(const std::vector<std::string>& extra) {
    const auto log = dir_ / ("turnserver-" + std::to_string(port_) + ".log");
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--lt-cred-mech",
                                     std::string("--realm=") + kRealm,
                                     "--user=test:secret",
                                     "--allow-loopback-peers",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp",
                                     "--no-cli",
                                     "--no-stdout-log",
                                     "--simple-log",
                                     "--pidfile=" + (dir_ / "turnserver.pid").string(),
                                     "--log-file=" + log.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess::Options quiet;
    quiet.search_path = true;
    quiet.out = quiet.err = ChildProcess::Output::Discard;
    process_.emplace(std::move(args), std::move(quiet));
    Fd fd = bound_udp();
    const auto server = to_sockaddr(*wire::SocketAddr::parse(address()));
    const auto id = wire::stun::TransactionId::random();
    auto req = *wire::stun::MessageBuilder(wire::stun::kBindingRequest, id).build();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      ::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server);
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        std::uint8_t buf[1500];
        if (::recv(fd.get(), buf, sizeof buf, 0) >= 20) return true;
      }
      if (port_taken(log)) {
        process_.reset();
        return false;
      }
      if (process_->exited()) {
        ADD_FAILURE() << "turnserver exited at start";
        return true;
      }
    }
    ADD_FAILURE() << "turnserver did not answer within 10 s";
    return true;
  }
  static bool port_taken(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
      if (line.find("errno=98") != std::string::npos) return true;
    return false;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
};

// Sends every datagram it receives back to its sender, until destroyed.
class EchoPeer {
 public:
  EchoPeer() : fd_(bound_udp(&addr_)) {
    thread_ = std::thread([this] {
      std::uint8_t buf[2048];
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        ++received_;
        ::sendto(fd_.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  const wire::SocketAddr& address() const { return addr_; }
  int received() const { return received_; }

 private:
  wire::SocketAddr addr_;
  Fd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Owns the client's socket and pumps the client until a condition holds or time runs out.
class Driver {
 public:
  Driver() : fd_(bound_udp(&local_)) {}
  const wire::SocketAddr& local() const { return local_; }
  Instant now() const { return Clock::now(); }

  // Pumps; every event goes to `on_event`, which returns true to stop, and `done`
  // is asked after every step. False on time-out.
  bool run(TurnClient& c, std::chrono::milliseconds limit,
           const std::function<bool(const TurnEvent&)>& on_event, const std::function<bool()>& done = {},
           std::vector<Error>* read_errors = nullptr) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (done && done()) return true;
      while (auto d = c.poll_outgoing()) {
        const auto to = to_sockaddr(d->transport.peer_addr);
        ::sendto(fd_.get(), d->payload.data(), d->payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
      }
      while (auto e = c.poll_event())
        if (on_event(*e)) return true;
      const auto n = Clock::now();
      if (n >= until) return false;
      auto wake = until;
      if (auto t = c.poll_timeout(); t && *t < wake) wake = *t;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - n).count();
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait, 0))) > 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto got =
            ::recvfrom(fd_.get(), buf_, sizeof buf_, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got >= 0) {
          StampedDatagram d;
          d.now = Clock::now();
          d.transport.local_addr = local_;
          d.transport.peer_addr = from_sockaddr(from);
          d.payload.assign(buf_, buf_ + got);
          if (auto r = c.handle_read(d); !r && read_errors) read_errors->push_back(r.error());
        }
      }
      if (auto t = c.poll_timeout(); t && *t <= Clock::now()) c.handle_timeout(Clock::now());
    }
  }

 private:
  wire::SocketAddr local_;
  Fd fd_;
  std::uint8_t buf_[2048];
};

}  // namespace zelko::turn::itest
