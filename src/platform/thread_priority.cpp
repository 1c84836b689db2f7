/*
 * Changes how the calling thread is scheduled, either by real-time class or by niceness.
 * enter_realtime hands back the earlier policy and priority, which the caller keeps and passes to
 * restore_scheduling on the same thread; nothing is stored here.
 */
#include "platform/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zelko::platform {

namespace {
// setpriority with PRIO_PROCESS and a thread id acts on that one thread on Linux.
id_t this_thread_id() { return static_cast<id_t>(::syscall(SYS_gettid)); }
}  // namespace

Result<SchedulingState> enter_realtime(int priority) {
  SchedulingState before;
  sched_param param{};
  // The pthread calls return the error number instead of setting errno, so rc is what gets
  // reported.
  if (int rc = pthread_getschedparam(pthread_self(), &before.policy, &param); rc != 0)
    return std::unexpected(Error::from_os(rc));
  before.priority = param.sched_priority;
  sched_param raised{};
  raised.sched_priority = priority;
  // The old state is read first, so a refusal here leaves the thread as it was.
  if (int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &raised); rc != 0)
    return std::unexpected(Error::from_os(rc));
  return before;
}

Result<void> restore_scheduling(const SchedulingState& before) {
  sched_param param{};
  param.sched_priority = before.priority;
  if (int rc = pthread_setschedparam(pthread_self(), before.policy, &param); rc != 0)
    return std::unexpected(Error::from_os(rc));
  return {};
}

Result<int> thread_niceness() {
  // Cleared because -1 is a valid niceness as well as the failure result.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, this_thread_id());
  if (nice == -1 && errno != 0) return std::unexpected(Error::from_os(errno));
  return nice;
}

Result<void> set_thread_niceness(int nice) {
  if (::setpriority(PRIO_PROCESS, this_thread_id(), nice) != 0) return std::unexpected(Error::from_os(errno));
  return {};
}

}  // namespace zelko::platform
