/*
 * Gives a slot its display text by the stored name, not by the number that keys compare by:
 * custom(4000) prints "Custom(4000)" although it equals the slot that prints "NackResponder".
 */
#include "interceptor/slot.hpp"

#include <fmt/format.h>

namespace zelko::interceptor {

std::string InterceptorSlot::debug_text() const {
  switch (name_) {
    case SlotName::CongestionControl:
      return "CongestionControl";
    case SlotName::TwccSender:
      return "TwccSender";
    case SlotName::Pacer:
      return "Pacer";
    case SlotName::NackResponder:
      return "NackResponder";
    case SlotName::FecEncoder:
      return "FecEncoder";
    case SlotName::FecDecoder:
      return "FecDecoder";
    case SlotName::NackGenerator:
      return "NackGenerator";
    case SlotName::TwccReceiver:
      return "TwccReceiver";
    case SlotName::Rfc8888:
      return "Rfc8888";
    case SlotName::ReceiverReport:
      return "ReceiverReport";
    case SlotName::SenderReport:
      return "SenderReport";
    case SlotName::IntervalPli:
      return "IntervalPli";
    case SlotName::JitterBuffer:
      return "JitterBuffer";
    // Leaves the switch for the formatted return below, as the one case whose text depends on
    // custom_; custom(7) gives "Custom(7)".
    case SlotName::Custom:
      break;
  }
  return fmt::format("Custom({})", custom_);
}

}  // namespace zelko::interceptor
