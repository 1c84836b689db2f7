/*
 * Raises the process's nice value while at least one holder wants it and puts the earlier value
 * back afterwards. The first hold() runs the raise and keeps the value it returns; the release()
 * that brings the count to zero hands that value to set_back. One mutex guards the count, the flag
 * and the saved value.
 */
#include "platform/process_priority.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zelko::platform {
namespace {

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      // atoi gives 0 for "." and "..", which drops them.
      const int id = std::atoi(e->d_name);
      if (id > 0) ids.push_back(id);
    }
    ::closedir(dir);
  }
  // Without a readable task list only the main thread is set, whose id is the pid.
  if (ids.empty()) ids.push_back(::getpid());
  return ids;
}

}  // namespace

Result<int> process_nice() {
  // -1 is also a valid nice value, so only a changed errno tells a failure apart.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (nice == -1 && errno != 0) return std::unexpected(Error::from_os(errno));
  return nice;
}

Result<void> set_process_nice(int nice) {
  // On Linux each thread has its own nice value: set them all.
  bool any = false;
  for (pid_t tid : thread_ids()) {
    // ESRCH means the thread ended after it was listed.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
      any = true;
    } else if (errno != ESRCH) {
      if (!any) return std::unexpected(Error::from_os(errno));
    }
  }
  return {};
}

Result<int> raise_process_priority() {
  auto before = process_nice();
  if (!before) return before;
  if (auto set = set_process_nice(kAboveNormalNice); !set) return std::unexpected(set.error());
  return *before;
}

Result<void> CountedPriorityHold::hold() {
  std::lock_guard lock(mutex_);
  // Counted before the raise is tried, so a refused hold() also needs its release().
  if (holders_++ != 0) {
    if (raised_) return {};
    return fail("the first holder's raise was refused");
  }
  auto before = ops_.raise();
  if (!before) return std::unexpected(before.error());
  previous_ = *before;
  raised_ = true;
  return {};
}

Result<void> CountedPriorityHold::release() {
  std::lock_guard lock(mutex_);
  if (holders_ == 0) return {};
  if (--holders_ != 0) return {};
  // After a refused raise there is nothing to restore.
  if (!std::exchange(raised_, false)) return {};
  return ops_.set_back(previous_);
}

std::uint32_t CountedPriorityHold::holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

CountedPriorityHold& process_priority_hold() {
  static CountedPriorityHold hold(PriorityOps{raise_process_priority, set_process_nice});
  return hold;
}

}  // namespace zelko::platform
