// The IPv6 probe on a real routing table: a network namespace of the test's
// own with a veth pair, so the route lookup is real and nothing leaves.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../../support/forked_body.hpp"
#include "voice/links/ice_settings.hpp"

namespace zelko::voice::engine {
namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out.append(out.empty() ? "" : " ").append(s);
  return out;
}

// Runs body in a child with a fresh network namespace; what it wrote, or "skip: ...".
template <class Body>
std::string in_new_netns(Body body) {
  return zelko::testing::output_of_forked([&] {
           return ::unshare(CLONE_NEWNET) == 0 ? body() : std::string("skip: no network namespace here");
         })
      .value_or("skip: pipe");
}

TEST(Ipv6Probe, TakesOnlyAGlobalAddressFromTheRoute) {
  const std::string got = in_new_netns([] {
    ::unsetenv("ZELKO_NO_IPV6");
    // A veth pair whose far end stays in the namespace: a link with carrier that leads nowhere.
    if (!run("ip link add zv0 type veth peer name zv1") || !run("ip link set zv1 up") ||
        !run("ip link set zv0 up") || !run("ip -6 addr add 2001:db8::5/64 dev zv0 nodad") ||
        !run("ip -6 route add default dev zv0")) {
      return std::string("skip: ip could not set up the namespace");
    }
    std::string seen;
    const auto source = route_source_ipv6("[2001:db8:1::53]:53");
    seen.append(source ? source->to_string() : "none");
    seen.append("|").append(join(probe_ipv6()));  // a documentation address is not used
    run("ip -6 addr del 2001:db8::5/64 dev zv0");
    run("ip -6 addr add 3fff::5/64 dev zv0 nodad");
    run("ip -6 route replace default dev zv0");
    seen.append("|").append(join(probe_ipv6()));
    ::setenv("ZELKO_NO_IPV6", " 1", 1);  // only exactly "1" skips the probe
    seen.append("|").append(join(probe_ipv6()));
    ::setenv("ZELKO_NO_IPV6", "1", 1);
    seen.append("|").append(join(probe_ipv6()));
    return seen;
  });
  if (got.starts_with("skip")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "2001:db8::5|0.0.0.0:0|0.0.0.0:0 [3fff::5]:0|0.0.0.0:0 [3fff::5]:0|0.0.0.0:0");
}

TEST(Ipv6Probe, NoRouteNoAddress) {
  const std::string got = in_new_netns([] {
    ::unsetenv("ZELKO_NO_IPV6");
    return join(probe_ipv6());
  });
  if (got.starts_with("skip")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "0.0.0.0:0");
}

}  // namespace
}  // namespace zelko::voice::engine
