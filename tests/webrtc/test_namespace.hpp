#pragma once
// A network namespace of a test's own, deleted with the object; code that
// should see only its interfaces and routes runs on a thread that has
// entered it. Needs root and `ip netns`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

namespace zelko::webrtc::testing {

inline bool netns_sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class TestNamespace {
 public:
  // The name carries the pid, so parallel test processes never share one.
  explicit TestNamespace(const std::string& prefix) : name_(prefix + "-" + std::to_string(::getpid())) {}
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;
  ~TestNamespace() { netns_sh("ip netns del " + name_); }

  // Why a test cannot make one here, or nothing when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "needs root for a network namespace";
    if (!netns_sh("ip netns list")) return "`ip netns` is not available";
    return std::nullopt;
  }

  // A fresh namespace (one left by an earlier run of this pid is deleted) with
  // loopback up, then each command run inside it, in order.
  bool create(std::initializer_list<std::string> setup) {
    netns_sh("ip netns del " + name_);
    if (!netns_sh("ip netns add " + name_) || !in("ip link set lo up")) return false;
    for (const auto& cmd : setup)
      if (!in(cmd)) return false;
    return true;
  }

  bool in(const std::string& cmd) { return netns_sh("ip netns exec " + name_ + " " + cmd); }

  template <class F>
  void run_inside(F&& f) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }

 private:
  std::string name_;
};

}  // namespace zelko::webrtc::testing
