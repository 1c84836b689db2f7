#pragma once
// Thin layer over libopus: 48 kHz mono float, 10 ms frames, packets of at most 512 bytes.
// Received packets may be longer than a frame (up to 120 ms) and are decoded whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/audio_error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace zelko::audio::opus {

inline constexpr int kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::size_t kMaxPacketBytes = 512;
// The longest packet Opus allows: 120 ms.
inline constexpr std::size_t kMaxPacketSamples = 5760;
// libopus's allocation-failure code, used when no object came back.
inline constexpr int kAllocFail = -7;

struct EncoderDeleter {
  void operator()(OpusEncoder* e) const;
};
struct DecoderDeleter {
  void operator()(OpusDecoder* d) const;
};

class Encoder {
 public:
  // Call encoder: VOIP, VBR, in-band FEC, 10 % expected loss. Errors carry
  // libopus's text for its code ("opus: ...").
  static Result<Encoder> create(std::int32_t bits_per_second);
  // Voice-note encoder: no FEC, no expected loss.
  static Result<Encoder> create_voice_note(std::int32_t bits_per_second);

  // The codec's result code (negative = failure).
  int set_bitrate(std::int32_t bits_per_second);
  int set_expected_loss(std::uint32_t percent);
  // Lookahead in samples, never negative.
  int lookahead() const;
  // Whether the codec's in-band forward error correction is on.
  bool inband_fec() const;
  int channels() const { return channels_; }

  // Encodes one frame (480 samples) into out; returns the packet length.
  Result<std::size_t> encode(std::span<const float> frame, std::span<std::uint8_t> out);

 private:
  Encoder(std::unique_ptr<OpusEncoder, EncoderDeleter> e, int channels)
      : enc_(std::move(e)), channels_(channels) {}
  std::unique_ptr<OpusEncoder, EncoderDeleter> enc_;
  int channels_ = 1;
};

class Decoder {
 public:
  static Result<Decoder> create();
  int channels() const { return channels_; }

  // Decodes a whole packet into out (at least 480 samples; up to 5760 used); no
  // data or an empty packet conceals exactly out's length. Returns the number
  // of samples, or the codec's error.
  Result<int> decode(std::span<const std::uint8_t> packet, std::span<float> out);
  // Rebuilds the missing audio (out's length) from the following packet's
  // in-band FEC; the codec conceals what lies before the packet's own duration.
  Result<int> decode_fec(std::span<const std::uint8_t> next_packet, std::span<float> out);

 private:
  Decoder(std::unique_ptr<OpusDecoder, DecoderDeleter> d, int channels)
      : dec_(std::move(d)), channels_(channels) {}
  Result<int> run(std::span<const std::uint8_t> packet, std::span<float> out, int fec);
  std::unique_ptr<OpusDecoder, DecoderDeleter> dec_;
  int channels_ = 1;
};

// Samples per channel for a frame of 480 samples: 0 when channels exceed 480.
int frame_size_for(int channels);

// Samples (per channel, 48 kHz) a packet carries; negative when it is not a valid packet.
int packet_samples(std::span<const std::uint8_t> packet);
// The 10 ms frames a packet fills (a shorter one fills one); 1 for an invalid packet.
std::size_t packet_frames(std::span<const std::uint8_t> packet);

}  // namespace zelko::audio::opus
