/*
 * Reports the misuse and ends the process, flushing first because abort() need not write out
 * buffered output.
 */
#include "base/thread_owner.hpp"

#include <cstdio>
#include <cstdlib>

namespace zelko {

void owner_violation(const char* what, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: %s used from a thread that does not own it\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zelko
