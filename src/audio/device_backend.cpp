#include "audio/device_backend.hpp"

#include "audio/pulse_backend.hpp"
#include "base/thread_safety.hpp"

namespace zelko::audio::device {

namespace {
struct BackendSlot {
  Mutex mutex;  // taken alone; the backend is made under it and takes only its own locks
  std::shared_ptr<Backend> backend GUARDED_BY(mutex);
};
BackendSlot& backend_slot() {
  static BackendSlot slot;
  return slot;
}
}  // namespace

std::shared_ptr<Backend> shared_backend() {
  BackendSlot& slot = backend_slot();
  MutexLock lock(slot.mutex);
  if (!slot.backend) slot.backend = std::make_shared<pulse::PulseBackend>();
  return slot.backend;
}

Backend& current_backend() { return *shared_backend(); }

void install_backend(std::shared_ptr<Backend> backend) {
  BackendSlot& slot = backend_slot();
  MutexLock lock(slot.mutex);
  slot.backend = std::move(backend);
}

}  // namespace zelko::audio::device
