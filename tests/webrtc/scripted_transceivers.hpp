/*
 * Serves three ports from the one transceiver list in the shared StackScript. Sender and receiver
 * ids are indexes into that list, and entries are appended or changed in place but not removed
 * here, so an id keeps naming the same entry. ScriptedTransceivers changes the list; the sender
 * and receiver ports consult it and otherwise give empty parameters, capabilities and sources.
 */
#pragma once
// The transceiver, sender and receiver ports over a script: the script's
// transceiver list is the stack's; new tracks add scripted transceivers.
#include <memory>
#include <string>
#include <vector>

#include "stack_script.hpp"
#include "webrtc/peer_connection/stack_ports.hpp"

namespace zelko::webrtc::testing {

class ScriptedTransceivers final : public peer_connection::TransceiverPort {
 public:
  explicit ScriptedTransceivers(std::shared_ptr<StackScript> script) : s_(std::move(script)) {}

  std::size_t transceiver_count() const override { return s_->transceivers.size(); }
  const stack::TransceiverState* transceiver(std::size_t i) const override { return s_->transceiver(i); }
  Result<stack::RTCRtpSenderId> add_track(stack::TrackDescription track) override {
    auto t = scripted_transceiver(stack::RTCRtpTransceiverDirection::Sendrecv);
    t.sender->track = std::move(track);
    // scripted_transceiver() sets this to true, but a track added here starts without a transport.
    // A test that wants one sets it in the script.
    t.has_transport = false;
    // Appending can move the vector's elements, so a pointer obtained earlier from transceiver()
    // must not be used after this.
    s_->transceivers.push_back(std::move(t));
    return stack::RTCRtpSenderId{s_->transceivers.size() - 1};
  }
  Result<std::size_t> add_transceiver_from_track(stack::TrackDescription track,
                                                 stack::RTCRtpTransceiverInit init) override {
    auto id = add_track(std::move(track));
    // add_track() has just appended its entry as Sendrecv, so back() is that entry and only its
    // direction needs replacing. The id is read without a check because add_track() has no failing
    // path.
    s_->transceivers.back().direction = init.direction;
    return id->index;
  }
  Result<std::size_t> add_transceiver_from_kind(stack::MediaKind kind,
                                                stack::RTCRtpTransceiverInit init) override {
    auto t = scripted_transceiver(init.direction);
    t.kind = kind;
    s_->transceivers.push_back(std::move(t));
    return s_->transceivers.size() - 1;
  }
  Result<void> remove_track(stack::RTCRtpSenderId sender) override {
    // This check also covers the next line: has_sender() holds only if the index is in range, the
    // direction sends and the sender exists. Only the track is cleared, so the id still names a
    // sender afterwards.
    if (!s_->has_sender(sender)) return std::unexpected(Error("no such sender"));
    s_->transceivers[sender.index].sender->track.reset();
    return {};
  }
  Result<void> set_direction(std::size_t i, stack::RTCRtpTransceiverDirection d) override {
    // at() throws std::out_of_range for a bad index instead of returning an error. The new
    // direction also decides what has_sender() and has_receiver() answer: after Recvonly the entry
    // no longer counts as a sender.
    s_->transceivers.at(i).direction = d;
    return {};
  }
  Result<void> stop_transceiver(std::size_t i) override {
    // Only the flag changes; has_sender() and has_receiver() do not look at it.
    s_->transceivers.at(i).stopped = true;
    return {};
  }
  Result<void> set_codec_preferences(std::size_t i, std::vector<stack::RTCRtpCodecParameters> c) override {
    s_->transceivers.at(i).codec_preferences = std::move(c);
    return {};
  }

 private:
  std::shared_ptr<StackScript> s_;
};

class ScriptedSenders final : public peer_connection::SenderPort {
 public:
  explicit ScriptedSenders(std::shared_ptr<StackScript> script) : s_(std::move(script)) {}

  bool has_sender(stack::RTCRtpSenderId id) const override { return s_->has_sender(id); }
  std::optional<stack::RTCRtpCapabilities> get_capabilities(stack::MediaKind) const override {
    return stack::RTCRtpCapabilities{};
  }
  Result<stack::RTCRtpSendParameters> get_send_parameters(stack::RTCRtpSenderId) const override {
    return stack::RTCRtpSendParameters{};
  }
  Result<void> set_send_parameters(stack::RTCRtpSenderId, stack::RTCRtpSendParameters) override { return {}; }
  Result<void> replace_track(stack::RTCRtpSenderId id,
                             std::optional<stack::TrackDescription> track) override {
    // An empty track skips the comparison and succeeds. With a track, the index is used unchecked,
    // so the id must be in range. Success leaves the script as it was: the sender keeps its old
    // track there.
    if (track && track->kind != s_->transceivers[id.index].kind)
      return std::unexpected(Error(std::string(stack::kNotSameKind)));
    return {};
  }
  Result<void> set_streams(stack::RTCRtpSenderId, std::vector<std::string>) override { return {}; }

 private:
  std::shared_ptr<StackScript> s_;
};

class ScriptedReceivers final : public peer_connection::ReceiverPort {
 public:
  explicit ScriptedReceivers(std::shared_ptr<StackScript> script) : s_(std::move(script)) {}

  bool has_receiver(stack::RTCRtpReceiverId id) const override { return s_->has_receiver(id); }
  std::optional<stack::RTCRtpCapabilities> get_capabilities(stack::MediaKind) const override {
    return stack::RTCRtpCapabilities{};
  }
  Result<stack::RTCRtpReceiveParameters> get_receive_parameters(stack::RTCRtpReceiverId) const override {
    return stack::RTCRtpReceiveParameters{};
  }
  Result<std::vector<stack::RTCRtpContributingSource>> get_contributing_sources(
      stack::RTCRtpReceiverId) const override {
    return std::vector<stack::RTCRtpContributingSource>{};
  }
  Result<std::vector<stack::RTCRtpSynchronizationSource>> get_synchronization_sources(
      stack::RTCRtpReceiverId) const override {
    return std::vector<stack::RTCRtpSynchronizationSource>{};
  }

 private:
  std::shared_ptr<StackScript> s_;
};

}  // namespace zelko::webrtc::testing
