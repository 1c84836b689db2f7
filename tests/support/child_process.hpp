#pragma once
// A program run by a test as a child process: its output read into strings
// (or sent to /dev/null), its input on a pipe when asked, and the process
// ended and reaped when the object goes, whatever the test did. Header-only, POSIX.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelko::testing {

class ChildProcess {
 public:
  // Into out()/err(), the test's own, /dev/null, or the descriptor left closed (`>&-`).
  enum class Output { Capture, Inherit, Discard, Closed };
  struct Options {
    std::vector<std::string> env;  // NAME=VALUE, added to the test's own environment
    bool search_path = false;      // look the program up on PATH
    Output out = Output::Capture;
    Output err = Output::Capture;
    bool input = false;        // standard input from write_input(), else /dev/null
    bool close_input = false;  // standard input closed (`<&-`)
  };

  explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
  ChildProcess(std::vector<std::string> argv, Options options) {
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    if (options.out == Output::Capture && pipe2(out, O_CLOEXEC) != 0) return;
    if (options.err == Output::Capture && pipe2(err, O_CLOEXEC) != 0) return;
    if (options.input && pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(options.input ? in[0] : null, 0);
      if (options.out != Output::Inherit) dup2(options.out == Output::Capture ? out[1] : null, 1);
      if (options.err != Output::Inherit) dup2(options.err == Output::Capture ? err[1] : null, 2);
      if (options.close_input) close(0);
      if (options.out == Output::Closed) close(1);
      if (options.err == Output::Closed) close(2);
      for (auto& e : options.env) putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      if (options.search_path) {
        execvp(args[0], args.data());
      } else {
        execv(args[0], args.data());
      }
      _exit(127);
    }
    for (int fd : {out[1], err[1], in[0]})
      if (fd >= 0) close(fd);
    out_fd_ = out[0];
    err_fd_ = err[0];
    in_fd_ = in[1];
    if (pid_ < 0) close_fds();
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 || reaped_; }
  pid_t pid() const { return pid_; }
  int out_fd() const { return out_fd_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  void write_input(std::string_view text) {
    while (in_fd_ >= 0 && !text.empty()) {
      const auto n = write(in_fd_, text.data(), text.size());
      if (n <= 0) break;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads what the child has written, waiting up to `wait` for the first byte;
  // false once both streams are at their end.
  bool pump(std::chrono::milliseconds wait) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    if (poll(p, 2, static_cast<int>(wait.count())) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& fd = i == 0 ? out_fd_ : err_fd_;
      char buf[4096];
      const auto n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        fd = -1;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
  }

  // Reads output until `done` holds or the limit is up (or the output ends); returns done().
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (!pump(std::chrono::milliseconds(20))) {
        if (done()) return true;
        if (exited()) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return done();
  }
  bool wait_for_err(std::string_view text, std::chrono::milliseconds limit) {
    return wait_until([&] { return err_.find(text) != std::string::npos; }, limit);
  }
  bool wait_for_out(std::string_view text, std::chrono::milliseconds limit) {
    return wait_until([&] { return out_.find(text) != std::string::npos; }, limit);
  }

  // True once the child has ended (it is then reaped).
  bool exited() {
    if (reaped_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    record(status);
    return true;
  }

  // Reads the output to its end and waits for the exit; the exit status, or
  // -1 when it was killed by a signal or for outliving the limit.
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!pump(std::chrono::milliseconds(50)) && exited()) return status_;
      if (out_fd_ < 0 && err_fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_now();
    return status_;
  }

  void signal(int number) {
    if (pid_ > 0 && !reaped_) kill(pid_, number);
  }

  // SIGTERM, a grace period, then SIGKILL.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2500)) {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGTERM);
      const auto until = std::chrono::steady_clock::now() + grace;
      while (!exited() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kill_now();
    }
    close_fds();
  }

  void kill_now() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      record(status);
    }
  }

 private:
  void record(int status) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void close_fds() {
    for (int* fd : {&out_fd_, &err_fd_, &in_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  std::string out_, err_;
};

}  // namespace zelko::testing
