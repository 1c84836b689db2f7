// Bind-address expansion against a real interface list and route table: a
// network namespace of the test's own with a veth pair, a test address and a
// default route. Needs root and `ip netns`; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/transport/local_address.hpp"

namespace zelko::webrtc::transport::local_address_itest {
namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Namespace {
 public:
  Namespace() : name_("zelko-la-" + std::to_string(::getpid())) {}
  bool create() {
    sh("ip netns del " + name_);
    return sh("ip netns add " + name_) && in("ip link set lo up") &&
           in("ip link add zla0 type veth peer name zla1") && in("ip link set zla0 up") &&
           in("ip link set zla1 up") && in("ip addr add 198.51.100.2/24 dev zla0") &&
           in("ip route add default via 198.51.100.1 dev zla0");
  }
  bool in(const std::string& cmd) { return sh("ip netns exec " + name_ + " " + cmd); }
  ~Namespace() { sh("ip netns del " + name_); }

  // Runs `f` on a thread that has entered the namespace.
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

std::vector<std::string> texts(const std::vector<BindAddress>& v) {
  std::vector<std::string> out;
  for (const auto& b : v) out.push_back(b.addr.to_string() + (b.expanded ? " expanded" : " configured"));
  return out;
}

TEST(LocalAddressNamespaceTest, UnspecifiedBindExpandsToTheTestAddressAndFallsBackWithoutARoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!sh("ip netns list")) GTEST_SKIP() << "`ip netns` is not available";
  Namespace ns;
  ASSERT_TRUE(ns.create()) << "could not set up the test namespace";

  std::vector<BindAddress> out;
  ns.run_inside([&] { expand_local_addresses(*SocketAddr::parse("0.0.0.0:5000"), out); });
  EXPECT_EQ(texts(out), (std::vector<std::string>{"198.51.100.2:5000 expanded"}));

  // Without the default route the probe finds no route from the test address.
  ASSERT_TRUE(ns.in("ip route del default"));
  out.clear();
  ns.run_inside([&] { expand_local_addresses(*SocketAddr::parse("0.0.0.0:5000"), out); });
  EXPECT_EQ(texts(out), (std::vector<std::string>{"0.0.0.0:5000 configured"}));
}

}  // namespace
}  // namespace zelko::webrtc::transport::local_address_itest
