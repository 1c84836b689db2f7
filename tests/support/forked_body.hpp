#pragma once
// Runs a test body in a forked child, for what must not touch the test's own
// process (a new session, a network namespace): the child's returned text
// comes back through a pipe, the child is reaped. Header-only, POSIX.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace zelko::testing {

// What body() returned in the child; none when no pipe could be made.
template <class Body>
std::optional<std::string> output_of_forked(Body body) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return got;
}

}  // namespace zelko::testing
