#include "audio/device_backend.hpp"

#include <mutex>

#include "audio/pulse_backend.hpp"

namespace zelko::audio::device {

namespace {
std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Backend>& backend_slot() {
  static std::shared_ptr<Backend> slot;
  return slot;
}
}  // namespace

std::shared_ptr<Backend> shared_backend() {
  std::lock_guard lock(backend_mutex());
  auto& slot = backend_slot();
  if (!slot) slot = std::make_shared<pulse::PulseBackend>();
  return slot;
}

Backend& current_backend() { return *shared_backend(); }

void install_backend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(backend_mutex());
  backend_slot() = std::move(backend);
}

}  // namespace zelko::audio::device
