#pragma once
// The --wav-in file as the WAV reader's input. It opens without waiting for a
// FIFO's writer, and every read waits in poll a tenth of a second at a time, so
// a stop request ends a wait on a FIFO nobody writes, or a slow device, at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/wav_stream.hpp"
#include "base/error.hpp"

namespace zelko::zelko_call {

class WavInFile final : public audio::wav::ByteSource {
 public:
  // The system's error when the file cannot be opened.
  static Result<std::unique_ptr<WavInFile>> open(const std::string& path,
                                                 std::function<bool()> stop_requested);
  ~WavInFile() override;
  WavInFile(const WavInFile&) = delete;
  WavInFile& operator=(const WavInFile&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  Result<void> skip(std::uint64_t n) override;
  bool seek(std::uint64_t offset) override;

  // A read failed because the stop was requested.
  bool stopped() const { return stopped_; }
  // What a regular file holds past where the reads stand; none for a pipe or a device.
  std::optional<std::uint64_t> bytes_left() const;

 private:
  WavInFile(int fd, bool regular, std::string path, std::function<bool()> stop_requested);
  // Until the file can be read: false after a stop request or a failed poll.
  Result<void> wait_readable();

  int fd_;
  bool regular_;
  std::string path_;
  std::function<bool()> stop_requested_;
  bool stopped_ = false;
  bool at_end_ = false;
  int idle_polls_ = 0;
  bool told_waiting_ = false;
};

}  // namespace zelko::zelko_call
