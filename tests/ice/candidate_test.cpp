/*
 * Checks ICE candidates as values, without an agent or a network: they are built from a
 * configuration or parsed from their text form, then compared by priority, text, foundation and
 * equality. Parsing is tested as a pair with marshalling, and its failures by their exact error
 * text. A theme that runs through several tests is the .local name, which is accepted without an
 * address and gets one later through set_ip.
 */
#include "ice/candidate.hpp"

#include <gtest/gtest.h>

namespace zelko::ice {
namespace {

using namespace std::string_view_literals;

// Also the base for the reflexive and relay cases, which add a related address. The priority is
// left alone, so the constructors work it out themselves.
CandidateConfig host_cfg(std::string network, std::string address, std::uint16_t port = 5000) {
  CandidateConfig c;
  c.network = std::move(network);
  c.address = std::move(address);
  c.port = port;
  c.component = 1;
  return c;
}

TEST(Candidate, PrioritiesFollowTypeAndTcpDirection) {
  auto host = Candidate::new_host(host_cfg("udp", "192.0.2.1")).value();
  // The sum is type preference * 2^24 + local preference * 2^8 + (256 - component). For a host
  // this is 126 * 16777216 + 65535 * 256 + 255 = 2130706431. The next three differ only in the
  // type preference: 100 for server reflexive, 110 for peer reflexive and 0 for relay.
  EXPECT_EQ(host.priority(), 2130706431u);
  CandidateConfig s = host_cfg("udp", "198.51.100.7");
  s.related_address = "192.0.2.1";
  s.related_port = 5000;
  EXPECT_EQ(Candidate::new_server_reflexive(s).value().priority(), 1694498815u);
  EXPECT_EQ(Candidate::new_peer_reflexive(s).value().priority(), 1862270975u);
  EXPECT_EQ(Candidate::new_relay(s).value().priority(), 16777215u);
  auto tcp = host_cfg("tcp", "192.0.2.1");
  tcp.tcp_type = TcpType::Passive;
  // For TCP the local preference carries the direction: direction * 8192 + 8191. Passive has 4,
  // giving 40959, and active has 6, giving 57343; the type preference stays 126.
  EXPECT_EQ(Candidate::new_host(tcp).value().priority(), 2124414975u);
  tcp.tcp_type = TcpType::Active;
  EXPECT_EQ(Candidate::new_host(tcp).value().priority(), 2128609279u);
  auto over = host_cfg("udp", "192.0.2.1");
  // A priority set in the configuration replaces the computed one.
  over.priority = 77;
  EXPECT_EQ(Candidate::new_host(over).value().priority(), 77u);
}

TEST(Candidate, UnmarshalErrors) {
  struct Case {
    // A view rather than a C string, because two rows contain a NUL byte. With the sv suffix the
    // parser receives the text behind it and must refuse the address; without it the text would
    // end after the address, and the row would test a missing field instead.
    std::string_view text;
    const char* error;
  } cases[] = {
      {"1 1 udp 2130706431 192.0.2.1 5000 typ", "attribute not long enough to be ICE candidate (7)"},
      {"1 1 udp 1 192.0.2.1\0x 5000 typ host"sv, "failed to parse address"},
      {"1 1 udp 1 ::1\0x 5000 typ host"sv, "failed to parse address"},
      {"1 65536 udp 1 192.0.2.1 5000 typ host", "parse int: number too large to fit in target type"},
      {"1 -1 udp 1 192.0.2.1 5000 typ host", "parse int: invalid digit found in string"},
      {"1 1 udp 4294967296 192.0.2.1 5000 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.1",
       "could not parse related addresses: incorrect length"},
      {"1 1 tcp 1 192.0.2.1 5000 typ host tcptype", "could not parse type: incorrect length"},
      {"1 1 udp 1 192.0.2.1 5000 typ bogus", "unknown candidate type (bogus)"},
      {"1 1 sctp 1 192.0.2.1 5000 typ host", "unable to determine networkType"},
      {"1 1 udp 1 example.com 5000 typ host", "failed to parse address"},
      {"1 1 udp 1 x.local 5000 typ srflx", "failed to parse address"},
  };
  // The numeric rows sit right at the limits: 65536 is one more than 16 bits hold and 4294967296
  // one more than 32 bits hold.
  for (const auto& c : cases) {
    auto r = Candidate::unmarshal(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// Marshalling gives a normal form, not the input back. Case, extra spaces and a plus sign vanish,
// and unknown attributes and TCP types are dropped. The words in the places of "typ" and "rport"
// are not checked, so "xyz" and "whatever" come out corrected. A no-break space separates fields
// too; its literal is split because the 1 after it would otherwise be read as part of the hex
// escape.
TEST(Candidate, UnmarshalAndMarshal) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1 1 UDP 2130706431 192.0.2.1 5000 typ host", "1 1 udp 2130706431 192.0.2.1 5000 typ host"},
      {"  f 2 udp +99 192.0.2.1 5000 xyz host  ", "f 2 udp 99 192.0.2.1 5000 typ host"},
      {"f 1 udp 5 198.51.100.1 6000 typ srflx raddr 10.0.0.1 whatever 7000",
       "f 1 udp 5 198.51.100.1 6000 typ srflx raddr 10.0.0.1 rport 7000"},
      {"f 1 udp 5 198.51.100.1 6000 typ srflx generation 0",
       "f 1 udp 5 198.51.100.1 6000 typ srflx raddr  rport 0"},
      {"f 1 tcp 5 192.0.2.1 9 typ host tcptype passive", "f 1 tcp 5 192.0.2.1 9 typ host tcptype passive"},
      {"f 1 tcp 5 192.0.2.1 9 typ host tcptype weird", "f 1 tcp 5 192.0.2.1 9 typ host"},
      {"f 1 udp 5 2001:db8::1 9 typ relay raddr 2001:db8::2 rport 10",
       "f 1 udp 5 2001:db8::1 9 typ relay raddr 2001:db8::2 rport 10"},
      {"f 1 udp 5 0a1b2c3d-aaaa.local 9 typ host", "f 1 udp 5 0a1b2c3d-aaaa.local 9 typ host"},
      {"f\xc2\xa0"
       "1 udp 5 192.0.2.1 9 typ host",
       "f 1 udp 5 192.0.2.1 9 typ host"},
  };
  for (const auto& c : cases) {
    auto r = Candidate::unmarshal(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->marshal(), c.out) << c.in;
  }
  auto mdns = Candidate::unmarshal("f 1 tcp 5 abc.local 9 typ host").value();
  // An unresolved name has no address family yet, so the type is Udp4 even though the text says
  // tcp, and the resolved address stays all zero, port included.
  EXPECT_EQ(mdns.network_type(), NetworkType::Udp4);
  EXPECT_EQ(mdns.resolved_addr().to_string(), "0.0.0.0:0");
  auto v6 = Candidate::unmarshal("f 1 udp 5 2001:db8::1 9 typ host").value();
  EXPECT_EQ(v6.network_type(), NetworkType::Udp6);
}

TEST(Candidate, FoundationLogTextAndEquality) {
  auto a = Candidate::new_host(host_cfg("udp", "192.0.2.1")).value();
  // CRC-32C of "host192.0.2.1udp4", worked out apart from the code.
  EXPECT_EQ(a.foundation(), "1812508534");
  EXPECT_EQ(a.to_string(), "udp4 host 192.0.2.1:5000");
  EXPECT_TRUE(a.id().starts_with("candidate:"));
  // The prefix "candidate:" takes 10 characters, which leaves 32 for the part that differs between
  // candidates.
  EXPECT_EQ(a.id().size(), 42u);
  auto b_cfg = host_cfg("udp", "192.0.2.1");
  b_cfg.component = 2;
  b_cfg.priority = 5;
  auto b = Candidate::new_host(b_cfg).value();
  // Equality ignores the component and the priority, which differ here, and the id, which is new
  // for each candidate built.
  EXPECT_TRUE(a.equal(b));
  EXPECT_NE(a.id(), b.id());
  CandidateConfig s = host_cfg("udp", "198.51.100.7", 6000);
  s.related_address = "192.0.2.1";
  s.related_port = 5000;
  auto srflx = Candidate::new_server_reflexive(s).value();
  EXPECT_EQ(srflx.to_string(), "udp4 srflx 198.51.100.7:6000 related 192.0.2.1:5000");
  EXPECT_FALSE(srflx.equal(a));
  EXPECT_NE(srflx.debug_text().find("Candidate { id: \"candidate:"), std::string::npos);
}

TEST(Candidate, SetIpResolvesMdnsName) {
  auto c = Candidate::new_host(host_cfg("udp", "abc.local", 7000)).value();
  ASSERT_TRUE(c.set_ip(*IpAddr::parse("192.0.2.9")));
  // The port comes from the configuration and is joined to the address only now; address() keeps
  // the name, so the real address does not show there.
  EXPECT_EQ(c.resolved_addr().to_string(), "192.0.2.9:7000");
  EXPECT_EQ(c.address(), "abc.local");
  // An unknown network is accepted here because the name puts off working out the type; the error
  // appears once an address is set.
  auto bad = Candidate::new_host(host_cfg("foo", "abc.local", 7000)).value();
  EXPECT_EQ(bad.set_ip(*IpAddr::parse("192.0.2.9")).error().text(), "unable to determine networkType");
}

}  // namespace
}  // namespace zelko::ice
