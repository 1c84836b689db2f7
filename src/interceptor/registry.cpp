/*
 * Collects interceptors in a map by slot and hands them over to a chain. add and build take the
 * registry by value, so a caller moves it in and goes on with the returned one. Names live in a
 * second map with the same slots, and add updates both together.
 */
#include "interceptor/registry.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/log.hpp"

namespace zelko::interceptor {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_';
}

}  // namespace

std::string short_type_name(std::string_view t) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!name_char(t[i])) {
      out += t[i++];
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && name_char(t[j])) ++j;
    std::string_view run = t.substr(i, j - i);
    // A run without "::" is kept whole; one that ends in "::" becomes empty.
    const auto cut = run.rfind("::");
    out += cut == std::string_view::npos ? run : run.substr(cut + 2);
    i = j;
  }
  return out;
}

InterceptorRegistry InterceptorRegistry::add(InterceptorRegistry registry, InterceptorSlot slot,
                                             std::unique_ptr<Interceptor> interceptor,
                                             std::string_view type_name) {
  std::string name = short_type_name(type_name);
  if (auto it = registry.names_.find(slot); it != registry.names_.end()) {
    // Log before the assignment below, which overwrites the old name and moves the new one away.
    ZLOG_WARN("quorbel::registry",
              fmt::format("{} already held {}; {} replaced it", slot.debug_text(), it->second, name));
    it->second = std::move(name);
  } else {
    registry.names_.emplace(slot, std::move(name));
  }
  if (auto it = registry.interceptors_.find(slot); it != registry.interceptors_.end()) {
    it->second = std::move(interceptor);
  } else {
    registry.interceptors_.emplace(slot, std::move(interceptor));
  }
  return registry;
}

InterceptorChain InterceptorRegistry::build(InterceptorRegistry registry) {
  std::vector<std::unique_ptr<Interceptor>> members;
  // The map iterates in slot order, so the chain's order follows the slots and not the order of
  // the add calls.
  for (auto& [slot, i] : registry.interceptors_) members.push_back(std::move(i));
  return InterceptorChain(std::move(members));
}

}  // namespace zelko::interceptor
