/*
 * Gives hand-made datagram lists and a path lookup to plan_transmits and compares the steps it
 * writes. A step names its kind, the index of its first datagram, how many it covers and the
 * segment size, which is 0 unless the kind is Segmented. The cases cover how long a run may grow,
 * what splits it and which datagrams must go alone. The multicast check behind one of those
 * choices is also tested by itself.
 */
#include <gtest/gtest.h>

#include "webrtc/peer_connection/driver/transmit_plan.hpp"

namespace zelko::webrtc::peer_connection {
namespace {

using Kind = TransmitStep::Kind;

// Dereferences the parse result unchecked, so the text must be a valid address with a port.
wire::SocketAddr plan_addr(const char* text) { return *wire::SocketAddr::parse(text); }

const wire::SocketAddr kLocal = plan_addr("10.0.0.1:4000");
const wire::SocketAddr kPeer = plan_addr("10.0.0.2:5000");

// The destination comes before the source, since most callers change just the size or the
// destination.
wire::StampedDatagram plan_datagram(std::size_t size, wire::SocketAddr to = kPeer,
                                    wire::SocketAddr from = kLocal) {
  wire::StampedDatagram d;
  d.transport.local_addr = from;
  d.transport.peer_addr = to;
  d.payload.assign(size, 0xAB);
  return d;
}

// Copies of one datagram, alike in size, route and ECN, so nothing splits them until a test alters
// an element.
std::vector<wire::StampedDatagram> plan_run(std::size_t count, std::size_t size) {
  return std::vector<wire::StampedDatagram>(count, plan_datagram(size));
}

// Answers alike for every local address: a socket that is neither relayed nor parked. The limit is
// captured by value because the returned function outlives this call.
LocalPathOf plan_socket(std::size_t max_segments) {
  return [max_segments](const wire::SocketAddr&) { return LocalPath{true, false, false, max_segments}; };
}

// A plan into a list that already holds an older one, as the Driver's kept list does.
std::vector<TransmitStep> planned(std::span<const wire::StampedDatagram> list, const LocalPathOf& path_of) {
  std::vector<TransmitStep> steps{{Kind::Single, 99, 1, 0}};
  // Index 99 lies beyond every list used here, so a plan that appended to the old steps instead of
  // replacing them would fail the comparisons.
  plan_transmits(list, path_of, steps);
  return steps;
}

struct PlanCase {
  const char* name;
  std::vector<std::size_t> sizes;  // all to one destination from one socket
  std::size_t max_segments;
  std::vector<TransmitStep> expected;
};

TEST(DriverTransmitPlan, RunsOfEqualDatagramsBySegmentLimit) {
  auto sizes = [](std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); };
  auto join = [](std::vector<std::size_t> a, std::vector<std::size_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Whether a run is segmented depends on its length and the limit: 10 under a limit of 64 are too
  // few, while 4 that fill a limit of 4 are enough. A shorter datagram may close a run as its last
  // segment, hence 21 in one step. The size cap gives 54, as 54 x 1200 = 64,800 fits and 55 x 1200
  // = 66,000 does not.
  const std::vector<PlanCase> cases = {
      {"20 x 1200 in one send", sizes(20, 1200), 64, {{Kind::Segmented, 0, 20, 1200}}},
      {"10 are too few to segment", sizes(10, 1200), 64, {{Kind::OneByOne, 0, 10, 0}}},
      {"limit 4: two runs of 4, then 2 alone",
       sizes(10, 1200),
       4,
       {{Kind::Segmented, 0, 4, 1200}, {Kind::Segmented, 4, 4, 1200}, {Kind::OneByOne, 8, 2, 0}}},
      {"a shorter datagram ends the run",
       join(join(sizes(20, 1200), {800}), {1200}),
       64,
       {{Kind::Segmented, 0, 21, 1200}, {Kind::OneByOne, 21, 1, 0}}},
      {"65,535 bytes at most",
       sizes(60, 1200),
       64,
       {{Kind::Segmented, 0, 54, 1200}, {Kind::OneByOne, 54, 6, 0}}},
      {"no offload: one by one",
       sizes(3, 1200),
       1,
       {{Kind::Single, 0, 1, 0}, {Kind::Single, 1, 1, 0}, {Kind::Single, 2, 1, 0}}},
      {"an empty datagram goes alone", {0, 100}, 64, {{Kind::Single, 0, 1, 0}, {Kind::OneByOne, 1, 1, 0}}},
      {"a longer datagram starts a new run",
       join(sizes(16, 100), {200}),
       64,
       {{Kind::Segmented, 0, 16, 100}, {Kind::OneByOne, 16, 1, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<wire::StampedDatagram> list;
    for (auto s : c.sizes) list.push_back(plan_datagram(s));
    EXPECT_EQ(planned(list, plan_socket(c.max_segments)), c.expected) << c.name;
  }
}

// Unaltered, these 20 would make one segmented send. The three changes cut them into 0-4, 5, 6-9,
// 10, 11-14, 15 and 16-19: seven steps, none longer than 5 and so all too short to segment.
TEST(DriverTransmitPlan, RunsNeverMixRoutesOrEcn) {
  auto list = plan_run(20, 1200);
  list[5].transport.peer_addr = plan_addr("10.0.0.3:5000");
  list[10].transport.ecn = 1;
  list[15].transport.local_addr = plan_addr("10.0.0.1:4001");
  const auto steps = planned(list, plan_socket(64));
  ASSERT_EQ(steps.size(), 7u);
  for (const auto& s : steps) EXPECT_EQ(s.kind, Kind::OneByOne);
  EXPECT_EQ(steps[1], (TransmitStep{Kind::OneByOne, 5, 1, 0}));
  EXPECT_EQ(steps[3], (TransmitStep{Kind::OneByOne, 10, 1, 0}));
}

TEST(DriverTransmitPlan, SpecialPathsGoAloneThroughTheGeneralRoute) {
  std::vector<wire::StampedDatagram> list;
  list.push_back(plan_datagram(100));
  list.back().transport.transport_protocol = wire::TransportProtocol::Tcp;
  list.push_back(plan_datagram(100, plan_addr("224.0.0.251:5353")));
  list.push_back(plan_datagram(100, kPeer, plan_addr("10.0.0.9:1")));  // relayed
  list.push_back(plan_datagram(100, kPeer, plan_addr("10.0.0.8:1")));  // parked
  list.push_back(plan_datagram(100, kPeer, plan_addr("10.0.0.7:1")));  // no socket
  // A peer that listens on 5353 is an ordinary destination.
  list.push_back(plan_datagram(100, plan_addr("10.0.0.2:5353")));
  // The LocalPath values are, in order: has a socket, relayed, parked, segment limit. The TCP and
  // multicast datagrams get the ordinary answer at the end, so their special route must come from
  // the datagram itself.
  auto path_of = [](const wire::SocketAddr& local) {
    if (local.to_string() == "10.0.0.9:1") return LocalPath{true, true, false, 64};
    if (local.to_string() == "10.0.0.8:1") return LocalPath{true, false, true, 64};
    if (local.to_string() == "10.0.0.7:1") return LocalPath{false, false, false, 0};
    return LocalPath{true, false, false, 64};
  };
  const auto steps = planned(list, path_of);
  ASSERT_EQ(steps.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(steps[i], (TransmitStep{Kind::Routed, i, 1, 0})) << i;
  EXPECT_EQ(steps[5], (TransmitStep{Kind::OneByOne, 5, 1, 0}));
}

TEST(DriverTransmitPlan, OnlyTheMulticastGroupsAreMdns) {
  EXPECT_TRUE(is_mdns_destination(plan_addr("224.0.0.251:5353")));
  EXPECT_TRUE(is_mdns_destination(plan_addr("[ff02::fb]:5353")));
  EXPECT_FALSE(is_mdns_destination(plan_addr("224.0.0.251:5354")));
  EXPECT_FALSE(is_mdns_destination(plan_addr("198.51.100.7:5353")));
}

}  // namespace
}  // namespace zelko::webrtc::peer_connection
