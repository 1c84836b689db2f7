/*
 * Checks device lookup on a fixed list, and device listing on a ScriptedBackend that takes the
 * place of a sound system. The lookup cases share the constant kMics and pass a search text, a
 * default and an error for when there is neither. The listing cases each fill their own backend,
 * so no case depends on another's state.
 */
#include "audio/device_lookup.hpp"

#include <gtest/gtest.h>

#include "audio/scripted_backend.hpp"

namespace zelko::audio::device {
namespace {

Device named(std::optional<std::string> name, std::string key) {
  Device d;
  d.direction = Direction::Capture;
  d.name = std::move(name);
  d.key = key;
  d.id = "Scripted:" + key;
  return d;
}

// The order matters: "usb" is contained in the names of both b and c, and the test expects the
// earlier one.
const std::vector<Device> kMics = {named("Built-in Microphone", "a"), named("Microphone (USB Audio)", "b"),
                                   named("USBPre 2", "c"), named(std::nullopt, "d"),
                                   named("Mikrofon äö", "e")};

TEST(FindDevice, SearchTextPicksTheFirstNameContainingItWhateverTheCase) {
  struct Case {
    std::string search;
    std::string key;
  };
  // The empty text is contained in any name, so it gives a, not the default c. "?" reaches d, the
  // device without a name.
  for (const Case& c :
       {Case{"usb", "b"}, Case{"USBPRE", "c"}, Case{"MIKROFON ÄÖ", "e"}, Case{"", "a"}, Case{"?", "d"}}) {
    auto d = find_device(kMics, c.search, kMics[2], audio_error::no_input_device());
    ASSERT_TRUE(d) << c.search;
    EXPECT_EQ(d->key, c.key) << c.search;
  }
}

TEST(FindDevice, NoMatchCarriesTheTextAsGivenEvenWithADefault) {
  auto d = find_device(kMics, std::string("Speakers"), kMics[0], audio_error::no_output_device());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "no device matching Speakers");
  EXPECT_EQ(error_kind(d.error()), ErrorKind::NoMatch);
}

TEST(FindDevice, WithoutSearchTheDefaultIsFoundByIdOrUsedAsItIs) {
  EXPECT_EQ(find_device(kMics, std::nullopt, std::nullopt, audio_error::no_input_device()).error().display(),
            "no input device (microphone) found");
  Device listed_default = kMics[2];
  // The id still matches entry c, so getting "USBPre 2" back proves that the listed device is
  // returned, not the one passed in.
  listed_default.name = "stale name";
  EXPECT_EQ(find_device(kMics, std::nullopt, listed_default, audio_error::no_input_device())->name,
            "USBPre 2");
  Device unlisted = named("Elsewhere", "z");
  // With no id to look up, the default comes back unchanged although kMics has no key z.
  unlisted.id.reset();
  EXPECT_EQ(find_device(kMics, std::nullopt, unlisted, audio_error::no_input_device())->key, "z");
}

TEST(DeviceListing, NamesByDirectionUnreadableAsQuestionMarkAndListingErrors) {
  ScriptedBackend b;
  b.add(Direction::Render, "spk", "Speakers", {});
  b.add(Direction::Capture, "mic", std::nullopt, {});
  auto names = list_device_names(b);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->inputs, std::vector<std::string>{"?"});
  EXPECT_EQ(names->outputs, std::vector<std::string>{"Speakers"});
  b.fail_listing("server gone");
  EXPECT_EQ(list_device_names(b).error().display(), "audio device error: server gone");
}

TEST(DeviceListing, DefaultIdsAbsentWithoutACaptureEndpoint) {
  ScriptedBackend b;
  b.add(Direction::Render, "spk", "Speakers", {});
  b.set_default(Direction::Render, "spk");
  const DefaultIds ids = default_ids(b);
  EXPECT_FALSE(ids.input);
  EXPECT_EQ(ids.output, "Scripted:spk");
  EXPECT_TRUE(list_device_names(b)->inputs.empty());
}

}  // namespace
}  // namespace zelko::audio::device
