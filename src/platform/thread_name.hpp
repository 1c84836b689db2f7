#pragma once
// Names the calling thread as tools (ps, top, debuggers) show it.
#include <string>
#include <string_view>

namespace zelko::platform {

// The kernel keeps at most 15 bytes of a name; longer names are cut, never
// inside a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);
void set_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace zelko::platform
