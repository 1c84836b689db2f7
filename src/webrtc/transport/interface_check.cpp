// Every interface header of the runtime and transport modules, compiled on its own.
#include "webrtc/runtime/builtin_socket.hpp"
#include "webrtc/runtime/default_runtime.hpp"
#include "webrtc/runtime/primitives.hpp"
#include "webrtc/transport/local_address.hpp"
#include "webrtc/transport/stun_gatherer.hpp"
#include "webrtc/transport/tcp_transport.hpp"
#include "webrtc/transport/turn_relayer.hpp"
