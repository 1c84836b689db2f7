// The foreground process of a real terminal: a pseudo-terminal made by the
// test, a session that owns it, and a child moved into its foreground.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../support/forked_body.hpp"
#include "platform/foreground_app.hpp"

namespace zelko::platform {
namespace {

// Runs body in a new session (no controlling terminal, or the pty's when given)
// and returns what it wrote to the pipe.
template <class Body>
std::string in_session(int pty_slave, Body body) {
  return zelko::testing::output_of_forked([&] {
           ::setsid();
           if (pty_slave >= 0) ::ioctl(pty_slave, TIOCSCTTY, 0);
           return std::string(body(pty_slave));
         })
      .value_or("pipe failed");
}

std::string describe(const std::optional<ForegroundProcess>& fg) {
  if (!fg) return "none";
  std::string text = fg->ours ? "ours " : "other ";
  text += file_name_of(fg->image_path);
  return text;
}

TEST(ForegroundAppOnATerminal, NoControllingTerminalMeansNone) {
  const std::string got = in_session(-1, [](int) {
    std::string seen = describe(foreground_process());
    seen.append("|").append(foreground_app_name());
    return seen;
  });
  EXPECT_EQ(got, "none|");
}

TEST(ForegroundAppOnATerminal, OurOwnGroupOrAnotherProgramInFront) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  const std::string got = in_session(slave, [](int tty) {
    std::string seen = describe(foreground_process());
    // Another program in front: a child in its own group, made the terminal's foreground.
    ::signal(SIGTTOU, SIG_IGN);
    const pid_t other = ::fork();
    if (other == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(other, other);
    ::tcsetpgrp(tty, other);
    // Until the child has exec'd, the group's leader still runs this test's image.
    for (int i = 0; i < 200 && foreground_app_name() != "sleep"; ++i) ::usleep(10'000);
    seen.append("|").append(describe(foreground_process()));
    seen.append("|").append(foreground_app_name());
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    return seen;
  });
  ::close(slave);
  ::close(master);
  EXPECT_EQ(got, "ours zelko_platform_itests|other sleep|sleep");
}

}  // namespace
}  // namespace zelko::platform
