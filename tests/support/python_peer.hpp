#pragma once
// The far end of an interop test as a Python script of the tree, run by
// /usr/bin/python3: its input on a pipe, its output read by line, its errors
// on the test's own stream; ended and reaped on scope exit. Beside it, the
// loopback UDP socket such a test talks to the peer through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace zelko::testing {

class PythonPeer {
 public:
  // `script` is relative to the source tree.
  PythonPeer(std::string_view script, std::vector<std::string> args)
      : process_(arguments(script, std::move(args)), options()) {}

  int out_fd() const { return process_.out_fd(); }
  void write(std::string_view text) { process_.write_input(text); }
  void send_line(std::string_view line) { write(std::string(line) + "\n"); }

  // The complete lines written so far, without waiting.
  std::vector<std::string> read_lines() {
    for (auto had = std::string::npos; had != process_.out().size();) {
      had = process_.out().size();
      process_.pump(std::chrono::milliseconds(0));
    }
    std::vector<std::string> lines;
    while (auto line = take_line()) lines.push_back(std::move(*line));
    return lines;
  }

  // The next line, waiting at most `limit`; none when the time is up or the
  // output has ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto line = take_line()) return line;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !process_.pump(left)) return take_line();
    }
  }

 private:
  static std::vector<std::string> arguments(std::string_view script, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(ZELKO_SOURCE_DIR) + "/" + std::string(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static ChildProcess::Options options() {
    ChildProcess::Options o;
    o.err = ChildProcess::Output::Inherit;
    o.input = true;
    return o;
  }
  std::optional<std::string> take_line() {
    const auto nl = process_.out().find('\n', taken_);
    if (nl == std::string::npos) return std::nullopt;
    auto line = process_.out().substr(taken_, nl - taken_);
    taken_ = nl + 1;
    return line;
  }

  ChildProcess process_;
  std::size_t taken_ = 0;
};

// A non-blocking UDP socket bound to 127.0.0.1 on a port of the kernel's choice.
class LoopbackUdp {
 public:
  LoopbackUdp() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    if (bound_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~LoopbackUdp() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace zelko::testing
