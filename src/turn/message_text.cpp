/*
 * Turns a parsed STUN message into one-line log text or an error, both opening with the words from
 * type_text.
 */
#include "turn/message_text.hpp"

#include <fmt/format.h>

#include "wire/stun_attributes.hpp"

namespace zelko::turn {

std::string type_text(wire::stun::MessageType type) {
  return fmt::format("{} {}", wire::stun::method_text(type.method), wire::stun::class_text(type.cls));
}

std::string message_text(const wire::stun::Message& m) {
  // l is the body length without the 20-byte header, so 32 raw bytes give l=12; a shorter raw size
  // would wrap.
  return fmt::format("{} l={} attrs={} id={}", type_text(m.type()), m.raw().size() - wire::stun::kHeaderSize,
                     m.attributes().size(), m.transaction_id().debug_text());
}

Error error_response_error(const wire::stun::Message& m) {
  auto code = wire::stun::get_error_code(m);
  if (!code) return Error(type_text(m.type()));
  return Error(fmt::format("{} (error {}: {})", type_text(m.type()), code->code, code->reason));
}

}  // namespace zelko::turn
