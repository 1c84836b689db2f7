#pragma once
// The voice threads' raise on this platform: the real-time slot of the "Audio" task, or
// else a niceness above normal.
#include "voice/priority/boost.hpp"

namespace zelko::voice::engine {

ThreadBoostOps platform_thread_boost_ops();

// Installs them once per process, before the first voice thread starts.
void install_platform_thread_boost();

}  // namespace zelko::voice::engine
