#pragma once
// The program in front: on a console, the leader of the controlling
// terminal's foreground process group.
#include <optional>
#include <string>

namespace zelko::platform {

struct ForegroundProcess {
  int pid = 0;             // the foreground group's leader
  bool ours = false;       // the foreground group is our own process group
  std::string image_path;  // empty when it cannot be read
};

// Nothing without a controlling terminal or a foreground group.
std::optional<ForegroundProcess> foreground_process();
// The file name of the foreground process's executable; empty where there is none.
std::string foreground_app_name();
// The file name of our own executable; empty when it cannot be read.
std::string own_executable_name();

// The part after the last "/" or "\".
std::string file_name_of(const std::string& path);

}  // namespace zelko::platform
