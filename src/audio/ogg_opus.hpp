#pragma once
// Ogg Opus voice messages in memory: one logical stream, mono or stereo,
// mapping family 0, no packet spanning two pages.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_error.hpp"

namespace zelko::audio::ogg {

// A reader's error of the kind NotOgg, NotVoiceMessage, Damaged or CutShort, with its text.
Error ogg_error(ErrorKind kind);

// RFC 3533 checksum: polynomial 0x04C11DB7, MSB first, start 0, no final inversion.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

struct Page {
  std::uint8_t header_type = 0;
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> lacing;
  std::span<const std::uint8_t> data;
};

inline constexpr std::uint8_t kContinued = 1;
inline constexpr std::uint8_t kBeginOfStream = 2;
inline constexpr std::uint8_t kEndOfStream = 4;

Result<std::vector<Page>> read_pages(std::span<const std::uint8_t> bytes);

struct VoiceMessage {
  std::vector<std::span<const std::uint8_t>> packets;  // views into the input
  std::uint64_t length = 0;                            // playable samples at 48 kHz
  std::uint16_t pre_skip = 0;
  std::uint8_t channels = 0;
};

Result<VoiceMessage> read_voice_message(std::span<const std::uint8_t> bytes);

class OggOpusWriter {
 public:
  // The file starts with the OpusHead and OpusTags pages.
  static OggOpusWriter open(std::uint32_t serial, std::uint16_t pre_skip);
  // One Opus packet and its duration in 48 kHz samples; false (and nothing
  // added) for a packet too long for one page, which Opus never makes.
  bool add_packet(std::span<const std::uint8_t> packet, std::uint32_t duration);
  // The whole file, ending with an end-of-stream page.
  std::vector<std::uint8_t> finish() &&;

 private:
  OggOpusWriter(std::uint32_t serial, std::uint16_t pre_skip);
  void write_page(std::uint8_t header_type, std::uint64_t granule);

  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> lacing_;
  std::vector<std::uint8_t> data_;
  std::uint32_t serial_;
  std::uint32_t sequence_ = 0;
  std::uint64_t granule_;
  std::size_t packets_ = 0;
};

}  // namespace zelko::audio::ogg
