#pragma once
// Shutting the voice engine down without letting a stuck engine hang the end
// of the call: the handle is dropped on a thread of its own and the wait for
// it is bounded.
#include <boost/asio/awaitable.hpp>

#include "base/deadline.hpp"
#include "voice/engine/engine_handle.hpp"

namespace zelko::zelko_call {

// True once the engine thread has ended; false when `limit` passed first (the
// engine's thread is then left to end with the process).
boost::asio::awaitable<bool> shut_down_engine(voice::engine::EngineHandle handle,
                                              SteadyClock::duration limit);

}  // namespace zelko::zelko_call
