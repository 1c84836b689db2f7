// Arbitrary bytes as one server frame: reading must return a message or an
// error, never crash, hang or overflow the stack. Read again with small
// signalling limits, it must give the same, but for a description or candidate
// over its limit: left empty, its decoded length told.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "protocol/debug_text.hpp"
#include "protocol/ice_candidate.hpp"
#include "protocol/server_msg.hpp"
#include "stack/ice_candidate_init.hpp"

namespace {

using namespace zelko::protocol;

constexpr SignalLimits kSmall{8, 4};

// The message as a reading under kSmall keeps it, and the overrun it tells.
std::optional<Overrun> cut(ServerMsg& msg) {
  return std::visit(
      [](auto& m) -> std::optional<Overrun> {
        std::string* text = nullptr;
        std::size_t limit = 0;
        if constexpr (requires { m.sdp; }) {
          text = &m.sdp;
          limit = kSmall.sdp;
        } else if constexpr (requires { m.candidate; }) {
          text = &m.candidate;
          limit = kSmall.candidate;
        }
        if (text == nullptr || text->size() <= limit) return std::nullopt;
        const Overrun overrun{text->size(), limit};
        text->clear();
        return overrun;
      },
      msg.value);
}

void check_limited(std::string_view text, const zelko::Result<ServerMsg>& msg) {
  auto limited = ServerMsg::from_json(text, kSmall);
  if (static_cast<bool>(limited) != static_cast<bool>(msg)) __builtin_trap();
  if (!msg) {
    if (limited.error().text() != msg.error().text()) __builtin_trap();
    return;
  }
  ServerMsg kept = *msg;
  const auto overrun = cut(kept);
  if (limited->overrun != overrun || !(limited->msg == kept)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = ServerMsg::from_json(text);
  check_limited(text, msg);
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
