// The read burst after a receive, against a scripted socket: at most 64
// groups whatever each call hands over, in order, and it stops at the first
// call that is not ready or fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "webrtc/peer_connection/driver/burst_reader.hpp"

namespace zelko::webrtc::peer_connection {
namespace {

// Hands over at most `per_call` queued groups per read; each group's first
// byte is its number. Then the scripted end: not ready, or an error.
class BurstScriptedSocket final : public runtime::AsyncUdpSocket {
 public:
  BurstScriptedSocket(int groups, std::size_t per_call, bool then_error)
      : per_call_(per_call), then_error_(then_error) {
    for (int i = 0; i < groups; ++i) queued_.push_back(static_cast<std::uint8_t>(i));
  }
  std::vector<std::size_t> asked;  // buffers offered per call

  std::string debug_text() const override { return "BurstScriptedSocket"; }
  Result<wire::SocketAddr> local_addr() const override { return wire::SocketAddr{}; }
  boost::asio::awaitable<Result<std::size_t>> send_batch(const runtime::UdpTransmit&) override {
    co_return 0;
  }
  boost::asio::awaitable<Result<std::size_t>> recv_batch(std::span<const std::span<std::uint8_t>>,
                                                         std::span<runtime::UdpRecvMeta>) override {
    co_return 0;
  }
  std::optional<Result<std::size_t>> try_recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                    std::span<runtime::UdpRecvMeta> meta) override {
    asked.push_back(bufs.size());
    if (queued_.empty()) {
      if (then_error_) return Result<std::size_t>(std::unexpected(Error::from_os(EACCES)));
      return std::nullopt;
    }
    std::size_t n = 0;
    for (; n < bufs.size() && n < per_call_ && !queued_.empty(); ++n) {
      bufs[n][0] = queued_.front();
      queued_.pop_front();
      meta[n] = runtime::UdpRecvMeta{};
      meta[n].len = 1;
      meta[n].stride = 1;
    }
    return n;
  }
  std::optional<Result<std::size_t>> try_send_batch(const runtime::UdpTransmit&) override { return 0; }
  std::size_t max_transmit_segments() const override { return 1; }
  std::size_t max_receive_segments() const override { return 1; }

 private:
  std::deque<std::uint8_t> queued_;
  std::size_t per_call_;
  bool then_error_;
};

TEST(DriverBurstReader, AtMostSixtyFourGroupsInOrderInAsFewCallsAsTheSocketAllows) {
  struct Case {
    int queued;
    std::size_t per_call;
    bool then_error;
    int delivered;
    std::vector<std::size_t> asked;
  };
  // One group per call: sixteen buffers offered until fewer than sixteen are still taken.
  std::vector<std::size_t> one_by_one(49, 16);
  for (std::size_t left = 15; left > 0; --left) one_by_one.push_back(left);
  const Case cases[] = {
      // A socket with more than a burst: 64 taken, the rest left for the armed receive.
      {100, 64, false, 64, {16, 16, 16, 16}},
      // The last call asks only for what the burst still takes.
      {100, 10, false, 64, {16, 16, 16, 16, 16, 14, 4}},
      {100, 1, false, 64, one_by_one},
      // Fewer than a burst: the call that finds nothing ends it, an error too.
      {20, 16, false, 20, {16, 16, 16}},
      {20, 16, true, 20, {16, 16, 16}},
      {0, 16, false, 0, {16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queued << " queued, " << c.per_call << " per call");
    BurstScriptedSocket socket(c.queued, c.per_call, c.then_error);
    BurstReader reader(1500);
    std::vector<int> got;
    reader.read(socket, [&](std::span<const std::uint8_t> bytes, const runtime::UdpRecvMeta& meta) {
      EXPECT_EQ(bytes.size(), 1500u);
      EXPECT_EQ(meta.len, 1u);
      got.push_back(bytes[0]);
    });
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.delivered));
    for (int i = 0; i < c.delivered; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(socket.asked, c.asked);
  }
}

}  // namespace
}  // namespace zelko::webrtc::peer_connection
