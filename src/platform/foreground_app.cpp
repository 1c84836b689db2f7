/*
 * Finds the process group in front on the controlling terminal and reads its leader's executable
 * path through /proc. A failed lookup comes out as nothing or as an empty string.
 */
#include "platform/foreground_app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

namespace zelko::platform {
namespace {

std::string read_link(const std::string& path) {
  std::array<char, 4096> buf{};
  // readlink writes no terminating null, so the returned length bounds the string.
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string file_name_of(const std::string& path) {
  // "/usr/bin/vim" gives "vim"; a path that ends in a separator gives an empty name.
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::optional<ForegroundProcess> foreground_process() {
  // The open fails without a controlling terminal, and O_NOCTTY keeps it from acquiring one.
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const pid_t group = ::tcgetpgrp(fd);
  ::close(fd);
  if (group <= 0) return std::nullopt;
  ForegroundProcess fg;
  fg.pid = group;
  fg.ours = group == ::getpgrp();
  fg.image_path = read_link("/proc/" + std::to_string(group) + "/exe");
  return fg;
}

std::string foreground_app_name() {
  const auto fg = foreground_process();
  return fg ? file_name_of(fg->image_path) : std::string();
}

std::string own_executable_name() { return file_name_of(read_link("/proc/self/exe")); }

}  // namespace zelko::platform
