#pragma once
// What the kernel counts for this process's threads of a name: whether one
// runs, its voluntary context switches (sleeps, so wake-ups) and its read and
// write system calls (read(2), write(2) and their kin; not polls or sendmsg).
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace zelko::test {

struct ThreadCounts {
  bool found = false;
  std::uint64_t wakeups = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

inline ThreadCounts thread_counts(const std::string& wanted) {
  ThreadCounts c;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return c;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (name != wanted) continue;
    c.found = true;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.wakeups += std::stoull(line.substr(24));
    std::ifstream io(base + "/io");
    for (std::string line; std::getline(io, line);) {
      if (line.rfind("syscr:", 0) == 0) c.reads += std::stoull(line.substr(6));
      if (line.rfind("syscw:", 0) == 0) c.writes += std::stoull(line.substr(6));
    }
  }
  ::closedir(d);
  return c;
}

// A joined thread's entry stays a moment while the kernel reaps it.
inline bool thread_gone(const std::string& wanted,
                        std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (thread_counts(wanted).found) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zelko::test
