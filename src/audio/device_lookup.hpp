#pragma once
// Finding the device the user named, the device lists and the defaults.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_error.hpp"
#include "audio/device_backend.hpp"

namespace zelko::audio::device {

// The first device whose display name contains the search text (both
// lower-cased); without a text the default device, preferring the listed
// device with the default's identifier.
AudioResult<Device> find_device(const std::vector<Device>& devices, const std::optional<std::string>& search,
                                const std::optional<Device>& default_device, Error no_device);

// The display name ("?" when unreadable).
std::string device_name(const Device& device);
std::optional<std::string> device_id_text(const Device& device);

struct DeviceNames {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
AudioResult<DeviceNames> list_device_names(Backend& backend);

struct DefaultIds {
  std::optional<std::string> input;
  std::optional<std::string> output;
};
DefaultIds default_ids(Backend& backend);

}  // namespace zelko::audio::device
