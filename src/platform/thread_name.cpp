/*
 * Names the calling thread and reads its name back, cutting long names to what the kernel accepts.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <array>

namespace zelko::platform {

namespace {
constexpr std::size_t kMaxNameBytes = 15;
}

std::string kernel_thread_name(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  // name[end] is the first byte dropped. With 14 letters and then a two-byte character, name[15]
  // is a continuation byte, so end steps back to 14.
  std::size_t end = kMaxNameBytes;
  // Step back over continuation bytes so a character is never split.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_thread_name(std::string_view name) {
  const std::string cut = kernel_thread_name(name);
  // A longer name would be refused with ERANGE rather than shortened.
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  std::array<char, 32> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

}  // namespace zelko::platform
