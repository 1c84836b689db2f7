// The peer-connection runtime of the engine on real loopback sockets: larger buffers, every
// socket behind a HoleSocket numbered in creation order, and the switch back to the plain
// built-in runtime.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../../webrtc/socket_fixture.hpp"
#include "voice/links/buffered_runtime.hpp"
#include "voice/rehearsal/hole_socket.hpp"

namespace zelko::voice::sockets {
namespace {

using webrtc::socket_test::bound_socket;

int buffered_sockopt(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &v, &len), 0);
  return v;
}

struct NoBuffersEnv {
  explicit NoBuffersEnv(const char* value) {
    if (value)
      ::setenv("ZELKO_NO_SOCKET_BUFFERS", value, 1);
    else
      ::unsetenv("ZELKO_NO_SOCKET_BUFFERS");
  }
  ~NoBuffersEnv() { ::unsetenv("ZELKO_NO_SOCKET_BUFFERS"); }
};

TEST(BufferedRuntimeTest, OnlyTheValueOneFallsBackToTheBuiltInRuntime) {
  struct Case {
    const char* value;
    std::string_view name;
  };
  for (const Case c : {Case{nullptr, "custom"}, Case{"1", "asio"}, Case{"true", "custom"},
                       Case{"0", "custom"}, Case{"", "custom"}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    NoBuffersEnv env(c.value);
    auto runtime = peer_runtime(kPeerSocketBuffer, std::make_shared<SocketKnobs>(),
                                std::make_shared<webrtc::runtime::ReactorPool>());
    EXPECT_EQ(runtime->name(), c.name) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(socket_buffers_enabled(), c.name == "custom");
  }
  BufferedRuntime r(4096, std::make_shared<SocketKnobs>());
  EXPECT_EQ(r.debug_text(), "BufferedRuntime { inner: DefaultRuntime, bytes: 4096 }");
}

TEST(BufferedRuntimeTest, SizingReportsWhatTheSystemGranted) {
  auto fd = bound_socket(SOCK_DGRAM);
  auto sizes = set_socket_buffers(fd.get(), kPeerSocketBuffer);
  ASSERT_TRUE(sizes) << sizes.error().display();
  // The kernel may cap (rmem_max) and doubles what it grants: the figures are the ones in force.
  EXPECT_EQ(sizes->recv, static_cast<std::uint64_t>(buffered_sockopt(fd.get(), SO_RCVBUF)));
  EXPECT_EQ(sizes->send, static_cast<std::uint64_t>(buffered_sockopt(fd.get(), SO_SNDBUF)));
  EXPECT_GT(sizes->recv, 0u);
  // A byte count beyond what the option can carry is capped, not wrapped to a negative size.
  auto huge = set_socket_buffers(fd.get(), ~std::uint64_t{0});
  ASSERT_TRUE(huge) << huge.error().display();
  EXPECT_GE(huge->recv, sizes->recv);

  auto closed = set_socket_buffers(-1, kPeerSocketBuffer);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().os_code(), EBADF);
}

TEST(BufferedRuntimeTest, EverySocketIsAHoleSocketWithTheNextNumberAndCarriesData) {
  NoBuffersEnv env(nullptr);
  boost::asio::io_context io;
  BufferedRuntime runtime(kPeerSocketBuffer, std::make_shared<SocketKnobs>());
  rt::SocketAddr a_addr, b_addr;
  auto a = runtime.wrap_udp_socket(io.get_executor(), bound_socket(SOCK_DGRAM, &a_addr));
  auto b = runtime.wrap_udp_socket(io.get_executor(), bound_socket(SOCK_DGRAM, &b_addr));
  ASSERT_TRUE(a && b);
  auto* ha = dynamic_cast<HoleSocket*>(a->get());
  auto* hb = dynamic_cast<HoleSocket*>(b->get());
  ASSERT_TRUE(ha && hb);
  EXPECT_EQ(ha->id(), 1u);  // the first socket under these knobs
  EXPECT_EQ(hb->id(), 2u);
  EXPECT_EQ(*(*a)->local_addr(), a_addr);

  ASSERT_TRUE(webrtc::socket_test::run_coroutine(io, [&]() -> boost::asio::awaitable<void> {
    const std::vector<std::uint8_t> hello{'h', 'i'};
    auto sent =
        co_await (*a)->send_batch(rt::UdpTransmit{b_addr, std::nullopt, hello, std::nullopt, std::nullopt});
    EXPECT_TRUE(sent && *sent == 2);
    std::vector<std::uint8_t> buf(64);
    std::span<std::uint8_t> bufs[1] = {buf};
    rt::UdpRecvMeta meta[1];
    auto got = co_await (*b)->recv_batch(bufs, meta);
    EXPECT_TRUE(got && *got == 1);
    EXPECT_EQ(meta[0].len, 2u);
  }));

  // The built-in wrapping's failure comes back as it is.
  EXPECT_FALSE(runtime.wrap_udp_socket(io.get_executor(), rt::UniqueFd{}));
}

}  // namespace
}  // namespace zelko::voice::sockets
