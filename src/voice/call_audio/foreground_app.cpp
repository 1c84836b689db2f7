/*
 * Turns the process in front into a short label, keeping the decision apart from the system
 * queries that feed it.
 */
#include "voice/call_audio/foreground_app.hpp"

#include "voice/links/candidate_screen.hpp"

namespace zelko::stream::capture {

std::string foreground_label(const std::optional<platform::ForegroundProcess>& fg,
                             const std::string& own_name) {
  if (!fg || fg->pid == 0) return "?";
  if (fg->ours) return "Zelko";
  const std::string name = platform::file_name_of(fg->image_path);
  // Catches another copy of the program by file name; an empty name on either side never matches.
  if (!name.empty() && !own_name.empty() && voice::engine::equal_ignore_ascii_case(name, own_name))
    return "Zelko";
  return name.empty() ? "?" : name;
}

std::string foreground_app() {
  return foreground_label(platform::foreground_process(), platform::own_executable_name());
}

}  // namespace zelko::stream::capture
