/*
 * Keeps two maps, peer text to binding and number to peer text; a lookup by number goes through
 * both and accepts the binding only if it still has that number.
 */
#include "turn/binding.hpp"

#include "wire/channel_data.hpp"

namespace zelko::turn {

ChannelBinding& BindingManager::create(wire::Instant now, const wire::SocketAddr& peer) {
  const std::uint16_t number = next_;
  // The number after 0x7FFF is 0x4000.
  next_ = next_ == wire::kMaxChannelNumber ? wire::kMinChannelNumber : static_cast<std::uint16_t>(next_ + 1);
  std::string key = peer.to_string();
  // Stores a copy of the key, so it has to come before the move below.
  by_number_.insert_or_assign(number, key);
  auto [it, _] =
      by_peer_.insert_or_assign(std::move(key), ChannelBinding{now, now, peer, number, BindingState::Idle});
  return it->second;
}

ChannelBinding* BindingManager::find_by_peer(const wire::SocketAddr& peer) {
  auto it = by_peer_.find(peer.to_string());
  return it == by_peer_.end() ? nullptr : &it->second;
}

ChannelBinding* BindingManager::find_by_number(std::uint16_t number) {
  auto it = by_number_.find(number);
  if (it == by_number_.end()) return nullptr;
  auto b = by_peer_.find(it->second);
  // A number reused after wrapping may still name a peer that took a newer number.
  if (b == by_peer_.end() || b->second.number != number) return nullptr;
  return &b->second;
}

}  // namespace zelko::turn
