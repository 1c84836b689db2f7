#pragma once
// Runs a program to its end (bounded), collecting its exit status and both output streams.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace zelko::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed for running too long
  std::string out, err;
};

// While the program runs, during() is called once after `after` has passed.
inline ProcessResult run_process(std::vector<std::string> argv, std::vector<std::string> env = {},
                                 std::chrono::seconds limit = std::chrono::seconds(60),
                                 std::function<void()> during = nullptr,
                                 std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    for (auto& e : env) putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ProcessResult r;
  const auto start = std::chrono::steady_clock::now();
  bool called = false;
  int open_fds = 2;
  while (open_fds > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > limit) {
      kill(pid, SIGKILL);
      break;
    }
    if (during && !called && now - start >= after) {
      called = true;
      during();
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const auto n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        p[i].fd = -1;
        --open_fds;
        close(i == 0 ? out[0] : err[0]);
        (i == 0 ? out[0] : err[0]) = -1;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (out[0] < 0 && err[0] < 0) break;
  }
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

}  // namespace zelko::testing
