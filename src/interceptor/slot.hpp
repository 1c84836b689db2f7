/*
 * Maps a slot name, or a caller's own number, to one 64-bit value and builds equality and ordering
 * on it. The fixed numbers lie 1000 apart, so a custom slot can be sorted between two named ones:
 * custom(2500) falls after TwccSender and before Pacer.
 */
#pragma once
// Registry keys: named slots with fixed numbers, or Custom(n). Keys compare by
// number alone, so Custom(4000) is the NACK responder's slot.
#include <compare>
#include <cstdint>
#include <string>

namespace zelko::interceptor {

enum class SlotName : std::uint8_t {
  CongestionControl,
  TwccSender,
  Pacer,
  NackResponder,
  FecEncoder,
  FecDecoder,
  NackGenerator,
  TwccReceiver,
  Rfc8888,
  ReceiverReport,
  SenderReport,
  IntervalPli,
  JitterBuffer,
  Custom,
};

class InterceptorSlot {
 public:
  // Not explicit, so a bare SlotName converts to a key. SlotName::Custom passed here gives the
  // same key as custom(0).
  constexpr InterceptorSlot(SlotName name) : name_(name), custom_(0) {}
  static constexpr InterceptorSlot custom(std::uint64_t n) { return InterceptorSlot(SlotName::Custom, n); }

  constexpr SlotName name() const { return name_; }
  constexpr std::uint64_t value() const {
    switch (name_) {
      case SlotName::CongestionControl:
        return 1000;
      case SlotName::TwccSender:
        return 2000;
      case SlotName::Pacer:
        return 3000;
      case SlotName::NackResponder:
        return 4000;
      case SlotName::FecEncoder:
        return 5000;
      case SlotName::FecDecoder:
        return 6000;
      case SlotName::NackGenerator:
        return 7000;
      case SlotName::TwccReceiver:
        return 8000;
      case SlotName::Rfc8888:
        return 9000;
      case SlotName::ReceiverReport:
        return 10000;
      case SlotName::SenderReport:
        return 11000;
      case SlotName::IntervalPli:
        return 12000;
      case SlotName::JitterBuffer:
        return 13000;
      case SlotName::Custom:
        return custom_;
    }
    // Reached only if name_ holds no listed enumerator; it gives every path a return value.
    return custom_;
  }
  // The slot's name, or "Custom(n)".
  std::string debug_text() const;

  // Both operators go through value(), which keeps equality consistent with the order; comparing
  // the fields would split keys with equal numbers.
  constexpr bool operator==(const InterceptorSlot& o) const { return value() == o.value(); }
  constexpr std::strong_ordering operator<=>(const InterceptorSlot& o) const { return value() <=> o.value(); }

 private:
  constexpr InterceptorSlot(SlotName name, std::uint64_t custom) : name_(name), custom_(custom) {}
  SlotName name_;
  std::uint64_t custom_;
};

}  // namespace zelko::interceptor
