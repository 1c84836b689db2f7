#pragma once
// The interceptors every peer connection gets: NACK responder (1024 packets),
// NACK generator (100 ms, 512 numbers), transport-wide congestion-control
// receiver (100 ms), receiver and sender reports (1 s).
#include "interceptor/registry.hpp"

namespace zelko::interceptor {

InterceptorRegistry register_default_interceptors(InterceptorRegistry registry);

}  // namespace zelko::interceptor
