#pragma once
// Ctrl-C and SIGTERM. The first one ends the call as its time running out
// would (peer summary, call summary, the mix file finished, the verdict); a
// second one ends the process at once with 130 (SIGINT) or 143 (SIGTERM).
#include "base/doorbell.hpp"

namespace zelko::zelko_call {

// Installs the handlers; in main, before the runtime's threads start. An
// ignored SIGINT (a background job's) stays ignored.
void install_stop_signals();

// The first signal has come (or a test asked for the end).
bool stop_requested();
void request_stop();
// `bell` rings at the request, or at once when it has been made already;
// nullptr stops the ringing.
void ring_on_stop(DoorbellPtr bell);

}  // namespace zelko::zelko_call
