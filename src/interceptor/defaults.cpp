/*
 * Puts five interceptors, each built with its default settings, into the given registry under
 * their slots and returns the result.
 */
#include "interceptor/defaults.hpp"

#include "interceptor/nack/generator.hpp"
#include "interceptor/nack/responder.hpp"
#include "interceptor/report/receiver.hpp"
#include "interceptor/report/sender.hpp"
#include "interceptor/twcc/receiver.hpp"

namespace zelko::interceptor {

InterceptorRegistry register_default_interceptors(InterceptorRegistry r) {
  // add takes the moved registry and returns the one to go on with, so every step must assign the
  // result back to r; without that, the next add would start from a registry already given away.
  r = InterceptorRegistry::add(std::move(r), SlotName::NackResponder,
                               std::make_unique<nack::NackResponderInterceptor>());
  r = InterceptorRegistry::add(std::move(r), SlotName::NackGenerator,
                               std::make_unique<nack::NackGeneratorInterceptor>());
  r = InterceptorRegistry::add(std::move(r), SlotName::TwccReceiver,
                               std::make_unique<twcc::TwccReceiverInterceptor>());
  r = InterceptorRegistry::add(std::move(r), SlotName::ReceiverReport,
                               std::make_unique<report::ReceiverReportInterceptor>());
  r = InterceptorRegistry::add(std::move(r), SlotName::SenderReport,
                               std::make_unique<report::SenderReportInterceptor>());
  return r;
}

}  // namespace zelko::interceptor
