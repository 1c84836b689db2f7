/*
 * Tracks arrivals in a circular bitmap indexed by the low bits of the sequence number. add moves
 * the newest number and the settled point forward, and missing reads the clear bits between them.
 * A bit is reused once per window, so skipped numbers must be cleared as the newest moves on.
 */
#include "interceptor/nack/receive_log.hpp"

#include <algorithm>

namespace zelko::interceptor::nack {

std::optional<ReceiveLog> ReceiveLog::create(std::uint16_t size) {
  const bool power_of_two = size != 0 && (size & (size - 1)) == 0;
  if (!power_of_two || size % 64 != 0) return std::nullopt;
  return ReceiveLog(size);
}

void ReceiveLog::add(std::uint16_t s) {
  if (!started_) {
    set(s);
    newest_ = s;
    last_in_order_ = s;
    started_ = true;
    return;
  }
  if (s == newest_) return;
  if (is_newer(s, newest_)) {
    const auto gap = static_cast<std::uint16_t>(s - newest_);
    if (gap > size_) {
      std::fill(bitmap_.begin(), bitmap_.end(), 0);
    } else {
      for (auto x = static_cast<std::uint16_t>(newest_ + 1); x != s; ++x) clear(x);
    }
    newest_ = s;
    if (s == static_cast<std::uint16_t>(last_in_order_ + 1)) {
      // The settled point fell out of the window, so older gaps are given up. With size 64,
      // settled 10 and s 75, the scan starts at 12; if 12 is absent, the settled point becomes 11.
      last_in_order_ = s;
    } else if (static_cast<std::uint16_t>(s - last_in_order_) > size_) {
      last_in_order_ = s;
      for (auto x = static_cast<std::uint16_t>(s - size_ + 1);; ++x) {
        if (!bit(x)) {
          last_in_order_ = static_cast<std::uint16_t>(x - 1);
          break;
        }
        if (x == s) break;
      }
    }
  } else {
    // Numbers a whole window or more behind would share a bit with a newer number.
    if (static_cast<std::uint16_t>(newest_ - s) >= size_) return;
    if (s == static_cast<std::uint16_t>(last_in_order_ + 1)) {
      last_in_order_ = s;
      // The gap is filled, so move past the numbers that arrived after it.
      while (last_in_order_ != newest_ && bit(static_cast<std::uint16_t>(last_in_order_ + 1)))
        ++last_in_order_;
    }
  }
  set(s);
}

std::vector<std::uint16_t> ReceiveLog::missing(std::uint16_t held_back) const {
  std::vector<std::uint16_t> out;
  const auto until = static_cast<std::uint16_t>(newest_ - held_back);
  // Also covers a held_back that reaches back to or behind the settled point.
  if (!is_newer(until, last_in_order_)) return out;
  for (auto x = static_cast<std::uint16_t>(last_in_order_ + 1);; ++x) {
    if (!bit(x)) out.push_back(x);
    if (x == until) break;
  }
  return out;
}

}  // namespace zelko::interceptor::nack
