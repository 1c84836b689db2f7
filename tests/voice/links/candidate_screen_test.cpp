/*
 * Pins down how ICE candidate lines are judged private, how SDP fingerprints are read and
 * compared, and when a peer counts as heard recently. The tests call plain functions on literal
 * input and share no state; the tables and pairs of values sit on both sides of each limit.
 */
#include "voice/links/candidate_screen.hpp"

#include <gtest/gtest.h>

namespace zelko::voice::engine {
namespace {

// Builds the shortest line that counts, eight fields ending in "typ host"; only the address
// varies.
std::string host_candidate(const std::string& address) {
  return "candidate:1 1 udp 2130706431 " + address + " 50000 typ host";
}

TEST(CandidateScreen, PrivateAddressesOfHostCandidates) {
  struct Case {
    const char* address;
    bool is_private;
  };
  // Neighbours mark the range edges: 172.16 to 172.31 is private but 172.15 and 172.32 are not,
  // and febf:: is link-local but fec0:: is not. An IPv4 address mapped into IPv6 is not unwrapped,
  // and the ".local" ending is matched in lower case only.
  const Case cases[] = {
      {"192.168.1.20", true}, {"10.0.0.1", true},     {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.15.0.1", false},  {"172.32.0.1", false},  {"169.254.3.4", true},      {"127.0.0.1", true},
      {"100.64.0.1", false},  {"0.0.0.0", false},     {"8.8.8.8", false},         {"fe80::1", true},
      {"febf::1", true},      {"fec0::1", false},     {"fd00::1", true},          {"fc00::1", true},
      {"::1", true},          {"2001:db8::1", false}, {"::ffff:10.0.0.1", false}, {"abc.local", true},
      {"ABC.LOCAL", false},   {".local", true},       {"local", false},           {"not-an-address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_candidate(host_candidate(c.address)), c.is_private) << c.address;
    // The leading "candidate:" is optional.
    EXPECT_EQ(is_private_candidate(host_candidate(c.address).substr(10)), c.is_private) << c.address;
  }
}

TEST(CandidateScreen, OnlyWellFormedHostCandidatesCount) {
  // The private address after raddr does not matter, because the candidate's type is not host.
  EXPECT_FALSE(
      is_private_candidate("candidate:1 1 udp 1694498815 203.0.113.7 50000 typ srflx raddr 192.168.1.2 "
                           "rport 50000"));
  EXPECT_FALSE(is_private_candidate("candidate:1 1 udp 2130706431 192.168.1.2 50000 typ"));  // 7 fields
  // Eight fields again, but "typ host" stands one place too early: fields are read by position.
  EXPECT_FALSE(is_private_candidate("candidate:1 1 udp 2130706431 192.168.1.2 typ host 50000"));
  EXPECT_FALSE(is_private_candidate(""));
  // Runs of spaces and tabs separate fields, and extra fields after the eighth are ignored.
  EXPECT_TRUE(is_private_candidate("  1   1 udp 2130706431\t192.168.1.2 50000  typ host generation 0"));
}

TEST(CandidateScreen, Fingerprints) {
  const std::string a = "v=0\r\na=group:BUNDLE 0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=audio 9\r\n";
  // Same fingerprint as a, but in lower case, with trailing spaces and bare line feeds.
  const std::string b = "v=0\na=fingerprint:sha-256 ab:cd:ef   \nm=audio 9\n";
  const std::string other = "v=0\na=fingerprint:sha-256 AB:CD:00\n";
  const std::string other_hash = "v=0\na=fingerprint:sha-1 AB:CD:EF\n";
  const std::string none = "v=0\nm=audio 9\n";
  EXPECT_EQ(sdp_fingerprint(a), "sha-256 AB:CD:EF");
  EXPECT_EQ(sdp_fingerprint("a=fingerprint:x y"), "x y");  // last line without a line feed
  EXPECT_TRUE(same_fingerprint(a, b));
  EXPECT_FALSE(same_fingerprint(a, other));
  EXPECT_FALSE(same_fingerprint(a, other_hash));
  // Two descriptions without a fingerprint do not match each other, so a missing one never passes
  // as equal.
  EXPECT_FALSE(same_fingerprint(none, none));
  EXPECT_FALSE(same_fingerprint(a, none));
  // Only the first fingerprint line counts.
  EXPECT_EQ(sdp_fingerprint("a=fingerprint:one\na=fingerprint:two\n"), "one");
}

TEST(CandidateScreen, HeardRecently) {
  using std::chrono::milliseconds;
  const Instant now = Clock::now();
  EXPECT_TRUE(heard_recently(true, now - milliseconds(1490), now));
  // The limit itself is already too old: 1490 ms passes, 1500 ms does not.
  EXPECT_FALSE(heard_recently(true, now - milliseconds(1500), now));
  // A time later than now counts as recent.
  EXPECT_TRUE(heard_recently(true, now + milliseconds(300), now));
  EXPECT_FALSE(heard_recently(true, std::nullopt, now));
  // A false flag wins even over a time of exactly now.
  EXPECT_FALSE(heard_recently(false, now, now));
}

}  // namespace
}  // namespace zelko::voice::engine
