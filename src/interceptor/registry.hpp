#pragma once
// Interceptors collected under slots while a peer connection is set up, then
// consumed into its chain.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "interceptor/chain.hpp"
#include "interceptor/slot.hpp"

namespace zelko::interceptor {

// Every run of name characters (letters, digits, ':' and '_') shortened to its
// part after the last "::"; other characters kept: "a::B<c::D>" gives "B<D>".
std::string short_type_name(std::string_view type_name);

class InterceptorRegistry {
 public:
  // Stores the interceptor under the slot; a holder of an equal slot is dropped
  // with a warning naming both.
  static InterceptorRegistry add(InterceptorRegistry registry, InterceptorSlot slot,
                                 std::unique_ptr<Interceptor> interceptor, std::string_view type_name);
  template <class T>
  static InterceptorRegistry add(InterceptorRegistry registry, InterceptorSlot slot,
                                 std::unique_ptr<T> interceptor) {
    return add(std::move(registry), slot, std::unique_ptr<Interceptor>(std::move(interceptor)), T::kTypeName);
  }
  static InterceptorChain build(InterceptorRegistry registry);

  const std::map<InterceptorSlot, std::string>& names() const { return names_; }

 private:
  std::map<InterceptorSlot, std::unique_ptr<Interceptor>> interceptors_;
  std::map<InterceptorSlot, std::string> names_;
};

}  // namespace zelko::interceptor
