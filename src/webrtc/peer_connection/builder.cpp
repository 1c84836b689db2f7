/*
 * Puts a connection together in dependency order: runtime, stack, shared state, channels, then the
 * Driver task on its own strand. build() makes the stack and hands over to build_with(), which
 * does the rest. The caller gets the connection after the Driver has reported its bind result
 * through a one-slot channel; a failure there becomes the error returned.
 */
#include "webrtc/peer_connection/builder.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "webrtc/peer_connection/driver/driver.hpp"
#include "webrtc/runtime/default_runtime.hpp"

namespace zelko::webrtc::peer_connection {

boost::asio::awaitable<Result<PeerConnectionPtr>> PeerConnectionBuilder::build() {
  if (!runtime) runtime = runtime::default_runtime();
  // The stack starts on the runtime's clock, hence the default runtime is chosen first. The
  // configuration is moved out, so a second build() needs it set again.
  auto made = stack::Stack::create(runtime->now(), std::move(stack_config));
  if (!made) co_return std::unexpected(made.error());
  co_return co_await build_with(make_stack_ports(std::move(*made)));
}

boost::asio::awaitable<Result<PeerConnectionPtr>> PeerConnectionBuilder::build_with(StackPorts stack) {
  if (!runtime) runtime = runtime::default_runtime();
  if (!handler) co_return std::unexpected(Error(std::string(kNoEventHandler)));
  if (!crypto) crypto = wire::crypto::default_provider();

  auto [command_tx, command_rx] = bounded_channel<DriverCommand>(kCommandQueue);
  auto shared = std::make_shared<PeerConnectionShared>(runtime, handler, std::move(stack), command_tx,
                                                       data_channel_buffer_limit, rebind_on_restart);
  // One slot lets the Driver's try_send() leave its result before anyone is waiting for it. The
  // done channel carries no value: its closing is the signal.
  auto [init_tx, init_rx] = bounded_channel<Result<void>>(1);
  auto [done_tx, done_rx] = bounded_channel<bool>(1);

  const auto ice =
      shared->with_stack([](SessionPort& s) { return ice_configuration_of(s.get_configuration()); });
  DriverConfig config{udp_bind_addresses,
                      tcp_bind_addresses,
                      ice.ice_servers,
                      ice.ice_transport_policy,
                      turn_refresh_interval,
                      crypto,
                      mdns,
                      turn_timeouts};

  // The strand keeps the Driver's handlers from running at the same time, even when several
  // threads serve the executor.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  shared->driver_strand = strand;
  auto task = Driver::run_task(std::move(config), shared, std::move(command_rx), std::move(init_tx),
                               std::move(done_tx));
  const bool owns_driver = reactor_pool_size > 0;
  runtime::TaskHandle handle = owns_driver
                                   ? runtime->spawn_on_reactor(reactor_pool_size, strand, std::move(task))
                                   : runtime->spawn(strand, std::move(task));
  auto connection =
      std::make_shared<PeerConnection>(shared, std::move(handle), std::move(done_rx), owns_driver);

  auto started = co_await init_rx.recv();
  // No value at all means the Driver's frame ended and dropped the sender without reporting.
  if (!started) co_return std::unexpected(Error(std::string(kDriverStoppedBeforeInit)));
  if (!*started) co_return std::unexpected(started->error());
  co_return connection;
}

}  // namespace zelko::webrtc::peer_connection
