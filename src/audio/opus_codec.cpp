/*
 * Creates mono 48 kHz libopus coders under owning pointers and runs frames through them. Negative
 * codec codes become audio errors, except in the encoder setters, which return them as they are.
 * Both encoder factories share make_encoder and differ in loss protection, while decode and
 * decode_fec share run and differ in one flag. The packet helpers need no coder, so a packet can
 * be measured before it is decoded.
 */
#include "audio/opus_codec.hpp"

#include <fmt/format.h>
#include <opus.h>

#include <algorithm>
#include <cstdlib>

namespace zelko::audio::opus {

void EncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void DecoderDeleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

// Splits 480 samples over the channels: 1 gives 480, 2 gives 240. Zero or fewer channels abort the
// process, as there is no meaningful frame to return.
int frame_size_for(int channels) {
  if (channels <= 0) {
    fmt::print(stderr, "opus coder with no channels\n");
    std::abort();
  }
  return channels > static_cast<int>(kFrameSamples) ? 0 : static_cast<int>(kFrameSamples) / channels;
}

namespace {

Result<std::unique_ptr<OpusEncoder, EncoderDeleter>> make_encoder(std::int32_t bps, bool call) {
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> enc(
      opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &err));
  // The codec's own code is checked first because it names the cause; a null pointer without one
  // is reported as an allocation failure.
  if (err < 0) return std::unexpected(audio_error::opus(err));
  if (!enc) return std::unexpected(audio_error::opus(kAllocFail));
  int r = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(bps));
  // Each setting is tried only if the ones before succeeded, so r keeps the first failure. The
  // early return then frees the half-configured encoder through enc.
  if (r >= 0) r = opus_encoder_ctl(enc.get(), OPUS_SET_VBR(1));
  if (r >= 0) r = opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(call ? 1 : 0));
  if (r >= 0 && call) r = opus_encoder_ctl(enc.get(), OPUS_SET_PACKET_LOSS_PERC(10));
  if (r < 0) return std::unexpected(audio_error::opus(r));
  return enc;
}

}  // namespace

Result<Encoder> Encoder::create(std::int32_t bits_per_second) {
  auto e = make_encoder(bits_per_second, true);
  if (!e) return std::unexpected(e.error());
  return Encoder(std::move(*e), 1);
}

Result<Encoder> Encoder::create_voice_note(std::int32_t bits_per_second) {
  auto e = make_encoder(bits_per_second, false);
  if (!e) return std::unexpected(e.error());
  return Encoder(std::move(*e), 1);
}

int Encoder::set_bitrate(std::int32_t bits_per_second) {
  return opus_encoder_ctl(enc_.get(), OPUS_SET_BITRATE(bits_per_second));
}

int Encoder::set_expected_loss(std::uint32_t percent) {
  // Clamped while still unsigned, so a huge value becomes 100 and cannot turn negative in the
  // cast.
  const int p = static_cast<int>(percent > 100 ? 100 : percent);
  return opus_encoder_ctl(enc_.get(), OPUS_SET_PACKET_LOSS_PERC(p));
}

int Encoder::lookahead() const {
  opus_int32 la = 0;
  // A failed query reads as 0, so callers cannot tell it from a true lookahead of zero.
  if (opus_encoder_ctl(enc_.get(), OPUS_GET_LOOKAHEAD(&la)) < 0 || la < 0) return 0;
  return la;
}

bool Encoder::inband_fec() const {
  opus_int32 on = 0;
  return opus_encoder_ctl(enc_.get(), OPUS_GET_INBAND_FEC(&on)) == OPUS_OK && on != 0;
}

Result<std::size_t> Encoder::encode(std::span<const float> frame, std::span<std::uint8_t> out) {
  const int n = frame_size_for(channels_);
  // libopus gets a bare pointer and reads n samples per channel, so a short frame must be refused
  // here. Samples beyond that are ignored.
  if (frame.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_))
    return std::unexpected(audio_error::opus(OPUS_BAD_ARG));
  // Ask for at most the slot size; the codec writes no more than it is given.
  const auto cap = static_cast<opus_int32>(out.size() < kMaxPacketBytes ? out.size() : kMaxPacketBytes);
  const opus_int32 r = opus_encode_float(enc_.get(), frame.data(), n, out.data(), cap);
  if (r < 0) return std::unexpected(audio_error::opus(r));
  if (static_cast<std::size_t>(r) > kMaxPacketBytes)
    return std::unexpected(audio_error::opus_too_large(kMaxPacketBytes));
  return static_cast<std::size_t>(r);
}

Result<Decoder> Decoder::create() {
  int err = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderDeleter> dec(opus_decoder_create(kSampleRate, 1, &err));
  if (err < 0) return std::unexpected(audio_error::opus(err));
  if (!dec) return std::unexpected(audio_error::opus(kAllocFail));
  return Decoder(std::move(dec), 1);
}

int packet_samples(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return OPUS_INVALID_PACKET;
  return opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), kSampleRate);
}

std::size_t packet_frames(std::span<const std::uint8_t> packet) {
  const int n = packet_samples(packet);
  // An unreadable packet still counts as one frame.
  if (n <= 0) return 1;
  // Rounds up: 120 samples (2.5 ms) fill one frame and 960 fill two.
  return (static_cast<std::size_t>(n) + kFrameSamples - 1) / kFrameSamples;
}

Result<int> Decoder::run(std::span<const std::uint8_t> packet, std::span<float> out, int fec) {
  const int frame = frame_size_for(channels_);
  const auto ch = static_cast<std::size_t>(channels_);
  if (out.size() < static_cast<std::size_t>(frame) * ch)
    return std::unexpected(audio_error::opus(OPUS_BAD_ARG));
  // Room per channel, capped at the longest packet: a mono buffer of 10000 floats offers 5760.
  // When concealing or using FEC, this is also the length the codec has to fill, so the size of
  // out decides how much audio is made.
  const int n = static_cast<int>(std::min(out.size(), kMaxPacketSamples * ch) / ch);
  // A null pointer is how libopus is told that the packet was lost; an empty span might carry a
  // non-null one.
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  const int r =
      opus_decode_float(dec_.get(), data, static_cast<opus_int32>(packet.size()), out.data(), n, fec);
  if (r < 0) return std::unexpected(audio_error::opus(r));
  return r;
}

Result<int> Decoder::decode(std::span<const std::uint8_t> packet, std::span<float> out) {
  return run(packet, out, 0);
}

Result<int> Decoder::decode_fec(std::span<const std::uint8_t> next_packet, std::span<float> out) {
  return run(next_packet, out, 1);
}

}  // namespace zelko::audio::opus
