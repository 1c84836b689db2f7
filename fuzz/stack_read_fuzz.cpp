// Datagrams from the far end of a connected call: STUN, DTLS records after the
// handshake, SRTP and SRTCP that fail authentication, and the rest. The stack
// must drop what it cannot use, stay connected and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/stack/two_stacks.hpp"
#include "base/log.hpp"
#include "stack/stack.hpp"

using namespace zelko;
using namespace zelko::stack;

namespace {

testing::TwoStacks& connected_call() {
  static testing::TwoStacks* net = [] {
    log::set_filter(*log::Filter::parse("off"));
    auto* n = new testing::TwoStacks();
    (void)n->a.stack->add_track(testing::audio_track("a", 1));
    (void)n->b.stack->add_track(testing::audio_track("b", 2));
    if (!n->negotiate(n->a, n->b)) std::abort();
    n->gather();
    if (!n->connect()) std::abort();
    return n;
  }();
  return *net;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& net = connected_call();
  StackDatagram d;
  d.now = net.now;
  d.transport.local_addr = *wire::SocketAddr::parse("198.51.100.1:5000");
  d.transport.peer_addr = *wire::SocketAddr::parse("203.0.113.1:6000");
  d.payload.assign(data, data + size);
  (void)net.a.stack->handle_read(std::move(d));
  while (net.a.stack->poll_write()) {
  }
  while (net.a.stack->poll_event()) {
  }
  while (net.a.stack->poll_media()) {
  }
  return 0;
}
