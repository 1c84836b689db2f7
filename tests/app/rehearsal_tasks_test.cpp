/*
 * Runs the two rehearsal tasks on one io_context against shared socket knobs, then checks the
 * warnings and the state they leave behind.
 */
#include "app/rehearsal_tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>

#include "voice/rehearsal/socket_knobs.hpp"

namespace zc = zelko::zelko_call;
namespace sockets = zelko::voice::sockets;
using ::testing::HasSubstr;

TEST(RehearsalTasks, KillTheSocketsThatExistAndDropForTheirWindow) {
  const auto knobs = std::make_shared<sockets::SocketKnobs>();
  // Taken before the kill, so this id counts among the existing sockets; one handed out afterwards
  // must stay alive.
  const auto before = knobs->next_socket_id();
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, zc::kill_sockets_task(knobs, 0), boost::asio::detached);
  // A window too long for the clock is as good as for ever, not a crash.
  boost::asio::co_spawn(io, zc::drop_packets_task(knobs, 0, std::numeric_limits<std::uint64_t>::max()),
                        boost::asio::detached);
  // Returns once both tasks have finished, so the drop task must not wait out its huge window.
  io.run();
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("WARN killing every existing socket for good (--kill-sockets-after)"));
  EXPECT_THAT(log, HasSubstr("WARN dropping every packet (--drop-after) seconds=18446744073709551615"));
  EXPECT_TRUE(knobs->socket_dead(before));
  EXPECT_FALSE(knobs->socket_dead(knobs->next_socket_id()));
  EXPECT_TRUE(knobs->drop_window_active());
}
