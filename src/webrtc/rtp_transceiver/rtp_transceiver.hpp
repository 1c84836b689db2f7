#pragma once
// The application's handle on one transceiver of the stack, found by its index
// in the stack's list. It holds the connection weakly, and the sender and the
// receiver the connection installed in two cells of its own.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_safety.hpp"
#include "webrtc/peer_connection/shared.hpp"
#include "webrtc/rtp_transceiver/rtp_receiver.hpp"
#include "webrtc/rtp_transceiver/rtp_sender.hpp"

namespace zelko::webrtc::rtp_transceiver {

class RtpTransceiver {
 public:
  RtpTransceiver(peer_connection::WeakShared shared, std::uint64_t index)
      : shared_(std::move(shared)), index_(index) {}

  std::uint64_t id() const { return index_; }
  Result<std::optional<std::string>> mid() const;
  Result<RtpSenderPtr> sender() const;      // null when none is installed
  Result<RtpReceiverPtr> receiver() const;  // null when none is installed
  Result<stack::RTCRtpTransceiverDirection> direction() const;
  Result<void> set_direction(stack::RTCRtpTransceiverDirection direction) const;
  Result<stack::RTCRtpTransceiverDirection> current_direction() const;
  Result<void> stop() const;
  Result<void> set_codec_preferences(std::vector<stack::RTCRtpCodecParameters> codecs) const;

  // Installs a sender (or none): the old sender's track leaves the local-track
  // map and is unbound; the new one gets an RTCP queue and is bound to the
  // connection's Driver queue.
  Result<void> set_sender(RtpSenderPtr sender);
  void set_receiver(RtpReceiverPtr receiver);

 private:
  template <class F>
  auto checked(F&& f) const -> std::invoke_result_t<F, peer_connection::TransceiverPort&>;

  peer_connection::WeakShared shared_;
  std::uint64_t index_;
  // The cells: taken with the connection's transceivers held, never the stack (see shared.hpp).
  mutable Mutex sender_mutex_;
  RtpSenderPtr sender_ GUARDED_BY(sender_mutex_);
  mutable Mutex receiver_mutex_;
  RtpReceiverPtr receiver_ GUARDED_BY(receiver_mutex_);
};

using RtpTransceiverPtr = std::shared_ptr<RtpTransceiver>;

}  // namespace zelko::webrtc::rtp_transceiver
