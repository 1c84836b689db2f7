// Bind-address expansion on a machine the test describes, the unreachable-error
// test and the address-scope rules.
#include "webrtc/transport/local_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelko::webrtc::transport::local_address_test {
namespace {

// The parse result is dereferenced unchecked here and in sock, so the tables may hold only text
// that parses.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }
SocketAddr sock(const char* text) { return *SocketAddr::parse(text); }

// The machine of the current test: its interfaces and the addresses without a route.
bool g_listing_fails = false;
// The fakes below are passed by address and capture nothing, so these globals are how a test
// describes its machine to them. They keep their contents from one test or table row to the next,
// so whoever relies on one has to set it first.
std::vector<InterfaceAddress> g_interfaces;
// Compared as text, so an entry must be spelled the way to_string prints the address.
std::vector<std::string> g_no_route;
// Grows with each probe and is emptied only by the test that reads it.
std::vector<std::string> g_probed;

// The failure is decided before the list is looked at, so a refused listing and a machine without
// interfaces stay two different cases.
Result<std::vector<InterfaceAddress>> fake_lister() {
  if (g_listing_fails) return fail("netlink refused");
  return g_interfaces;
}
// Records the address before answering, so addresses without a route show up in g_probed as well.
bool fake_probe(const IpAddr& a) {
  g_probed.push_back(a.to_string());
  return std::find(g_no_route.begin(), g_no_route.end(), a.to_string()) == g_no_route.end();
}

// Folds address, port and the expanded flag into one string, so a single comparison also checks
// order and number of entries.
std::vector<std::string> texts(const std::vector<BindAddress>& v) {
  std::vector<std::string> out;
  for (const auto& b : v) out.push_back(b.addr.to_string() + (b.expanded ? " expanded" : " configured"));
  return out;
}

// One row is one machine plus the bind addresses expanded on it, starting from an empty output
// list.
struct ExpandCase {
  const char* name;
  std::optional<std::vector<const char*>> interfaces;  // none: listing fails
  std::vector<std::string> no_route;
  std::vector<const char*> configured;  // expanded in order into one list
  std::vector<std::string> expected;
};

TEST(ExpandLocalAddressesTest, Table) {
  std::vector<ExpandCase> cases = {
      {"loopback, link-local and other family skipped",
       std::vector<const char*>{"10.0.0.7", "127.0.0.1", "169.254.3.4", "fe80::1"},
       {},
       {"0.0.0.0:5000"},
       {"10.0.0.7:5000 expanded"}},
      {"no IPv6 address: the unspecified address as configured",
       std::vector<const char*>{"10.0.0.7", "::1", "fe80::9"},
       {},
       {"[::]:0"},
       {"[::]:0 configured"}},
      {"two interfaces with one address give one entry",
       std::vector<const char*>{"192.168.1.4", "192.168.1.4", "2001:db8::5"},
       {},
       {"0.0.0.0:7", "[::]:7"},
       {"192.168.1.4:7 expanded", "[2001:db8::5]:7 expanded"}},
      {"an address without a route is skipped",
       std::vector<const char*>{"10.0.0.7", "10.0.0.8"},
       {"10.0.0.7"},
       {"0.0.0.0:9"},
       {"10.0.0.8:9 expanded"}},
      {"nothing usable twice: appended twice",
       std::vector<const char*>{"127.0.0.1"},
       {},
       {"0.0.0.0:1", "0.0.0.0:1"},
       {"0.0.0.0:1 configured", "0.0.0.0:1 configured"}},
      {"listing fails twice: appended once",
       std::nullopt,
       {},
       {"0.0.0.0:1", "0.0.0.0:1"},
       {"0.0.0.0:1 configured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, because a failure left over from an earlier row would hide this row's
    // interfaces.
    g_listing_fails = !c.interfaces;
    g_interfaces.clear();
    // value_or returns a vector by value and the loop keeps it alive; a row whose listing fails
    // simply adds no interfaces.
    for (const char* a : c.interfaces.value_or(std::vector<const char*>{}))
      g_interfaces.push_back({"eth0", ip(a)});
    g_no_route = c.no_route;
    std::vector<BindAddress> out;
    // All configured addresses share one output list, since the duplicate rules only show when a
    // later call sees what earlier calls appended.
    for (const char* a : c.configured) expand_local_addresses(sock(a), out, &fake_lister, &fake_probe);
    EXPECT_EQ(texts(out), c.expected);
  }
}

TEST(ExpandLocalAddressesTest, TheRouteProbeSeesOnlyCandidatesOfTheRightFamily) {
  g_listing_fails = false;
  g_interfaces =
      std::vector<InterfaceAddress>{{"lo", ip("127.0.0.1")}, {"e", ip("10.1.1.1")}, {"e", ip("fd00::1")}};
  g_no_route.clear();
  // The table test leaves its probes behind when it runs earlier in the same process.
  g_probed.clear();
  std::vector<BindAddress> out;
  expand_local_addresses(sock("0.0.0.0:5"), out, &fake_lister, &fake_probe);
  EXPECT_EQ(g_probed, (std::vector<std::string>{"10.1.1.1"}));
}

// The match needs the whole "(os error N)" form: "os error 101" without parentheses is refused,
// and so is 10054 although it shares its first digits with 10051. The words before the code don't
// matter.
TEST(UnreachableErrorTest, OnlyTheFourCodesInParentheses) {
  struct Case {
    std::string text;
    bool unreachable;
  };
  for (const auto& c : std::vector<Case>{
           {"Network is unreachable (os error 101)", true},
           {"No route to host (os error 113)", true},
           {"A socket operation was attempted to an unreachable host. (os error 10065)", true},
           {"(os error 10051)", true},
           {"Connection reset (os error 10054)", false},
           {"os error 101", false},
           {"Invalid argument (os error 22)", false},
           {"timed out", false},
       }) {
    EXPECT_EQ(is_unreachable_error(c.text), c.unreachable) << c.text;
  }
  // An Error built from the bare code must give the same verdict as the text form.
  EXPECT_TRUE(is_unreachable_error(Error::from_os(101)));
}

TEST(AddressScopeTest, CanReachAndSpecialAddresses) {
  struct Case {
    const char* local;
    const char* remote;
    bool reach;
  };
  for (const auto& c : std::vector<Case>{
           {"81.4.5.6", "192.168.1.2", false},
           {"192.168.1.2", "81.4.5.6", true},
           {"192.168.1.2", "169.254.1.1", false},
           {"203.0.113.9", "10.1.1.1", true},
           {"81.4.5.6", "2001:db8::1", false},
           {"81.4.5.6", "2a00:1450::1", true},
           {"10.0.0.1", "::1", true},
           {"2a00:1450::1", "81.4.5.6", true},
           {"2a00:1450::1", "2002::1", false},
       }) {
    EXPECT_EQ(can_reach(ip(c.local), ip(c.remote)), c.reach) << c.local << " -> " << c.remote;
  }
  for (const char* special :
       {"::", "ff02::fb", "fe80::1", "0.0.0.0", "255.255.255.255", "100.64.0.1", "100.127.255.255",
        "169.254.9.9", "192.0.2.1", "198.51.100.7", "203.0.113.1", "224.0.0.251", "239.1.1.1"})
    EXPECT_TRUE(is_special_address(ip(special))) << special;
  for (const char* plain : {"::1", "127.0.0.1", "10.0.0.1", "172.16.0.1", "192.168.0.1", "100.128.0.1",
                            "8.8.4.4", "2001:db8::1", "fec0::1"})
    EXPECT_FALSE(is_special_address(ip(plain))) << plain;
}

// What a STUN or TURN server may hand us as an address for friends to send to.
TEST(AddressScopeTest, CandidateAddressesAreUnicastWithAPort) {
  struct Case {
    const char* addr;
    bool candidate;
  };
  for (const auto& c : std::vector<Case>{
           {"203.0.113.50:40000", true},
           {"10.0.0.1:1", true},
           {"127.0.0.1:5000", true},
           {"223.255.255.255:5000", true},
           {"255.255.255.254:5000", true},
           {"0.0.0.0:0", false},
           {"0.0.0.0:40000", false},
           {"203.0.113.50:0", false},
           {"255.255.255.255:40000", false},
           {"224.0.0.1:40000", false},
           {"239.255.255.250:1900", false},
           {"[2001:db8::9]:40000", true},
           {"[::1]:40000", true},
           {"[fe80::1]:40000", true},
           {"[::]:40000", false},
           {"[::]:0", false},
           {"[2001:db8::9]:0", false},
           {"[ff02::1]:40000", false},
           {"[ff0e::1]:40000", false},
       }) {
    EXPECT_EQ(is_candidate_address(sock(c.addr)), c.candidate) << c.addr;
  }
}

}  // namespace
}  // namespace zelko::webrtc::transport::local_address_test
