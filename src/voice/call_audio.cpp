/*
 * Runs the audio of a call from opening the devices to closing them. Encoded packets go from the
 * pipeline into a ring, whose waker rouses the send thread that takes them to the tracks, while
 * the links get callbacks into the pipeline for their peers. start builds ring, pipeline and send
 * thread before it attaches the links, and stop undoes this from the links inwards. A set
 * pipeline_ is what marks the audio as open.
 */
#include "voice/call_audio.hpp"

#include "base/log.hpp"
#include "voice/engine_log.hpp"
#include "voice/ring_slot.hpp"

namespace zelko::voice::engine {

// The thread must be joined first, because destroying a joinable std::thread ends the process.
// After stop both steps find nothing to do.
CallAudio::~CallAudio() {
  end_send_thread();
  pipeline_.reset();
}

void CallAudio::start(const EngineConfig& config, PeerLinks& links, boost::asio::any_io_executor ex) {
  if (pipeline_) return;
  // Taken on every open attempt and kept after a failed one, as the open is retried.
  priority_hold_.on_open();
  auto [producer, consumer] = new_packet_ring();
  waker_ = std::make_shared<SendWaker>();
  audio::AudioSetup setup{config.source, config.input_device, config.output_device, config.pipeline,
                          config.prime_frames};
  // The callback holds its own share of the waker, so it stays valid when a later start replaces
  // waker_.
  auto opened = audio::pipeline::PipelineHandle::open(
      setup, audio::pipeline::Outgoing{std::move(producer), [waker = waker_] { waker->wake(); }});
  if (!opened) {
    const auto message = opened.error().display();
    ZLOG_ERROR(kTarget, "audio devices failed to open", log::field("error", message));
    links.emit(event::AudioFailed{message});
    return;
  }
  tracks_ = std::make_shared<TxTrackList>();
  running_ = std::make_shared<std::atomic<bool>>(true);
  // The track list and running flag are new for each start, but numbering_ is the object's own and
  // carries on across reopens.
  auto tx = start_send_thread(SendThreadParts{std::move(consumer), tracks_, running_, numbering_,
                                              std::make_shared<SendStalls>(), waker_},
                              default_send_env());
  // The opened handle is still a local here, so pipeline_ stays empty and a later start can try
  // again.
  if (!tx) {
    links.emit(event::AudioFailed{"send thread: " + tx.error().display()});
    return;
  }
  tx_thread_.emplace(std::move(*tx));
  pipeline_.emplace(std::move(*opened));
  // The callbacks below hold this bare pointer, which is good only until pipeline_ is reset; stop
  // therefore detaches the links first.
  auto* pipeline = &*pipeline_;
  links.attach_audio(AudioPath{tracks_, std::move(ex),
                               [pipeline, &links](UserId user, const std::shared_ptr<RxCounters>& rx) {
                                 return pipeline->add_peer(user.value(), audio_stats_of(rx),
                                                           links.carried_gain(user));
                               },
                               [pipeline](UserId user) { pipeline->remove_peer(user.value()); },
                               [pipeline](std::uint8_t loss) { pipeline->set_expected_loss(loss); },
                               [pipeline](std::uint32_t bps) { pipeline->set_bitrate(bps); }});
  const auto& devices = pipeline_->devices();
  links.emit(event::AudioOpen{devices.input_label, devices.output_name});
}

void CallAudio::end_send_thread() {
  if (!tx_thread_) return;
  running_->store(false, std::memory_order_relaxed);
  // The wake comes after the store, so a thread roused from its wait finds the flag already false.
  waker_->wake();
  tx_thread_->join();
  tx_thread_.reset();
}

void CallAudio::stop(PeerLinks& links) {
  if (!pipeline_) return;
  links.detach_audio();
  end_send_thread();
  pipeline_.reset();
  priority_hold_.release();
  links.emit(event::AudioClosed{});
}

}  // namespace zelko::voice::engine
