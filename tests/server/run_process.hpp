#pragma once
// Runs a program to its end (bounded), collecting its exit status and both output streams.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../support/child_process.hpp"

namespace zelko::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed for running too long
  std::string out, err;
};

// While the program runs, during() is called once, as soon as its standard
// error holds `once_err` (at once when that is empty).
inline ProcessResult run_process(std::vector<std::string> argv, std::vector<std::string> env = {},
                                 std::chrono::seconds limit = std::chrono::seconds(60),
                                 std::function<void()> during = nullptr, std::string once_err = {}) {
  ChildProcess::Options options;
  options.env = std::move(env);
  ChildProcess child(std::move(argv), std::move(options));
  ProcessResult r;
  if (during && child.wait_for_err(once_err, limit)) during();
  r.status = child.wait(limit);
  r.out = child.out();
  r.err = child.err();
  return r;
}

}  // namespace zelko::testing
