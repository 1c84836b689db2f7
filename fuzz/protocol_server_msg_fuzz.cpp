// Arbitrary bytes as one server frame: reading must return a message or an
// error, never crash, hang or overflow the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "protocol/debug_text.hpp"
#include "protocol/ice_candidate.hpp"
#include "protocol/server_msg.hpp"
#include "stack/ice_candidate_init.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelko::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = ServerMsg::from_json(text);
  if (!msg) {
    if (msg.error().text().find(" at line ") == std::string::npos) __builtin_trap();
    return 0;
  }
  (void)debug_text(*msg);
  if (const auto* ice = std::get_if<ServerMsg::RtcIce>(&msg->value)) {
    using zelko::stack::RTCIceCandidateInit;
    if (auto candidate = ice_candidate::from_json<RTCIceCandidateInit>(ice->candidate)) {
      // What we write we must read back unchanged.
      auto again = ice_candidate::from_json<RTCIceCandidateInit>(ice_candidate::to_json(*candidate));
      if (!again || !(*again == *candidate)) __builtin_trap();
    }
  }
  return 0;
}
