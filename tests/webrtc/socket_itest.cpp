// The built-in TCP listener and stream on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>

#include "socket_fixture.hpp"
#include "webrtc/runtime/default_runtime.hpp"

namespace zelko::webrtc::runtime {
namespace {

namespace asio = boost::asio;
using socket_test::listening_socket;
using socket_test::run_coroutine;

TEST(TcpSocketTest, AcceptConnectReadWriteAndEndOfStream) {
  asio::io_context io;
  DefaultRuntime rt;
  SocketAddr listen_addr;
  // The socket is bound to port 0, so listen_addr holds the port the system picked only after this
  // statement.
  auto listener = *rt.wrap_tcp_listener(io.get_executor(), listening_socket(&listen_addr));
  EXPECT_EQ(listener->local_addr().value(), listen_addr);
  EXPECT_EQ(listener->debug_text().rfind("TcpListener { io: ", 0), 0u);

  ASSERT_TRUE(run_coroutine(io, [&]() -> asio::awaitable<void> {
    // Connecting before accept() is called does not hang: the system completes the handshake for a
    // listening socket and queues the connection.
    auto dialled = co_await rt.connect_tcp(listen_addr);
    EXPECT_TRUE(dialled);
    // The ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT
    // followed by co_return.
    if (!dialled) co_return;
    auto accepted = co_await listener->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    auto client = *dialled;
    auto server = accepted->stream;
    EXPECT_EQ(accepted->peer, client->local_addr().value());
    EXPECT_EQ(server->local_addr().value(), listen_addr);
    EXPECT_EQ(client->peer_addr().value(), listen_addr);
    EXPECT_NE(client->debug_text().find("shutdown_on_drop: true"), std::string::npos);

    EXPECT_TRUE(co_await client->write_all({}));  // nothing to write: no system call, success
    std::vector<std::uint8_t> big(300000, 0x5a);  // more than the socket buffers hold at once
    // The writer is a task of its own: awaited here, it could wait for buffer space that only the
    // reads below free.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&big, client]() -> asio::awaitable<void> { EXPECT_TRUE(co_await client->write_all(big)); },
        asio::detached);
    std::size_t total = 0;
    std::vector<std::uint8_t> buf(65536);
    // One read may return any part of the data; with this buffer, 300000 bytes take at least five
    // reads.
    while (total < big.size()) {
      auto n = co_await server->read(buf);
      EXPECT_TRUE(n && *n > 0);
      if (!n || *n == 0) co_return;
      total += *n;
    }
    EXPECT_EQ(total, big.size());

    auto client_local = client->local_addr().value();
    // dialled holds a second pointer to the same stream, so both must be reset before the stream
    // can go away.
    dialled->reset();
    client.reset();  // half-close, then close once the writer task is done with it
    auto eof = co_await server->read(buf);
    // The fallback of 99 makes a read error fail this check instead of passing as end of stream.
    EXPECT_EQ(eof.value_or(99), 0u);
    EXPECT_EQ(server->peer_addr().value(), client_local);  // read when the stream was made
  }));
}

TEST(TcpSocketTest, ConnectingWhereNothingListensIsRefused) {
  asio::io_context io;
  DefaultRuntime rt;
  // The listening socket lives only in the inner block, which leaves an address that was just
  // valid but has no listener.
  SocketAddr closed_addr;
  { auto gone = listening_socket(&closed_addr); }
  ASSERT_TRUE(run_coroutine(io, [&]() -> asio::awaitable<void> {
    auto r = co_await rt.connect_tcp(closed_addr);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().os_code(), ECONNREFUSED);
    }
  }));
}

}  // namespace
}  // namespace zelko::webrtc::runtime
