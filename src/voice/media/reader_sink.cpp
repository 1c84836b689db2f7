/*
 * Serialises packets and the end of the track under one mutex, so the reader gets no packet after
 * its end.
 */
#include "voice/media/reader_sink.hpp"

namespace zelko::voice::engine {

void ReaderSink::on_rtp(wire::RtpPacket packet) {
  std::lock_guard lock(mutex_);
  if (!ended_) reader_.on_rtp(packet);
}

void ReaderSink::ended() {
  std::lock_guard lock(mutex_);
  // Only the first call reaches the reader; repeated ends do nothing.
  if (std::exchange(ended_, true)) return;
  reader_.ended();
}

}  // namespace zelko::voice::engine
