#pragma once
// The call's audio: the pipeline opened for a call, the outgoing ring that the send thread
// empties onto every ready friend's track, and the links given their rings and send
// entries while it is open.
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "audio/pipeline_handle.hpp"
#include "voice/boost.hpp"
#include "voice/config.hpp"
#include "voice/peer_links.hpp"
#include "voice/send_thread.hpp"

namespace zelko::voice::engine {

class CallAudio {
 public:
  CallAudio() = default;
  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;
  ~CallAudio();

  bool open() const { return pipeline_.has_value(); }
  // Opens the devices and the pipeline with the configuration and gives the links their
  // audio; a failure is reported as AudioFailed. Nothing happens while already open.
  void start(const EngineConfig& config, PeerLinks& links, boost::asio::any_io_executor ex);
  // Takes the audio from the links, ends the send thread and closes the pipeline.
  void stop(PeerLinks& links);

  void set_muted(bool on) {
    if (pipeline_) pipeline_->set_muted(on);
  }
  void set_output_gain(float gain) {
    if (pipeline_) pipeline_->set_output_gain(gain);
  }

 private:
  void end_send_thread();

  std::optional<audio::pipeline::PipelineHandle> pipeline_;
  std::shared_ptr<TxTrackList> tracks_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<SendWaker> waker_;
  std::shared_ptr<TxNumbering> numbering_ = std::make_shared<TxNumbering>();
  std::optional<std::thread> tx_thread_;
  // The process priority while the audio is open.
  AudioPriorityHold priority_hold_;
};

}  // namespace zelko::voice::engine
