// zelko-call: the process entry and the asynchronous main.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "app/args.hpp"
#include "app/call_setup.hpp"
#include "app/run.hpp"
#include "app/stop_signals.hpp"
#include "audio/owner.hpp"
#include "base/log.hpp"
#include "base/outside_text.hpp"
#include "platform/standard_streams.hpp"

namespace asio = boost::asio;
using namespace zelko;

namespace {

constexpr int kLargeBlock = 1 << 20;

[[noreturn]] void end_process(int status) {
  // The summaries and the verdict are in the queue: a console nobody reads holds the end up here.
  log::drain_console();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

asio::awaitable<int> async_main(std::vector<std::string> argv) {
  if (auto not_understood = log::init_from_env())
    ZLOG_WARN("zelko_call", "ZELKO_LOG not understood; using info", log::field("value", *not_understood));
  zelko_call::Args args = zelko_call::Args::parse(argv);
  // The peer sockets' rehearsal knobs live as long as the process.
  auto knobs = std::make_shared<voice::sockets::SocketKnobs>();
  zelko_call::apply_loss_option(args, *knobs);
  if (args.list_devices) {
    auto names = audio::owner::list_devices();
    if (!names) {
      ZLOG_ERROR("zelko_call", "could not list devices", log::field("error", names.error().display()));
      co_return 2;
    }
    for (const auto& name : names->inputs)
      ZLOG_INFO("zelko_call", "", log::field("kind", "input"), log::field("name", cut_text(name)));
    for (const auto& name : names->outputs)
      ZLOG_INFO("zelko_call", "", log::field("kind", "output"), log::field("name", cut_text(name)));
    co_return 0;
  }
  co_return co_await zelko_call::run(std::move(args), std::move(knobs));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: none of ours may take the place of a closed stream.
  platform::open_missing_standard_streams();
  // Large blocks (a server's frame of many MiB) go back to the system when freed.
  // Left to itself the allocator raises this threshold after the first such
  // block, and then keeps every later one in the arena of the thread that
  // freed it: a burst of large frames would stay resident for the whole call.
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  // Before anything else runs: the secrets leave the process list.
  std::vector<std::string> arguments = zelko_call::Args::take_arguments(argc, argv);
  zelko_call::install_stop_signals();
  // The call's own flow runs on this thread and the runtime's: its lines wait for
  // a slow console, while the voice engine's and the audio's never do.
  log::start_console_writer();
  log::lines_wait_here();
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  asio::co_spawn(asio::make_strand(runtime), async_main(std::move(arguments)),
                 [](std::exception_ptr error, int status) {
                   if (error) {
                     log::drain_console();
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "fatal: %s\n", e.what());
                     } catch (...) {
                       std::fprintf(stderr, "fatal: unknown error\n");
                     }
                     end_process(70);
                   }
                   end_process(status);
                 });
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency()) - 1;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i)
    threads.emplace_back([&runtime] {
      log::lines_wait_here();
      runtime.run();
    });
  runtime.run();
  for (auto& t : threads) t.join();
  return 0;
}
